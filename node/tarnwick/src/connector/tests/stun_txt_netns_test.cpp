// STUN server lists named by TXT records, looked up the way a running node does (its TXT lookup through the node's
// resolver) against dnsmasq in a namespace of the test's own: a chain is expanded in place, a record naming itself
// and two records naming each other end, a missing name is passed over.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/io_context.hpp>

#include "../../common/dns/tests/dns_test_servers.hpp"
#include "tarnwick/connector/dns_lookups.hpp"
#include "tarnwick/dns/dns_resolver.hpp"
#include "tarnwick/stun_client/stun_server_resolver.hpp"
#include "tarnwick/stun_client/stun_settings.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::connector {
namespace {
namespace asio = boost::asio;

// One namespace for the whole program: the main thread enters it before the resolver's thread is built.
struct Lab {
  velmora::testing::NetLab lab;
  velmora::testing::TempDir dir;
  std::unique_ptr<dns::testing::Dnsmasq> dnsmasq;

  Lab() {
    auto& ns = lab.add_namespace("stx");
    ns.enter();
    dnsmasq = std::make_unique<dns::testing::Dnsmasq>(
        ns, "127.0.0.1", 5353,
        std::vector<std::string>{
            "--txt-record=list.test,192.0.2.1 txt:more.test 192.0.2.2:4000",
            "--txt-record=more.test,192.0.2.3 192.0.2.4",
            "--txt-record=self.test,txt:self.test 192.0.2.9",
            "--txt-record=ping.test,txt:pong.test 192.0.2.10",
            "--txt-record=pong.test,txt:ping.test 192.0.2.11",
            "--txt-record=v6.test,[2001:db8::1]:3478 192.0.2.12",
        });
    dns::DnsSettings settings;
    settings.fallback_servers = {"127.0.0.1:5353"};
    settings.resolv_conf_path = (dir.path() / "no-resolv.conf").string();
    settings.hosts_path = (dir.path() / "hosts").string();
    std::ofstream(settings.hosts_path) << "";
    if (!dns::set_global_dns_settings(settings)) throw velmora::testing::TestSetupError("resolver built too early");
    auto stun = stun_client::stun_settings();
    stun.txt_lookup = &get_txt_record;
    stun_client::set_stun_settings(stun);
  }
};

class LabEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { lab_ = std::make_unique<Lab>(); }
  void TearDown() override { lab_.reset(); }

 private:
  std::unique_ptr<Lab> lab_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new LabEnvironment);

std::vector<std::string> resolve_all(std::vector<std::string> names, bool v6) {
  asio::io_context io;
  return velmora::testing::run_coro(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    stun_client::StunServerResolver resolver(names, 1, v6);
    std::vector<std::string> out;
    while (auto next = co_await resolver.next()) out.push_back(stun_client::to_string(*next));
    co_return out;
  }(), {.limit = std::chrono::seconds(30)});
}

TEST(StunTxtDnsmasq, ChainsCyclesAndMissingNames) {
  struct Case {
    std::vector<std::string> names;
    bool v6;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"txt:list.test", "192.0.2.5"},
       false,
       {"192.0.2.1:3478", "192.0.2.3:3478", "192.0.2.4:3478", "192.0.2.2:4000", "192.0.2.5:3478"}},
      {{"txt:self.test"}, false, {"192.0.2.9:3478"}},
      {{"txt:ping.test"}, false, {"192.0.2.11:3478", "192.0.2.10:3478"}},
      {{"txt:missing.test", "192.0.2.6"}, false, {"192.0.2.6:3478"}},
      {{"txt:v6.test"}, true, {"[2001:db8::1]:3478"}},
      {{"txt:v6.test"}, false, {"192.0.2.12:3478"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front());
    EXPECT_EQ(resolve_all(c.names, c.v6), c.expected);
  }
}

}  // namespace
}  // namespace tarnwick::connector
