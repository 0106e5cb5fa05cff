// The system prompt: its fixed lines, the tools the request may use (one
// line each), and the lines that follow the request's project, access mode
// and settings.
#include "agent/prompts.h"

#include <gtest/gtest.h>

#include <sstream>

#include "agent/tools/registry.h"
#include "core/users.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

// getline drops the newline and yields no extra entry after a final one, so "a\n\n" becomes "a"
// and "". Blank lines keep their index, which the checks by position below rely on.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(SystemPrompt, FollowsProjectAccessAndSettings) {
  test::SettingsFixture fx({{"OLLAMA_BASE_URL", "http://gpu:11434"}, {"MORVA_LITE_VISION_MODEL", "vis:1"}});
  RequestScope rq;
  struct Case {
    bool project, full;
    std::string root_line, project_note, access_note;
  } cases[] = {
      {false, false, "Корень проекта: Проект не выбран",
       "Папка проекта не выбрана. Ответ формируется без чтения локальных файлов, пока не выбрана папка или не "
       "включён Full Access.",
       "Локальные файловые инструменты недоступны без проекта."},
      {true, false, "Корень проекта: " + fx.tmp().path().string(),
       "Папка проекта выбрана. Используй файловые инструменты, когда нужно прочитать, найти или изменить файлы.",
       "Песочница включена: пути должны оставаться внутри выбранной папки проекта."},
      {true, true, "Корень проекта: " + fx.tmp().path().string(),
       "Папка проекта выбрана. Используй файловые инструменты, когда нужно прочитать, найти или изменить файлы.",
       "Full Access включён: можно смотреть файлы вне проекта и использовать run_command, если это действительно "
       "нужно."},
      {false, true, "Корень проекта: Проект не выбран",
       "Папка проекта не выбрана. Ответ формируется без чтения локальных файлов, пока не выбрана папка или не "
       "включён Full Access.",
       "Full Access включён: можно смотреть файлы вне проекта и использовать run_command, если это действительно "
       "нужно."},
  };
  // One RequestScope serves the four rows, so each pass sets both the workspace and the access
  // mode; leaving one out would carry over the previous row's state.
  for (const auto& c : cases) {
    rq.set_saved_workspace(c.project ? std::optional<fs::path>(fx.tmp().path()) : std::nullopt);
    test::set_full_access(rq, c.full);
    std::string text = system_prompt(rq);
    // Checked on the raw text because lines_of returns the same list with or without the last
    // newline, so the line count could not show that it is gone.
    ASSERT_EQ(text.back(), '\n');
    auto lines = lines_of(text);
    std::vector<const ToolSpec*> tools = tools_offered(rq);
    const std::size_t n = tools.size();
    // With neither project nor full access one tool is left. A project alone offers the whole
    // registry less one tool, and full access offers the whole registry, with or without a
    // project.
    EXPECT_EQ(n, c.project || c.full ? tool_registry().tools().size() - (c.full ? 0 : 1) : 1u);
    // Stops the test on a mismatch, since the indexes below run up to 22 + n. With n = 1 there are
    // 24 lines and the last index read is 23.
    ASSERT_EQ(lines.size(), 23u + n) << text;
    EXPECT_EQ(lines[0], "Halvane — автономный ассистент для программирования в локальном веб-приложении.");
    EXPECT_EQ(lines[2], c.root_line);
    EXPECT_EQ(lines[3], "Endpoint модели: http://gpu:11434");
    EXPECT_EQ(lines[5], "Инструменты:");
    // rfind with start 0 matches at the beginning of the line or not at all. The space after the
    // name keeps a tool from matching a longer name that begins the same way, and the order must
    // be that of tools_offered.
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(lines[6 + i].rfind(std::string("- ") + tools[i]->name + " ", 0), 0u) << lines[6 + i];
    bool vision = false;
    for (std::size_t i = 0; i < n; ++i) vision |= lines[6 + i].find("через vision-модель vis:1. Используется") != std::string::npos;
    EXPECT_EQ(vision, c.project || c.full) << "the vision model is named where analyze_image is offered";
    EXPECT_EQ(lines[7 + n], c.project_note);
    EXPECT_EQ(lines[8 + n], c.access_note);
    EXPECT_EQ(lines[22 + n], "- Если явно запрошен другой язык, используется именно он.");
    // The tool lines fill indexes 6 to 5 + n, so the blank after them sits at 6 + n. For n = 1 the
    // blanks are 1, 4, 7, 10 and 17.
    for (std::size_t blank : {std::size_t{1}, std::size_t{4}, 6 + n, 9 + n, 16 + n}) EXPECT_EQ(lines[blank], "") << blank;
  }
}

}  // namespace
}  // namespace halvane

