// Images for the vision model (the analyze_image tool): reading a project
// image through the sandbox, the vision request to the model server
// ("/api/chat"), and telling a lack of GPU memory from other failures, so the
// tool can repeat the request on the CPU.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"
#include "workspace/request_scope.h"

namespace halvane {

namespace fs = std::filesystem;

// What the vision model is asked when the call names no question.
inline constexpr const char* DEFAULT_IMAGE_QUESTION =
    "Опиши изображение подробно и точно. Если на изображении есть текст, перепиши его. Отвечай на русском языке.";

// The image's bytes as standard Base64 after the checks: 404 missing, 400 not
// a regular file, 415 an ending that is not an image type, 413 too large.
std::string read_image_base64(const RequestScope& rq, const fs::path& path);

// The vision request; with `force_cpu` the options carry "num_gpu" 0.
Json vision_chat(const std::string& image_base64, const std::string& question, const std::string& model,
                 bool force_cpu = false);

// True when the message (lower-cased) mentions out of memory, vram, cuda, gpu,
// memory allocation or unable to allocate.
bool looks_like_gpu_memory_error(std::string_view message);

}  // namespace halvane
