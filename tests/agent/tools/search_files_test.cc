/*
 * Tests the text search that the agent offers as a tool, from its parts up to the whole. Two plain
 * tests feed tables to the pattern matcher and the quoting helper. The fixture tests write files
 * into a temporary project, run the tool with JSON arguments and compare the path, line and
 * preview that come back. A helper turns results into "path:line" strings in the order the tool
 * gave, so tests that don't care about that order sort them first. The last test bypasses the tool
 * and checks the line matcher against a simple reader on random content.
 */
#include "agent/tools/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <regex>
#include <stdexcept>

#include "core/app_error.h"
#include "core/text.h"
#include "core/users.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"
#include "workspace/file_search.h"
#include "workspace/glob_match.h"
#include "workspace/text_codec.h"

#include "agent/tools/file_tools_fixture.h"

namespace halvane {
namespace {

using test::FileTools;
using test::keys_of;
using test::paths_of;
using test::read_text;
using test::status_of;
using test::TempDir;
using test::write_text;

// ---- search_files ----

TEST(GlobPattern, ShellWildcards) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*", "anything/at/all", true},
      {"*", ".hidden", true},
      {"*.js", "app.js", true},
      {"*.js", "src/sub/app.js", true},
      {"*.js", "app.jsx", false},
      {"src/*.js", "src/sub/x.js", true},
      {"src/*.js", "lib/x.js", false},
      {"**/*.py", "a/b.py", true},
      {"**.py", "b.py", true},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"a?b", "a/b", true},
      {"[abc].c", "b.c", true},
      {"[abc].c", "d.c", false},
      {"[!abc].c", "d.c", true},
      {"[!abc].c", "a.c", false},
      {"[a-z]1", "q1", true},
      {"[a-z]1", "Q1", false},
      {"[]]x", "]x", true},
      {"[!]]x", "ax", true},
      {"[^a]x", "^x", true},
      {"[^a]x", "bx", false},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[z-a]", "m", false},
      {"[abc", "[abc", true},
      {"{a,b}.c", "{a,b}.c", true},
      {"{a,b}.c", "a.c", false},
      {"Makefile", "makefile", false},
      {"*.MD", "README.md", false},
      {"ф*.txt", "файл.txt", true},
      {"?.txt", "ф.txt", true},
      {"a\\*", "a\\b", true},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"", "", true},
      {"", "x", false},
  };
  // A ? takes one character, not one byte: ф is two bytes in UTF-8 and still fits ?.txt. The long
  // run of a's has no final b, so every way of sharing it among the stars fails, which is the slow
  // case for a matcher that tries them all.
  for (const auto& c : cases) EXPECT_EQ(GlobPattern(c.pattern).matches(c.text), c.match) << c.pattern << " vs " << c.text;
}

TEST(QuotedForm, QuotesLikeTheSummaryShowsIt) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"alpha", "'alpha'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"a\\b", "'a\\\\b'"},
      {"tab\there\nnl\rcr", "'tab\\there\\nnl\\rcr'"},
      {"Привет мир", "'Привет мир'"},
      {std::string("\x01\x7f", 2), "'\\x01\\x7f'"},
      {"\xc2\xa0", "'\\xa0'"},
      {"\xe2\x80\xa8", "'\\u2028'"},
      {"\xef\xbb\xbf", "'\\ufeff'"},
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},
      {"😀", "'😀'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.in), c.out) << c.in;
}

class Search : public FileTools {
 protected:
  // Drops the preview and the truncated flag, so tests of those call the tool directly. An
  // exception from the tool passes through to the test.
  std::vector<std::string> hits(const Json& args) {
    std::vector<std::string> out;
    Json r = SEARCH_FILES_TOOL.run(ctx, args);
    for (const auto& h : r["results"])
      out.push_back(h["path"].get<std::string>() + ":" + std::to_string(h["line"].get<int>()));
    return out;
  }
};

