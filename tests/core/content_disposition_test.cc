#include "core/content_disposition.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace halvane {
namespace {

TEST(AttachmentDisposition, PlainNamesStayOthersAreReplacedAndEncoded) {
  struct Case {
    std::string name, expected;
  };
  const Case cases[] = {
      {"Halvane_linux_x64_1.1.0.tar.gz", "attachment; filename=\"Halvane_linux_x64_1.1.0.tar.gz\""},
      {"report (2) [final].txt", "attachment; filename=\"report (2) [final].txt\""},
      {"a\r\nSet-Cookie: x=1",
       "attachment; filename=\"a__Set-Cookie_ x_1\"; filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x%3D1"},
      {"x\"; filename=evil.sh",
       "attachment; filename=\"x__ filename_evil.sh\"; filename*=UTF-8''x%22%3B%20filename%3Devil.sh"},
      {"back\\slash", "attachment; filename=\"back_slash\"; filename*=UTF-8''back%5Cslash"},
      {"отчёт 1.txt", "attachment; filename=\"_____ 1.txt\"; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82%201.txt"},
      {"bad\xFFutf8", "attachment; filename=\"bad_utf8\"; filename*=UTF-8''bad%EF%BF%BDutf8"},
      {"", "attachment; filename=\"download\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string value = attachment_disposition(c.name);
    EXPECT_EQ(value, c.expected);
    // Two quotes around the plain name, nothing else a header could split on.
    EXPECT_EQ(value.find_first_of("\r\n\\"), std::string::npos);
    EXPECT_EQ(std::count(value.begin(), value.end(), '"'), 2);
  }
}

}  // namespace
}  // namespace halvane
