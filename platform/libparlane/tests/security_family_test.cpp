// The security settings' functions of the stand-in core, driven through the bridge as the security and server
// settings call them: the two-factor secret checked against a code Python's hmac computes, the unlock PIN, the bot,
// the trusted devices the service's store wrote, the server checks and the public-server answer.

#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "service/config/app_name.hpp"
#include "service/config/config.hpp"
#include "service/config/testing.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora_ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The current code of an authenticator for the address the core handed out, as Python's standard library makes it.
constexpr const char* kAuthenticatorCode = R"(import base64, hashlib, hmac, struct, sys, time, urllib.parse
address = urllib.parse.urlparse(sys.argv[1])
secret = urllib.parse.parse_qs(address.query)['secret'][0]
key = base64.b32decode(secret + '=' * (-len(secret) % 8))
digest = hmac.new(key, struct.pack('>Q', int(time.time()) // 30), hashlib.sha1).digest()
offset = digest[-1] & 15
code = (struct.unpack('>I', digest[offset:offset + 4])[0] & 0x7fffffff) % 1000000
print(address.scheme, address.netloc, secret, '%06d' % code)
)";

class SecurityFamily : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    service::config::testing::reset_config_store();
    service::config::set_product_app_name();
  }
  void TearDown() override {
    CoreFixture::TearDown();
    service::config::testing::reset_config_store();
  }
  template <class T>
  void ok(runtime::Task<T> task) {
    auto done = await(task);
    ASSERT_TRUE(done) << done.error().code << " " << done.error().message;
  }
  // Every configuration file under the test's home, as one text.
  std::string config_text() const {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }
};

TEST_F(SecurityFamily, TwoFactorSecretIsAStandardAuthenticatorSecretKeptProtected) {
  EXPECT_FALSE(impl->mainHasValid2FaSync().value_or(true));
  auto early = impl->mainVerify2Fa("000000");
  EXPECT_FALSE(await(early).value_or(true)) << "no secret was handed out yet";

  auto generated = impl->mainGenerate2Fa();
  const std::string address = await(generated).value_or("");
  auto python = velmora::testing::run_python(kAuthenticatorCode, {address});
  ASSERT_EQ(python.exit_code, 0) << python.err << " for " << address;
  std::istringstream fields(python.out);
  std::string scheme, kind, secret, code;
  fields >> scheme >> kind >> secret >> code;
  EXPECT_EQ(scheme, "otpauth");
  EXPECT_EQ(kind, "totp");
  EXPECT_EQ(address.substr(address.find("secret=") + 7, secret.size()), secret)
      << "the dialog shows the text after \"secret=\" up to the next \"&\"";

  const std::string wrong = std::string(1, code[0] == '9' ? '0' : static_cast<char>(code[0] + 1)) + code.substr(1);
  auto refused = impl->mainVerify2Fa(wrong);
  EXPECT_FALSE(await(refused).value_or(true));
  EXPECT_FALSE(impl->mainHasValid2FaSync().value_or(true));
  auto accepted = impl->mainVerify2Fa(code);
  EXPECT_TRUE(await(accepted).value_or(false)) << "Python's code " << code;
  EXPECT_TRUE(impl->mainHasValid2FaSync().value_or(false));
  EXPECT_EQ(config_text().find(secret), std::string::npos) << "the secret is never stored in the clear";
  auto reused = impl->mainVerify2Fa(code);
  EXPECT_FALSE(await(reused).value_or(true)) << "a finished set-up accepts no second code";

  // Switching two-factor login off writes the option as the empty text.
  ok(impl->mainSetOption("2fa", ""));
  EXPECT_FALSE(impl->mainHasValid2FaSync().value_or(true));
}

// A verified code whose secret the store could not write (a plain file stands where the configuration folder
// belongs) is answered as failed: two-factor login would be gone at the next start. The set-up stays open, and the
// same code is taken once the folder can be written again.
TEST_F(SecurityFamily, ASecretTheStoreCouldNotKeepLeavesTheSetUpOpen) {
  auto generated = impl->mainGenerate2Fa();
  const std::string address = await(generated).value_or("");
  auto python = velmora::testing::run_python(kAuthenticatorCode, {address});
  ASSERT_EQ(python.exit_code, 0) << python.err << " for " << address;
  std::istringstream fields(python.out);
  std::string scheme, kind, secret, code;
  fields >> scheme >> kind >> secret >> code;

  const fs::path folder = home.path() / "Library/Preferences/com.quorvel.Velmora";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder.parent_path());
  velmora::testing::write_file(folder, "not a folder");
  auto refused = impl->mainVerify2Fa(code);
  auto failed = await(refused);
  ASSERT_FALSE(failed) << "a secret that reached no file was answered as set up";
  EXPECT_EQ(failed.error().code, "NOT_STORED");
  EXPECT_TRUE(failed.error().message.starts_with("Failed to store 2 config: ")) << failed.error().message;

  fs::remove(folder);
  auto accepted = impl->mainVerify2Fa(code);
  EXPECT_TRUE(await(accepted).value_or(false)) << "Python's code " << code;
  EXPECT_TRUE(impl->mainHasValid2FaSync().value_or(false));
}

