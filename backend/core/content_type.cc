/*
 * Maps a file's extension to a type through two tables that are each built on first use, then adds
 * the charset where the type calls for one.
 */
#include "core/content_type.h"

#include <fstream>
#include <map>
#include <sstream>

#include "core/text.h"

namespace halvane {

namespace {

const std::map<std::string, std::string>& builtin_types() {
  static const std::map<std::string, std::string> table = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".css", "text/css"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".json", "application/json"},
      {".map", "application/json"},  {".txt", "text/plain"},
      {".md", "text/markdown"},      {".xml", "text/xml"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".bmp", "image/bmp"},         {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".wasm", "application/wasm"}, {".pdf", "application/pdf"},
      {".zip", "application/zip"},   {".gz", "application/gzip"},
  };
  return table;
}

// The system's table (/etc/mime.types) for extensions the built-in one lacks.
const std::map<std::string, std::string>& system_types() {
  // The initialiser runs once even when several threads arrive together. Without the system file
  // the loop reads nothing and the table stays empty.
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      // emplace keeps the first type listed for an extension; a line that names a type without
      // extensions adds nothing.
      words >> type;
      while (words >> ext) t.emplace("." + ext, type);
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string content_type_for(const std::filesystem::path& file) {
  // Only the last suffix counts: "a.tar.gz" is looked up as ".gz". A name such as ".env" has no
  // extension and keeps the octet-stream default.
  std::string ext = ascii_lower(file.extension().string());
  std::string type = "application/octet-stream";
  // The built-in table wins over the system's, which is not even read until an extension is
  // missing here.
  if (auto it = builtin_types().find(ext); it != builtin_types().end())
    type = it->second;
  else if (auto it2 = system_types().find(ext); it2 != system_types().end())
    type = it2->second;
  if (type.rfind("text/", 0) == 0 || type == "application/javascript" || type == "application/json")
    type += "; charset=utf-8";
  return type;
}

}  // namespace halvane
