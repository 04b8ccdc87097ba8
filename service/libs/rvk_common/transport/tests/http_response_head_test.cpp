// The proxy reply's head parser, on the replies proxies send and on the ways a head can be wrong.
#include <gtest/gtest.h>

#include "service/transport/http_response_head.hpp"

namespace service::transport {
namespace {

// Every text here ends with the empty line that closes the head, so the parser must use up the
// whole input; that count includes empty lines before the status line, such as the three bytes
// "\r\n\n" in the sixth case.
TEST(HttpResponseHead, CompleteHeads) {
  struct Case {
    std::string text;
    uint16_t code;
    std::string reason;
    size_t fields;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200, "Connection established", 0},
      {"HTTP/1.0 200 OK\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n", 200, "OK", 1},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
       "Content-Length: 0\r\n\r\n",
       407, "Proxy Authentication Required", 2},
      {"HTTP/1.1 200\r\n\r\n", 200, "", 0},                  // no reason at all
      {"HTTP/1.1 200 \r\n\r\n", 200, "", 0},                 // an empty one
      {"\r\n\nHTTP/1.1 204 No\tContent\r\n\r\n", 204, "No\tContent", 0},  // empty lines first
      {"HTTP/1.1 200 OK\nVia: a\n\n", 200, "OK", 1},         // bare LF line ends
      {"HTTP/1.1 502 Caf\xc3\xa9\r\nX:\t v \t\r\n\r\n", 502, "Caf\xc3\xa9", 1},
  };
  for (const Case& c : cases) {
    auto head = parse_http_response_head(c.text, 16);
    ASSERT_TRUE(head) << c.text << ": " << http_head_error_text(head.error());
    EXPECT_TRUE(head->complete) << c.text;
    EXPECT_EQ(head->consumed, c.text.size()) << c.text;
    EXPECT_EQ(head->code, c.code) << c.text;
    EXPECT_EQ(head->reason, c.reason) << c.text;
    EXPECT_EQ(head->fields.size(), c.fields) << c.text;
  }
  auto with_value = parse_http_response_head("HTTP/1.1 200 OK\r\nX:\t v \t\r\n\r\nbody", 16);
  ASSERT_TRUE(with_value);
  EXPECT_EQ(with_value->fields[0].name, "X");
  EXPECT_EQ(with_value->fields[0].value, "v");
  EXPECT_EQ(std::string("HTTP/1.1 200 OK\r\nX:\t v \t\r\n\r\nbody").substr(with_value->consumed), "body");
}

// Running out of text is not an error: the parser succeeds with complete unset, so a caller can
// read more and parse again from the start of the text.
TEST(HttpResponseHead, IncompleteHeadsKeepWhatWasRead) {
  struct Case {
    std::string text;
    std::optional<uint16_t> code;
  };
  // The code appears once its three digits are there, even before the line ends: "20" gives none,
  // "407" gives 407. A final "\r" is still incomplete, since the "\n" may yet arrive, while "\r"
  // followed by another byte is a NewLine error.
  const Case cases[] = {{"", std::nullopt},           {"\r\n\r\n", std::nullopt}, {"HTTP/1.", std::nullopt},
                        {"HTTP/1.1 20", std::nullopt}, {"HTTP/1.1 407", 407},       {"HTTP/1.1 200 OK\r\nA: b\r\n", 200},
                        {"HTTP/1.1 200 OK\r", 200}};
  for (const Case& c : cases) {
    auto head = parse_http_response_head(c.text, 16);
    ASSERT_TRUE(head) << c.text;
    EXPECT_FALSE(head->complete) << c.text;
    EXPECT_EQ(head->code, c.code) << c.text;
  }
}

TEST(HttpResponseHead, Errors) {
  struct Case {
    std::string text;
    HttpHeadError error;
  };
  // The kind tells which part failed. A second space after the version and a fourth digit both
  // count against the status; a space within a name, an empty name and a folded line all count
  // against the name.
  const Case cases[] = {
      {"HTTP/2.0 200 OK\r\n\r\n", HttpHeadError::Version},
      {"HTTP/1.x 200 OK\r\n\r\n", HttpHeadError::Version},
      {"HTTP/1.1  200 OK\r\n\r\n", HttpHeadError::Status},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", HttpHeadError::Version},
      {"HTTP/1.1 20x OK\r\n\r\n", HttpHeadError::Status},
      {"HTTP/1.1 2000 OK\r\n\r\n", HttpHeadError::Status},
      {"HTTP/1.1 200 O\x01K\r\n\r\n", HttpHeadError::Status},
      {"HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", HttpHeadError::HeaderName},
      {"HTTP/1.1 200 OK\r\n: v\r\n\r\n", HttpHeadError::HeaderName},
      {"HTTP/1.1 200 OK\r\n folded: v\r\n\r\n", HttpHeadError::HeaderName},
      {"HTTP/1.1 200 OK\r\nA: v\x7f\r\n\r\n", HttpHeadError::HeaderValue},
      {"HTTP/1.1 200 OK\rX\r\n\r\n", HttpHeadError::NewLine},
      {"HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", HttpHeadError::NewLine},
  };
  for (const Case& c : cases) {
    auto head = parse_http_response_head(c.text, 16);
    ASSERT_FALSE(head) << c.text;
    EXPECT_EQ(head.error(), c.error) << c.text << ": " << http_head_error_text(head.error());
  }
}

TEST(HttpResponseHead, SixteenFieldsFitASeventeenthDoesNot) {
  // The head is left without its closing empty line so that both calls below can extend it: one
  // closes it after F0 to F15, the other adds F16 first. Going over the limit fails the whole
  // parse instead of dropping the extra field.
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 16; ++i) head += "F" + std::to_string(i) + ": v\r\n";
  auto sixteen = parse_http_response_head(head + "\r\n", 16);
  ASSERT_TRUE(sixteen);
  EXPECT_EQ(sixteen->fields.size(), 16u);
  auto seventeen = parse_http_response_head(head + "F16: v\r\n\r\n", 16);
  ASSERT_FALSE(seventeen);
  EXPECT_EQ(seventeen.error(), HttpHeadError::TooManyHeaders);
  EXPECT_EQ(http_head_error_text(seventeen.error()), "too many headers");
}

}  // namespace
}  // namespace service::transport
