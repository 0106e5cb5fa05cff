// A model server address the user types is made uniform, or refused when the
// backend could not append its routes to it.
#include "common/url.h"

#include <gtest/gtest.h>

namespace halvane {
namespace {

TEST(ServerUrl, TypedAddressesAreMadeUniformOrRefused) {
  struct Case {
    const char* typed;
    const char* expected;  // nullptr: refused
  } cases[] = {
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434"},
      {"  http://127.0.0.1:11434///  ", "http://127.0.0.1:11434"},
      {"HTTPS://relay.example/ollama/", "HTTPS://relay.example/ollama"},
      {"http://[::1]:11434", "http://[::1]:11434"},
      {"http://gpu-host.lan", "http://gpu-host.lan"},
      {"127.0.0.1:11434", nullptr},
      {"localhost", nullptr},
      {"ftp://host", nullptr},
      {"file:///etc/passwd", nullptr},
      {"http://", nullptr},
      {"http:///path", nullptr},
      {"http://user:secret@host", nullptr},
      {"http://host/x?y=1", nullptr},
      {"http://host/#top", nullptr},
      {"http://ho st", nullptr},
      {"http://host\n/x", nullptr},
      {"http://host:99999", nullptr},
      {"http://[::1", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const auto& c : cases) {
    auto got = normalized_server_url(c.typed);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.typed;
      EXPECT_EQ(*got, c.expected) << c.typed;
    } else {
      EXPECT_FALSE(got.has_value()) << c.typed << " -> " << got.value_or("");
    }
  }
}

}  // namespace
}  // namespace halvane
