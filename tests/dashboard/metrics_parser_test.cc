/*
 * Checks the code that turns the raw text of the remote metrics script into the dashboard's JSON
 * record. The tests go from the bottom up: first the number readers and the rounding, then the
 * splitter that cuts the text into sections at marker lines, then the reader of the power section,
 * and last parse_remote_metrics, which puts these together. Input is written by hand as the host
 * would print it, so no GPU or network is needed. Tests of the full record use a fixture with a
 * configured SSH host, since the record falls back to that setting for its host.
 */
#include "dashboard/metrics_parser.h"

#include <gtest/gtest.h>

#include "support/settings_fixture.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::keys_of;
using test::SettingsFixture;

// Fourteen fields, as the parser requires. The eighth, the instant power draw, is [N/A] on
// purpose, so the power figure has to come from the ninth, 70.5.
const char* GPU_LINE = "0, Test GPU, 35, 10, 2048, 49140, 45, [N/A], 70.5, 71.0, 300.00, 1410, 2100, P2";

// A "power" section as "nvidia-smi -q -d POWER" prints it for one GPU.
std::string power_block(const std::string& bus, const std::string& limit, const std::string& avg,
                        const std::string& duration) {
  return "GPU " + bus +
         "\n"
         "    GPU Power Readings\n"
         "        Power Draw                        : 70.12 W\n"
         "        Current Power Limit               : " + limit +
         "\n"
         "        Requested Power Limit             : 300.00 W\n"
         "    Power Samples\n"
         "        Duration                          : " + duration +
         "\n"
         "        Number of Samples                 : 119\n"
         "        Max                               : 80.33 W\n"
         "        Min                               : 60.01 W\n"
         "        Avg                               : " + avg +
         "\n"
         "    Module Power Readings\n"
         "        Current Power Limit               : 900.00 W\n"
         "        Avg                               : 1.00 W\n";
}

// Puts the text under a marker of its own, so the power reader gets its lines cut by the real
// splitter. The text must hold no marker lines itself: each section found overwrites the one
// before.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& [name, section] : split_metric_sections("__X__\n" + text)) out = section;
  return out;
}

