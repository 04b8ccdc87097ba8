// The parts of the HTTP connector that read the answer: query URLs of a redirect target, body lines.
#include <gtest/gtest.h>

#include "tarnwick/connector/http_connector.hpp"

#include "connector_test_support.hpp"

namespace tarnwick::connector {
namespace {

using testing::texts;

TEST(HttpParsing, QueryUrls) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"https://203.0.113.1/peers?a=tcp%3A%2F%2F203.0.113.7%3A11010&b=udp://203.0.113.8:11010",
       {"tcp://203.0.113.7:11010", "udp://203.0.113.8:11010"}},
      {"http://h/?x=not+a+url&=tcp://1.2.3.4:1&&y", {"tcp://1.2.3.4:1"}},
      {"http://h/?u=txt%3A%2F%2Fpeers.test", {"txt://peers.test"}},
      {"http://h/", {}},
      {"http://h/?", {}},
  };
  for (const auto& [target, urls] : cases) {
    EXPECT_EQ(texts(query_urls(tunnel::Url::parse(target).value())), urls) << target;
  }
}

TEST(HttpParsing, BodyLinesTrimmedEmptyDropped) {
  EXPECT_EQ(body_lines("\n  tcp://10.0.0.1:11010 \t\r\n\nnot a url\n"),
            (std::vector<std::string>{"tcp://10.0.0.1:11010", "not a url"}));
  EXPECT_EQ(body_lines(""), std::vector<std::string>{});
  EXPECT_EQ(body_lines("\r\n \u3000\n"), std::vector<std::string>{});
  EXPECT_EQ(body_lines("\u00a0udp://h:1\u2003"), std::vector<std::string>{"udp://h:1"});
}

TEST(HttpParsing, HeaderNamesIgnoreCase) {
  HttpResponse r;
  r.headers = {{"content-type", "text/plain"}, {"LOCATION", "tcp://h:1"}};
  EXPECT_EQ(r.header("Location"), "tcp://h:1");
  EXPECT_EQ(r.header("X-Missing"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::connector
