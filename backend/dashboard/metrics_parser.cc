/*
 * Turns the text printed by the remote metrics script into the JSON record of the dashboard. The
 * text is first split into named sections; the "power" section is then read into per-GPU samples,
 * which fill gaps in the rows of the "gpu" section. The other sections are read line by line with
 * the same number readers. Those readers give a fallback or no value instead of throwing, so one
 * unreadable field does not cost the rest of the record. No state is kept between calls.
 */
#include "dashboard/metrics_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/hex.h"
#include "core/settings.h"
#include "core/text.h"

namespace halvane {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Fields separated by runs of ASCII white space.
std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Trailing blanks leave an empty last word, which this check drops.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// Empty fields are kept, because callers pick fields by position: "a,,b" gives "a", "" and "b".
// Empty text gives one empty field.
std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// A whole decimal number: sign, digits with an optional fraction (or a bare
// fraction), and an optional exponent.
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough, so "5." and ".5" pass while "." and "-" do
  // not.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

std::optional<double> read_decimal(std::string_view text) {
  std::string s(text);
  // "45 %" becomes "45 " here and "45" after the trim.
  s.erase(std::remove(s.begin(), s.end(), '%'), s.end());
  // White space around the number is allowed, also where a "%" stood.
  s = trim(s);
  // The shape is checked first because from_chars would also accept words such as "inf" and "nan".
  if (!is_decimal_number(s)) return std::nullopt;
  std::string_view digits = s;
  // from_chars takes a leading "-" but not a "+".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A well-formed number can still be too large for a double, such as "1e999"; it counts as
  // unreadable.
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

Json number_or_null(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test must come first, since the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "GPU 00000000:01:00.0": the word GPU, white space, eight hexadecimal digits
// and a colon.
bool is_gpu_header(std::string_view line) {
  // The hexadecimal digits tell a device header from headings that also start with the word: "GPU
  // Power Readings" fails at the "P".
  if (!starts_with(line, "GPU")) return false;
  std::size_t i = 3;
  if (i >= line.size() || !is_space(line[i])) return false;
  while (i < line.size() && is_space(line[i])) ++i;
  for (int k = 0; k < 8; ++k, ++i)
    if (i >= line.size() || !is_hex_digit(line[i])) return false;
  return i < line.size() && line[i] == ':';
}

// Needs at least 14 trimmed fields, in the order of the script's --query-gpu list. The index field
// is also the key into the power samples, which are numbered by header order.
Json gpu_entry(const std::vector<std::string>& f, const std::map<std::int64_t, PowerSamples>& power) {
  std::int64_t index = parse_int(f[0]);
  std::int64_t used = parse_int(f[4]), total = parse_int(f[5]);
  std::optional<double> instant = parse_optional_float(f[7]);
  std::optional<double> average = parse_optional_float(f[8]);
  std::optional<double> draw = parse_optional_float(f[9]);
  std::optional<double> limit = parse_optional_float(f[10]);
  PowerSamples samples;
  if (auto it = power.find(index); it != power.end()) samples = it->second;

  Json power_w = nullptr, window = nullptr;
  std::string source;
  // The first reading present wins, from the most immediate to the sampled average. With "[N/A]"
  // as instant and "61.237" as average, the record gets 61.24 W, source "1s_avg" and a window of 1
  // second.
  if (instant) {
    power_w = round_to(*instant, 2), source = "instant", window = 0;
  } else if (average) {
    power_w = round_to(*average, 2), source = "1s_avg", window = 1;
  } else if (draw) {
    power_w = round_to(*draw, 2), source = "1s_avg", window = 1;
  } else if (samples.sample_avg_w) {
    power_w = round_to(*samples.sample_avg_w, 2), source = "power_samples_avg";
    window = number_or_null(samples.sample_duration_seconds);
  } else {
    source = "unavailable";
    // No wattage was found, so "power_w" stays null; a known sampling duration is still reported.
    window = number_or_null(samples.sample_duration_seconds);
  }
  double power_limit = 0;
  // A zero limit counts as missing: the row's own value is tried first, then the one from the
  // power section, and 0 is left when neither helps.
  if (limit && *limit != 0)
    power_limit = *limit;
  else if (samples.limit_w && *samples.limit_w != 0)
    power_limit = *samples.limit_w;

  Json gpu = Json::object();
  gpu["index"] = index;
  gpu["name"] = f[1];
  gpu["utilization_percent"] = parse_float(f[2]);
  gpu["memory_utilization_percent"] = parse_float(f[3]);
  gpu["memory_used_mb"] = used;
  gpu["memory_total_mb"] = total;
  // 6144 of 24576 MB gives 25.0. A total of 0, which is also what an unreadable field reads as,
  // gives 0.0 instead of a division by zero.
  gpu["memory_percent"] = total ? round_to(static_cast<double>(used) / static_cast<double>(total) * 100.0, 1) : 0.0;
  gpu["temperature_c"] = parse_float(f[6]);
  gpu["power_w"] = power_w;
  gpu["power_limit_w"] = round_to(power_limit, 2);
  gpu["power_source"] = source;
  gpu["power_window_seconds"] = window;
  gpu["power_sample_avg_w"] = number_or_null(samples.sample_avg_w);
  gpu["power_sample_min_w"] = number_or_null(samples.sample_min_w);
  gpu["power_sample_max_w"] = number_or_null(samples.sample_max_w);
  gpu["power_sample_duration_seconds"] = number_or_null(samples.sample_duration_seconds);
  gpu["power_sample_count"] = number_or_null(samples.sample_count);
  gpu["clock_graphics_mhz"] = number_or_null(parse_optional_float(f[11]));
  gpu["clock_graphics_max_mhz"] = number_or_null(parse_optional_float(f[12]));
  gpu["pstate"] = f[13];
  return gpu;
}

// The pointer leads into the caller's map and is valid only as long as that map keeps the entry.
const std::vector<std::string>* section(const std::map<std::string, std::vector<std::string>>& sections,
                                        const std::string& name) {
  auto it = sections.find(name);
  return it == sections.end() ? nullptr : &it->second;
}

}  // namespace

double round_to(double value, int digits) {
  if (!std::isfinite(value)) return value;
  // The largest double prints 309 digits before the point, so the buffer holds any finite value at
  // the one or two decimals used here.
  char buf[512];
  // Rounding works on the stored binary value: 2.675 lies slightly below its decimal form, so two
  // decimals give 2.67.
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  double out = 0;
  std::string_view text = buf;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out == 0 ? 0.0 : out;  // no "-0.0" in answers
}

std::map<std::string, std::vector<std::string>> split_metric_sections(std::string_view text) {
  std::map<std::string, std::vector<std::string>> sections;
  // Points at the lines of the section being filled, or is null while lines are to be dropped.
  // Adding sections to a std::map does not move existing entries, so the pointer stays good.
  std::vector<std::string>* open = nullptr;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    // Without this, a marker with a Windows line ending would not end in "__" and would be taken
    // for data.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 2 && starts_with(line, "__") && ends_with(line, "__")) {
      std::size_t b = line.find_first_not_of('_');
      if (b == std::string_view::npos) {
        open = nullptr;
        continue;
      }
      std::size_t e = line.find_last_not_of('_');
      // For "__GPU__" b is 2 and e is 4, so the three characters "GPU" are taken and the name is
      // "gpu".
      std::string name = ascii_lower(line.substr(b, e - b + 1));
      open = &sections[name];
      open->clear();
      continue;
    }
    if (open) open->emplace_back(line);
  }
  return sections;
}

