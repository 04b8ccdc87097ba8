// The instance's subnet proxy as a full instance starts it: which configuration and flags start it, that its
// filter then takes a peer's SYN for a proxied (or mapped, or own) destination, and the management listing of
// what it took.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/instance/instance.hpp"
#include "tarnwick/instance/subnet_proxy.hpp"
#include "tarnwick/peers/peer_manager.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::instance {
namespace {

namespace asio = boost::asio;
using velmora::testing::AfterDone;

constexpr std::string_view kBase =
    "instance_name = \"sp\"\nipv4 = \"10.144.0.1/24\"\nstun_servers = []\nlisteners = []\n"
    "[network_identity]\nnetwork_name = \"sp\"\nnetwork_secret = \"sp-secret\"\n";

struct Fixture {
  asio::io_context io;
  velmora::async::ManualClock clock;
  std::unique_ptr<Instance> inst;
  Fixture() { clock.attach(io); }
  ~Fixture() {
    inst.reset();
    io.restart();
    io.poll();
    clock.detach(io);
  }
  template <class T>
  T on(asio::awaitable<T> op) {
    return velmora::testing::run_coro(io, std::move(op), {.after_done = AfterDone::Stop});
  }
  void start(const std::string& toml) {
    auto cfg = config::TomlConfigLoader::new_from_str(toml);
    ASSERT_TRUE(cfg) << cfg.error().message();
    auto created = Instance::create(cfg.value(), io.get_executor(), clock, {});
    ASSERT_TRUE(created) << created.error().message();
    inst = std::move(created).value();
    auto run = on(inst->run());
    ASSERT_TRUE(run) << run.error().message();
  }
  SubnetProxyComponent& proxy() const {
    auto* component = dynamic_cast<SubnetProxyComponent*>(inst->components().ip_proxy.get());
    if (component == nullptr) throw std::runtime_error("the instance has no subnet proxy");
    return *component;
  }
  // A peer's pure SYN from 10.144.0.7:40000 to dst:port, handed to the receive pipeline.
  void receive_syn(std::array<std::uint8_t, 4> dst, std::uint16_t port) {
    std::vector<std::uint8_t> ip(40, 0);
    ip[0] = 0x45;
    ip[3] = 40;
    ip[8] = 64;
    ip[9] = 6;
    const std::uint8_t src[4] = {10, 144, 0, 7};
    std::copy(src, src + 4, ip.begin() + 12);
    std::copy(dst.begin(), dst.end(), ip.begin() + 16);
    ip[20] = 40000 >> 8;
    ip[21] = 40000 & 0xff;
    ip[22] = static_cast<std::uint8_t>(port >> 8);
    ip[23] = static_cast<std::uint8_t>(port & 0xff);
    ip[32] = 5 << 4;
    ip[33] = 0x02;  // SYN
    ip[34] = 0xff;
    ip[35] = 0xff;
    auto packet = tunnel::ZCPacket::from_payload(ip);
    auto& pm = *inst->peer_manager();
    packet.fill_peer_manager_header(7, pm.my_peer_id(), tunnel::PacketType::Data);
    on(pm.process_received_packet(std::move(packet)));
    on([]() -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }());
  }
};