TEST_F(SecurityFamily, UnlockPinIsStoredClearedAndRefusedWhenTooLong) {
  EXPECT_EQ(impl->mainGetUnlockPin().value_or("?"), "");
  const std::size_t limit = impl->mainMaxEncryptLen().value_or(0);
  ASSERT_GT(limit, 0u);
  struct Case {
    std::string pin;
    bool stored;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"2468", true, "2468"},
      {std::string(limit + 1, '7'), false, "2468"},
      {std::string(limit, '5'), true, std::string(limit, '5')},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin.size());
    auto answer = impl->mainSetUnlockPin(c.pin);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->empty(), c.stored) << *answer;
    EXPECT_EQ(impl->mainGetUnlockPin().value_or("?"), c.after);
  }
  // A PIN the store does not keep is an error text, not the empty "stored": bytes that are no UTF-8 text, and any PIN
  // of a build that switched the PIN off. The PIN set before stays.
  ASSERT_TRUE(impl->mainSetUnlockPin("8642"));
  struct Refused {
    const char* what;
    std::string pin;
    const char* disabled;
  };
  const std::vector<Refused> refusals = {
      {"not UTF-8", "86\xff\xfe", ""},
      {"switched off by the build", "1357", "Y"},
  };
  for (const Refused& r : refusals) {
    SCOPED_TRACE(r.what);
    backdoor->parlane_test_set_buildin_option("disable-unlock-pin", r.disabled);
    auto answer = impl->mainSetUnlockPin(r.pin);
    backdoor->parlane_test_set_buildin_option("disable-unlock-pin", "");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->empty());
    EXPECT_EQ(impl->mainGetUnlockPin().value_or("?"), "8642");
  }

  ASSERT_TRUE(impl->mainSetUnlockPin("13579"));
  EXPECT_EQ(config_text().find("13579"), std::string::npos) << "the PIN is kept protected";
  // A core that starts again reads it back.
  backdoor->parlane_test_reset();
  EXPECT_EQ(impl->mainGetUnlockPin().value_or("?"), "13579");
}

TEST_F(SecurityFamily, BotTokensCannotBeCheckedAndTheSwitchFollowsTheOption) {
  auto verify = impl->mainVerifyBot("123:abc");
  EXPECT_FALSE(await(verify).value_or("").empty()) << "the stand-in reaches no bot service: an error text";
  EXPECT_FALSE(impl->mainHasValidBotSync().value_or(true));
}

// Devices the service's store trusted are listed as Python's json reads them, removed by their hardware ids, and
// cleared all at once.
TEST_F(SecurityFamily, TrustedDevicesWrittenByTheServiceAreListedRemovedAndCleared) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  service::config::Config::set_trusted_devices({
      {{1, 2, 3}, now, "111222333", "office", "Linux"},
      {{250, 0, 7}, now - 1000, "444555666", "laptop", "Windows"},
      {{9}, now - 2000, "777888999", "tablet", "Android"},
  });
  backdoor->parlane_test_reset();

  auto listed = [&] {
    auto read = impl->mainGetTrustedDevices();
    auto python = velmora::testing::run_python(
        "import json, sys\nprint(json.dumps([[d['hwid'], d['id'], d['name'], d['platform'], type(d['time']).__name__]"
        " for d in json.loads(sys.stdin.read())]))\n",
        {}, await(read).value_or(""));
    EXPECT_EQ(python.exit_code, 0) << python.err;
    return python.exit_code == 0 ? json::parse(python.out) : json();
  };
  EXPECT_EQ(listed(), json::parse(R"([[[1,2,3],"111222333","office","Linux","int"],
                                      [[250,0,7],"444555666","laptop","Windows","int"],
                                      [[9],"777888999","tablet","Android","int"]])"));
  ok(impl->mainRemoveTrustedDevices("[[250,0,7],[9],[4,4]]"));
  EXPECT_EQ(listed(), json::parse(R"([[[1,2,3],"111222333","office","Linux","int"]])"));
  ok(impl->mainRemoveTrustedDevices("not json"));
  EXPECT_EQ(listed().size(), 1u) << "an undecodable list removes nothing";
  ok(impl->mainClearTrustedDevices());
  EXPECT_EQ(listed(), json::array());
}

TEST_F(SecurityFamily, ServerChecksAcceptHostsAndPortsAndRefuseTheRest) {
  struct Case {
    const char* server;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"rs.example.org", true},      {"10.0.0.5:21116", true}, {"[::1]:21117", true}, {"host:65535", true},
      {"", false},                   {"host:0", false},        {"host:65536", false}, {"host:", false},
      {"socks5://host:1080", false}, {"two words", false},     {"[::1", false},       {"host:12ab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    for (const bool with_proxy : {true, false}) {
      auto answer = impl->mainTestIfValidServer(c.server, with_proxy);
      const std::string text = await(answer).value_or("?");
      EXPECT_EQ(text.empty(), c.valid) << text;
    }
  }
}

TEST_F(SecurityFamily, PublicServerAndAccountServerFollowTheMainOptions) {
  auto before = impl->mainIsUsingPublicServer();
  EXPECT_TRUE(await(before).value_or(false));
  auto no_api = impl->mainGetApiServer();
  EXPECT_EQ(await(no_api).value_or("?"), "");
  ok(impl->mainSetOption("custom-rendezvous-server", "rs.example.org"));
  ok(impl->mainSetOption("api-server", "https://api.example.org"));
  auto after = impl->mainIsUsingPublicServer();
  EXPECT_FALSE(await(after).value_or(true));
  auto api = impl->mainGetApiServer();
  EXPECT_EQ(await(api).value_or(""), "https://api.example.org");
  auto preset = impl->isPresetPassword();
  EXPECT_FALSE(await(preset).value_or(true)) << "this build presets no password";
}

}  // namespace
}  // namespace velmora::ui::bridge::testing
