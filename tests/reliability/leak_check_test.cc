// The leak checker of the AddressSanitizer build runs when the backend stops:
// a stop after a few requests reports nothing and exits 0, while a block the
// backend loses at its stop (planted through HALVANE_TEST_PLANT_LEAK, which
// only that build honours) makes LeakSanitizer report it and the exit code
// non-zero. This is what lets the load test's clean stop catch leaks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/backend_process.h"

namespace halvane {
namespace {

using test::BackendOptions;
using test::BackendProcess;

TEST(LeakCheckAtStop, ALeakAtTheStopIsReportedAndFailsTheExit) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "LeakSanitizer runs in the AddressSanitizer build only";
#else
  const char* given = std::getenv("ASAN_OPTIONS");
  const std::string asan = std::string(given ? given : "") + (given && *given ? ":" : "") + "detect_leaks=1";
  struct Case {
    bool plant;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.plant ? "with a planted leak" : "without a leak");
    BackendOptions options;
    options.env["ASAN_OPTIONS"] = asan;
    if (c.plant) options.env["HALVANE_TEST_PLANT_LEAK"] = "1";
    options.sanitizer_report_expected = c.plant;
    BackendProcess b(options);
    ASSERT_EQ(b.get("/api/chats").status, 200);
    ASSERT_EQ(b.get("/api/config").status, 200);
    const int status = b.terminate_and_wait();
    const std::string err = b.stderr_text();
    if (c.plant) {
      EXPECT_NE(status, 0) << err;
      EXPECT_GT(status, 0) << "the process has not ended";
      EXPECT_NE(err.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << err;
      EXPECT_NE(err.find("Direct leak of 4096 byte(s)"), std::string::npos) << err;
    } else {
      EXPECT_EQ(status, 0) << err;
      EXPECT_EQ(err.find("LeakSanitizer"), std::string::npos) << err;
    }
  }
#endif
}

}  // namespace
}  // namespace halvane
