// What a release download reads from its host's answer and which addresses it fetches, as tables.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "velmora/platform/parlane/update_download_rules.hpp"

namespace velmora::platform::parlane {
namespace {

TEST(UpdateDownloadRules, ContentLengthIsTheLinesOwnDecimalNumber) {
  const struct {
    const char* line;
    std::optional<int64_t> expected;
  } cases[] = {
      {"Content-Length: 3145728\r\n", 3145728},
      {"content-LENGTH:0\r\n", 0},
      {"Content-Length:\t 42 \r\n", 42},
      {"Content-Length: 9223372036854775807\r\n", 9223372036854775807LL},
      {"Content-Length: 9223372036854775808\r\n", std::nullopt},  // past the largest length: none, not a wrap
      {"Content-Length: -1\r\n", std::nullopt},
      {"Content-Length: 12abc\r\n", std::nullopt},
      {"Content-Length: 1 2\r\n", std::nullopt},
      {"Content-Length:\r\n", std::nullopt},
      {"Content-Type: text/plain\r\n", std::nullopt},
      {"X-Content-Length: 5\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(content_length_of(c.line), c.expected) << c.line;
}

TEST(UpdateDownloadRules, OnlyAddressesOfTheUpdateHostItselfAreFetched) {
  const std::string host = "127.0.0.1:8000";
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:8000/download/1.2/Velmora-1.2.dmg", true},
      {"https://127.0.0.1:8000/x", true},
      {"http://127.0.0.1:8000", false},           // no path
      {"http://127.0.0.1:80001/x", false},        // a longer port
      {"http://127.0.0.1:8000@evil.test/x", false},  // the host as user information
      {"http://evil.test/127.0.0.1:8000/x", false},
      {"ftp://127.0.0.1:8000/x", false},
      {"HTTP://127.0.0.1:8000/x", false},          // schemes as the app writes them
  };
  for (const auto& c : cases) EXPECT_EQ(on_update_host(c.url, host), c.allowed) << c.url;
  EXPECT_FALSE(on_update_host("http:///x", "")) << "no host configured, nothing allowed";
}

}  // namespace
}  // namespace velmora::platform::parlane
