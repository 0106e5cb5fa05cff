/*
 * Checks a tool call's arguments against the parameter names when bound, then reads them one by
 * one. The getters rest on get(), which tells an absent argument (nullptr) from one given as null;
 * each getter then decides what the two cases mean.
 */
#include "agent/tools/tool_args.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "core/text.h"

namespace halvane {

ToolArgs::ToolArgs(std::string tool, const Json& args, std::initializer_list<const char*> params)
    : tool_(std::move(tool)), args_(args) {
  if (!args_.is_object()) throw std::invalid_argument(tool_ + "() arguments must be an object");
  // Rejecting unknown names makes a misspelled optional argument fail instead of silently taking
  // its default.
  for (auto it = args_.begin(); it != args_.end(); ++it) {
    bool known = false;
    for (const char* p : params)
      if (it.key() == p) known = true;
    if (!known) throw std::invalid_argument(tool_ + "() got an unexpected keyword argument '" + it.key() + "'");
  }
}

bool ToolArgs::has(const char* name) const { return args_.contains(name); }

const Json* ToolArgs::get(const char* name) const {
  auto it = args_.find(name);
  return it == args_.end() ? nullptr : &*it;
}

const Json& ToolArgs::required(const char* name) const {
  const Json* v = get(name);
  if (!v) throw std::invalid_argument(tool_ + "() missing required argument: '" + std::string(name) + "'");
  return *v;
}

std::int64_t ToolArgs::whole(const char* name, std::int64_t absent_default, std::int64_t falsy_fallback) const {
  const Json* v = get(name);
  if (!v) return absent_default;
  // "" is caught here because it holds no number and would otherwise end in the error below.
  if (v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) return falsy_fallback;
  auto n = json_whole_number(*v);
  if (!n)
    throw std::invalid_argument(tool_ + "() argument '" + std::string(name) + "' must be a whole number, got " +
                                json_dumps(*v));
  // Tested after conversion, so a fraction cut to zero counts too: 0.4 becomes 0 and gives the
  // fallback.
  if (*n == 0) return falsy_fallback;
  return *n;
}

bool ToolArgs::flag(const char* name, bool absent_default) const {
  const Json* v = get(name);
  // An explicit null is present, so it goes through json_truthy and does not take the default.
  return v ? json_truthy(*v) : absent_default;
}

std::string ToolArgs::text(const char* name, const std::string& absent_default) const {
  const Json* v = get(name);
  return v ? json_text(*v) : absent_default;
}

std::string ToolArgs::required_text(const char* name) const { return json_text(required(name)); }

}  // namespace halvane
