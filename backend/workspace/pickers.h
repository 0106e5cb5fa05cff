// The system's own folder and file dialogs, for a web page that cannot open
// them: zenity, else kdialog, on Linux. The dialog runs as a child program
// (at most an hour) and the chosen path is read from its standard output.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "workspace/request_scope.h"

namespace halvane {

// The chosen folder's path, or nullopt when the user cancelled.
std::optional<std::string> pick_folder_native(const RequestScope& rq,
                                              const std::optional<std::string>& initial_path = std::nullopt);
// The chosen file ({path, name, size}, inside the sandbox), or nullopt when
// the user cancelled.
std::optional<Json> pick_file_native(const RequestScope& rq, const std::optional<std::string>& initial_path = std::nullopt);

}  // namespace halvane
