// A random key of this installation, for signing what the backend keeps in
// places others can write: a project's chat index lies in the project, where
// a cloned repository can ship one of its own, and only what this key signed
// is taken from it.
//
// The key is 32 random bytes kept as 64 hexadecimal digits in the file
// "install-key" of the user data folder, mode 0600, made on first use. A
// file there that is not one (a link, another owner, readable by others,
// the wrong content) is replaced by a new key; so is nothing lost but the
// signatures made with the old one (what they covered is read again). The
// key is kept in memory once read, per user data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace halvane {

inline constexpr const char* INSTALL_KEY_NAME = "install-key";

// The key's 32 bytes; nullopt when it can neither be read nor made (a user
// data folder that cannot be written): the caller then trusts nothing it
// would have checked with it.
std::optional<std::string> install_key();

// The same for the folder `data_dir` (install_key() takes the user data
// folder of the settings).
std::optional<std::string> install_key_in(const std::filesystem::path& data_dir);

}  // namespace halvane