TEST_F(Search, MatchesRegardlessOfCaseInEveryScript) {
  write_text(tmp / "a.txt", "Alpha one\nbeta\nALPHA two\nalphabet\n");
  write_text(tmp / "ru.txt", "Привет, МИР\nмир дружба\nМир\n");
  write_text(tmp / "gr.txt", "ΣΟΦΙΑ\n");
  Json r = SEARCH_FILES_TOOL.run(ctx, {{"query", "alpha"}, {"glob", "a.txt"}});
  // Both the key list and the dumped result below are compared in order, so the order of the JSON
  // fields is part of the check.
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"query", "path", "results", "truncated", "summary"}));
  EXPECT_EQ(r["results"].size(), 3u);
  EXPECT_EQ(r["results"][0].dump(), R"({"path":"a.txt","line":1,"preview":"Alpha one"})");
  EXPECT_EQ(r["summary"], "Found 3 matches for 'alpha'");
  EXPECT_EQ(r["path"], ".");
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(hits({{"query", "мИр"}}), (std::vector<std::string>{"ru.txt:1", "ru.txt:2", "ru.txt:3"}));
  // This query is Cyrillic while gr.txt holds Greek capitals: ignoring case must not join letters
  // of different scripts that look alike. The Greek query after it does match.
  EXPECT_EQ(hits({{"query", "софия"}}), std::vector<std::string>{});
  EXPECT_EQ(hits({{"query", "σοφια"}}), (std::vector<std::string>{"gr.txt:1"}));
  // The query is not trimmed.
  EXPECT_EQ(hits({{"query", " two"}}), (std::vector<std::string>{"a.txt:3"}));
  EXPECT_EQ(SEARCH_FILES_TOOL.run(ctx, {{"query", "it's"}})["summary"], "Found 0 matches for \"it's\"");
}

TEST_F(Search, PreviewsLineNumbersAndLineEnds) {
  std::string long_line = "   needle " + std::string(500, 'x') + "   ";
  write_text(tmp / "f.txt", "one\r\ntwo needle\rthree\r\n" + long_line + "\n\t needle \t");
  write_text(tmp / "bad.txt", "ok\nNEEDLE \xff\xfe here\n");
  Json r = SEARCH_FILES_TOOL.run(ctx, {{"query", "needle"}, {"path", "f.txt"}});
  ASSERT_EQ(r["results"].size(), 3u);
  EXPECT_EQ(r["results"][0]["line"], 2);
  EXPECT_EQ(r["results"][0]["preview"], "two needle");
  EXPECT_EQ(r["results"][1]["line"], 4);
  // Trimming comes before the cut to 240 characters: 7 for "needle " and 233 x. Cutting first
  // would spend three characters on the leading spaces and leave only 230 x.
  EXPECT_EQ(r["results"][1]["preview"], "needle " + std::string(233, 'x'));
  EXPECT_EQ(r["results"][2]["line"], 5);
  EXPECT_EQ(r["results"][2]["preview"], "needle");
  EXPECT_EQ(r["path"], "f.txt");
  Json b = SEARCH_FILES_TOOL.run(ctx, {{"query", "needle"}, {"path", "bad.txt"}});
  ASSERT_EQ(b["results"].size(), 1u);
  // Each broken byte becomes its own U+FFFD (EF BF BD), and the rest of the line is still searched
  // and shown.
  EXPECT_EQ(b["results"][0]["preview"], "NEEDLE \xef\xbf\xbd\xef\xbf\xbd here");
}

TEST_F(Search, PicksFilesByNameOrDisplayPath) {
  write_text(tmp / "app.js", "hit\n");
  write_text(tmp / "src" / "x.js", "hit\n");
  write_text(tmp / "src" / "sub" / "y.js", "hit\n");
  write_text(tmp / "src" / "z.ts", "hit\n");
  write_text(tmp / "src" / ".hidden.js", "hit\n");
  // Walking skips dot folders, node_modules and dist, but not a hidden file in an ordinary folder:
  // src/.hidden.js is found and .config/c.js is not.
  write_text(tmp / ".config" / "c.js", "hit\n");
  write_text(tmp / "node_modules" / "m.js", "hit\n");
  write_text(tmp / "dist" / "d.js", "hit\n");
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(hits({{"query", "hit"}, {"glob", "*.js"}})),
            (std::vector<std::string>{"app.js:1", "src/.hidden.js:1", "src/sub/y.js:1", "src/x.js:1"}));
  EXPECT_EQ(sorted(hits({{"query", "hit"}, {"glob", "src/*.js"}})),
            (std::vector<std::string>{"src/.hidden.js:1", "src/sub/y.js:1", "src/x.js:1"}));
  EXPECT_EQ(sorted(hits({{"query", "hit"}, {"glob", ""}})).size(), 5u);
  EXPECT_EQ(sorted(hits({{"query", "hit"}, {"glob", "*.ts"}, {"path", "src"}})),
            (std::vector<std::string>{"src/z.ts:1"}));
  // A named file is searched whatever the pattern.
  EXPECT_EQ(hits({{"query", "hit"}, {"glob", "*.none"}, {"path", "src/z.ts"}}),
            (std::vector<std::string>{"src/z.ts:1"}));
  // Files of a folder come before those of its subfolders.
  auto order = hits({{"query", "hit"}, {"path", "src"}});
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order.back(), "src/sub/y.js:1");
}