double parse_float(std::string_view text, double fallback) { return read_decimal(text).value_or(fallback); }

std::int64_t parse_int(std::string_view text, std::int64_t fallback) {
  std::optional<double> value = read_decimal(text);
  if (!value) return fallback;
  // Cut, not rounded: "7.9" gives 7 and "-7.9" gives -7.
  double cut = std::trunc(*value);
  // Beyond the range of a whole number the reading cannot be kept.
  if (cut >= 9.2e18 || cut <= -9.2e18) return fallback;
  return static_cast<std::int64_t>(cut);
}

std::optional<double> parse_optional_float(std::string_view text) {
  std::string s = trim(text);
  if (s.empty()) return std::nullopt;
  // Tested before the search for digits, so a text containing "N/A" yields nothing even if it also
  // holds a number.
  if (ascii_lower(s).find("n/a") != std::string::npos) return std::nullopt;
  std::replace(s.begin(), s.end(), ',', '.');
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::size_t start = i;
    // A sign belongs to the number only when a digit follows directly; otherwise it is skipped
    // like other text.
    if ((s[i] == '+' || s[i] == '-') && i + 1 < s.size() && is_digit(s[i + 1]))
      ++i;
    else if (!is_digit(s[i]))
      continue;
    while (i < s.size() && is_digit(s[i])) ++i;
    // The point is taken only with a digit after it. "250.00 W" is cut to "250.00", and "12. W" to
    // "12".
    if (i + 1 < s.size() && s[i] == '.' && is_digit(s[i + 1])) {
      ++i;
      while (i < s.size() && is_digit(s[i])) ++i;
    }
    return read_decimal(std::string_view(s).substr(start, i - start));
  }
  return std::nullopt;
}