namespace halvane {
namespace {

TEST(TaskTags, NormaliseSummariseAndPickTheTemperature) {
  // The padded tag is trimmed, the second "refactor" dropped, and the unknown name, the number and
  // the null skipped without an error. What remains keeps the order of first appearance.
  Json tags = normalize_task_tags(Json::parse(R"(["refactor", " literary ", "refactor", "unknown", 5, null])"));
  EXPECT_EQ(tags, Json::parse(R"(["refactor","literary"])"));
  // The literary tag lifts the temperature to 0.75 even beside "refactor"; an empty list and the
  // tests and web_search tags stay at 0.15.
  EXPECT_DOUBLE_EQ(task_temperature(tags), 0.75);
  EXPECT_EQ(task_tags_summary(tags),
            "Режимы задачи:\n"
            "- Рефакторинг: Улучшать структуру кода консервативно: без лишней перестройки, с сохранением поведения и "
            "локальными правками.\n"
            "- Литературный режим: Писать более живо и выразительно, сохраняя точность. Для кода и технических частей "
            "стиль остается строгим.");
  // A bare string is not taken as a list of one tag.
  EXPECT_EQ(normalize_task_tags("refactor"), Json::array());
  EXPECT_DOUBLE_EQ(task_temperature(Json::array()), 0.15);
  EXPECT_DOUBLE_EQ(task_temperature(Json::parse(R"(["tests","web_search"])")), 0.15);
  EXPECT_EQ(task_tags_summary(Json::array()), "");
  ASSERT_EQ(TASK_TAGS.size(), 8u);
  EXPECT_STREQ(TASK_TAGS[0].id, "deep_research");
  EXPECT_STREQ(TASK_TAGS[7].id, "refactor");
}

class Attachments : public ::testing::Test {
 protected:
  Attachments() {
    // The project is a subfolder, which leaves room in the fixture's temporary folder for a file
    // that exists but lies outside the project.
    root_ = fx_.tmp() / "proj";
    fs::create_directories(root_);
    rq.set_saved_workspace(root_);
  }
  test::SettingsFixture fx_;
  RequestScope rq;
  fs::path root_;
};

TEST_F(Attachments, OnlyTheFirstEightAreLookedAtAndDuplicatesDrop) {
  Json raw = Json::array();
  // Eight missing files use up the limit, so the ninth entry is dropped although it exists: the
  // limit counts entries given, not entries kept.
  for (int i = 0; i < 8; ++i) raw.push_back("missing" + std::to_string(i) + ".txt");
  test::write_text(root_ / "late.txt", "x");
  raw.push_back("late.txt");
  EXPECT_EQ(normalize_attachments(rq, raw), Json::array());

  test::write_text(root_ / "a.txt", "a");
  test::write_text(fx_.tmp() / "outside.txt", "secret");
  fs::create_directories(root_ / "folder");
  // With the two entries pushed below this makes exactly eight, so the last one, the absolute path
  // of a.txt, is still looked at and falls out as a duplicate. The folder, the number, the empty
  // string and the outside file are dropped as well.
  Json mixed = Json::parse(R"([{"path": " a.txt ", "name": " Заметка "}, "a.txt", "A.TXT", "folder", 7, ""])");
  mixed.push_back((fx_.tmp() / "outside.txt").string());
  mixed.push_back({{"path", (root_ / "a.txt").string()}});
  Json kept = normalize_attachments(rq, mixed);
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  // The first mention wins, so its trimmed name survives, while the path becomes absolute.
  EXPECT_EQ(kept[0], Json({{"path", (root_ / "a.txt").string()}, {"name", "Заметка"}, {"relative_path", "a.txt"}}));
}

TEST_F(Attachments, FilesShareOneBudget) {
  // The budget shows in the sizes: 30000 characters go in whole, 15000 of the next 20000 fit, and
  // at 45000 nothing is left for three.txt.
  test::write_text(root_ / "one.txt", std::string(30000, 'a'));
  test::write_text(root_ / "two.txt", std::string(20000, 'b'));
  test::write_text(root_ / "three.txt", "c");
  // The length is given because the text starts with a NUL byte; built from the bare literal, the
  // string would be empty.
  test::write_text(root_ / "bin.dat", std::string("\0\1\2", 3));
  Json atts = normalize_attachments(rq, Json::parse(R"(["one.txt", "two.txt", "three.txt", "bin.dat"])"));
  ASSERT_EQ(atts.size(), 4u);
  std::string block = attachment_context(rq, atts);
  std::string want = "Прикреплённые файлы:\n\n### one.txt\n```text\n" + std::string(30000, 'a') +
                     "\n```\n\n### two.txt\n```text\n" + std::string(15000, 'b') +
                     "\n\n[truncated 5000 chars]\n```\n\n### three.txt\n"
                     "Контекст не добавлен: общий лимит прикреплённых файлов исчерпан.\n\n### bin.dat\nФайл не прочитан: ";
  // Compares just the beginning, which ends where the reason for the failed read starts. bin.dat
  // reports that failure even though the budget is already spent.
  EXPECT_EQ(block.substr(0, want.size()), want);
  EXPECT_EQ(attachment_context(rq, Json::array()), "");

  // The parts are joined by blank lines in the order question, task modes, current file; the empty
  // attachment list adds no heading.
  EXPECT_EQ(build_user_content(rq, "Вопрос", Json::parse(R"(["tests"])"), Json::array(), std::string("src/main.cc")),
            "Вопрос\n\nРежимы задачи:\n- Тесты и регрессии: Особое внимание уделить проверкам, регрессиям, крайним "
            "случаям, воспроизводимости и минимальному набору тестов.\n\nТекущий файл в интерфейсе: src/main.cc");
  EXPECT_EQ(build_user_content(rq, "Вопрос"), "Вопрос");
  // Null tags, null attachments and an empty file name count as not given.
  EXPECT_EQ(build_user_content(rq, "Вопрос", Json(), Json(), std::string("")), "Вопрос");
}

}  // namespace
}  // namespace halvane
