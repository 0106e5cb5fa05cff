// The check of an update archive before anything is stopped: archives made
// by tar from real folders with links in them, and archives written header by
// header for what tar itself would not write (hard links out of the folder,
// extended headers that rename, entries after a zero block, a second gzip
// member).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "core/app_error.h"
#include "core/process.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"
#include "update/update_archive.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// One tar header block in the POSIX (ustar) layout.
std::string header(const std::string& name, char type, const std::string& link, std::size_t size) {
  // The block starts as 512 zero bytes, so fields that are not filled in below stay empty and each
  // number field keeps a zero byte after its digits.
  std::string h(512, '\0');
  // Replaces as many bytes as it writes, so the block keeps its 512 bytes as long as the text fits
  // behind `at`.
  auto put = [&](std::size_t at, const std::string& text) { h.replace(at, text.size(), text); };
  // Numbers stand in the header as octal text with leading zeros: a size of 4096 in 11 digits
  // becomes "00000010000".
  auto octal = [](std::uint64_t value, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", digits, static_cast<unsigned long long>(value));
    return std::string(buf);
  };
  // The name field holds 100 bytes. A longer name is cut here and needs a long-name entry or an
  // extended header in front of it.
  put(0, name.substr(0, 100));
  put(100, octal(type == '5' ? 0755 : 0644, 7));
  put(108, octal(0, 7));
  put(116, octal(0, 7));
  put(124, octal(size, 11));
  put(136, octal(0, 11));
  // The checksum is taken over the block with its own field filled with eight spaces, so they must
  // be in place before the sum is made.
  put(148, "        ");
  h[156] = type;
  put(157, link.substr(0, 100));
  // The length is given because the zero byte belongs to the mark; without it the string would end
  // before that byte.
  put(257, std::string("ustar\0", 6));
  put(263, "00");
  // Must come after the last field is written, since a later change to the block would make the
  // sum wrong. The bytes are added as unsigned values.
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put(148, octal(sum, 6));
  // The checksum field ends as six digits, a zero byte and the one space left over from the
  // filling at 155.
  h[154] = '\0';
  return h;
}

// Fills data up to a whole 512-byte block. The outer remainder keeps full blocks and empty data as
// they are: 1 byte gets 511 zeros, 512 bytes get none.
std::string padded(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }

// One archive entry. The tests fill it with plain braces in the order name, type, link, data, so
// the order of the fields matters.
struct Item {
  std::string name;
  char type = '0';
  std::string link;
  std::string data;  // file content, or the content of a long name or extended header
};

// Items as tar writes them, then the two zero blocks that end an archive.
std::string tar_of(const std::vector<Item>& items) {
  std::string out;
  // The size in the header comes from the data itself, so the two agree here. Cases that need them
  // to differ call header() directly.
  for (const auto& i : items) out += header(i.name, i.type, i.link, i.data.size()) + padded(i.data);
  return out + std::string(1024, '\0');
}

