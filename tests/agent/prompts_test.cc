// The system prompt: 25 lines, and the lines that follow the request's
// project, access mode and settings.
#include "agent/prompts.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/users.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(SystemPrompt, FollowsProjectAccessAndSettings) {
  test::SettingsFixture fx({{"OLLAMA_BASE_URL", "http://gpu:11434"}, {"MORVA_LITE_VISION_MODEL", "vis:1"}});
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
  for (const auto& c : cases) {
    set_user_workspace(c.project ? std::optional<fs::path>(fx.tmp().path()) : std::nullopt);
    test::set_full_access(c.full);
    std::string text = system_prompt();
    ASSERT_EQ(text.back(), '\n');
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 25u) << text;
    EXPECT_EQ(lines[0], "Halvane — автономный ассистент для программирования в локальном веб-приложении.");
    EXPECT_EQ(lines[2], c.root_line);
    EXPECT_EQ(lines[3], "Endpoint модели: http://gpu:11434");
    EXPECT_NE(lines[8].find("через vision-модель vis:1. Используется"), std::string::npos) << lines[8];
    EXPECT_EQ(lines[10], c.project_note);
    EXPECT_EQ(lines[11], c.access_note);
    EXPECT_EQ(lines[24], "- Если явно запрошен другой язык, используется именно он.");
    for (int blank : {1, 4, 9, 12, 18}) EXPECT_EQ(lines[blank], "") << blank;
  }
}

}  // namespace
}  // namespace halvane
