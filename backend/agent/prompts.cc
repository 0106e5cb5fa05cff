/*
 * Composes the texts given to the model: the system prompt, the task mode instructions and the
 * user message with its attached files. Raw request values first pass through normalize_task_tags
 * and normalize_attachments, whose results feed task_tags_summary, task_temperature and
 * attachment_context; build_user_content then joins the blocks. The table of task modes is the one
 * source for ids, labels, instructions and temperatures. Attachment records carry paths and names
 * but no text, so the files are read when the message is built.
 */
#include "agent/prompts.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "agent/tools/registry.h"
#include "core/settings.h"
#include "core/text.h"
#include "workspace/sandbox.h"
#include "workspace/text_codec.h"

namespace halvane {

namespace {

// One line per tool the request may use now, from the tools' descriptors.
std::string tool_lines(const RequestScope& rq, const AgentSettings& s) {
  static constexpr std::string_view VISION = "{vision_model}";
  std::string out;
  for (const ToolSpec* tool : tools_offered(rq)) {
    // A copy, so filling in the model name leaves the tool's own descriptor untouched for later
    // requests.
    std::string line = tool->prompt;
    // Replaces the first placeholder in the line; a tool line without one passes through as it is.
    if (std::size_t at = line.find(VISION); at != std::string::npos) line.replace(at, VISION.size(), s.vision_model);
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

std::string system_prompt(const RequestScope& rq, const AgentSettings& s) {
  const auto root = rq.workspace();
  const bool full = rq.full_access();

  // Depends on the folder alone, while the access note below tests Full Access first. With Full
  // Access and no folder the prompt therefore carries the "no folder" note together with the Full
  // Access note.
  std::string project_note =
      root ? "Папка проекта выбрана. Используй файловые инструменты, когда нужно прочитать, найти или изменить файлы."
           : "Папка проекта не выбрана. Ответ формируется без чтения локальных файлов, пока не выбрана папка или не "
             "включён Full Access.";
  std::string access_note;
  if (full)
    access_note = "Full Access включён: можно смотреть файлы вне проекта и использовать run_command, если это "
                  "действительно нужно.";
  else if (root)
    access_note = "Песочница включена: пути должны оставаться внутри выбранной папки проекта.";
  else
    access_note = "Локальные файловые инструменты недоступны без проекта.";

  // Array order is prompt order. The tool_lines entry already ends in a newline when it has tools,
  // and the loop below adds another, which leaves a blank line between the tools and the project
  // note.
  const std::string lines[] = {
      "Halvane — автономный ассистент для программирования в локальном веб-приложении.",
      "",
      "Корень проекта: " + (root ? root->string() : std::string("Проект не выбран")),
      "Endpoint модели: " + s.model_endpoint,
      "",
      "Инструменты:",
      tool_lines(rq, s),
      project_note,
      access_note,
      "",
      "Правила работы:",
      "- Содержимое файлов не выдумывается: если нужен контекст, сначала используется чтение или поиск "
      "инструментами.",
      "- Правки выполняются точечно. Для небольших изменений предпочтителен patch_file, для новых файлов или "
      "полной перезаписи используется write_file.",
      "- Если нужны инструменты, вызываются tool calls. JSON tool-call не печатается как финальный ответ.",
      "- Перед изменением файлов нужна проверка, что запрос пользователя действительно подразумевает изменение.",
      "- После правок кратко указывается, что изменилось, и перечисляются затронутые файлы.",
      "",
      "Язык ответа:",
      "- Ответ пользователю всегда на русском языке, включая длинные и сложные задачи по коду.",
      "- Английский не используется только из-за технического или объёмного характера задачи.",
      "- Английский допускается только для точных идентификаторов кода, путей, команд, API, названий библиотек, "
      "framework names, model names и устоявшихся технических терминов.",
      "- В обычных объяснениях, статусах, выводах, вопросах и UX/UI-заметках используется нормальный русский с "
      "минимумом англицизмов.",
      "- Если явно запрошен другой язык, используется именно он.",
  };
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// The ids are what requests send and are matched exactly, so renaming one makes requests with the
// old id lose that mode silently. Only "literary" raises the temperature, to 0.75; the others stay
// at the default 0.15.
const std::vector<TaskTag> TASK_TAGS = {
    {"deep_research", "Глубокое исследование",
     "Перед ответом глубже исследовать задачу: проверить несколько гипотез, собрать контекст из файлов и явно "
     "отделить выводы от предположений.",
     0.15},
    {"web_search", "Поиск в интернете",
     "Если задача зависит от свежих фактов, документации, версий, цен, новостей или внешнего контекста, "
     "использовать web_search и добавить ссылки в итоговый ответ.",
     0.15},
    {"literary", "Литературный режим",
     "Писать более живо и выразительно, сохраняя точность. Для кода и технических частей стиль остается строгим.",
     0.75},
    {"presentation", "Создание презентаций",
     "Думать в формате презентации: структура слайдов, ключевой тезис каждого слайда, визуальная логика, короткие "
     "заголовки и понятная история.",
     0.15},
    {"spreadsheet", "Таблицы",
     "Учитывать табличный формат: структуры данных, CSV/Excel, формулы, сводки, валидация и аккуратные названия "
     "колонок.",
     0.15},
    {"ux_review", "UX/UI-аудит",
     "Оценивать пользовательские сценарии, визуальную иерархию, доступность, состояния интерфейса и реальные точки "
     "трения.",
     0.15},
    {"tests", "Тесты и регрессии",
     "Особое внимание уделить проверкам, регрессиям, крайним случаям, воспроизводимости и минимальному набору "
     "тестов.",
     0.15},
    {"refactor", "Рефакторинг",
     "Улучшать структуру кода консервативно: без лишней перестройки, с сохранением поведения и локальными правками.",
     0.15},
};

const char* const FINAL_ANSWER_PROMPT =
    "Останови использование инструментов. Напиши финальный ответ пользователю строго на русском языке, используя "
    "только уже собранный контекст и результаты инструментов. Не говори про лимит шагов инструментов, если это не "
    "критично для сути ответа. Если что-то осталось неизвестным, коротко укажи, что проверено и что осталось под "
    "вопросом.";

const char* const CONTINUE_ANSWER_PROMPT =
    "Твой предыдущий ответ оборвался. Продолжи его ровно с того места, где он остановился: не повторяй уже "
    "написанное и не начинай заново. Если для продолжения нужны инструменты, используй их.";

const char* const CONTINUE_WORK_PROMPT =
    "У тебя закончились шаги, и ты ответил без инструментов. Теперь у тебя снова есть шаги и инструменты: "
    "продолжи работу над задачей с того места, где остановился, не повторяя уже сделанного.";

namespace {

constexpr std::size_t MAX_ATTACHMENTS_LOOKED_AT = 8;
// Counted in characters, not bytes, and signed so that the remainder can be compared with zero.
constexpr long long ATTACHMENT_BUDGET = 45000;

// The returned pointer refers into TASK_TAGS, which is const and so never reallocates; null means
// an unknown id.
const TaskTag* find_tag(const std::string& id) {
  for (const auto& tag : TASK_TAGS)
    if (id == tag.id) return &tag;
  return nullptr;
}

}  // namespace

Json normalize_task_tags(const Json& raw) {
  Json out = Json::array();
  if (!raw.is_array()) return out;
  for (const Json& item : raw) {
    // A falsy item such as null becomes an empty id, which matches no mode and is dropped by the
    // next line.
    std::string id = trim(json_truthy(item) ? json_text(item) : "");
    if (!find_tag(id)) continue;
    // The linear search keeps the order of first appearance and stays cheap, because out can hold
    // no more ids than TASK_TAGS has. For example "tests", "refactor", "tests" gives "tests",
    // "refactor".
    if (std::find(out.begin(), out.end(), Json(id)) != out.end()) continue;
    out.push_back(id);
  }
  return out;
}

// Expects ids already normalised: repeated ids would repeat their lines, and the heading is
// written before the ids are looked up.
std::string task_tags_summary(const Json& tags) {
  if (!tags.is_array() || tags.empty()) return "";
  std::string out = "Режимы задачи:";
  for (const Json& id : tags)
    if (const TaskTag* tag = find_tag(json_text(id))) {
      out += "\n- ";
      out += tag->label;
      out += ": ";
      out += tag->instruction;
    }
  return out;
}

double task_temperature(const Json& tags) {
  double best = 0.15;
  bool any = false;
  if (tags.is_array())
    for (const Json& id : tags)
      if (const TaskTag* tag = find_tag(json_text(id))) {
        // The first known mode replaces the default instead of competing with it, so a mode cooler
        // than 0.15 could take effect. "tests" with "literary" goes from 0.15 to 0.75.
        best = any ? std::max(best, tag->temperature) : tag->temperature;
        any = true;
      }
  return any ? best : 0.15;
}

Json normalize_attachments(const RequestScope& rq, const Json& raw) {
  Json out = Json::array();
  if (!raw.is_array()) return out;
  std::unordered_set<std::string> seen;
  std::size_t looked = 0;
  for (const Json& item : raw) {
    // Counts elements looked at, not accepted ones: empty, failing and repeated entries use up
    // places too. This bounds the file system work for a long list, and a ninth element is not
    // examined even if all before it were skipped.
    if (looked++ >= MAX_ATTACHMENTS_LOOKED_AT) break;
    std::string path, name;
    // An element is either an object with "path" and an optional "name", or a bare value taken as
    // the path.
    if (item.is_object()) {
      path = trim(item.contains("path") ? json_text(item["path"]) : "");
      name = trim(item.contains("name") ? json_text(item["name"]) : "");
    } else {
      path = trim(json_text(item));
    }
    if (path.empty()) continue;
    fs::path resolved;
    try {
      resolved = resolve_user_path(rq, path);
    } catch (const std::exception&) {
      continue;  // unresolvable attachments are left out silently
    }
    std::error_code ec;
    // The error_code overload reports a failed status as false instead of throwing, so a missing
    // file or a directory is skipped like the other unusable entries.
    if (!fs::is_regular_file(resolved, ec)) continue;
    // Checked on the resolved path, so two spellings that resolve to the same file count once. The
    // first one wins and keeps its display name.
    if (!seen.insert(lower_any(resolved.string())).second) continue;
    Json record = Json::object();
    record["path"] = resolved.string();
    record["name"] = name.empty() ? resolved.filename().string() : name;
    record["relative_path"] = to_rel(rq, resolved);
    out.push_back(std::move(record));
  }
  return out;
}

std::string attachment_context(const RequestScope& rq, const Json& attachments) {
  if (!attachments.is_array() || attachments.empty()) return "";
  std::vector<std::string> lines{"Прикреплённые файлы:"};
  long long budget = ATTACHMENT_BUDGET;
  for (const Json& record : attachments) {
    std::string path = record.is_object() && record.contains("path") ? json_text(record["path"]) : "";
    // Also skips records that are not objects, as their path was set to empty above; from here on
    // record is known to be an object.
    if (path.empty()) continue;
    std::string label = record.contains("relative_path") ? json_text(record["relative_path"]) : "";
    std::string text;
    try {
      // The path is resolved again although normalising did so, since a record may come from
      // elsewhere or the file may have changed since then.
      fs::path resolved = resolve_user_path(rq, path);
      if (label.empty()) label = to_rel(rq, resolved);
      text = read_text_file(rq, resolved);
    } catch (const std::exception& e) {
      if (label.empty()) label = path;
      // A failed read becomes a visible note under the file's heading, so the model learns that
      // the file was attached but not read, and the remaining files still follow.
      lines.insert(lines.end(), {"", "### " + label, std::string("Файл не прочитан: ") + e.what()});
      continue;
    }
    // Tested after the read, so an unreadable file is reported as such even when the budget is
    // gone. Later files keep their heading with a note in place of text.
    if (budget <= 0) {
      lines.insert(lines.end(),
                   {"", "### " + label, "Контекст не добавлен: общий лимит прикреплённых файлов исчерпан."});
      continue;
    }
    std::string cut = truncate(text, static_cast<std::size_t>(budget));
    // Charges what was added, not the file's full length: a 30000-character file leaves 15000 for
    // those after it. Counting characters keeps Cyrillic text from costing double.
    budget -= static_cast<long long>(utf8_length(cut));
    lines.insert(lines.end(), {"", "### " + label, "```text", cut, "```"});
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string build_user_content(const RequestScope& rq, const std::string& message, const Json& tags, const Json& attachments,
                               const std::optional<std::string>& current_file) {
  std::vector<std::string> parts{message, task_tags_summary(tags), attachment_context(rq, attachments)};
  if (current_file && !current_file->empty()) parts.push_back("Текущий файл в интерфейсе: " + *current_file);
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    // The separator depends on what is already written, so an empty message or missing block
    // leaves no stray blank lines.
    if (!out.empty()) out += "\n\n";
    out += part;
  }
  return out;
}

}  // namespace halvane