// Walks the report as a small state machine: a device header moves to the next GPU, and a heading
// selects which labels count until the next heading. At most one of the two flags is set at a
// time, and with neither set the figures are ignored.
std::map<std::int64_t, PowerSamples> parse_nvidia_power_samples(const std::vector<std::string>& lines) {
  std::map<std::int64_t, PowerSamples> out;
  std::int64_t gpu = -1;
  bool readings = false, samples = false;
  for (const std::string& raw : lines) {
    std::string line = trim(raw);
    if (line.empty()) continue;
    if (is_gpu_header(line)) {
      ++gpu;
      // The entry exists from the header on, so a GPU without readable figures still appears, with
      // its fields empty.
      out[gpu] = PowerSamples{};
      readings = samples = false;
      continue;
    }
    // Lines before the first device header belong to no GPU.
    if (gpu < 0) continue;
    // Must be tested before the general "Readings" check below, which this heading would also
    // match.
    if (line == "GPU Power Readings") {
      readings = true, samples = false;
      continue;
    }
    if (line == "Power Samples") {
      samples = true, readings = false;
      continue;
    }
    // Another block of readings may repeat the label "Current Power Limit". Closing the open block
    // here keeps such a value from replacing the GPU's own limit.
    if (ends_with(line, "Readings") || starts_with(line, "EDPp ")) {
      readings = samples = false;
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string label = trim(std::string_view(line).substr(0, colon));
    // Units fall away: "Duration : 2.36 sec" gives the label "Duration" and the value 2.36. A
    // label without a number is skipped and leaves its field as it was.
    std::optional<double> value = parse_optional_float(std::string_view(line).substr(colon + 1));
    if (!value) continue;
    PowerSamples& entry = out[gpu];
    if (readings) {
      if (label == "Current Power Limit") entry.limit_w = value;
    } else if (samples) {
      if (label == "Duration")
        entry.sample_duration_seconds = value;
      else if (label == "Number of Samples")
        entry.sample_count = value;
      else if (label == "Avg")
        entry.sample_avg_w = value;
      else if (label == "Max")
        entry.sample_max_w = value;
      else if (label == "Min")
        entry.sample_min_w = value;
    }
  }
  return out;
}

Json parse_remote_metrics(std::string_view text, const std::optional<std::string>& error, const std::string& host) {
  auto sections = split_metric_sections(text);
  // Static, so that the reference handed out for a missing section stays valid after the lambda
  // returns.
  static const std::vector<std::string> none;
  auto lines_of = [&](const std::string& name) -> const std::vector<std::string>& {
    const auto* lines = section(sections, name);
    return lines ? *lines : none;
  };
  // Read before the GPU rows, since gpu_entry looks up its samples here.
  auto power = parse_nvidia_power_samples(lines_of("power"));

  Json gpus = Json::array();
  for (const std::string& line : lines_of("gpu")) {
    std::vector<std::string> fields = split_commas(line);
    // gpu_entry reads up to f[13] unchecked, so a shorter line, such as a message in place of
    // data, has to stop here.
    if (fields.size() < 14) continue;
    for (auto& f : fields) f = trim(f);
    gpus.push_back(gpu_entry(fields, power));
  }

  const auto& load_lines = lines_of("load");
  std::vector<std::string> load = split_blanks(load_lines.empty() ? std::string() : load_lines.front());
  // The first three fields of /proc/loadavg are the 1, 5 and 15 minute averages; a missing one
  // reads as 0.
  auto load_at = [&](std::size_t i) { return i < load.size() ? parse_float(load[i]) : 0.0; };
  const auto& core_lines = lines_of("cores");
  std::int64_t cores = core_lines.empty() ? 0 : parse_int(core_lines.front());
  double load_1m = load_at(0);
  Json cpu = Json::object();
  cpu["cores"] = cores;
  cpu["load_1m"] = load_1m;
  cpu["load_5m"] = load_at(1);
  cpu["load_15m"] = load_at(2);
  // A load of 8 on 16 cores gives 50.0. Load can exceed the core count, so the figure is capped at
  // 999, and an unknown core count gives 0.0.
  cpu["load_percent"] = cores ? round_to(std::min(load_1m / static_cast<double>(cores) * 100.0, 999.0), 1) : 0.0;

  // An empty section (the awk step printed nothing) reads like a missing one.
  const auto& mem_lines = lines_of("mem");
  std::vector<std::string> mem = split_commas(mem_lines.empty() ? std::string("0,0,0") : mem_lines.front());
  // The awk step prints total, used and available bytes in this order; a field that is absent
  // reads as 0.
  auto mem_at = [&](std::size_t i) -> std::int64_t { return i < mem.size() ? parse_int(mem[i]) : 0; };
  std::int64_t total = mem_at(0), used = mem_at(1);
  Json memory = Json::object();
  memory["total_bytes"] = total;
  memory["used_bytes"] = used;
  memory["available_bytes"] = mem_at(2);
  memory["used_percent"] =
      total ? round_to(static_cast<double>(used) / static_cast<double>(total) * 100.0, 1) : 0.0;

  Json disks = Json::array();
  for (const std::string& line : lines_of("disk")) {
    std::vector<std::string> f = split_blanks(line);
    // The columns are those of "df -P": file system, size, used, available, capacity and mount
    // point.
    if (f.size() < 6) continue;
    std::string mount = f[5];
    // A mount point with blanks was split as well: "/mnt/my disk" arrives as two fields and is
    // joined again with one space.
    for (std::size_t i = 6; i < f.size(); ++i) mount += " " + f[i];
    const std::string& filesystem = f[0];
    // Memory-backed, container and read-only image file systems say nothing about the space left
    // on the host's disks.
    if (filesystem == "tmpfs" || filesystem == "overlay" || filesystem == "devtmpfs" || filesystem == "squashfs")
      continue;
    if (starts_with(mount, "/run") || starts_with(mount, "/dev") || starts_with(mount, "/sys") ||
        starts_with(mount, "/proc"))
      continue;
    Json disk = Json::object();
    disk["filesystem"] = filesystem;
    disk["size_bytes"] = parse_int(f[1]);
    disk["used_bytes"] = parse_int(f[2]);
    disk["available_bytes"] = parse_int(f[3]);
    // The capacity column carries a percent sign, which parse_float removes: "45%" gives 45.
    disk["used_percent"] = parse_float(f[4]);
    disk["mount"] = mount;
    disks.push_back(std::move(disk));
  }

  Json temperatures = Json::array();
  const auto& temp = lines_of("temp");
  // The script already stops at 80 lines; the same limit here also covers text that came through
  // the relay.
  for (std::size_t i = 0; i < temp.size() && i < 80; ++i) temperatures.push_back(temp[i]);

  Json record = Json::object();
  // Depends on the passed error alone. The text is parsed either way, so a failed run still shows
  // what it printed, and empty text gives zeros and empty lists.
  record["ok"] = !error.has_value();
  record["error"] = error ? Json(*error) : Json(nullptr);
  record["host"] = host.empty() ? settings().remote_ssh_host : host;
  record["gpus"] = std::move(gpus);
  record["cpu"] = std::move(cpu);
  record["memory"] = std::move(memory);
  record["disks"] = std::move(disks);
  record["temperatures"] = std::move(temperatures);
  return record;
}

}  // namespace halvane
