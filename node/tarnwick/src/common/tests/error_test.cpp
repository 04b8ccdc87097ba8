#include <gtest/gtest.h>

#include "tarnwick/common/error_constructors.hpp"

namespace tarnwick::common {
namespace {

using namespace std::chrono_literals;

TEST(ErrorTest, FormatErrorKeepsALiteralWithoutArguments) {
  Error fixed = format_error("peer is gone");
  EXPECT_EQ(fixed.message(), "peer is gone");
  EXPECT_TRUE(fixed.holds_static_text());

  Error formatted = format_error("peer {} is gone", 42);
  EXPECT_EQ(formatted.message(), "peer 42 is gone");
  EXPECT_FALSE(formatted.holds_static_text());

  // Braces in a literal are a template and go through formatting.
  EXPECT_EQ(format_error("{{}}").message(), "{}");
}

TEST(ErrorTest, ContextsStackOverSourcesAndEarlierValues) {
  Error base = io_error_with_context(std::make_error_code(std::errc::connection_refused), "failed to dial");
  EXPECT_EQ(base.message(), "failed to dial");
  Error outer = error_with_formatted_context(base, "connector tcp://10.0.0.1:1 gave up");
  EXPECT_EQ(outer.message(), "connector tcp://10.0.0.1:1 gave up");
  const auto chain = outer.chain();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "connector tcp://10.0.0.1:1 gave up");
  EXPECT_EQ(chain[1], "failed to dial");
  EXPECT_EQ(chain[2], std::make_error_code(std::errc::connection_refused).message());
  const std::error_code* source = outer.find_source<std::error_code>();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(*source, std::make_error_code(std::errc::connection_refused));
  EXPECT_EQ(outer.find_source<velmora::net::UrlParseError>(), nullptr);

  EXPECT_EQ(outer.debug_text(),
            "connector tcp://10.0.0.1:1 gave up\n\nCaused by:\n    0: failed to dial\n    1: " + chain[2]);
}

TEST(ErrorTest, TypedSourceIsItsOwnMessage) {
  Error url = error_from_url_parse_error(velmora::net::UrlParseError::EmptyHost);
  EXPECT_EQ(url.message(), "empty host");
  ASSERT_NE(url.find_source<velmora::net::UrlParseError>(), nullptr);
  Error tunnel = portal_listen_error(TunnelError::Shutdown{});
  EXPECT_EQ(tunnel.chain(), (std::vector<std::string>{"failed to listen", "shutdown"}));
  EXPECT_EQ(config_server_url_parse_error(velmora::net::UrlParseError::RelativeUrlWithoutBase).chain(),
            (std::vector<std::string>{"failed to parse config server URL", "relative URL without a base"}));
  EXPECT_EQ(stdin_config_read_error(std::make_error_code(std::errc::io_error)).message(),
            "failed to read config from stdin");
  EXPECT_EQ(error_from_timeout(Elapsed{}).message(), "deadline has elapsed");
}

TEST(ErrorTest, FixedTemplates) {
  EXPECT_EQ(peer_manager_unavailable_error().message(), "tarnwick::peers::peer_manager::PeerManager not available");
  EXPECT_EQ(global_ctx_unavailable_error().message(), "tarnwick::common::global_ctx::GlobalCtx not available");
  EXPECT_EQ(manual_connector_manager_unavailable_error().message(),
            "tarnwick::connector::manual::ManualConnectorManager not available");
  EXPECT_EQ(machine_id_no_parent_error("state").message(), "machine id state file state has no parent directory");
  EXPECT_EQ(machine_id_move_error(std::make_error_code(std::errc::permission_denied), "/var/x").message(),
            "failed to move machine id state file into place at /var/x");

  for (auto [limit, text] : std::vector<std::pair<std::chrono::nanoseconds, std::string>>{
           {20s, "20s"}, {2s, "2s"}, {1500ms, "1.5s"}, {300ms, "300ms"}}) {
    CommonError error = timeout_error_after("connect to tcp://h:1", limit);
    const auto* dynamic = error.get<CommonError::DynamicError>();
    ASSERT_NE(dynamic, nullptr);
    EXPECT_EQ(dynamic->error.message(), "connect to tcp://h:1 timeout after " + text);
    EXPECT_EQ(error.message(), "anyhow error: connect to tcp://h:1 timeout after " + text);
  }
}

TEST(ErrorTest, NoBacktraceUnlessSwitchedOn) {
  // The test environment does not set TARNWICK_BACKTRACE.
  ASSERT_FALSE(Backtrace::capture_enabled());
  EXPECT_EQ(error_from_static_text("x").backtrace(), nullptr);
}

TEST(ErrorTest, Utf8Errors) {
  EXPECT_TRUE(validate_utf8("caf\u00e9"));
  auto bad = validate_utf8("ab\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid utf-8 sequence of 1 bytes from index 2");
  auto cut = validate_utf8("ab\xe2\x82");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "incomplete utf-8 byte sequence from index 2");
  EXPECT_FALSE(validate_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(validate_utf8("\xc0\xaf"));      // an overlong form
  EXPECT_EQ(config_server_token_decode_error(bad.error()).chain(),
            (std::vector<std::string>{"failed to decode config server token",
                                      "invalid utf-8 sequence of 1 bytes from index 2"}));
}

}  // namespace
}  // namespace tarnwick::common
