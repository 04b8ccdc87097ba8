// The switch-grant registration: its requests checked by Python (hashlib recomputes the verifier, PyNaCl checks
// the signature with the device's public key, json keeps the member order), and the reply table.
#include "service/rvks_http/switch_grant.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../common/tests/service_sandbox.hpp"
#include "service/common/server_addresses.hpp"
#include "service/config/config.hpp"
#include "service/config/settings.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"

namespace service::rvks_http {
namespace {

namespace asio = boost::asio;

// The options snapshot of the process is taken once: the custom API server every test here sees.
class SnapshotEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    config::testing::reset_config_store();
    config::override_settings().set("api-server", "https://api.custom.test");
    ASSERT_EQ(common::get_cached_option("api-server"), "https://api.custom.test");
    config::testing::reset_config_store();
  }
};
const auto* const snapshot_environment = ::testing::AddGlobalTestEnvironment(new SnapshotEnvironment);

class SwitchGrant : public service::testing::ServiceSandbox {
 protected:
  // Runs one registration whose POSTs get `replies` in turn; gives the bodies sent.
  std::vector<std::string> run_with(std::vector<api::DirectPostResult> replies) {
    std::vector<std::string> bodies;
    std::vector<std::string> urls;
    api::DirectPost direct = [&](std::string url, std::string body,
                                 std::string header) -> asio::awaitable<velmora::Result<api::DirectPostResult, transport::IoError>> {
      EXPECT_EQ(header, "");
      urls.push_back(url);
      bodies.push_back(body);
      if (replies.empty()) co_return velmora::err(transport::io_error(transport::IoErrorKind::Other, "no reply"));
      auto reply = replies.front();
      replies.erase(replies.begin());
      co_return reply;
    };
    asio::io_context io;
    velmora::testing::run_coro(io, register_switch_grant(code_, direct, clock_));
    for (const auto& url : urls) EXPECT_EQ(url, "https://api.custom.test/api/switch-grant");
    return bodies;
  }
  // Python's verdict on each body.
  std::vector<nlohmann::json> check(const std::vector<std::string>& bodies) {
    std::string lines;
    for (const auto& b : bodies) lines += b + "\n";
    auto pair = config::Config::get_key_pair();
    auto out = velmora::testing::run_oracle(
        "check_switch_grant.py",
        {VELMORA_SWITCH_VERIFIER_LABEL, VELMORA_SWITCH_SIGNATURE_LABEL, velmora::to_hex(pair.second), code_}, lines);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    std::vector<nlohmann::json> verdicts;
    std::istringstream in(out.out);
    for (std::string line; std::getline(in, line);) verdicts.push_back(nlohmann::json::parse(line));
    return verdicts;
  }

  std::string code_ = "2f1b6c1e-6f0c-4a4e-9d55-0c2b8f7a3e10";
  velmora::async::ManualClock clock_;  // its wall time: 2024-01-01T00:00:00Z
};

TEST_F(SwitchGrant, SendsTheVerifierSignedAndRetriesOnceWithTheServerTime) {
  auto bodies = run_with({{200, R"({"accepted":false,"server_time":1700000000})"}, {403, R"({"accepted":true})"}});
  ASSERT_EQ(bodies.size(), 2u);
  auto verdicts = check(bodies);
  ASSERT_EQ(verdicts.size(), 2u);
  for (const auto& v : verdicts) {
    EXPECT_EQ(v["keys"], nlohmann::json::parse(R"(["id","signature","switch_code_verifier","timestamp"])"));
    EXPECT_TRUE(v["verifier_ok"]);
    EXPECT_TRUE(v["signature_ok"]);
    EXPECT_TRUE(v["code_absent"]) << "the code itself never leaves the process";
  }
  EXPECT_EQ(verdicts[0]["timestamp"], "1704067200");
  EXPECT_EQ(verdicts[1]["timestamp"], "1700000000");
  auto first = nlohmann::json::parse(bodies[0]), second = nlohmann::json::parse(bodies[1]);
  EXPECT_EQ(first["id"], second["id"]);
  EXPECT_EQ(first["switch_code_verifier"], second["switch_code_verifier"]);
  EXPECT_NE(first["signature"], second["signature"]);
  EXPECT_TRUE(logs_.contains("Switch grant timestamp rejected, retrying with server time"));
  EXPECT_FALSE(logs_.contains("Failed to register"));
}

TEST_F(SwitchGrant, ReplyTable) {
  struct Case {
    std::vector<api::DirectPostResult> replies;
    size_t requests;
    std::string logged;
  };
  const Case cases[] = {
      {{{200, R"({"accepted":false,"server_time":1.5})"}}, 1, "Failed to register switch grant: rejected by server"},
      {{{200, R"({"accepted":false})"}}, 1, "Failed to register switch grant: rejected by server"},
      {{{200, R"({"accepted":false,"server_time":99999999999999999999})"}}, 1,
       "Failed to register switch grant: rejected by server"},
      {{{200, R"({"accepted":"yes"})"}}, 1, "Failed to register switch grant: missing accepted response"},
      {{{200, R"([true])"}}, 1, "Failed to register switch grant: missing accepted response"},
      {{{200, "<html>"}}, 1, "Failed to register switch grant: invalid response: "},
      {{{200, R"({"accepted":false,"server_time":-5})"}, {200, R"({"accepted":false,"server_time":1})"}}, 2,
       "Failed to register switch grant after retrying with server time"},
      {{}, 1, "Failed to register switch grant: no reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    logs_.sink().clear();
    auto bodies = run_with(c.replies);
    EXPECT_EQ(bodies.size(), c.requests);
    EXPECT_TRUE(logs_.contains(c.logged));
  }
}

TEST_F(SwitchGrant, NothingIsSentWithoutRegisteredDevices) {
  config::builtin_settings().set("register-device", "N");
  EXPECT_TRUE(run_with({{200, R"({"accepted":true})"}}).empty());
  EXPECT_EQ(logs_.records().size(), 0u);
}

TEST(SwitchCodeVerifier, SameCodeSameVerifier) {
  EXPECT_EQ(switch_code_verifier("a"), switch_code_verifier("a"));
  EXPECT_NE(switch_code_verifier("a"), switch_code_verifier("b"));
  EXPECT_EQ(switch_code_verifier("a").size(), 44u);
}

}  // namespace
}  // namespace service::rvks_http
