// Reading the GPU host's sectioned metrics text: the section splitter, the
// forgiving number readers, the power samples of "nvidia-smi -q -d POWER" and
// the metrics record the dashboard shows. Parsing never fails: malformed
// lines are skipped or read as their defaults.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace halvane {

// Section name (lower case, without the "__" marker underscores) to its
// lines, in order. A marker line opens its section anew; lines before the
// first marker, and after a marker made only of underscores, are dropped.
std::map<std::string, std::vector<std::string>> split_metric_sections(std::string_view text);

// The text trimmed and without "%", read as a decimal number (sign and
// exponent allowed); anything else, or a number out of range, gives `fallback`.
double parse_float(std::string_view text, double fallback = 0.0);

// parse_float cut toward zero; text that is no finite number gives `fallback`.
std::int64_t parse_int(std::string_view text, std::int64_t fallback = 0);

// The first number in a value such as "250.00 W" or "1,5"; none for empty
// text, any "N/A", or text without digits.
std::optional<double> parse_optional_float(std::string_view text);

// One GPU's figures from the "power" section; each may be missing.
struct PowerSamples {
  std::optional<double> limit_w;
  std::optional<double> sample_duration_seconds;
  std::optional<double> sample_count;
  std::optional<double> sample_avg_w;
  std::optional<double> sample_max_w;
  std::optional<double> sample_min_w;
};

// GPU number (0, 1, ... in the order of the GPU headers) to its samples.
std::map<std::int64_t, PowerSamples> parse_nvidia_power_samples(const std::vector<std::string>& lines);

// The metrics record: "ok", "error", "host", "gpus", "cpu", "memory",
// "disks", "temperatures". An empty `host` becomes the configured SSH host.
Json parse_remote_metrics(std::string_view text, const std::optional<std::string>& error = std::nullopt,
                          const std::string& host = "");

// `value` rounded to `digits` decimals the way decimal printing rounds
// (exact binary value, ties to even).
double round_to(double value, int digits);

}  // namespace halvane