TEST_F(Search, NamedHiddenFolderIsWalked) {
  write_text(tmp / ".git" / "config", "needle\n");
  write_text(tmp / ".git" / "refs" / "heads", "needle\n");
  write_text(tmp / ".git" / ".inner" / "x", "needle\n");
  write_text(tmp / ".git" / "node_modules" / "x", "needle\n");
  // Naming .git lifts the hidden rule for that folder alone; .inner and node_modules below it are
  // still skipped.
  auto got = hits({{"query", "needle"}, {"path", ".git"}});
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{".git/config:1", ".git/refs/heads:1"}));
  EXPECT_EQ(hits({{"query", "needle"}}), std::vector<std::string>{});
}

TEST_F(Search, SkipsBinaryLargeAndUnreadableFiles) {
  // Puts big.txt over the limit: 7 bytes and 200 x make 207, while ok.txt has 7.
  fx.mutable_settings().max_file_bytes = 100;
  write_text(tmp / "ok.txt", "needle\n");
  // The content is the same as in ok.txt, so only the name can cause the skip.
  write_text(tmp / "img.png", "needle\n");
  // The explicit length keeps the NUL byte; without it the string would end before the NUL and the
  // file would be ordinary text.
  write_text(tmp / "zero.txt", std::string("needle\0", 7));
  write_text(tmp / "big.txt", "needle\n" + std::string(200, 'x'));
  ::mkfifo((tmp / "pipe.txt").c_str(), 0644);
  // The target does not exist. The pipe made above has no writer, so a plain blocking open of it
  // for reading would hang the test rather than fail it.
  fs::create_symlink(tmp / "gone", tmp / "dangling.txt");
  EXPECT_EQ(hits({{"query", "needle"}}), (std::vector<std::string>{"ok.txt:1"}));
}

TEST_F(Search, LinksOutOfTheProjectAreNotFollowed) {
  TempDir other;
  write_text(other / "secret.txt", "needle outside\n");
  write_text(other / "dir" / "s.txt", "needle outside\n");
  fs::create_symlink(other / "secret.txt", tmp / "file_link.txt");
  fs::create_symlink(other / "dir", tmp / "dir_link");
  write_text(tmp / "in.txt", "needle inside\n");
  fs::create_symlink("in.txt", tmp / "in_link.txt");
  auto got = hits({{"query", "needle"}});
  std::sort(got.begin(), got.end());
  // Results carry the name of the link's target: one hit is the file itself, the other came
  // through in_link.txt, and the two are not merged.
  EXPECT_EQ(got, (std::vector<std::string>{"in.txt:1", "in.txt:1"}));

  // The state is loaded, changed and saved whole, so its other fields survive. The third hit then
  // comes through file_link.txt; entering dir_link would make it four.
  Json state = load_user_state(rq.user_id());
  state["full_access"] = true;
  rq.save_state(state);
  got = hits({{"query", "needle"}});
  EXPECT_EQ(got.size(), 3u);  // the file link; links to folders are never entered
}

