// A chat id as it arrives in a route's path or body.
// Asserts: valid_chat_id accepts only 32 to 36 characters of [0-9a-f-]; a
// chat file path is built only for a valid id (AppError 400 "Invalid chat id"
// otherwise) and is then "<id>.json" directly in the project's chat folder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/app_error.h"
#include "fuzz_support.h"
#include "workspace/chat_store.h"

using namespace halvane;

namespace {
std::optional<RequestScope> scope;  // made once the settings are installed
fs::path project;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::install_scratch_settings();
  scope.emplace();
  project = fuzz::scratch_dir() / "project";
  fs::create_directories(project);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const RequestScope& rq = *scope;
  std::string id(reinterpret_cast<const char*>(data), size);
  bool valid = valid_chat_id(id);
  if (valid) {
    fuzz::check(id.size() >= 32 && id.size() <= 36, "32 to 36 characters", id);
    for (char c : id) fuzz::check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-', "[0-9a-f-]", id);
  }
  fs::path file;
  try {
    file = chat_file_path_for(rq, project, id);
  } catch (const AppError& e) {
    fuzz::check(!valid && e.status() == 400 && std::string(e.what()) == "Invalid chat id", "400 for a bad id", id);
    return 0;
  }
  fuzz::check(valid, "a path only for a valid id", id);
  fuzz::check(file.filename() == id + ".json", "the file is <id>.json", file.string());
  fuzz::check(file.parent_path() == chat_dir_for(rq, project) &&
                  file.lexically_normal().parent_path() == chat_dir_for(rq, project).lexically_normal(),
              "the file lies directly in the project's chat folder", file.string());
  return 0;
}
