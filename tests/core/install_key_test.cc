// The installation's key: made once in the data folder, owner-only, and the
// same on every later call and for a second backend; a file in its place
// that is no key of this user's (a link, readable by others, the wrong
// content, a folder) is never taken, and a folder where none can be made
// gives none.
#include "core/install_key.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/hex.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st.st_mode;
}

TEST(InstallKey, IsMadeOnceOwnerOnlyAndKept) {
  test::TempDir tmp;
  fs::path data = tmp / "data";  // made when missing
  std::optional<std::string> key = install_key_in(data);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  fs::path file = data / INSTALL_KEY_NAME;
  EXPECT_TRUE(S_ISREG(mode_of(file)));
  EXPECT_EQ(mode_of(file) & 0777, 0600u);
  EXPECT_EQ(test::read_text(file), hex_encode(*key) + "\n");
  EXPECT_EQ(install_key_in(data), key);
  // Only the key file is left: no temporary file.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data)) ++files;
  EXPECT_EQ(files, 1u);
  // Another folder, another key.
  std::optional<std::string> other = install_key_in(tmp / "other");
  ASSERT_TRUE(other);
  EXPECT_NE(other, key);
}

// What another backend of this user already wrote is taken as it is.
TEST(InstallKey, AKeyAlreadyThereIsTaken) {
  test::TempDir tmp;
  const std::string digits = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  for (const std::string& text : {digits + "\n", digits}) {
    fs::path data = tmp / ("data" + std::to_string(text.size()));
    test::write_text(data / INSTALL_KEY_NAME, text);
    fs::permissions(data / INSTALL_KEY_NAME, fs::perms::owner_read | fs::perms::owner_write);
    std::optional<std::string> key = install_key_in(data);
    ASSERT_TRUE(key);
    EXPECT_EQ(hex_encode(*key), digits);
    EXPECT_EQ(test::read_text(data / INSTALL_KEY_NAME), text) << "left as it was";
  }
}

TEST(InstallKey, AFileThatIsNoKeyIsReplaced) {
  test::TempDir tmp;
  const std::string digits = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  fs::path elsewhere = tmp / "elsewhere";
  test::write_text(elsewhere, digits + "\n");
  fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* what;
    std::string text;
    fs::perms perms;
  } cases[] = {
      {"readable by others", digits + "\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read},
      {"writable by the group", digits + "\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write},
      {"too short", digits.substr(2) + "\n", fs::perms::owner_read | fs::perms::owner_write},
      {"too long", digits + "00\n", fs::perms::owner_read | fs::perms::owner_write},
      {"upper-case digits", "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\n",
       fs::perms::owner_read | fs::perms::owner_write},
      {"not hexadecimal", std::string(64, 'g') + "\n", fs::perms::owner_read | fs::perms::owner_write},
      {"empty", "", fs::perms::owner_read | fs::perms::owner_write},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path data = tmp / ("data" + std::to_string(n++));
    test::write_text(data / INSTALL_KEY_NAME, c.text);
    fs::permissions(data / INSTALL_KEY_NAME, c.perms);
    std::optional<std::string> key = install_key_in(data);
    ASSERT_TRUE(key) << c.what;
    EXPECT_NE(hex_encode(*key), digits) << c.what;
    EXPECT_EQ(test::read_text(data / INSTALL_KEY_NAME), hex_encode(*key) + "\n") << c.what;
    EXPECT_EQ(mode_of(data / INSTALL_KEY_NAME) & 0777, 0600u) << c.what;
  }
  // A link to a good key elsewhere is not followed: replaced by a file, and
  // the file it named is untouched.
  fs::path data = tmp / "linked";
  fs::create_directories(data);
  fs::create_symlink(elsewhere, data / INSTALL_KEY_NAME);
  std::optional<std::string> key = install_key_in(data);
  ASSERT_TRUE(key);
  EXPECT_NE(hex_encode(*key), digits);
  EXPECT_TRUE(S_ISREG(mode_of(data / INSTALL_KEY_NAME)));
  EXPECT_EQ(test::read_text(elsewhere), digits + "\n");
}

TEST(InstallKey, NoneWhereNoneCanBeMade) {
  test::TempDir tmp;
  // A folder in the key's place: it can be neither read nor replaced.
  fs::create_directories(tmp / "data" / INSTALL_KEY_NAME);
  EXPECT_FALSE(install_key_in(tmp / "data"));
  // A file in the data folder's place.
  test::write_text(tmp / "file", "x");
  EXPECT_FALSE(install_key_in(tmp / "file"));
  // Made later, once it can be.
  fs::remove(tmp / "data" / INSTALL_KEY_NAME);
  EXPECT_TRUE(install_key_in(tmp / "data"));
}

}  // namespace
}  // namespace halvane
