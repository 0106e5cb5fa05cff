// analyze_image: a project image described by the vision model.
#include "agent/image_analysis.h"
#include "agent/tools/registry.h"
#include "agent/tools/tool_args.h"
#include "core/app_error.h"
#include "core/settings.h"
#include "core/text.h"
#include "model/model_client.h"
#include "workspace/sandbox.h"

namespace halvane {

namespace {

// Only path is required; analyze_image_tool supplies the fallbacks for the other two.
Json analyze_image_schema() {
  return function_schema(
      "analyze_image",
      "Analyze a local image file with an Ollama vision model. Use when the user asks about a screenshot, photo, "
      "diagram, UI mockup, chart, or image file in the project. If GPU memory is insufficient, the server retries "
      "on CPU.",
      {{"path", "string", "Image path in the workspace, or an absolute path when Full Access is enabled."},
       {"prompt", "string",
        "What to inspect or answer about the image. Ask in Russian unless the user requested another language."},
       {"model", "string", "Optional Ollama vision model override."}},
      {"path"});
}

// path (required), prompt (""), model ("") -> path, model, cpu, downloaded,
// analysis, summary
Json analyze_image_tool(const ToolContext& ctx, const Json& args) {
  ToolArgs a("analyze_image", args, {"path", "prompt", "model"});
  std::string path_arg = a.required_text("path");
  std::string prompt = a.text("prompt", "");
  std::string model_arg = a.text("model", "");

  fs::path image = resolve_user_path(ctx.request, path_arg);
  std::string model = trim(model_arg);
  // Checked after trimming, so a model of blanks also falls back to the configured one.
  if (model.empty()) model = settings().vision_model;
  std::string question = trim(prompt.empty() ? std::string(DEFAULT_IMAGE_QUESTION) : prompt);
  // Read before the model is ensured, so an error thrown for the image ends the call before any
  // model work starts.
  std::string encoded = read_image_base64(ctx.request, image);

  bool downloaded = ensure_ollama_model(model);
  // Starts as the configured choice and becomes true after a CPU retry, so the result reports
  // where the answer was really made.
  bool cpu = settings().vision_force_cpu;
  Json answer;
  try {
    answer = vision_chat(encoded, question, model, cpu);
  } catch (const AppError& e) {
    // One retry at most, and only for a GPU memory error met off the CPU. Everything else goes on
    // to execute_tool, which turns it into a failed outcome.
    if (cpu || !looks_like_gpu_memory_error(e.what())) throw;
    answer = vision_chat(encoded, question, model, true);
    cpu = true;
  }

  // Two answer shapes are read: message.content, or a plain response field. Once message is an
  // object, response is not consulted, and missing content leaves the analysis empty.
  std::string analysis;
  if (answer.is_object()) {
    auto message = answer.find("message");
    if (message != answer.end() && message->is_object()) {
      auto content = message->find("content");
      if (content != message->end()) analysis = json_text(*content);
    } else if (auto response = answer.find("response"); response != answer.end()) {
      analysis = json_text(*response);
    }
  }
  std::string shown = to_rel(ctx.request, image);
  Json result = Json::object();
  result["path"] = shown;
  result["model"] = model;
  result["cpu"] = cpu;
  result["downloaded"] = downloaded;
  result["analysis"] = trim(analysis);
  result["summary"] = "Analyzed image " + shown + " with " + model + (cpu ? " on CPU" : "");
  return result;
}

// Leaves out the analysis text; the page gets only the path, the model and whether the CPU was
// used.
Json analyze_image_facts(const Json& result) {
  Json facts = Json::object({{"kind", "image_described"}});
  facts["path"] = result.value("path", Json(""));
  facts["model"] = result.value("model", Json(""));
  facts["on_cpu"] = result.value("cpu", Json(false));
  return facts;
}

}  // namespace

// Values are matched to ToolSpec by position, so their order must follow its fields. The nullptr
// means no approval is asked, and false that no project file is changed.
const ToolSpec ANALYZE_IMAGE_TOOL = {
    "analyze_image", ToolOffer::with_project, analyze_image_schema, analyze_image_tool, nullptr, false, "Анализ изображения",
    "- analyze_image анализирует локальные изображения через vision-модель {vision_model}. Используется для "
    "скриншотов, фото, схем, UI-макетов, графиков и изображений в проекте. Если GPU-памяти не хватает, сервер "
    "повторит анализ на CPU.",
    analyze_image_facts,
};

}  // namespace halvane
