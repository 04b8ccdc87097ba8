// The port-forward page's rules against the stand-in core, which stores each rule in the peer's configuration and
// listens on its local port: the add row's checks, the trimmed and default host, the list read back after each
// change (compared with what Python's json reads from the same stored configuration), and the RDP button's
// refusal, logged.


#include <gtest/gtest.h>

#include <sstream>

#include "session_test_support.hpp"
#include "velmora/testing/loopback_ports.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/ui/models/port_forward_model.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;

class PortForwardModelTest : public testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    start(kPeer, {.isPortForward = true});
    page = std::make_unique<PortForwardModel>(context, ffi->sessionId(), kPeer);
  }
  void TearDown() override {
    page.reset();
    SessionFixture::TearDown();
  }
  bool add(const std::string& local, const std::string& host, const std::string& remote) {
    page->localPortField = local;
    page->remoteHostField = host;
    page->remotePortField = remote;
    runtime::Task<bool> adding = page->add();
    EXPECT_TRUE(settle_until_ready(*backdoor, scheduler, adding));
    return adding.result();
  }
  // The stored rules as Python's json reads them from the core's answer.
  std::vector<PortForwardRule> stored_by_python() {
    auto stored = impl->mainGetPeerSync(kPeer);
    EXPECT_TRUE(stored);
    auto read = velmora::testing::run_python(
        "import json,sys\nfor l,h,r in json.loads(sys.stdin.read())['port_forwards']: print(l, h, r)", {}, *stored);
    EXPECT_EQ(read.exit_code, 0) << read.err;
    std::vector<PortForwardRule> rules;
    std::istringstream lines(read.out);
    PortForwardRule rule;
    while (lines >> rule.localPort >> rule.remoteHost >> rule.remotePort) rules.push_back(rule);
    return rules;
  }

  static constexpr const char* kPeer = "123456789";
  std::unique_ptr<PortForwardModel> page;
};

TEST_F(PortForwardModelTest, TheAddRowSendsOnlyWholeRulesAndTheListFollowsTheStore) {
  const std::string local = std::to_string(velmora::testing::free_loopback_port());
  struct Case {
    const char* name;
    std::string local, host, remote;
  };
  const Case refused[] = {
      {"local port not a number", "80a", "", "22"},
      {"remote port empty", local, "", ""},
      {"host of blanks", local, "   ", "22"},
      {"local port beyond 32 bits", "4294967296", "", "22"},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(add(c.local, c.host, c.remote)) << c.name;
    EXPECT_EQ(page->localPortField, c.local) << c.name << ": the fields stay as typed";
  }
  EXPECT_EQ(calls("session_add_port_forward"), 0u);

  ASSERT_TRUE(add(" " + local + " ", "", "+22"));
  auto sent = backdoor->calls_of("session_add_port_forward");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["args"]["remoteHost"], "localhost");
  EXPECT_EQ(sent[0]["args"]["remotePort"], 22);
  EXPECT_TRUE(page->localPortField.empty() && page->remoteHostField.empty() && page->remotePortField.empty());
  const std::vector<PortForwardRule> one{{std::stoi(local), "localhost", 22}};
  EXPECT_EQ(page->rules(), one);
  EXPECT_EQ(stored_by_python(), one);

  // The same local port again replaces its rule; the host is trimmed.
  ASSERT_TRUE(add(local, "  127.0.0.1 ", "2022"));
  const std::vector<PortForwardRule> replaced{{std::stoi(local), "127.0.0.1", 2022}};
  EXPECT_EQ(page->rules(), replaced);
  EXPECT_EQ(stored_by_python(), replaced);

  // A rule the core refuses (the stand-in forwards to this computer only) is logged, not listed, and its error and
  // fields stay for the user to correct; the next accepted add clears the error.
  const std::string other = std::to_string(velmora::testing::free_loopback_port());
  ASSERT_TRUE(add(other, "192.0.2.1", "22"));
  EXPECT_TRUE(logged("[PortForward] the port forward of local port"));
  EXPECT_EQ(page->rules(), replaced);
  EXPECT_FALSE(page->addError().empty());
  EXPECT_EQ(page->localPortField, other);
  EXPECT_EQ(page->remoteHostField, "192.0.2.1");
  EXPECT_EQ(page->remotePortField, "22");
  ASSERT_TRUE(add(local, "", "2022"));
  EXPECT_TRUE(page->addError().empty());

  runtime::Task<void> removing = page->remove(std::stoi(local));
  ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, removing));
  EXPECT_TRUE(page->rules().empty());
  EXPECT_TRUE(stored_by_python().empty());
}

TEST_F(PortForwardModelTest, TheRdpButtonsRefusalIsLogged) {
  runtime::Task<void> starting = page->newRdp();
  ASSERT_TRUE(settle_until_ready(*backdoor, scheduler, starting));
  EXPECT_EQ(calls("session_new_rdp"), 1u);
  EXPECT_TRUE(logged("[PortForward] no new RDP session: "));
}

TEST(PortForwardReaders, StoredRulesAndPortFields) {
  struct ListCase {
    const char* text;
    std::optional<std::vector<PortForwardRule>> rules;
    std::size_t skipped = 0;  // entries left out with a reason
  };
  const std::vector<PortForwardRule> web{{80, "web", 8080}};
  const ListCase lists[] = {
      {R"({"port_forwards": []})", std::vector<PortForwardRule>{}},
      {R"({"port_forwards": [[80, "web", 8080], [0, "", 65535]]})",
       std::vector<PortForwardRule>{{80, "web", 8080}, {0, "", 65535}}},
      // One bad entry leaves the others listed, in their order.
      {R"({"port_forwards": [[-1, "", 0], [80, "web", 8080]]})", web, 1},
      {R"({"port_forwards": [[80, "web", 8080], [65536, "web", 1]]})", web, 1},
      {R"({"port_forwards": [[80, "web"], [80, "web", 8080]]})", web, 1},
      {R"({"port_forwards": [[80, 5, 8080], [80, "web", 8080], 7]})", web, 2},
      {R"({"port_forwards": [["80", "web", 8080], [80.5, "web", 1], [80, "web", 8080]]})", web, 2},
      {R"({"port_forwards": [[2147483648, "web", 1], [18446744073709551615, "web", 1]]})",
       std::vector<PortForwardRule>{}, 2},
      {R"({"options": {}})", std::nullopt},
      {R"({"port_forwards": {}})", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  for (const ListCase& c : lists) {
    std::vector<std::string> skipped;
    auto decoded = decodePortForwards(c.text, &skipped);
    if (c.rules) {
      ASSERT_TRUE(decoded) << c.text << ": " << decoded.error();
      EXPECT_EQ(*decoded, *c.rules) << c.text;
      EXPECT_EQ(skipped.size(), c.skipped) << c.text;
    } else {
      EXPECT_FALSE(decoded) << c.text;
    }
  }
  struct FieldCase {
    const char* text;
    std::optional<int32_t> port;
  };
  const FieldCase fields[] = {{"22", 22},           {" 22\t", 22},         {"+22", 22},
                              {"-5", -5},           {"", std::nullopt},    {" ", std::nullopt},
                              {"2 2", std::nullopt}, {"0x16", std::nullopt}, {"2147483648", std::nullopt},
                              {"22.0", std::nullopt}, {"+", std::nullopt}};
  for (const FieldCase& c : fields) EXPECT_EQ(parsePortField(c.text), c.port) << '"' << c.text << '"';
}

}  // namespace
}  // namespace velmora::ui::models
