/*
 * Reads a project image as Base64 and puts such text, with a question, into a vision request to
 * the model server. Reading checks existence, file kind, extension and size in that order, and
 * each failure carries its own HTTP status. A separate text test classifies error messages, so
 * that a caller can decide to repeat the request with the GPU turned off.
 */
#include "agent/image_analysis.h"

#include <system_error>

#include "model/model_client.h"
#include "core/app_error.h"
#include "core/base64.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "core/text.h"
#include "workspace/sandbox.h"

namespace halvane {

namespace {

constexpr const char* VISION_PREAMBLE =
    "Ответь на русском языке. Английский используй только для точного текста, который видишь на изображении, "
    "кода, команд и названий.";
constexpr double VISION_TIMEOUT_SECONDS = 900;


// The ending as the file name writes it, or the whole name when it has none.
std::string ending_as_written(const fs::path& path) {
  std::string name = path.filename().string();
  // A name without a dot must leave here: rfind would give npos and substr would throw.
  // "Photo.PNG" goes on and yields ".PNG", its case kept.
  if (file_extension(path).empty()) return name;
  return name.substr(name.rfind('.'));
}

}  // namespace

bool looks_like_gpu_memory_error(std::string_view message) {
  std::string lower = ascii_lower(message);
  // Substring matches, so one marker anywhere is enough: "CUDA error" becomes "cuda error" and
  // matches.
  for (const char* marker : {"out of memory", "vram", "cuda", "gpu", "memory allocation", "unable to allocate"})
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

std::string read_image_base64(const RequestScope& rq, const fs::path& path) {
  // Reached as the sandbox reaches project files: no link swapped in after
  // the path was checked is followed, and a pipe or device is never opened.
  std::optional<struct stat> status = project_path_status(rq, path);
  if (!status) throw AppError("Image not found: " + to_rel(rq, path), 404);
  if (!S_ISREG(status->st_mode)) throw AppError("Not an image file: " + to_rel(rq, path), 400);
  if (!IMAGE_EXTENSIONS.count(file_extension(path))) {
    throw AppError("Unsupported image type: " + ending_as_written(path), 415);
  }
  std::int64_t limit = settings().max_image_bytes;
  auto too_large = [&](std::int64_t size) {
    return AppError("Image is too large (" + std::to_string(size) + " bytes, limit " + std::to_string(limit) + ")",
                    413);
  };
  // Refuses an oversized file before it is opened.
  if (static_cast<std::int64_t>(status->st_size) > limit) throw too_large(status->st_size);
  struct stat st {};
  UniqueFd fd = open_project_file(rq, path, st, "Image not found", "Not an image file");
  // The file may have grown or been replaced since the first check, so the limit is applied again
  // to the status filled in at opening.
  if (static_cast<std::int64_t>(st.st_size) > limit) throw too_large(st.st_size);
  return base64_encode(read_all(fd.get(), path));
}

Json vision_chat(const std::string& image_base64, const std::string& question, const std::string& model,
                 bool force_cpu) {
  Json options = Json::object();
  options["temperature"] = 0.1;
  // Zero GPU layers keep the model on the CPU; without the key the server chooses the split
  // itself.
  if (force_cpu) options["num_gpu"] = 0;
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::string(VISION_PREAMBLE) + "\n\n" + question;
  message["images"] = Json::array({image_base64});
  Json body = Json::object();
  body["model"] = model;
  // Without streaming the server answers with one JSON object instead of a series of chunks.
  body["stream"] = false;
  body["options"] = std::move(options);
  body["messages"] = Json::array({std::move(message)});
  return ollama_request_json("/api/chat", body, VISION_TIMEOUT_SECONDS);
}

}  // namespace halvane