// The three readers differ in strictness. parse_float and parse_int want the whole text to be a
// number, apart from blanks and a percent sign, and otherwise give the fallback.
// parse_optional_float takes the first run that looks like a number anywhere in the text and gives
// nullopt when there is none.
TEST(NumberReaders, ReadWhatTheHostPrints) {
  struct Case {
    std::string text;
    double as_float;
    std::int64_t as_int;
    std::optional<double> optional;
  };
  // The rows to watch are those where the readers part. "250.00 W" is 0 for the strict two but 250
  // for the optional one. ".5" gives 0.5 and 5, because a run starts at a digit or its sign. "1,5"
  // is 1.5 only for the optional reader, which takes the comma as a decimal point. parse_int cuts
  // towards zero, so -7.9 becomes -7.
  const std::vector<Case> cases = {
      {"42", 42, 42, 42},
      {"  35 %", 35, 35, 35},
      {"-7.9", -7.9, -7, -7.9},
      {"1e3", 1000, 1000, 1},  // the optional reader takes the first run only
      {"+2.5", 2.5, 2, 2.5},
      {".5", 0.5, 0, 5},
      {"250.00 W", 0, 0, 250},
      {"[N/A]", 0, 0, std::nullopt},
      {"n/a", 0, 0, std::nullopt},
      {"1,5", 0, 0, 1.5},
      {"", 0, 0, std::nullopt},
      {"abc", 0, 0, std::nullopt},
      {"inf", 0, 0, std::nullopt},
      {"nan", 0, 0, std::nullopt},
      {"1e999", 0, 0, 1},
      {"P2", 0, 0, 2},
      {"Limit -3 W", 0, 0, -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: '" + c.text + "'");
    EXPECT_DOUBLE_EQ(parse_float(c.text), c.as_float);
    EXPECT_EQ(parse_int(c.text), c.as_int);
    EXPECT_EQ(parse_optional_float(c.text), c.optional);
  }
  // The second argument is returned for unreadable text; without it the fallback is 0, as the
  // table shows.
  EXPECT_DOUBLE_EQ(parse_float("x", 9.5), 9.5);
  EXPECT_EQ(parse_int("x", -1), -1);
  EXPECT_EQ(parse_int("1e30", -1), -1);  // no whole number that large
}

// Rounding must work on the exact binary value. Scaling first would go wrong: 2.675 * 100 comes
// out as exactly 267.5 in a double, which would round up to 2.68 instead of 2.67.
TEST(Rounding, DecimalRoundingOfTheExactValue) {
  EXPECT_DOUBLE_EQ(round_to(4.16768, 1), 4.2);
  EXPECT_DOUBLE_EQ(round_to(0.125, 2), 0.12);  // an exact tie goes to even
  EXPECT_DOUBLE_EQ(round_to(2.675, 2), 2.67);  // 2.675 is slightly below in binary
  EXPECT_DOUBLE_EQ(round_to(68.249999, 2), 68.25);
}

// A marker's name is what stands between its double underscores, in lower case. A marker with
// nothing between them opens no section, and lines after it are dropped until the next named one.
TEST(Sections, MarkersOpenSectionsAndStrayTextIsDropped) {
  auto s = split_metric_sections(
      "Welcome to the host\n"
      "__GPU__\n"
      "a\n"
      "\n"
      "__LOAD__\r\n"
      "1 2 3\r\n"
      "____\n"
      "dropped after an underscores-only marker\n"
      "__GPU__\n"
      "b\n"
      "__My_Temp__\n"
      "__EMPTY__\n");
  // gpu, load, my_temp and empty. The size is checked before the lookups below, because operator[]
  // on a standard map would add a missing name.
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(s["gpu"], (std::vector<std::string>{"b"}));  // a repeated marker starts anew
  // The carriage returns are gone from both the marker and the line under it.
  EXPECT_EQ(s["load"], (std::vector<std::string>{"1 2 3"}));
  // A marker with no lines after it still leaves an entry, so a section that is there but empty
  // can be told from one that is missing.
  EXPECT_TRUE(s["my_temp"].empty());
  EXPECT_TRUE(s["empty"].empty());
  EXPECT_TRUE(split_metric_sections("no markers at all\n").empty());

  // Blank lines inside a section are kept, and single underscores do not make a marker. The
  // closing "__" does not turn up as text either.
  auto kept = split_metric_sections("__TEMP__\nchip-1\n\nAdapter: x\n_a_\n__\n");
  EXPECT_EQ(kept["temp"], (std::vector<std::string>{"chip-1", "", "Adapter: x", "_a_"}));
}

// Readings count only inside the blocks "GPU Power Readings" and "Power Samples" below a GPU
// header. The position of the header, from 0, is the key of the entry.
TEST(PowerSamples, OneEntryPerGpuHeaderInOrderAndOnlyTheirOwnBlocks) {
  std::string text = "Timestamp : Tue Dec 15 10:00:00 2026\n"
                     "Current Power Limit : 999.00 W\n" +  // before any GPU header: ignored
                     power_block("00000000:01:00.0", "300.00 W", "68.25 W", "2.38 sec") +
                     power_block("00000000:41:00.0", "[N/A]", "N/A", "1.00 sec") +
                     "GPU 00000000:81:00.0\n";
  auto samples = parse_nvidia_power_samples(lines(text));
  // The third header has no readings under it but still takes its place, so the numbering of later
  // GPUs would not shift.
  ASSERT_EQ(samples.size(), 3u);
  const PowerSamples& first = samples.at(0);
  EXPECT_EQ(first.limit_w, 300.0);  // not the "Module Power Readings" 900
  EXPECT_EQ(first.sample_avg_w, 68.25);
  EXPECT_EQ(first.sample_duration_seconds, 2.38);
  EXPECT_EQ(first.sample_count, 119.0);
  EXPECT_EQ(first.sample_max_w, 80.33);
  EXPECT_EQ(first.sample_min_w, 60.01);
  const PowerSamples& second = samples.at(1);
  // [N/A] stays empty. It is not filled from the module block further down, which offers 900 W,
  // and the average below does not take that block's 1.00 W.
  EXPECT_EQ(second.limit_w, std::nullopt);
  EXPECT_EQ(second.sample_avg_w, std::nullopt);
  EXPECT_EQ(second.sample_duration_seconds, 1.0);
  EXPECT_EQ(samples.at(2).sample_count, std::nullopt);

  // "EDPp " and any other "... Readings" title end the current block.
  auto edpp = parse_nvidia_power_samples(lines(
      "GPU 00000000:01:00.0\nPower Samples\nEDPp Multiplier : 5 %\nAvg : 10 W\n"
      "GPU Power Readings\nCurrent Power Limit : 250 W\nClock Readings\nCurrent Power Limit : 1 W\n"));
  // The EDPp line has closed the samples block, so the "Avg : 10 W" after it belongs to nothing.
  EXPECT_EQ(edpp.at(0).sample_avg_w, std::nullopt);
  // "Clock Readings" closes the block before the second limit, so 250 is not overwritten by 1.
  EXPECT_EQ(edpp.at(0).limit_w, 250.0);
  // "GPU" followed by something other than eight hexadecimal digits and a colon is no header.
  EXPECT_TRUE(parse_nvidia_power_samples(lines("GPU 0000000G:01\nGPU 1234567:\nGPUs 00000000:\n")).empty());
}

class RemoteMetrics : public ::testing::Test {
 protected:
  SettingsFixture fixture_{{{"MORVA_LITE_SSH_HOST", "gpu.example"}}};
};

// Parses text that should give exactly one GPU. EXPECT does not stop the test, so an empty object
// is returned when there is none, and the caller's lookups fail as plain mismatches instead of
// reading past an empty array.
Json gpu_of(const std::string& text) {
  Json record = parse_remote_metrics(text);
  EXPECT_EQ(record["gpus"].size(), 1u) << text;
  return record["gpus"].empty() ? Json::object() : record["gpus"][0];
}

TEST_F(RemoteMetrics, TheGpuLineInAllItsFields) {
  Json gpu = gpu_of(std::string("__GPU__\n") + GPU_LINE + "\n");
  // The expected names are not in alphabetical order, so this comparison pins the order of the
  // keys as well as the set.
  EXPECT_EQ(keys_of(gpu),
            (std::vector<std::string>{"index", "name", "utilization_percent", "memory_utilization_percent",
                                      "memory_used_mb", "memory_total_mb", "memory_percent", "temperature_c",
                                      "power_w", "power_limit_w", "power_source", "power_window_seconds",
                                      "power_sample_avg_w", "power_sample_min_w", "power_sample_max_w",
                                      "power_sample_duration_seconds", "power_sample_count",
                                      "clock_graphics_mhz", "clock_graphics_max_mhz", "pstate"}));
  EXPECT_EQ(gpu["index"], 0);
  EXPECT_EQ(gpu["name"], "Test GPU");
  EXPECT_EQ(gpu["utilization_percent"], 35.0);
  EXPECT_EQ(gpu["memory_utilization_percent"], 10.0);
  EXPECT_EQ(gpu["memory_used_mb"], 2048);
  EXPECT_EQ(gpu["memory_total_mb"], 49140);
  // Worked out from the two sizes, not read from the line: 2048 / 49140 is 4.1677 percent, rounded
  // to one decimal.
  EXPECT_EQ(gpu["memory_percent"], 4.2);
  EXPECT_EQ(gpu["temperature_c"], 45.0);
  EXPECT_EQ(gpu["power_w"], 70.5);
  EXPECT_EQ(gpu["power_source"], "1s_avg");
  EXPECT_EQ(gpu["power_window_seconds"], 1);
  EXPECT_EQ(gpu["power_limit_w"], 300.0);
  // There is no power section in this text. The sample fields are then null, but their keys stay
  // in the record.
  EXPECT_TRUE(gpu["power_sample_avg_w"].is_null());
  EXPECT_EQ(gpu["clock_graphics_mhz"], 1410.0);
  EXPECT_EQ(gpu["clock_graphics_max_mhz"], 2100.0);
  EXPECT_EQ(gpu["pstate"], "P2");
}

// The order is instant draw, one-second average, plain draw, average of the power samples, and
// then nothing. The limit is chosen separately: the line's own if it is above zero, else the one
// from the power section, else 0.
TEST_F(RemoteMetrics, PowerRuleFirstMatchWins) {
  struct Case {
    const char* name;
    // Counted from one: instant draw, average draw, plain draw and limit.
    std::string fields_8_to_11;
    std::string power;  // the power section's text
    Json power_w, source, window, limit;
  };
  // Its limit of 280 differs from the 300 in the GPU lines, so the result shows which source was
  // used.
  const std::string samples = power_block("00000000:01:00.0", "280.00 W", "68.25 W", "2.38 sec");
  // Power is rounded to two decimals, so 99.999 becomes 100 and 71.004 becomes 71. An instant draw
  // of 0.00 is a reading and wins, while a limit of 0 counts as missing. In the last row the
  // window is still 1.5, taken from the samples' duration, though there is no power figure.
  const std::vector<Case> cases = {
      {"instant first", "99.999, 70.5, 71.0, 300.00", samples, 100.0, "instant", 0, 300.0},
      {"instant zero still counts", "0.00, 70.5, 71.0, 300.00", "", 0.0, "instant", 0, 300.0},
      {"average next", "[N/A], 70.5, 71.0, 300.00", samples, 70.5, "1s_avg", 1, 300.0},
      {"plain draw next", "[N/A], [N/A], 71.004, 300.00", "", 71.0, "1s_avg", 1, 300.0},
      {"samples average next", "[N/A], [N/A], [N/A], [N/A]", samples, 68.25, "power_samples_avg", 2.38, 280.0},
      {"limit zero takes the samples' limit", "[N/A], [N/A], [N/A], 0", samples, 68.25, "power_samples_avg", 2.38,
       280.0},
      {"nothing at all", "[N/A], [N/A], [N/A], [N/A]", "", nullptr, "unavailable", nullptr, 0.0},
      {"samples without an average", "[N/A], [N/A], [N/A], [N/A]",
       "GPU 00000000:01:00.0\nPower Samples\nDuration : 1.50 sec\n", nullptr, "unavailable", 1.5, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json gpu = gpu_of("__GPU__\n0, Test GPU, 35, 10, 2048, 49140, 45, " + c.fields_8_to_11 +
                      ", 1410, 2100, P2\n__POWER__\n" + c.power);
    EXPECT_EQ(gpu["power_w"], c.power_w);
    EXPECT_EQ(gpu["power_source"], c.source);
    EXPECT_EQ(gpu["power_window_seconds"], c.window);
    EXPECT_EQ(gpu["power_limit_w"], c.limit);
  }
}

// The key is the index in the GPU line, not the row's place. The first row has index 1, so it
// takes the second power block with 20 W and 250 W, and the second row, index 0, takes the first
// block.
TEST_F(RemoteMetrics, SamplesGoToTheGpuWithTheSameIndex) {
  std::string text = "__GPU__\n"
                     "1, B, 0, 0, 1, 2, 30, [N/A], [N/A], [N/A], [N/A], [N/A], [N/A], P8\n"
                     "0, A, 0, 0, 1, 2, 30, [N/A], [N/A], [N/A], [N/A], [N/A], [N/A], P8\n"
                     "7, C, 0, 0, 1, 2, 30, [N/A], [N/A], [N/A], [N/A], [N/A], [N/A], P8\n"
                     "__POWER__\n" +
                     power_block("00000000:01:00.0", "300 W", "10 W", "1 sec") +
                     power_block("00000000:02:00.0", "250 W", "20 W", "2 sec");
  Json gpus = parse_remote_metrics(text)["gpus"];
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0]["name"], "B");
  EXPECT_EQ(gpus[0]["power_w"], 20.0);
  EXPECT_EQ(gpus[0]["power_limit_w"], 250.0);
  EXPECT_EQ(gpus[0]["power_sample_count"], 119.0);
  EXPECT_EQ(gpus[1]["power_w"], 10.0);
  EXPECT_EQ(gpus[1]["power_sample_duration_seconds"], 1.0);
  // Index 7 has no block among the two, so it gets no samples at all.
  EXPECT_EQ(gpus[2]["power_source"], "unavailable");
  EXPECT_TRUE(gpus[2]["clock_graphics_mhz"].is_null());
}

