// The Content-Type of a file the server sends, by its extension: a built-in
// table for the web interface's own kinds, then the system's /etc/mime.types
// (read once, on first use, and kept for the life of the process).
#pragma once

#include <filesystem>
#include <string>

namespace halvane {

// Content type of a file by extension, with "; charset=utf-8" for texts.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace halvane
