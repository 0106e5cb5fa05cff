// Binds a tool call's argument object to the tool's named parameters: an
// unknown or missing argument fails the call (a plain error, status 500 in
// the outcome), whole numbers and flags follow the tools' reading rules.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace halvane {

class ToolArgs {
 public:
  // Throws std::invalid_argument when `args` names a parameter not in `params`
  // or is not an object.
  // Keeps a reference to `args`, which must outlive the binding (a ToolArgs
  // lives within the tool call whose arguments it binds).
  ToolArgs(std::string tool, const Json& args, std::initializer_list<const char*> params);

  bool has(const char* name) const;
  // The value, or nullptr when absent.
  const Json* get(const char* name) const;
  // Throws std::invalid_argument when absent.
  const Json& required(const char* name) const;

  // A JSON number (fraction cut toward zero) or a text holding a whole number.
  // Absent: `absent_default`; null, 0 and "": `falsy_fallback`; else an error.
  std::int64_t whole(const char* name, std::int64_t absent_default, std::int64_t falsy_fallback) const;
  // JSON truthiness; absent: `absent_default`.
  bool flag(const char* name, bool absent_default) const;
  // The text form (null as ""); absent: `absent_default`.
  std::string text(const char* name, const std::string& absent_default = "") const;
  std::string required_text(const char* name) const;

  const std::string& tool() const { return tool_; }

 private:
  std::string tool_;
  const Json& args_;
};

}  // namespace halvane
