// A user or model path resolved without full access, in a project that has
// links in every direction: inside, out to a sibling folder and to a folder
// outside, relative and absolute, chains, loops and "..". The tree is made
// once per process in a private temporary folder.
// Asserts: each path is either refused (AppError 403, or 400 for an
// embedded NUL) or resolves to the project or below it, checked again on
// the returned path with the system's own link resolution (realpath of the
// longest existing part; a name too long for the system is no escape).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/users.h"
#include "fuzz_support.h"
#include "workspace/sandbox.h"

using namespace halvane;

namespace {
std::optional<RequestScope> scope;  // made once the settings are installed

fs::path root, real_root;

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Component-wise: `path` is `base` or lies below it.
bool inside(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p)
    if (p == path.end() || *p != *b) return false;
  return true;
}

// The path as the system resolves it: realpath of the longest part that
// exists, followed by the rest (which, not existing, holds no link; its ".."
// taken lexically).
fs::path system_resolution(const fs::path& path) {
  fs::path existing = path, rest;
  std::error_code ec;
  for (;;) {
    fs::path real = fs::canonical(existing, ec);
    if (!ec) return rest.empty() ? real : (real / rest).lexically_normal();
    if (existing == existing.root_path()) return path;
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path base = fuzz::scratch_dir() / "tree";
  root = base / "srv" / "app";
  const fs::path outside = base / "outside";
  write_text(root / "src" / "main.c", "int main;\n");
  write_text(root / "docs" / "a" / "b" / "note.md", "note\n");
  write_text(base / "srv" / "app2" / "secret.txt", "sibling\n");
  write_text(base / "srv" / "app-other" / "secret.txt", "prefix sibling\n");
  write_text(outside / "secret.txt", "outside\n");
  write_text(base / "home" / "notes.txt", "home\n");
  fs::create_symlink(outside, root / "link_out_dir");
  fs::create_symlink(outside / "secret.txt", root / "link_out_file");
  fs::create_symlink("../../outside", root / "rel_out");
  fs::create_symlink("../app2", root / "sibling");
  fs::create_symlink("../app-other", root / "prefix_sibling");
  fs::create_symlink(root / "chain2", root / "chain1");
  fs::create_symlink("link_out_dir", root / "chain2");
  fs::create_symlink("src", root / "link_in");
  fs::create_symlink("..", root / "up");
  fs::create_symlink("../..", root / "docs" / "a" / "up2");
  fs::create_symlink(root, root / "docs" / "self");
  fs::create_symlink("loop_b", root / "loop_a");
  fs::create_symlink("loop_a", root / "loop_b");
  fs::create_symlink(outside / "nothing-here", root / "dangling_out");
  fs::create_symlink("/", root / "slash");
  fs::create_symlink(outside, base / "srv" / "app2" / "back_out");
  setenv("HOME", (base / "home").c_str(), 1);
  fuzz::install_scratch_settings();
  scope.emplace();
  scope->override_workspace(root);
  real_root = fs::canonical(root);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const RequestScope& rq = *scope;
  std::string path(reinterpret_cast<const char*>(data), size);
  for (std::optional<bool> access : {std::optional<bool>(false), std::optional<bool>()}) {
    fs::path resolved;
    try {
      resolved = resolve_user_path(rq, path, access);
    } catch (const AppError& e) {
      if (path.find('\0') != std::string::npos)
        fuzz::check(e.status() == 400, "a NUL is a 400", e.what());
      else
        fuzz::check(e.status() == 403, "refusals are 403", e.what());
      continue;
    }
    fuzz::check(resolved.is_absolute(), "the result is absolute", path);
    fuzz::check(inside(resolved, real_root), "the result lies in the project", path + " -> " + resolved.string());
    fs::path real = system_resolution(resolved);
    fuzz::check(inside(real, real_root), "the system resolves the result inside the project",
                path + " -> " + resolved.string() + " -> " + real.string());
  }
  return 0;
}
