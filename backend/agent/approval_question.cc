/*
 * Builds two JSON objects around a step that needs approval: the question put before the wait, and
 * the failed result that stands in when the step does not run. The preview is chosen by tool name;
 * both file tools share describe_file, and the argument texts shown go through arg_text, where a
 * missing or null argument, or args that are no object, reads as an empty string.
 */
#include "agent/approval_question.h"

#include <optional>
#include <string>

#include "core/text.h"
#include "workspace/sandbox.h"

namespace halvane {

namespace {

std::string arg_text(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || args.at(key).is_null()) return "";
  return json_text(args.at(key));
}

// The display path of the file a call names and its current text: null when
// the file does not exist, is not a readable text file, is larger than the
// size limit, or lies where the sandbox does not reach.
void describe_file(const RequestScope& rq, const Json& args, Json& preview) {
  std::string path = arg_text(args, "path");
  // The raw path and a null old text go in first, so a throw below still leaves both keys set. If
  // only the read fails, path already holds the to_rel form.
  preview["path"] = path;
  preview["old"] = nullptr;
  try {
    fs::path target = resolve_user_path(rq, path);
    preview["path"] = to_rel(rq, target);
    preview["old"] = read_text_file(rq, target);
  } catch (const std::exception&) {
    // Shown as a new or unreadable file; the step itself says why if it fails.
  }
}

}  // namespace

Json approval_question(const RequestScope& rq, const Json& tool, const Json& args, std::int64_t step) {
  std::string name = json_text(tool);
  // Stays an empty object for a tool that matches no branch below.
  Json preview = Json::object();
  if (name == "write_file") {
    describe_file(rq, args, preview);
    preview["new"] = arg_text(args, "content");
  } else if (name == "patch_file") {
    describe_file(rq, args, preview);
    preview["find"] = arg_text(args, "find");
    preview["replace"] = arg_text(args, "replace");
  } else if (name == "run_command") {
    preview["command"] = arg_text(args, "command");
    std::string cwd = arg_text(args, "cwd");
    // A blank cwd such as "  " is shown as "."; any other is shown untrimmed.
    preview["cwd"] = trim(cwd).empty() ? std::string(".") : cwd;
  } else if (name == "web_search") {
    preview["query"] = arg_text(args, "query");
  }
  Json question = Json::object();
  question["id"] = "approval_" + random_hex(8);
  // The chat turn passes the number of finished steps, so after two of them this is 2, counting
  // from zero.
  question["step"] = step;
  question["tool"] = tool;
  question["args"] = args;
  question["preview"] = std::move(preview);
  return question;
}

Json not_approved_outcome(const Json& tool, const Json& args, NotApproved why) {
  std::string error, summary;
  // There is no default case: a new NotApproved value without its own case would leave both texts
  // empty.
  switch (why) {
    case NotApproved::declined:
      error = "Пользователь отклонил этот шаг: он не выполнен. Не повторяйте его без просьбы пользователя; "
              "продолжите без него или спросите пользователя, как быть.";
      summary = "Не выполнено: пользователь отклонил этот шаг.";
      break;
    case NotApproved::timed_out:
      // The 30 minutes here and in the summary repeat APPROVAL_WAIT in chat_turn.cc; change them
      // together.
      error = "Пользователь не ответил на запрос подтверждения за 30 минут, поэтому шаг считается отклонённым и не "
              "выполнен. Продолжите без него или спросите пользователя, как быть.";
      summary = "Не выполнено: подтверждения не было 30 минут, шаг отклонён.";
      break;
    case NotApproved::cannot_ask:
      error = "Этот шаг требует подтверждения пользователя, а ответ целиком (POST /api/chat) не может его спросить, "
              "поэтому шаг не выполнен. Разрешите этот вид действий в настройках («Подтверждение действий») или "
              "задайте вопрос в окне чата.";
      summary = "Не выполнено: шаг требует подтверждения, а этот запрос не может его спросить.";
      break;
  }
  Json outcome = Json::object();
  outcome["ok"] = false;
  outcome["tool"] = tool;
  outcome["args"] = args;
  // Set for all three reasons, so it marks a step that did not run, not necessarily a refusal by
  // the user.
  outcome["declined"] = true;
  outcome["error"] = std::move(error);
  outcome["summary"] = std::move(summary);
  return outcome;
}

}  // namespace halvane
