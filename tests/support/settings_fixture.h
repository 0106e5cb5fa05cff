// Installs settings whose data folders lie in a temporary folder, for unit
// tests of code that reads the process-wide settings.
#pragma once

#include <map>
#include <string>

#include "core/settings.h"
#include "support/temp_dir.h"

namespace halvane::test {

EnvLookup map_env(std::map<std::string, std::string> values);

class SettingsFixture {
 public:
  explicit SettingsFixture(std::map<std::string, std::string> env = {});
  ~SettingsFixture();
  const TempDir& tmp() const { return tmp_; }
  Settings& mutable_settings() { return const_cast<Settings&>(settings()); }

 private:
  TempDir tmp_;
};

}  // namespace halvane::test