TEST_F(Search, LimitsAndErrors) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "hit " + std::to_string(i) + "\n";
  write_text(tmp / "many.txt", text);
  write_text(tmp / "more.txt", "hit\n");
  // Null, 0 and "" mean the default of 80, and numeric text is read as a number. Other values are
  // held between 1 and 200, so -3 gives 1 and 999 gives 200. The 300 matching lines exceed each
  // limit, hence truncated in every row.
  struct Case {
    Json max;
    std::size_t n;
  } cases[] = {{nullptr, 80}, {0, 80}, {"", 80}, {5, 5}, {"7", 7}, {-3, 1}, {999, 200}};
  for (const auto& c : cases) {
    Json r = SEARCH_FILES_TOOL.run(ctx, {{"query", "HIT"}, {"max_results", c.max}, {"glob", "many.txt"}});
    EXPECT_EQ(r["results"].size(), c.n) << c.max;
    EXPECT_EQ(r["truncated"], true);
  }
  Json r = SEARCH_FILES_TOOL.run(ctx, {{"query", "hit"}, {"max_results", 1}, {"path", "more.txt"}});
  EXPECT_EQ(r["truncated"], true);  // also when nothing more would match

  std::string msg;
  EXPECT_EQ(status_of([&] { SEARCH_FILES_TOOL.run(ctx, {{"query", ""}}); }, &msg), 400);
  EXPECT_EQ(msg, "Search query is required");
  EXPECT_EQ(status_of([&] { SEARCH_FILES_TOOL.run(ctx, {{"query", nullptr}}); }, &msg), 400);
  EXPECT_EQ(status_of([&] { SEARCH_FILES_TOOL.run(ctx, {{"query", "x"}, {"path", "no/such"}}); }, &msg), 404);
  EXPECT_EQ(msg, "Search path not found: no/such");
  // A missing query and a limit that is not a number raise std::invalid_argument, unlike an empty
  // or null query, which ends with status 400.
  EXPECT_THROW(SEARCH_FILES_TOOL.run(ctx, {{"path", "."}}), std::invalid_argument);
  EXPECT_THROW(SEARCH_FILES_TOOL.run(ctx, {{"query", "x"}, {"max_results", "many"}}), std::invalid_argument);
}

// The chunked line reader against a plain line-by-line reading, on files
// with every kind of line end, broken UTF-8 and lines longer than a chunk.
TEST_F(Search, ChunkedReaderAgreesWithPlainReading) {
  // The fixed seed makes a failing round repeatable. Plain remainders are used because the results
  // of the standard distributions may differ between libraries.
  std::mt19937 rng(7);
  // "ne" and "edle" can join into a match across pieces, and "\xe2\x82" is a three-byte character
  // without its last byte.
  const char* pieces[] = {"ab", "Needle", "NEEDLE", "needle", "\n", "\r\n", "\r", "x", "Ж", "жук", "\xff",
                          "\xe2\x82", " ", "ne", "edle", "\t"};
  for (int round = 0; round < 40; ++round) {
    std::string content;
    // Every fourth round builds at least 700000 bytes, the others aim at 1 to 3000, so both large
    // and tiny files are read.
    std::size_t target = round % 4 == 0 ? 700000 : 1 + rng() % 3000;
    while (content.size() < target) {
      if (rng() % 500 == 0) content += std::string(300000, 'q');
      content += pieces[rng() % std::size(pieces)];
    }
    content.resize(std::min<std::size_t>(content.size(), 2000000));
    write_text(tmp / "f.txt", content);
    // "ЖУК" must find "жук", "e" is frequent enough to reach the limit of 200 in large files, and
    // the last query is U+FFFD, which matches only where broken bytes were repaired.
    for (const char* query : {"needle", "ЖУК", "e", "\xef\xbf\xbd"}) {
      // Plain reading: unify line ends, split at LF, compare in lower case.
      std::string text = unify_line_ends(utf8_repair(content));
      std::string needle = unicode_lower(query);
      std::vector<std::pair<int, std::string>> want;
      std::size_t start = 0;
      int line = 0;
      // A file that ends in LF leaves start at the text's size, so no empty last line is counted.
      // The bound of 200 must equal the limit given to LineMatcher below.
      while (start < text.size() && want.size() < 200) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        ++line;
        std::string l = text.substr(start, end - start);
        // Lower case is used only for the comparison; the preview is taken from the line as
        // written.
        if (unicode_lower(l).find(needle) != std::string::npos)
          want.emplace_back(line, utf8_prefix(trim(l), 240));
        start = end + 1;
      }
      Json got = Json::array();
      LineMatcher m(query, 200);
      m.search_file((tmp / "f.txt").string(), "f.txt", got);
      ASSERT_EQ(got.size(), want.size()) << "round " << round << " query " << query;
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i]["line"], want[i].first) << "round " << round << " query " << query << " hit " << i;
        ASSERT_EQ(got[i]["preview"], want[i].second) << "round " << round << " hit " << i;
      }
    }
  }
}

}  // namespace
}  // namespace halvane
