// The process resolver against dnsmasq in a namespace of the test's own: the system's servers first, a negative
// or failed system answer sent on to the fallbacks, the fallbacks' answer final, A and AAAA joined, the hosts
// table answered without a query. Nothing here can reach a server outside the namespace.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "dns_test_servers.hpp"
#include "tarnwick/dns/dns_resolver.hpp"
#include "tarnwick/dns/system_lookup.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::dns {
namespace {

using velmora::testing::run_coro;

boost::asio::awaitable<void> lookup_into(DnsResolver& resolver, std::optional<DnsResult<std::vector<TxtRecord>>>& out) {
  out = co_await resolver.lookup_txt("peer.test");
}

std::string write_file(const velmora::testing::TempDir& dir, const std::string& name, const std::string& text) {
  auto path = (dir.path() / name).string();
  std::ofstream(path) << text;
  return path;
}

class ResolverInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = &lab_.add_namespace("dns");
    ns_->command({"ip", "addr", "add", "127.0.0.2/8", "dev", "lo"});
    fallback_ = std::make_unique<testing::Dnsmasq>(
        *ns_, "127.0.0.1", 5353,
        std::vector<std::string>{"--txt-record=peer.test,tcp://10.0.0.1:11010 udp://10.0.0.1:11010,second",
                                 "--srv-host=_tarnwick._tcp.peer.test,node.test,11010,10,3",
                                 "--host-record=dual.test,10.0.0.5,2001:db8::5", "--host-record=both.test,10.9.9.9"});
  }

  std::shared_ptr<DnsResolver> make(const std::string& system_servers, const std::string& hosts = "") {
    DnsSettings settings;
    settings.fallback_servers = {"127.0.0.1:5353"};
    settings.resolv_conf_path = write_file(dir_, "resolv.conf", system_servers + "options timeout:1 attempts:1\n");
    settings.hosts_path = write_file(dir_, "hosts", hosts);
    // Lookups run on the calling coroutine's io_context: the tests make them from threads inside the namespace,
    // so every socket the resolver opens belongs to it.
    return ns_->in([&] { return DnsResolver::create(settings); });
  }

  velmora::testing::NetLab lab_;
  velmora::testing::NetNs* ns_ = nullptr;
  velmora::testing::TempDir dir_;
  std::unique_ptr<testing::Dnsmasq> fallback_;
};

TEST_F(ResolverInNamespace, UnreachableSystemServerThenFallbackAnswers) {
  // Declared before the resolver so that it outlives the resolver's thread: that thread may still hold a copy of
  // the strand it has just posted an answer to when the strand's coroutine has ended and run() has returned.
  boost::asio::io_context strand_io;
  auto resolver = make("nameserver 127.0.0.2\n");
  EXPECT_EQ(resolver->servers(), (std::vector<std::string>{"127.0.0.2:53", "127.0.0.1:5353"}));
  auto start = std::chrono::steady_clock::now();
  auto txt = ns_->in([&] { return run_coro(resolver->lookup_txt("peer.test")); });
  ASSERT_TRUE(txt) << txt.error().text;
  // A refused system server costs no time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  ASSERT_EQ(txt->size(), 1u);
  EXPECT_EQ((*txt)[0].strings, (std::vector<std::string>{"tcp://10.0.0.1:11010 udp://10.0.0.1:11010", "second"}));
  // From an executor that is no plain io_context (a strand), the lookup goes through the resolver's own loop.
  auto via_loop = ns_->in([&] {
    std::optional<DnsResult<std::vector<TxtRecord>>> out;
    boost::asio::co_spawn(boost::asio::make_strand(strand_io), lookup_into(*resolver, out), boost::asio::detached);
    strand_io.run();
    return out;
  });
  ASSERT_TRUE(via_loop.has_value());
  ASSERT_TRUE(*via_loop) << via_loop->error().text;
  EXPECT_EQ((**via_loop)[0].strings.front(), "tcp://10.0.0.1:11010 udp://10.0.0.1:11010");
  auto srv = ns_->in([&] { return run_coro(resolver->lookup_srv("_tarnwick._tcp.peer.test")); });
  ASSERT_TRUE(srv) << srv.error().text;
  ASSERT_EQ(srv->size(), 1u);
  EXPECT_EQ(debug_string((*srv)[0]), "SrvRecord { priority: 10, weight: 3, port: 11010, target: \"node.test.\" }");
}

