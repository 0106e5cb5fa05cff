/*
 * Copies three process-wide settings into a value, but takes the address from model_server_url()
 * rather than from settings().
 */
#include "agent/agent_settings.h"

#include "core/settings.h"

namespace halvane {

AgentSettings agent_settings() {
  const Settings& s = settings();
  AgentSettings out;
  out.default_model = s.default_model;
  out.vision_model = s.vision_model;
  out.model_endpoint = model_server_url();
  out.max_session_messages = s.max_session_messages;
  return out;
}

}  // namespace halvane