TEST_F(RemoteMetrics, GpuLinesNeedFourteenFields) {
  Json gpus = parse_remote_metrics(
      "__GPU__\n"
      "0, Short GPU, 35, 10, 2048, 49140, 45, [N/A], 70.5, 71.0, 300.00, 1410, 2100\n"
      "1, Long GPU, 35, 10, 2048, 0, 45, [N/A], 70.5, 71.0, 300.00, 1410, 2100, P0, extra, more\n"
      "\n"
      "garbage\n")["gpus"];
  // The line with thirteen fields is dropped whole, as are the blank and the garbage ones. Sixteen
  // fields are accepted, and those after the fourteenth are ignored.
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0]["name"], "Long GPU");
  EXPECT_EQ(gpus[0]["pstate"], "P0");
  EXPECT_EQ(gpus[0]["memory_percent"], 0.0);  // total 0
}

TEST_F(RemoteMetrics, ProcessorLoad) {
  struct Case {
    const char* name;
    std::string text;
    Json cores, load_1m, load_15m, percent;
  };
  // The percentage is the one-minute load over the cores, to one decimal: 0.5 / 4 is 12.5 and 1 /
  // 3 is 33.3. 64 / 4 would be 1600 and is held at 999. With 0 cores it is 0, so nothing is
  // divided by zero.
  const std::vector<Case> cases = {
      {"normal", "__LOAD__\n0.50 0.40 0.30 1/900 12345\n__CORES__\n4\n", 4, 0.5, 0.3, 12.5},
      {"capped at 999", "__LOAD__\n64.00 60.00 55.00 1/900 12345\n__CORES__\n4\n", 4, 64.0, 55.0, 999.0},
      {"no cores section", "__LOAD__\n64.00 60.00 55.00 1/900 12345\n", 0, 64.0, 55.0, 0.0},
      {"empty load section", "__LOAD__\n__CORES__\n8\n", 8, 0.0, 0.0, 0.0},
      {"short load line", "__LOAD__\n1.00\n__CORES__\n3\n", 3, 1.0, 0.0, 33.3},
      {"nothing", "", 0, 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json cpu = parse_remote_metrics(c.text)["cpu"];
    EXPECT_EQ(keys_of(cpu), (std::vector<std::string>{"cores", "load_1m", "load_5m", "load_15m", "load_percent"}));
    EXPECT_EQ(cpu["cores"], c.cores);
    EXPECT_EQ(cpu["load_1m"], c.load_1m);
    EXPECT_EQ(cpu["load_15m"], c.load_15m);
    EXPECT_EQ(cpu["load_percent"], c.percent);
  }
}

TEST_F(RemoteMetrics, Memory) {
  // The line holds total, used and available bytes. 16777216000 is a quarter of 67108864000, hence
  // 25.0.
  Json memory = parse_remote_metrics("__MEM__\n67108864000,16777216000,50331648000\n")["memory"];
  EXPECT_EQ(memory, Json::parse(R"({"total_bytes":67108864000,"used_bytes":16777216000,)"
                                R"("available_bytes":50331648000,"used_percent":25.0})"));
  // A missing section, an empty one, empty fields and text that is no number must all end in
  // zeros, with no division by a total of 0.
  for (const char* text : {"", "__MEM__\n", "__MEM__\n,,\n", "__MEM__\nrubbish\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_remote_metrics(text)["memory"]["used_percent"], 0.0);
    EXPECT_EQ(parse_remote_metrics(text)["memory"]["total_bytes"], 0);
  }
}

// Some rows are left out for their filesystem name, others for where they are mounted. The mount
// is compared by its beginning, so "/developer" goes the same way as "/dev/shm". The last row has
// five fields where six are needed.
TEST_F(RemoteMetrics, DisksAreFilteredAndMountsKeepTheirSpaces) {
  Json disks = parse_remote_metrics(
      "__DISK__\n"
      "/dev/nvme0n1p2 1000000000000 400000000000 600000000000 40% /\n"
      "/dev/sdb1 2000 1000 1000 50% /mnt/My Data  Disk\n"
      "tmpfs 100 0 100 0% /tmp\n"
      "overlay 100 0 100 0% /var/lib/docker/x\n"
      "devtmpfs 100 0 100 0% /somewhere\n"
      "squashfs 100 0 100 0% /snap/core\n"
      "/dev/sda1 100 0 100 0% /dev/shm\n"
      "/dev/sda2 100 0 100 0% /run/user/1000\n"
      "/dev/sda3 100 0 100 0% /sys/firmware\n"
      "/dev/sda4 100 0 100 0% /proc/x\n"
      "/dev/sda5 100 0 100 0% /developer\n"
      "short 1 2 3 4\n")["disks"];
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0], Json::parse(R"({"filesystem":"/dev/nvme0n1p2","size_bytes":1000000000000,)"
                                  R"("used_bytes":400000000000,"available_bytes":600000000000,)"
                                  R"("used_percent":40.0,"mount":"/"})"));
  EXPECT_EQ(disks[1]["mount"], "/mnt/My Data Disk");  // runs of blanks become one
  EXPECT_EQ(disks[1]["used_percent"], 50.0);
}

