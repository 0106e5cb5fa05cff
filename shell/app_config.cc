/*
 * Locates the folder that holds the backend program and reads the desktop settings from such a
 * folder. Candidate folders are built from up to three starting points and tested in order, and
 * the first one with the backend file wins. Settings go from raw bytes through a strict parse into
 * AppConfig; a file that fails at either stage is passed over as if it were absent. The reading,
 * parsing and searching steps report failure as an empty optional without a reason, and nothing is
 * kept between calls.
 */
#include "shell/app_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "common/unique_fd.h"
#include "common/utf8.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace halvane::shell {

using nlohmann::json;

bool is_valid_utf8(std::string_view text) { return utf8_valid(text); }

std::optional<std::string> read_whole_file(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;  // e.g. a folder in the file's place
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

// A field's value, or nullopt when the key is absent or null; throws on a wrong type.
struct WrongType {};

std::optional<std::string> text_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw WrongType{};
  return it->get<std::string>();
}

std::optional<bool> bool_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) throw WrongType{};
  return it->get<bool>();
}

std::optional<std::uint16_t> port_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  // Only whole numbers written without a fraction or exponent, 0 to 65535.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    // Compared in 64 bits before narrowing, so 65536 falls through to the throw instead of
    // wrapping to 0. Values such as -1, 8080.0 and "8080" end at the same throw.
    if (v <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(v);
  } else if (it->is_number_integer() && it->get<std::int64_t>() == 0) {
    return 0;  // "-0"
  }
  throw WrongType{};
}

}  // namespace

std::optional<AppConfig> parse_app_config(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // The JSON library skips a leading byte-order mark by itself, so it has to be refused before
  // parsing.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;

  bool duplicate = false;
  std::set<std::string> seen;
  // The parser accepts a repeated key silently, so this callback records the names. Keys of the
  // outer object arrive at depth 1: in {"appPort":1,"appPort":2} the second insert fails and sets
  // the flag, while repeats inside a nested object pass. Returning true keeps the parsed value.
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  json doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate || !doc.is_object()) return std::nullopt;

  // One field of the wrong type rejects the whole file: a good appHost beside "appPort": "80" is
  // lost too.
  try {
    AppConfig c;
    c.app_port = port_field(doc, "appPort");
    c.app_host = text_field(doc, "appHost");
    c.endpoint = text_field(doc, "endpoint");
    c.wireguard_endpoint = text_field(doc, "wireguardEndpoint");
    c.use_wireguard = bool_field(doc, "useWireguard");
    c.no_tunnel = bool_field(doc, "noTunnel");
    c.skip_pull = bool_field(doc, "skipPull");
    c.vision_model = text_field(doc, "visionModel");
    c.update_manifest_url = text_field(doc, "updateManifestUrl");
    c.web_search_api_key = text_field(doc, "webSearchApiKey");
    c.api_key = text_field(doc, "apiKey");
    c.model_api_key = text_field(doc, "modelApiKey");
    return c;
  } catch (const WrongType&) {
    return std::nullopt;
  }
}

// The two files are never merged. A first file holding just {} is usable, so it ends the search
// with every field absent.
AppConfig load_app_config(const fs::path& app_folder) {
  for (const char* name : {kConfigFileName, kLegacyConfigFileName}) {
    auto text = read_whole_file(app_folder / name);
    if (!text) continue;
    if (auto config = parse_app_config(*text)) return *config;
  }
  return AppConfig{};
}

fs::path backend_program_path(const fs::path& app_folder) {
  return app_folder / "backend" / "halvane-backend";
}

std::vector<fs::path> app_folder_candidates(const std::optional<fs::path>& resource_dir,
                                            const std::optional<fs::path>& executable,
                                            const std::optional<fs::path>& working_dir) {
  std::vector<fs::path> out;
  if (resource_dir) {
    out.push_back(*resource_dir / "app");
    out.push_back(*resource_dir);
  }
  // A bare name such as "halvane" has no parent, and would otherwise add an empty path that
  // resolves against the working folder.
  if (executable && executable->has_parent_path()) {
    fs::path dir = executable->parent_path();
    out.push_back(dir);
    out.push_back(dir / "app");
  }
  if (working_dir) {
    out.push_back(*working_dir);
    // A source checkout: the build tree's app folder.
    out.push_back(*working_dir / "build" / "app");
  }
  return out;
}

std::optional<fs::path> find_app_folder(const std::vector<fs::path>& candidates) {
  for (const auto& dir : candidates) {
    // The error code keeps a missing or unreadable candidate from throwing; it simply does not
    // match.
    std::error_code ec;
    if (fs::is_regular_file(backend_program_path(dir), ec)) return dir;
  }
  return std::nullopt;
}

std::optional<fs::path> current_executable() {
  std::error_code ec;
#if defined(__APPLE__)
  uint32_t size = 0;
  // This call is expected to fail: with no room given, it stores the needed size, terminator
  // included.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  // Passing c_str() ends the path at the first NUL, so the buffer's terminator does not become
  // part of the name.
  fs::path p = fs::canonical(buf.c_str(), ec);
#else
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
#endif
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace halvane::shell
