// The project search against a plain reference written here: walk the tree
// one folder at a time, read each file whole, split it into lines and
// compare them in Unicode lower case. The search itself reads in chunks,
// compares ASCII without lower-casing a copy and searches on two threads;
// none of that may change a hit, its order or where the hits are cut off.
#include "workspace/file_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/users.h"
#include "support/settings_fixture.h"
#include "support/temp_dir.h"
#include "workspace/glob_match.h"
#include "workspace/sandbox.h"
#include "workspace/text_codec.h"

namespace halvane {
namespace {

using test::SettingsFixture;
using test::TempDir;
using test::write_text;

constexpr std::size_t CHUNK = 256 * 1024;  // the search's read size

struct Hit {
  std::string path;
  int line;
  std::string preview;
  bool operator==(const Hit&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Hit& h) {
  return out << h.path << ":" << h.line << ": " << h.preview;
}

std::vector<Hit> hits_of(const Json& results) {
  std::vector<Hit> out;
  for (const auto& h : results)
    out.push_back({h["path"].get<std::string>(), h["line"].get<int>(), h["preview"].get<std::string>()});
  return out;
}

// The hits of one file's text: CR LF and lone CR end lines as LF does.
void plain_file_hits(const std::string& content, const std::string& display, const std::string& query,
                     std::size_t limit, std::vector<Hit>& out) {
  std::string text = unify_line_ends(utf8_repair(content));
  std::string needle = unicode_lower(utf8_repair(query));
  std::size_t start = 0;
  int line = 0;
  while (start < text.size() && out.size() < limit) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++line;
    std::string l = text.substr(start, end - start);
    if (unicode_lower(l).find(needle) != std::string::npos) out.push_back({display, line, utf8_prefix(trim(l), 240)});
    start = end + 1;
  }
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The search as a plain recursive walk: a folder's files in listing order
// (links to files among them, named by where they lead), then its folders;
// hidden and ignored folders are passed over, and so are binary files, files
// over the size limit and links to folders.
void plain_walk(const fs::path& dir, const std::string& display, const fs::path& root, const std::string& query,
                const GlobPattern& glob, std::size_t limit, std::vector<Hit>& out) {
  std::vector<fs::directory_entry> files, dirs;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto st = e.symlink_status();
    if (fs::is_directory(st))
      dirs.push_back(e);
    else if (!fs::is_symlink(st) || fs::is_regular_file(fs::status(e.path())))
      files.push_back(e);
  }
  for (const auto& f : files) {
    if (out.size() >= limit) return;
    std::string name = f.path().filename().string();
    fs::path real = fs::is_symlink(f.symlink_status()) ? fs::canonical(f.path()) : f.path();
    std::string shown = real == f.path() ? (display == "." ? name : display + "/" + name)
                                         : real.lexically_relative(root).generic_string();
    if (!glob.matches(name) && !glob.matches(shown)) continue;
    if (BINARY_EXTENSIONS.count(file_extension(name))) continue;
    std::string content = slurp(real);
    if (static_cast<std::int64_t>(content.size()) > settings().max_file_bytes) continue;
    if (content.substr(0, 4096).find('\0') != std::string::npos) continue;
    plain_file_hits(content, shown, query, limit, out);
  }
  for (const auto& d : dirs) {
    std::string name = d.path().filename().string();
    if (name[0] == '.' || IGNORED_DIRS.count(name)) continue;
    plain_walk(d.path(), display == "." ? name : display + "/" + name, root, query, glob, limit, out);
  }
}

std::vector<Hit> plain_search(const fs::path& root, const std::string& query, const std::string& glob,
                              std::size_t limit) {
  std::vector<Hit> out;
  plain_walk(root, ".", root, query, GlobPattern(glob), limit, out);
  return out;
}

std::vector<Hit> search(const fs::path& root, const std::string& query, const std::string& glob, std::size_t limit) {
  SearchRequest req;
  req.query = query;
  req.glob = glob;
  req.max_results = limit;
  req.root = root;
  return hits_of(find_in_files(root, req));
}

std::vector<Hit> search_one_file(const std::string& content, const std::string& query, std::size_t limit = 100000) {
  TempDir tmp;
  write_text(tmp / "f.txt", content);
  Json got = Json::array();
  LineMatcher(query, limit).search_file((tmp / "f.txt").string(), "f.txt", got);
  return hits_of(got);
}

std::vector<Hit> plain_one_file(const std::string& content, const std::string& query, std::size_t limit = 100000) {
  std::vector<Hit> out;
  plain_file_hits(content, "f.txt", query, limit, out);
  return out;
}

class SearchTree : public ::testing::Test {
 protected:
  SettingsFixture fx;
  TempDir tmp_dir;
  fs::path root = fs::canonical(tmp_dir.path());
};

// A random tree of some thousands of files: nested, hidden and ignored
// folders, binary files by name and by content, files over the size limit,
// files longer than one read, every kind of line end, links to files and
// folders. The search must give the reference's hits in the reference's
// order, whole and cut off at several limits, again and again.
TEST_F(SearchTree, ThreadedSearchGivesTheHitsOfAPlainWalkInItsOrder) {
  fx.mutable_settings().max_file_bytes = 400000;
  std::mt19937 rng(20261216);
  const char* pieces[] = {"needle", "NeEdLe", "NEEDLE", "needl", "x", " ", "\n", "\n", "\r\n", "\r", "игла", "ИГЛА",
                          "\t",     "abc",    "\xff",   "Ж",     "\n", "y", "z"};
  const char* folder_names[] = {"src", "lib", "Docs", "a b", "deep", ".hidden", "node_modules", "build", "x.y", "sub"};
  const char* extensions[] = {".txt", ".c", ".H", ".PNG", "", ".md", ".TXT", ".jpg", ".js"};
  std::vector<fs::path> folders{root};
  for (int i = 0; i < 150; ++i) {
    fs::path parent = folders[rng() % folders.size()];
    if (std::distance(parent.begin(), parent.end()) > std::distance(root.begin(), root.end()) + 4)
      continue;
    folders.push_back(parent / (std::string(folder_names[rng() % std::size(folder_names)]) + std::to_string(i % 7)));
    fs::create_directories(folders.back());
  }
  std::vector<fs::path> files;
  int over_limit = 0, over_one_read = 0;
  for (int i = 0; i < 3000; ++i) {
    fs::path file = folders[rng() % folders.size()] /
                    ("f" + std::to_string(i) + extensions[rng() % std::size(extensions)]);
    std::string content;
    std::size_t size = rng() % 500 == 0 ? 150000 + rng() % 450000 : rng() % 400;
    bool has_needle = rng() % 3 == 0;
    while (content.size() < size) {
      const char* piece = pieces[rng() % std::size(pieces)];
      if (!has_needle && std::string_view(piece).size() == 6 && piece[0] != 'x') piece = "x";
      content += piece;
    }
    if (rng() % 50 == 0) content.insert(content.size() / 2, 1, '\0');
    over_limit += content.size() > 400000;
    over_one_read += content.size() > CHUNK && content.size() <= 400000;
    write_text(file, content);
    files.push_back(file);
  }
  for (int i = 0; i < 20; ++i) {
    fs::path link = folders[rng() % folders.size()] / ("link" + std::to_string(i) + ".txt");
    if (!fs::exists(fs::symlink_status(link))) fs::create_symlink(files[rng() % files.size()], link);
  }
  fs::create_directory_symlink(folders[1], root / "folder_link");
  ASSERT_GT(over_limit, 0);
  ASSERT_GT(over_one_read, 0);

  struct Case {
    const char* query;
    std::vector<std::size_t> limits;
    int rounds;
  } cases[] = {{"needle", {100000, 1, 37, 600}, 3}, {"ИГЛА", {100000, 37}, 1}, {"e", {1, 600}, 1}};
  for (const auto& c : cases) {
    for (std::size_t limit : c.limits) {
      std::vector<Hit> want = plain_search(root, c.query, "*", limit);
      for (int round = 0; round < c.rounds; ++round) {
        std::vector<Hit> got = search(root, c.query, "*", limit);
        ASSERT_EQ(got.size(), want.size()) << c.query << " limit " << limit << " round " << round;
        for (std::size_t i = 0; i < want.size(); ++i)
          ASSERT_EQ(got[i], want[i]) << c.query << " limit " << limit << " round " << round << " hit " << i;
      }
    }
  }
  std::vector<Hit> all = plain_search(root, "needle", "*", 100000);
  ASSERT_GT(all.size(), 1000u);  // the tree holds enough hits to mix up
  EXPECT_EQ(search(root, "needle", "*.txt", 100000), plain_search(root, "needle", "*.txt", 100000));
  EXPECT_EQ(search(root, "needle", "src*/*", 100000), plain_search(root, "needle", "src*/*", 100000));
}

// Names picked by their extension in any letter case; names that start with
// their only dot, end in a dot or have none are text.
TEST_F(SearchTree, BinaryExtensionsInAnyLetterCase) {
  struct Case {
    const char* name;
    bool searched;
  } cases[] = {
      {"a.TXT", true},    {"b.PNG", false},   {"c.Png", false},       {"d.png", false},     {".png", true},
      {".bashrc", true},  {"noext", true},    {"trailing.", true},    {"x.tar.GZ", true},   {"y.JPEG", false},
      {"z.ClAsS", false}, {"p.png.txt", true}, {"q.txt.PNG", false},  {"r.pngx", true},     {"s.SO", false},
      {"t.s", true},      {"файл.PNG", false}, {"файл.ЖPG", true},    {"u.\xe2\x84\xaa", true},
  };
  for (const auto& c : cases) write_text(root / c.name, "needle\n");
  std::vector<std::string> want, got;
  for (const auto& c : cases)
    if (c.searched) want.push_back(c.name);
  for (const auto& h : search(root, "needle", "*", 1000)) got.push_back(h.path);
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

// Letter case in and beyond ASCII. ASCII needles are compared with the text
// as it is; what the Unicode lower case of the text would hold must count
// all the same.
TEST(SearchMatching, LetterCaseTable) {
  struct Case {
    const char* query;
    const char* text;
    std::vector<int> lines;
  } cases[] = {
      {"needle", "NeEdLe\nneedle\nNEEDLE\nneedl e\n", {1, 2, 3}},
      {"NEEDLE", "a needle b", {1}},
      {"a_b", "A_B\na\x7f" "b\n", {1}},     // '_' and DEL differ only in the case bit
      {"@x", "`x\n@X\n", {2}},              // so do '@' and '`'
      {"[", "{\n[\n", {2}},
      {"z", "\xc3\x9a\n\xda\n", {}},        // bytes past ASCII are no capitals
      {"x", "x", {1}},                       // one byte, no line end
      {"abcdefghijklmnopqrstuvwxyz0123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\nabcdefghijklmnopqrstuvwxyz012345678",
       {1}},                                 // longer than one compare step
      {"k", "\xe2\x84\xaa\n", {1}},          // KELVIN SIGN lower-cases to "k"
      {"kelvin", "5 \xe2\x84\xaa" "ELVIN\n", {1}},
      {"i", "\xc4\xb0\n", {1}},              // U+0130 lower-cases to "i" and a combining dot
      {"xi", "X\xc4\xb0\n", {1}},
      {"iz", "\xc4\xb0Z\n", {}},
      {"мир", "МИР\nМир\nмИр\nmir\n", {1, 2, 3}},
      {"σοφια", "ΣΟΦΙΑ\n", {1}},
      {"straße", "STRASSE\nSTRAßE\n", {2}},
      {"ё", "Ё\nе\n", {1}},
      {"\xef\xbf\xbd", "ok\nbad \xff here\n", {2}},  // broken bytes read as U+FFFD
      {"needle", "caf\xc3\xa9 NEEDLE \xe2\x80\x94 x\n", {1}},
      {"kit", "\xe2\x80\x94 KIT\n\xe2\x84\xaaIT\nK\xc4\xb0T\n", {1, 2}},
  };
  for (const auto& c : cases) {
    std::vector<int> got;
    for (const auto& h : search_one_file(c.text, c.query)) got.push_back(h.line);
    EXPECT_EQ(got, c.lines) << c.query << " in " << c.text;
    EXPECT_EQ(search_one_file(c.text, c.query), plain_one_file(c.text, c.query)) << c.query << " in " << c.text;
  }
}

// Needles where one read ends and the next begins: the line is carried over
// whole, also when its CR LF is split or it is longer than a read.
TEST(SearchMatching, HitsAcrossTheReadBoundary) {
  for (const char* eol : {"\n", "\r\n", "\r"}) {
    for (std::size_t back = 0; back <= 8; ++back) {
      std::string line(99, 'x');
      std::string content;
      while (content.size() + 100 < CHUNK - back) content += line + eol;
      content += std::string(CHUNK - back - content.size(), 'y');
      content.insert(content.size() - std::min<std::size_t>(back, 3), "NeEdLe");
      content += eol;
      content += "after needle\r\nlast";
      auto got = search_one_file(content, "needle");
      EXPECT_EQ(got, plain_one_file(content, "needle")) << "back " << back;
      EXPECT_EQ(got.size(), 2u);
    }
  }
  // A CR LF whose CR ends the first read is one line end.
  std::string content = "needle a\n" + std::string(CHUNK - 1 - 9, 'x') + "\r\nneedle b\r\n";
  ASSERT_EQ(content[CHUNK - 1], '\r');
  EXPECT_EQ(search_one_file(content, "needle"), (std::vector<Hit>{{"f.txt", 1, "needle a"}, {"f.txt", 3, "needle b"}}));
  // One line longer than a read, the needle across the first read's end.
  std::string long_line(CHUNK - 9, 'q');
  content = "first\n" + long_line + "NEEDLE" + long_line + "\nneedle\n";
  EXPECT_EQ(search_one_file(content, "needle"), plain_one_file(content, "needle"));
  EXPECT_EQ(search_one_file(content, "needle").size(), 2u);
  // Hit limits hold inside one file.
  EXPECT_EQ(search_one_file(content, "needle", 1).size(), 1u);
}

// Files whose size says 0 are read to their end all the same.
TEST(SearchMatching, FilesThatReportNoSizeAreReadToTheEnd) {
  Json got = Json::array();
  LineMatcher("pid:", 10).search_file("/proc/self/status", "status", got);
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0]["preview"].get<std::string>().substr(0, 4), "Pid:");
}

}  // namespace
}  // namespace halvane
