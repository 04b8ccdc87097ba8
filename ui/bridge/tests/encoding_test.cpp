// Argument encodings as the core receives them: the stand-in records every argument it decoded in its call log.

#include <gtest/gtest.h>

#include "velmora/base/hex.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;
using runtime::start_detached;

class EncodingTest : public CoreFixture {};

const SessionId kSession("4f9d2c1e-7a3b-4c5d-9e8f-0a1b2c3d4e5f");

TEST_F(EncodingTest, ArgumentsReachTheCoreInTheirKinds) {
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* fn;
    json expected_args;
  };
  const Case cases[] = {
      {"empty text is a buffer of length 0", [&] { (void)impl->mainGetOptionSync(""); }, "main_get_option_sync",
       json{{"key", ""}}},
      {"text with UTF-8", [&] { (void)impl->mainGetOptionSync("键-ü"); }, "main_get_option_sync",
       json{{"key", "键-ü"}}},
      {"absent optional text is a null pointer",
       [&] {
         (void)impl->sessionAddSync(kSession, "peer", false, false, false, false, false, "", false, "", false,
                                    std::nullopt);
       },
       "session_add_sync",
       json{{"sessionId", kSession.text()}, {"id", "peer"}, {"isFileTransfer", false}, {"isViewCamera", false},
            {"isPortForward", false}, {"isRdp", false}, {"isTerminal", false}, {"switchUuid", ""},
            {"forceRelay", false}, {"password", ""}, {"isSharedPassword", false}, {"connToken", nullptr}}},
      {"present empty optional text stays a text",
       [&] {
         (void)impl->sessionAddSync(SessionId("4F9D2C1E-7A3B-4C5D-9E8F-0A1B2C3D4E5F"), "p", true, false, false, false,
                                    false, "sw", true, "pw", true, std::string());
       },
       "session_add_sync",
       json{{"sessionId", kSession.text()}, {"id", "p"}, {"isFileTransfer", true}, {"isViewCamera", false},
            {"isPortForward", false}, {"isRdp", false}, {"isTerminal", false}, {"switchUuid", "sw"},
            {"forceRelay", true}, {"password", "pw"}, {"isSharedPassword", true}, {"connToken", ""}}},
      {"empty int32 list", [&] { start_detached(impl->sessionSwitchDisplay(true, kSession, {})); },
       "session_switch_display", json{{"isDesktop", true}, {"sessionId", kSession.text()}, {"value", json::array()}}},
      {"int32 list in order", [&] { start_detached(impl->sessionSwitchDisplay(false, kSession, {2, -1, 0})); },
       "session_switch_display", json{{"isDesktop", false}, {"sessionId", kSession.text()}, {"value", {2, -1, 0}}}},
      {"empty text list", [&] { start_detached(impl->queryOnlines({})); }, "query_onlines",
       json{{"ids", json::array()}}},
      {"text list with an empty element", [&] { start_detached(impl->queryOnlines({"a", "", "123 456"})); },
       "query_onlines", json{{"ids", {"a", "", "123 456"}}}},
      {"integers of every width",
       [&] { start_detached(impl->sessionOpenTerminal(kSession, -7, 4000000000u, 80)); }, "session_open_terminal",
       json{{"sessionId", kSession.text()}, {"terminalId", -7}, {"rows", 4000000000u}, {"cols", 80}}},
      {"64-bit and pointer-sized", [&] { start_detached(impl->mainTestWallpaper(uint64_t{1} << 40)); },
       "main_test_wallpaper", json{{"second", uint64_t{1} << 40}}},
      {"fixed arguments of the bridge method", [&] { (void)impl->sessionGetCommonSync(kSession); },
       "session_get_common_sync",
       json{{"sessionId", kSession.text()}, {"key", "is_screenshot_supported"}, {"param", ""}}},
  };
  for (const auto& c : cases) {
    backdoor->parlane_test_clear_call_log();
    c.call();
    settle();
    const json calls = backdoor->calls_of(c.fn);
    ASSERT_EQ(calls.size(), 1u) << c.what;
    EXPECT_EQ(calls[0]["args"], c.expected_args) << c.what;
  }
  // The core took over every buffer it was handed.
  EXPECT_EQ(backdoor->counters()["live_arg_buffers"], 0);
}

TEST_F(EncodingTest, InvalidSessionIdFailsBeforeTheCore) {
  for (const char* text : {"", "not-a-uuid", "4f9d2c1e7a3b4c5d9e8f0a1b2c3d4e5f", "4f9d2c1e-7a3b-4c5d-9e8f-0a1b2c3d4e5g",
                           "{4f9d2c1e-7a3b-4c5d-9e8f-0a1b2c3d4e5f}"}) {
    auto pending = impl->sessionClose(SessionId(text));
    ASSERT_TRUE(pending.is_ready()) << text;
    auto result = std::move(pending.result());
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().code, kInvalidArgument) << text;
    auto sync = impl->sessionIsMultiUiSession(SessionId(text));
    ASSERT_FALSE(sync) << text;
    EXPECT_EQ(sync.error().code, kInvalidArgument) << text;
  }
  settle();
  EXPECT_TRUE(backdoor->call_log().empty());
  EXPECT_EQ(backdoor->counters()["live_arg_buffers"], 0);
}

// Python's uuid module checks the text-order bytes of every valid id and agrees on which texts are no UUID.
TEST_F(EncodingTest, SessionIdBytesAgreeWithPythonUuid) {
  const std::vector<std::string> texts = {
      "4f9d2c1e-7a3b-4c5d-9e8f-0a1b2c3d4e5f", "00000000-0000-0000-0000-000000000000",
      "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF", "4f9d2c1e7a3b4c5d9e8f0a1b2c3d4e5f",
      "4f9d2c1e-7a3b-4c5d-9e8f-0a1b2c3d4e5",  "4f9d2c1e-7a3b-4c5d-9e8f-0a1b2c3d4e5fa",
      "urn:uuid:4f9d2c1e-7a3b-4c5d-9e8f-0a1b2c3d4e5f"};
  std::string input;
  for (const auto& text : texts) input += text + "\n";
  for (int i = 0; i < 5; ++i) {
    const std::string random = SessionId::random().text();
    input += random + "\n";
  }
  const auto oracle = velmora::testing::run_oracle("uuid_bytes.py", {}, input);
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  std::istringstream in_lines(input), out_lines(oracle.out);
  std::string text, expected;
  int checked = 0;
  while (std::getline(in_lines, text) && std::getline(out_lines, expected)) {
    const auto bytes = SessionId(text).bytes();
    const std::string got = bytes ? velmora::to_hex(*bytes) : "invalid";
    EXPECT_EQ(got, expected) << text;
    ++checked;
  }
  EXPECT_EQ(checked, static_cast<int>(texts.size()) + 5);
  // Random ids are version 4 (Python reports the version of each).
  const auto versions = velmora::testing::run_python(
      "import sys, uuid\nfor l in sys.stdin.read().split():\n  print(uuid.UUID(l).version, uuid.UUID(l).variant)\n",
      {}, SessionId::random().text() + "\n" + SessionId::random().text() + "\n");
  ASSERT_EQ(versions.exit_code, 0) << versions.err;
  EXPECT_EQ(versions.out, "4 specified in RFC 4122\n4 specified in RFC 4122\n");
}

}  // namespace
}  // namespace velmora::ui::bridge::testing