TEST_F(RemoteMetrics, TemperaturesAreTheFirstEightyLinesAsTheyStand) {
  std::string text = "__TEMP__\n";
  for (int i = 0; i < 100; ++i) text += (i == 1 ? std::string() : "line " + std::to_string(i)) + "\n";
  Json temps = parse_remote_metrics(text)["temperatures"];
  ASSERT_EQ(temps.size(), 80u);
  EXPECT_EQ(temps[0], "line 0");
  EXPECT_EQ(temps[1], "");
  EXPECT_EQ(temps[79], "line 79");
}

TEST_F(RemoteMetrics, RecordShapeErrorAndHost) {
  // An empty host argument means the configured one, here from the fixture.
  Json ok = parse_remote_metrics("", std::nullopt, "");
  EXPECT_EQ(keys_of(ok), (std::vector<std::string>{"ok", "error", "host", "gpus", "cpu", "memory", "disks",
                                                   "temperatures"}));
  EXPECT_EQ(ok["ok"], true);
  EXPECT_TRUE(ok["error"].is_null());
  EXPECT_EQ(ok["host"], "gpu.example");
  // Without a GPU section the list is empty, not null.
  EXPECT_EQ(ok["gpus"], Json::array());

  // An empty error text is still an error.
  Json failed = parse_remote_metrics("", std::string(), "relay.example");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], "");
  // A host that is passed in wins over the configured one; the relay path depends on this to name
  // its own host.
  EXPECT_EQ(failed["host"], "relay.example");
}

}  // namespace
}  // namespace halvane
