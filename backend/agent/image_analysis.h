// The analyze_image tool: sends one local image to a vision model on the model
// server ("/api/chat"), downloading the model on first use, and repeats the
// request on the CPU when the server reports a lack of GPU memory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"

namespace halvane {

namespace fs = std::filesystem;

// path (required), prompt (""), model ("") -> path, model, cpu, downloaded,
// analysis, summary. Raises AppError on failure.
Json analyze_image_tool(const Json& args);

// The image's bytes as standard Base64 after the checks: 404 missing, 400 not
// a regular file, 415 an ending that is not an image type, 413 too large.
std::string read_image_base64(const fs::path& path);

// The vision request; with `force_cpu` the options carry "num_gpu" 0.
Json vision_chat(const std::string& image_base64, const std::string& question, const std::string& model,
                 bool force_cpu = false);

// True when the message (lower-cased) mentions out of memory, vram, cuda, gpu,
// memory allocation or unable to allocate.
bool looks_like_gpu_memory_error(std::string_view message);

}  // namespace halvane