// One record of an extended header: its length counts itself.
std::string pax(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  // Starts with room for one digit and grows until the number counts its own digits too. For
  // path=Halvane/a the body has 16 bytes: 17 fails because 2 + 16 is 18, then 18 fits, giving "18
  // path=Halvane/a".
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

Item file(const std::string& name, const std::string& data = "x") { return {name, '0', "", data}; }
Item folder(const std::string& name) { return {name, '5', "", ""}; }
// The target of a symbolic link is counted from the folder that holds the link.
Item symlink(const std::string& name, const std::string& target) { return {name, '2', target, ""}; }
// The target of a hard link is the name of another entry, counted from the top of the archive,
// hence "Halvane/a/s" where a symbolic link beside it would say "s".
Item hardlink(const std::string& name, const std::string& target) { return {name, '1', target, ""}; }

// Each call overwrites the same raw.tar, which works because the compressed bytes are returned
// before the next call starts. Results can therefore be joined into one file of several members.
std::string gzip(const TempDir& tmp, const std::string& bytes) {
  fs::path raw = tmp / "raw.tar";
  write_text(raw, bytes);
  ProcessOptions o;
  o.argv = {"gzip", "-n", "-c", raw.string()};
  ProcessResult r = run_process(o, 30);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  return r.stdout_text;
}

// The message the check gives for the archive file, "" when it passes.
std::string check(const fs::path& archive) {
  std::string message;
  int status = test::status_of([&] { check_update_archive(archive); }, &message);
  // Status 0 stands for a pass. Requiring 502 here covers each refusal in the tests below, so they
  // only need to compare messages.
  if (status != 0) {
    EXPECT_EQ(status, 502) << message;
  }
  return message;
}

// Makes archive files in two ways: packed() runs tar on a real folder, written() stores given
// bytes or hand-made entries. GoogleTest builds a new fixture for each test, so the folder and the
// counter start fresh.
class UpdateArchive : public ::testing::Test {
 protected:
  // Packs the folder `stage`/Halvane with tar, as a release is packed.
  fs::path packed(const std::function<void(const fs::path&)>& fill) {
    // The counter is shared with written(), and each call raises it, so archives made in one test
    // do not overwrite or mix with each other.
    fs::path stage = tmp_ / ("stage" + std::to_string(++count_));
    fs::create_directories(stage / "Halvane");
    write_text(stage / "Halvane" / "halvane.sh", "#!/bin/sh\n");
    fill(stage / "Halvane");
    fs::path archive = tmp_ / ("packed" + std::to_string(count_) + ".tar.gz");
    ProcessOptions o;
    // Sorting fixes the order of the entries whatever order the file system lists them in; the
    // circle case below expects "a" to be the link named. With -C the names start at Halvane/ and
    // not at the temporary folder.
    o.argv = {"tar", "--sort=name", "-czf", archive.string(), "-C", stage.string(), "Halvane"};
    ProcessResult r = run_process(o, 30);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    return archive;
  }
  // Takes the bytes as they are, so a test can store a file that is damaged or not gzip at all.
  fs::path written(const std::string& gzip_bytes) {
    fs::path archive = tmp_ / ("written" + std::to_string(++count_) + ".tar.gz");
    write_text(archive, gzip_bytes);
    return archive;
  }
  fs::path written(const std::vector<Item>& items) { return written(gzip(tmp_, tar_of(items))); }

  TempDir tmp_;
  int count_ = 0;
};

// The check adds the entry's name and its target as stored, not the place the target resolves to.
const std::string OUTSIDE = "Update package holds a link that points outside the installation: ";

TEST_F(UpdateArchive, LinksThatStayInsideTheirFolderPass) {
  fs::path archive = packed([](const fs::path& app) {
    write_text(app / "lib" / "real.txt", "data");
    fs::create_symlink("real.txt", app / "lib" / "alias");
    fs::create_directory_symlink("lib", app / "current");
    fs::create_directories(app / "bin");
    fs::create_symlink("../lib/./real.txt", app / "bin" / "tool");
    fs::create_symlink(".", app / "lib" / "self");
    // Followed step by step, self leads back to lib twice, ".." goes up to Halvane, and the end is
    // Halvane/real.txt. No such file exists, but the place is inside the folder, and that is what
    // counts.
    fs::create_symlink("self/self/../real.txt", app / "lib" / "through");
    // In sorted order "hard" comes before "real.txt", so tar stores the content under "hard" and
    // writes real.txt as the hard link to it.
    fs::create_hard_link(app / "lib" / "real.txt", app / "lib" / "hard");
    // Names past 100 bytes take GNU long-name headers.
    std::string deep = std::string(120, 'd');
    write_text(app / deep / "file.txt", "deep");
    fs::create_symlink("../lib/real.txt", app / deep / std::string(110, 'l'));
  });
  EXPECT_EQ(check(archive), "");

  // Written by hand: an extended header naming a file, a global header with
  // a comment (as git archive writes), a dangling link inside the folder, a
  // top-level link to the folder, and a hard link to a link that stays inside
  // at its new place.
  EXPECT_EQ(check(written({{"pax_global_header", 'g', "", pax("comment", "0123abcd")},
                           folder("Halvane/"),
                           {"PaxHeaders/x", 'x', "", pax("path", "Halvane/" + std::string(200, 'p'))},
                           file("Halvane/short"),
                           symlink("Halvane/later", "not-yet/there"),
                           symlink("Current", "Halvane"),
                           symlink("Halvane/a/s", "../short"),
                           hardlink("Halvane/a/h", "Halvane/a/s")})),
            "");
}

TEST_F(UpdateArchive, EveryWayOutOfTheInstallationIsRefused) {
  struct Case {
    std::string name;
    // A function, so that the archive is built while its case runs and a failure of tar or gzip is
    // reported under the case's name.
    std::function<fs::path()> archive;
    // Compared whole, so an archive refused for some other reason fails the case.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"absolute symbolic link",
       [&] { return packed([](const fs::path& app) { fs::create_directory_symlink("/etc", app / "etc"); }); },
       OUTSIDE + "Halvane/etc -> /etc"},
      {"relative link above the folder",
       [&] {
         // From Halvane/lib, the first ".." reaches Halvane and the second the folder around it,
         // so the target is a neighbour of the installation.
         return packed([](const fs::path& app) {
           fs::create_directories(app / "lib");
           fs::create_symlink("../../victim", app / "lib" / "up");
         });
       },
       OUTSIDE + "Halvane/lib/up -> ../../victim"},
      {"link to the folder's parent",
       [&] { return packed([](const fs::path& app) { fs::create_directory_symlink("..", app / "parent"); }); },
       OUTSIDE + "Halvane/parent -> .."},
      {"out through another link",
       // Read as text, "sub/up/.." is Halvane/sub; the system follows sub/up
       // to Halvane first, and its parent is outside.
       [&] {
         // sub/up itself ends at Halvane and is allowed, so only door is named. In sorted order
         // door comes before sub/up, so it can only be judged with links that appear later in the
         // archive.
         return packed([](const fs::path& app) {
           fs::create_directories(app / "sub");
           fs::create_directory_symlink("..", app / "sub" / "up");
           fs::create_directory_symlink("sub/up/..", app / "door");
         });
       },
       OUTSIDE + "Halvane/door -> sub/up/.."},
      {"links in a circle",
       [&] {
         // Both targets look like plain names inside the folder, but following them never arrives
         // anywhere.
         return packed([](const fs::path& app) {
           fs::create_symlink("b", app / "a");
           fs::create_symlink("a", app / "b");
         });
       },
       OUTSIDE + "Halvane/a -> b"},
      {"top-level link to the root",
       [&] {
         return written({folder("Halvane/"), symlink("Halvane2", "/")});
       },
       OUTSIDE + "Halvane2 -> /"},
      {"top-level link above the archive", [&] { return written({symlink("Halvane", "../home")}); },
       OUTSIDE + "Halvane -> ../home"},
      {"hard link above the folder",
       [&] {
         return written({file("Halvane/a"), hardlink("Halvane/h", "../x")});
       },
       OUTSIDE + "Halvane/h -> ../x"},
      {"absolute hard link",
       [&] {
         return written({file("Halvane/a"), hardlink("Halvane/h", "/etc/passwd")});
       },
       OUTSIDE + "Halvane/h -> /etc/passwd"},
      {"hard link into another top folder",
       [&] {
         // The target is in the archive, but under a different top folder than the link.
         return written({file("Other/a"), hardlink("Halvane/h", "Other/a")});
       },
       OUTSIDE + "Halvane/h -> Other/a"},
      {"hard link to a link that leads out from its new place",
       [&] {
         // At Halvane/a/s the text "../x" means Halvane/x, which is inside. The hard link is the
         // same link at Halvane/h, where "../x" means a neighbour of Halvane. The message shows
         // both steps.
         return written({file("Halvane/x"), symlink("Halvane/a/s", "../x"), hardlink("Halvane/h", "Halvane/a/s")});
       },
       OUTSIDE + "Halvane/h -> Halvane/a/s -> ../x"},
      {"extended header retargets a harmless link",
       [&] {
         // The entry's own link field says "lib"; the linkpath record before it takes its place,
         // so the check has to judge "/etc".
         return written({{"PaxHeaders/l", 'x', "", pax("linkpath", "/etc")}, symlink("Halvane/l", "lib")});
       },
       OUTSIDE + "Halvane/l -> /etc"},
      {"long link name",
       [&] {
         // The K entry carries the real target for the entry after it, in place of "short". Its
         // closing zero byte is not part of the target and does not appear in the message.
         return written({{"././@LongLink", 'K', "", "../../../../" + std::string(100, 'a') + std::string(1, '\0')},
                         symlink("Halvane/long", "short")});
       },
       OUTSIDE + "Halvane/long -> ../../../../" + std::string(100, 'a')},
      {"link after a lone zero block",
       [&] {
         // Built from single headers because tar_of() would add two zero blocks. Here one zero
         // block stands between the entries, and the link behind it must still be seen.
         std::string tar = header("Halvane/a", '0', "", 1) + padded("a") + std::string(512, '\0') +
                           header("Halvane/e", '2', "/etc", 0) + std::string(1024, '\0');
         return written(gzip(tmp_, tar));
       },
       OUTSIDE + "Halvane/e -> /etc"},
      {"link in a second gzip member",
       [&] {
         // Joined members unpack to one stream, so the second archive follows the two zero blocks
         // that end the first. Stopping at those blocks would miss the link.
         return written(gzip(tmp_, tar_of({file("Halvane/a")})) + gzip(tmp_, tar_of({symlink("Halvane/e", "/etc")})));
       },
       OUTSIDE + "Halvane/e -> /etc"},
      {"absolute name", [&] { return written({file("/etc/cron.d/halvane")}); },
       "Update package holds a path outside its folder: /etc/cron.d/halvane"},
      {"name with ..", [&] { return written({file("Halvane/../../x")}); },
       "Update package holds a path outside its folder: Halvane/../../x"},
      {"file written through a link",
       [&] {
         // The link stays inside and would pass alone. The file is refused because unpacking it
         // would write to wherever the link leads.
         return written({symlink("Halvane/d", "sub"), file("Halvane/d/f")});
       },
       "Update package holds an entry inside a link: Halvane/d/f"},
      {"hard link through a link",
       [&] {
         // Following d would reach Halvane/sub/f, which exists and is inside, yet a hard link
         // target that passes through a link is refused all the same.
         return written({file("Halvane/sub/f"), symlink("Halvane/d", "sub"), hardlink("Halvane/h", "Halvane/d/f")});
       },
       "Update package holds an entry inside a link: Halvane/h -> Halvane/d/f"},
      {"link name given twice",
       [&] {
         // Each entry would pass by itself; the refusal is for the repeated name, even though one
         // is a link and the other a file.
         return written({symlink("Halvane/l", "x"), file("Halvane/l")});
       },
       "Update package holds Halvane/l more than once"},
      {"device",
       [&] {
         return written({{"Halvane/dev", '3', "", ""}});
       },
       "Update package holds an entry of a kind an update has no use for: Halvane/dev"},
      {"control characters in the name are not shown", [&] { return written({symlink("Halvane/a\r\nb", "/x")}); },
       OUTSIDE + "Halvane/a??b -> /x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.archive()), c.message);
  }
}

TEST_F(UpdateArchive, WhatCannotBeReadToItsEndIsRefused) {
  // The base for two cases below. Cutting 12 bytes takes the eight-byte gzip trailer and four
  // bytes before it.
  const std::string good = gzip(tmp_, tar_of({file("Halvane/a", "aaaa"), symlink("Halvane/b", "a")}));
  std::string bad_sum = tar_of({file("Halvane/a")});
  // Turns the H of the name into X after header() has made its sum, so the bytes now add up to 16
  // more than the stored value.
  bad_sum[0] = 'X';  // the checksum no longer matches
  std::string link_with_data = tar_of({file("Halvane/a")});
  // The link claims 512 bytes of data, and that data is itself a valid header for a link to /etc.
  // A reader that skips the data and one that ignores it would see different entries. All this
  // follows the two end blocks from tar_of().
  link_with_data += header("Halvane/l", '2', "a", 512) + padded(header("Halvane/e", '2', "/etc", 0));
  // Some cases lie about a length: one header promises 4096 bytes and 512 follow, and the bad
  // extended record says 99 but is 18 bytes long.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not gzip", "this is not a gzip archive"},
      {"empty file", ""},
      {"cut short", good.substr(0, good.size() - 12)},
      {"garbage after the member", good + "trailing garbage"},
      {"damaged header", gzip(tmp_, bad_sum)},
      {"data ends inside a file", gzip(tmp_, header("Halvane/a", '0', "", 4096) + padded("abc"))},
      {"link with data", gzip(tmp_, link_with_data)},
      {"long name without its entry", gzip(tmp_, header("././@LongLink", 'L', "", 5) + padded("Halvane/x"))},
      {"two extended headers for one entry", gzip(tmp_, tar_of({{"x1", 'x', "", pax("path", "Halvane/a")},
                                                                {"x2", 'x', "", pax("path", "Halvane/b")},
                                                                file("Halvane/c")}))},
      {"global header that names entries",
       gzip(tmp_, tar_of({{"g", 'g', "", pax("path", "Halvane/a")}, file("Halvane/c")}))},
      {"bad extended record", gzip(tmp_, tar_of({{"x", 'x', "", "99 path=Halvane/a\n"}, file("Halvane/c")}))},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // One message covers all these cases, whether the gzip layer or the tar layer is at fault.
    EXPECT_EQ(check(written(bytes)), "Update package is not a readable .tar.gz archive");
  }
  // Zero bytes after the last member are read past, as gzip does.
  EXPECT_EQ(check(written(good + std::string(100, '\0'))), "");
}

}  // namespace
}  // namespace halvane