TEST(SubnetProxy, TheConfigurationAndTheFlagsDecideTheStartAndTheFilterTakesWhatItProxies) {
  struct Case {
    std::string name;
    std::string extra;  // after the base
    bool starts;
    std::array<std::uint8_t, 4> syn_to;
    std::string listed_dst;  // empty: the SYN is not taken
  };
  const std::string network = "[[proxy_network]]\ncidr = \"10.77.0.0/24\"\nmapped_cidr = \"10.78.0.0/24\"\n";
  const Case cases[] = {
      {"nothing to proxy", "", false, {10, 78, 0, 5}, ""},
      {"a mapped network", network, true, {10, 78, 0, 5}, "10.77.0.5:80"},
      {"a mapped network, its real address", network, true, {10, 77, 0, 5}, ""},
      {"the system forwards", network + "[flags]\nproxy_forward_by_system = true\n", false, {10, 78, 0, 5}, ""},
      {"no device", "[flags]\nno_tun = true\nproxy_forward_by_system = true\n", true, {10, 144, 0, 1}, "10.144.0.1:80"},
      {"no device, another address", "[flags]\nno_tun = true\n", true, {10, 144, 0, 2}, ""},
      {"an exit node", "[flags]\nenable_exit_node = true\n", true, {10, 78, 0, 5}, ""},
      {"the user-space stack asked for", network + "[flags]\nuse_smoltcp = true\n", true, {10, 78, 0, 5},
       "10.77.0.5:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.start(std::string(kBase) + c.extra);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto& proxy = f.proxy();
    EXPECT_EQ(proxy.started(), c.starts);
    ASSERT_EQ(proxy.tcp_proxy() != nullptr, c.starts);
    // A second start changes nothing.
    const auto* first = proxy.tcp_proxy().get();
    auto again = f.on(proxy.start(f.inst->global_ctx(), f.inst->peer_manager()));
    EXPECT_TRUE(again);
    EXPECT_EQ(proxy.tcp_proxy().get(), first);

    f.receive_syn(c.syn_to, 80);
    const auto listing = list_tcp_proxy_entries(proxy.tcp_proxy().get());
    if (c.listed_dst.empty()) {
      EXPECT_EQ(listing.entries_size(), 0);
      continue;
    }
    ASSERT_EQ(listing.entries_size(), 1);
    const auto& entry = listing.entries(0);
    EXPECT_EQ(entry.src().ipv4().addr(), 0x0a900007u);
    EXPECT_EQ(entry.src().port(), 40000u);
    const std::string dst = velmora::net::to_string(velmora::net::Ipv4Addr::from_u32(entry.dst().ipv4().addr())) +
                            ":" + std::to_string(entry.dst().port());
    EXPECT_EQ(dst, c.listed_dst);
    EXPECT_EQ(entry.state(), ::api::instance::SynReceived);
    EXPECT_EQ(entry.transport_type(), 0);
    EXPECT_GT(entry.start_time(), 1'600'000'000u);
  }
}

// The proxy reads the node's address and flags for every packet; what it keeps of them between packets follows
// each change: a SYN to the own address is taken only for the address the node has now, and only while it runs
// without a device. (The SYNs share their source, so the listing shows the last one taken.)
TEST(SubnetProxy, ThePacketsFollowTheNodesAddressAndFlagsAsTheyChange) {
  Fixture f;
  f.start(std::string(kBase) + "[flags]\nno_tun = true\n");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto& proxy = f.proxy();
  ASSERT_TRUE(proxy.tcp_proxy());
  auto listed = [&] {
    std::vector<std::string> out;
    const auto listing = list_tcp_proxy_entries(proxy.tcp_proxy().get());
    for (const auto& entry : listing.entries()) {
      out.push_back(velmora::net::to_string(velmora::net::Ipv4Addr::from_u32(entry.dst().ipv4().addr())) + ":" +
                    std::to_string(entry.dst().port()));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto& ctx = f.inst->global_ctx();
  f.receive_syn({10, 144, 0, 1}, 81);
  EXPECT_EQ(listed(), std::vector<std::string>({"10.144.0.1:81"}));

  ctx->set_ipv4(velmora::net::Ipv4Inet{velmora::net::Ipv4Addr{{10, 144, 0, 9}}, 24});
  f.receive_syn({10, 144, 0, 1}, 82);  // the former address: no longer the node's
  EXPECT_EQ(listed(), std::vector<std::string>({"10.144.0.1:81"}));
  f.receive_syn({10, 144, 0, 9}, 83);
  EXPECT_EQ(listed(), std::vector<std::string>({"10.144.0.9:83"}));

  auto flags = ctx->get_flags();
  flags.set_no_tun(false);
  ctx->set_flags(flags);
  f.receive_syn({10, 144, 0, 9}, 84);  // with a device, the own address is the device's
  EXPECT_EQ(listed(), std::vector<std::string>({"10.144.0.9:83"}));

  flags.set_no_tun(true);
  ctx->set_flags(flags);
  f.receive_syn({10, 144, 0, 9}, 85);
  EXPECT_EQ(listed(), std::vector<std::string>({"10.144.0.9:85"}));
}

TEST(SubnetProxy, TheListingServiceAnswersEmptyWithoutAProxy) {
  Fixture f;
  f.start(std::string(kBase));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto service = f.proxy().make_listing_service();
  auto answer = f.on(service->list_tcp_proxy_entry({}, {}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->entries_size(), 0);
}

}  // namespace
}  // namespace tarnwick::instance