TEST_F(ResolverInNamespace, SystemServerFirstItsNegativeAnswerNotFinal) {
  testing::Dnsmasq system(*ns_, "127.0.0.2", 53, {"--host-record=both.test,10.1.1.1"});
  auto resolver = make("nameserver 127.0.0.2\n");
  // Both servers know both.test: the system's answer wins.
  auto both = ns_->in([&] { return run_coro(resolver->lookup_ip("both.test")); });
  ASSERT_TRUE(both) << both.error().text;
  ASSERT_EQ(both->size(), 1u);
  EXPECT_EQ((*both)[0].to_string(), "10.1.1.1");
  // The system server says there is no such name: the fallback is asked and answers.
  auto dual = ns_->in([&] { return run_coro(resolver->lookup_ip("dual.test")); });
  ASSERT_TRUE(dual) << dual.error().text;
  ASSERT_EQ(dual->size(), 2u);
  EXPECT_EQ((*dual)[0].to_string(), "10.0.0.5");
  EXPECT_EQ((*dual)[1].to_string(), "2001:db8::5");
  // Neither knows it: the fallback's negative answer is the result.
  auto none = ns_->in([&] { return run_coro(resolver->lookup_ip("missing.test")); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "Domain name not found");
}

TEST_F(ResolverInNamespace, AnswersAreKeptForTheirTimeToLive) {
  // The system server gives its answers 60 s to live, the fallback 0 s (dnsmasq's default).
  auto system = std::make_unique<testing::Dnsmasq>(
      *ns_, "127.0.0.2", 53, std::vector<std::string>{"--local-ttl=60", "--host-record=cached.test,10.7.7.7"});
  auto resolver = make("nameserver 127.0.0.2\n");
  for (const char* name : {"cached.test", "both.test"}) {
    auto first = ns_->in([&] { return run_coro(resolver->lookup_ip(name)); });
    ASSERT_TRUE(first) << name << ": " << first.error().text;
  }
  system.reset();
  fallback_.reset();
  // With both servers gone, the answer that may be kept is still given, in either letter case; the other is not.
  for (const char* name : {"cached.test", "CACHED.test."}) {
    auto again = ns_->in([&] { return run_coro(resolver->lookup_ip(name)); });
    ASSERT_TRUE(again) << name << ": " << again.error().text;
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ((*again)[0].to_string(), "10.7.7.7");
  }
  auto gone = ns_->in([&] { return run_coro(resolver->lookup_ip("both.test")); });
  EXPECT_FALSE(gone);
}

// The resolver keeps its sockets between lookups and renews them every 64 queries: a dnspython server sees the
// first 64 queries from one source port, the next 64 from another, and the rest from a third.
TEST_F(ResolverInNamespace, SocketsAreKeptAndRenewedEvery64Queries) {
  const auto ports_path = dir_.path() / "ports.txt";
  velmora::testing::BackgroundProcess server(
      ns_->wrap({velmora::testing::debian_python(),
                 (velmora::testing::component_dir() / "tests/oracles/port_logging_dns_server.py").string(),
                 "127.0.0.1", "5354"}),
      {}, ports_path.string());
  ns_->wait_listening(5354, velmora::testing::NetNs::Transport::Udp, "the test name server");
  DnsSettings settings;
  settings.fallback_servers = {"127.0.0.1:5354"};
  settings.resolv_conf_path = (dir_.path() / "missing-resolv.conf").string();
  settings.hosts_path = write_file(dir_, "hosts", "");
  auto resolver = ns_->in([&] { return DnsResolver::create(settings); });
  constexpr int kLookups = 130;
  const int answered = ns_->in([&] {
    return run_coro([&]() -> boost::asio::awaitable<int> {
      int ok = 0;
      for (int i = 0; i < kLookups; ++i) {
        auto r = co_await resolver->lookup_txt("peer.test");
        if (r && r->size() == 1) ++ok;
      }
      co_return ok;
    }());
  });
  EXPECT_EQ(answered, kLookups);
  std::vector<std::string> ports;
  for (int i = 0; i < 100 && ports.size() < static_cast<std::size_t>(kLookups); ++i) {
    std::ifstream in(ports_path);
    ports.clear();
    for (std::string line; std::getline(in, line);) ports.push_back(line);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(ports.size(), static_cast<std::size_t>(kLookups));
  for (int i = 0; i < kLookups; ++i) EXPECT_EQ(ports[i], ports[i / 64 * 64]) << "query " << i;
  EXPECT_NE(ports[0], ports[64]);
  EXPECT_NE(ports[64], ports[128]);
}

// Name servers that fail the exchange (a dnspython server spoiling its answers: no DNS message, counts that lie,
// another id or name, a failure code, a truncated answer with no TCP behind it, a record longer than its message,
// a message cut inside its record, silence). As the system's server, each costs at most its time-out and the
// fallback's answer is the result, never the spoiled one; as the only server, each lookup fails within it.
TEST_F(ResolverInNamespace, NameServersThatFailTheExchange) {
  const std::vector<std::string> kinds = {"garbage", "header", "wrongid", "wrongname", "servfail",
                                          "truncated", "badlength", "cut", "silent"};
  std::vector<std::string> records;
  for (const auto& k : kinds) records.push_back("--txt-record=" + k + ".test,tcp://10.77.0.1:11010");
  testing::Dnsmasq good(*ns_, "127.0.0.1", 5355, records);
  velmora::testing::BackgroundProcess spoiler(
      ns_->wrap({velmora::testing::debian_python(),
                 (velmora::testing::component_dir() / "tests/oracles/misbehaving_dns_server.py").string(),
                 "127.0.0.2", "53"}));
  ns_->wait_listening(53, velmora::testing::NetNs::Transport::Udp, "the spoiling name server");

  DnsSettings settings;
  settings.fallback_servers = {"127.0.0.1:5355"};
  settings.resolv_conf_path = write_file(dir_, "resolv.conf", "nameserver 127.0.0.2\noptions timeout:1 attempts:1\n");
  settings.hosts_path = write_file(dir_, "hosts", "");
  auto system_first = ns_->in([&] { return DnsResolver::create(settings); });
  settings.fallback_servers = {};
  auto spoiler_only = ns_->in([&] { return DnsResolver::create(settings); });

  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind);
    const std::string name = kind + ".test";
    auto start = std::chrono::steady_clock::now();
    auto txt = ns_->in([&] { return run_coro(system_first->lookup_txt(name)); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    ASSERT_TRUE(txt) << txt.error().text;
    ASSERT_EQ(txt->size(), 1u);
    EXPECT_EQ((*txt)[0].strings, (std::vector<std::string>{"tcp://10.77.0.1:11010"}));

    start = std::chrono::steady_clock::now();
    auto alone = ns_->in([&] { return run_coro(spoiler_only->lookup_txt(name)); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_FALSE(alone) << (*alone).size();
  }
}

TEST_F(ResolverInNamespace, HostsTableAnswersWithoutQueryAndNoSystemConfig) {
  DnsSettings settings;
  settings.fallback_servers = {"127.0.0.1:5353"};
  settings.resolv_conf_path = (dir_.path() / "absent").string();
  settings.hosts_path = write_file(dir_, "hosts", "10.4.4.4 Only.Hosts.Test\n");
  auto resolver = ns_->in([&] { return DnsResolver::create(settings); });
  EXPECT_EQ(resolver->servers(), (std::vector<std::string>{"127.0.0.1:5353"}));
  EXPECT_EQ(resolver->options().timeout, std::chrono::seconds(5));
  EXPECT_EQ(resolver->options().attempts, 2);
  auto from_hosts = ns_->in([&] { return run_coro(resolver->lookup_ip("only.hosts.test.")); });
  ASSERT_TRUE(from_hosts);
  EXPECT_EQ((*from_hosts)[0].to_string(), "10.4.4.4");
  auto dual = ns_->in([&] { return run_coro(resolver->lookup_ip("dual.test")); });
  ASSERT_TRUE(dual) << dual.error().text;
  EXPECT_EQ(dual->size(), 2u);
}

TEST_F(ResolverInNamespace, SystemLookupFailsFastInsideTheNamespace) {
  // getaddrinfo reads the machine's resolver file, whose server the namespace cannot reach; a socket-address
  // text is answered without a lookup at all.
  auto literal = ns_->in([] { return run_coro(system_lookup("192.0.2.7", 11010)); });
  ASSERT_TRUE(literal);
  EXPECT_EQ((*literal)[0].address().to_string(), "192.0.2.7");
  auto start = std::chrono::steady_clock::now();
  auto failed = ns_->in([] { return run_coro(system_lookup("peer.test", 11010)); });
  EXPECT_FALSE(failed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace tarnwick::dns
