// The few settings a chat turn reads, as a value: the model asked when a
// request names none, the vision model the prompt names, the model server's
// address the prompt names, and how many messages a chat keeps of the model's
// conversation. A turn takes them at its start; the routes fill them from
// the process-wide settings, tests from their own values.
#pragma once

#include <cstdint>
#include <string>

namespace halvane {

struct AgentSettings {
  std::string default_model = "qwen3-coder:30b-a3b-q4_K_M";
  std::string vision_model = "llama3.2-vision:11b";
  std::string model_endpoint = "http://127.0.0.1:11434";
  std::int64_t max_session_messages = 48;
};

// The process-wide values as they are now (the live model server address).
AgentSettings agent_settings();

}  // namespace halvane
