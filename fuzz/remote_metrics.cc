// The GPU host's metrics text as the dashboard reads it, and its number
// readers on each line.
// Asserts: parsing never throws; the record has its keys and serializes to
// JSON that reads back; the number readers never fail.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dashboard/metrics_parser.h"
#include "fuzz_support.h"

using namespace halvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::install_scratch_settings({{"MORVA_LITE_SSH_HOST", "gpu.example"}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Json record = parse_remote_metrics(text);
  fuzz::check(record.is_object(), "the record is an object", text);
  for (const char* key : {"ok", "error", "host", "gpus", "cpu", "memory", "disks", "temperatures"})
    fuzz::check(record.contains(key), "the record has every key", key);
  fuzz::check(record["gpus"].is_array(), "gpus is a list", text);
  std::string dumped = json_dumps(record);
  fuzz::check(!json_parse_or_discarded(dumped).is_discarded(), "the record serializes to JSON", dumped);

  std::size_t start = 0;
  int lines = 0;
  while (start <= text.size() && lines++ < 64) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    parse_float(line, -1.0);
    parse_int(line, -1);
    parse_optional_float(line);
    start = end + 1;
  }
  return 0;
}
