// An instance with the full node's parts on the manual clock: what it registers and holds once it runs, the
// release of its resources before it is dropped, configured peers handed to the connector manager, and exit-node
// patches that change where the peer manager sends.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/instance/config_patcher.hpp"
#include "tarnwick/instance/instance.hpp"
#include "tarnwick/instance/node_components.hpp"
#include "tarnwick/route/peer_ospf_route.hpp"
#include "tarnwick/peers/peer_manager_rpc_service.hpp"
#include "tarnwick/peers/route_interface.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::instance {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velmora::testing::AfterDone;

constexpr std::string_view kFullBase =
    "instance_name = \"full\"\nipv4 = \"10.144.0.1/24\"\nstun_servers = []\nlisteners = []\n"
    "[network_identity]\nnetwork_name = \"full\"\nnetwork_secret = \"full-secret\"\n";

struct FullFixture {
  asio::io_context io;
  velmora::async::ManualClock clock;
  std::unique_ptr<Instance> inst;
  FullFixture() { clock.attach(io); }
  ~FullFixture() {
    inst.reset();
    io.restart();
    io.poll();
    clock.detach(io);
  }

  void start(std::string_view toml, Instance::Options options = {}) {
    auto cfg = config::TomlConfigLoader::new_from_str(toml);
    ASSERT_TRUE(cfg) << cfg.error().message();
    auto created = Instance::create(cfg.value(), io.get_executor(), clock, std::move(options));
    ASSERT_TRUE(created) << created.error().message();
    inst = std::move(created).value();
    auto run = on(inst->run());
    ASSERT_TRUE(run) << run.error().message();
  }
  template <class T>
  T on(asio::awaitable<T> op) {
    return velmora::testing::run_coro(io, std::move(op), {.after_done = AfterDone::Stop});
  }
  // Lets the detached deliveries and the receive task take their turns.
  void settle() {
    on([]() -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }());
  }
  // One data packet from the node to itself, sealed as the send path seals it.
  void send_to_self() {
    auto sent = on([](peers::PeerManager& pm) -> asio::awaitable<std::string> {
      std::vector<std::uint8_t> payload(200, 0x5a);
      payload[0] = 0x45;
      auto p = tunnel::ZCPacket::from_payload(payload);
      p.fill_peer_manager_header(pm.my_peer_id(), pm.my_peer_id(), tunnel::PacketType::Data);
      auto sealed =
          peers::PeerManager::try_compress_and_encrypt(pm.data_compress_algo(), pm.secure_mode(), *pm.get_encryptor(), p);
      if (!sealed) co_return sealed.error().message();
      auto r = co_await pm.send_msg(std::move(p), pm.my_peer_id());
      co_return r ? std::string("sent") : r.error().message();
    }(*inst->peer_manager()));
    EXPECT_EQ(sent, "sent");
    settle();
  }
  std::size_t registered_services() const {
    return inst->peer_manager()->get_peer_rpc_mgr()->server().registry()->size();
  }
};

// A loopback TCP port that is bound but never listens: a dial to it is refused on this host, and nobody else can
// take the port meanwhile.
struct RefusingPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  RefusingPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd >= 0) ::close(fd);
  }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port); }
};

TEST(FullInstance, RunsTheLinkStateRouteThePeerCenterAndTheConnectorManager) {
  // The configured peer is dialled for real: it must be an address of this host.
  RefusingPort refusing;
  ASSERT_NE(refusing.port, 0) << "no loopback port could be bound";
  const std::string peer = refusing.url();
  FullFixture f;
  velmora::log::ScopedLogCapture capture;
  f.start(std::string(kFullBase) + "[[peer]]\nuri = \"" + peer + "\"\n");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto& pm = *f.inst->peer_manager();
  EXPECT_NE(dynamic_cast<peers::PeerRoute*>(pm.get_route().get()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<foreign_network::ForeignNetworkManager>(pm.get_foreign_network_manager()),
            nullptr);
  const auto& registry = *pm.get_peer_rpc_mgr()->server().registry();
  for (const std::string service : {"OspfRouteRpc", "PeerCenterRpc"}) {
    EXPECT_TRUE(registry.lookup(rpc::ServiceKey{"full", service, service})) << service;
  }
  // The configured peer is the connector manager's; its routine tries it at once and reports the failure.
  auto listed = f.on(f.inst->components().manual_connector->list_connectors());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].as_str(), peer);
  EXPECT_TRUE(capture.contains(velmora::log::Level::Warn, "conn_mgr_routine started"));
  auto* adapter = dynamic_cast<ConnectorManagerAdapter*>(f.inst->components().manual_connector.get());
  ASSERT_NE(adapter, nullptr);
  // Nothing accepts there: the URL is being dialled or waits for its next attempt, never connected.
  const auto states = adapter->manager()->list_connectors();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_NE(states[0].status(), ::api::instance::ConnectorConnected);
  // A connector patch goes to the same manager.
  auto removed = f.on(adapter->remove_connector(velmora::net::Url::parse(peer).value()));
  EXPECT_TRUE(removed);
  auto unknown = f.on(adapter->remove_connector(velmora::net::Url::parse(RefusingPort{}.url()).value()));
  EXPECT_FALSE(unknown);
}

// Connector patches act on what the connector manager lists. Its listing applies the removals still pending, so a
// URL removed once is gone for a second Remove before the manager's next tick (the clock stands still here, so the
// manager dials nothing after its first tick).
// The configured ACL is loaded into the peer manager's filter at start, and a patch with another ACL replaces the
// rule set while the counters carry over; the statistics call then lists the new rules.
TEST(FullInstance, TheConfiguredAclReachesThePacketFilterAndPatchesReplaceIt) {
  FullFixture f;
  f.start(std::string(kFullBase) +
          "[[acl.acl_v1.chains]]\nname = \"in\"\nchain_type = 1\nenabled = true\ndefault_action = 2\n"
          "[[acl.acl_v1.chains.rules]]\nname = \"dns\"\nenabled = true\nprotocol = 2\nports = [\"53\"]\naction = 1\n");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const auto& filter = f.inst->peer_manager()->acl_filter();
  ASSERT_TRUE(filter->enabled());
  ASSERT_EQ(filter->processor()->rules(acl::ChainType::Inbound).size(), 1u);
  EXPECT_EQ(filter->processor()->default_action(acl::ChainType::Inbound), acl::Action::Drop);
  const auto counters = filter->processor()->tables().counters;

  const auto& parts = f.inst->components();
  InstanceConfigPatcher patcher(f.inst->global_ctx(), parts.socks5, f.inst->peer_manager(), parts.manual_connector,
                                parts.acl_filter);
  ::api::config::PatchConfigRequest request;
  auto* chain = request.mutable_patch()->mutable_acl()->mutable_acl()->mutable_acl_v1()->add_chains();
  chain->set_chain_type(::acl::Inbound);
  chain->set_enabled(true);
  for (const char* name : {"a", "b"}) {
    auto* rule = chain->add_rules();
    rule->set_name(name);
    rule->set_enabled(true);
  }
  auto r = f.on(patcher.patch_config(request));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(filter->processor()->rules(acl::ChainType::Inbound).size(), 2u);
  EXPECT_EQ(filter->processor()->tables().counters, counters);
  peers::AclManageService service(f.inst->peer_manager());
  auto stats = f.on(service.get_acl_stats({}, {}));
  ASSERT_TRUE(stats) << stats.error().message();
  ASSERT_EQ(stats->acl_stats().rules_size(), 2);
  EXPECT_EQ(stats->acl_stats().rules(1).rule().name(), "b");
}

TEST(FullInstance, ConnectorPatchesActOnTheManagersListing) {
  RefusingPort first_port, second_port;
  ASSERT_TRUE(first_port.port != 0 && second_port.port != 0) << "no loopback port could be bound";
  const std::string first = first_port.url(), second = second_port.url();
  FullFixture f;
  f.start(kFullBase);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  f.settle();  // the manager's first tick, with nothing to dial yet
  const auto& parts = f.inst->components();
  InstanceConfigPatcher patcher(f.inst->global_ctx(), parts.socks5, f.inst->peer_manager(), parts.manual_connector,
                                parts.acl_filter);
  struct Step {
    std::vector<std::pair<int, std::string>> edits;  // action, URL
    std::string error;                               // empty: the patch succeeds
    std::set<std::string> listed;                    // the manager's URLs afterwards
  };
  const std::vector<Step> steps = {
      {{{0, first}, {0, first}}, "", {first}},
      {{{1, first}, {1, first}}, "Not found", {}},
      {{{0, first}, {0, second}}, "", {first, second}},
      {{{2, first}}, "", {}},
      {{{1, second}}, "Not found", {}},
      {{{0, second}}, "", {second}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ::api::config::PatchConfigRequest request;
    for (const auto& [action, url] : steps[i].edits) {
      auto* c = request.mutable_patch()->add_connectors();
      c->set_action(static_cast<::api::config::ConfigPatchAction>(action));
      c->mutable_url()->set_url(url);
    }
    auto r = f.on(patcher.patch_config(request));
    EXPECT_EQ(r ? std::string() : r.error().message(), steps[i].error) << "step " << i;
    std::set<std::string> listed;
    for (const auto& url : f.on(parts.manual_connector->list_connectors())) listed.insert(url.as_str());
    EXPECT_EQ(listed, steps[i].listed) << "step " << i;
  }
}

TEST(FullInstance, ClearResourcesEmptiesThePipelinesAndTheServicesAndMayBeRepeated) {
  FullFixture f;
  f.start(kFullBase);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_GT(f.registered_services(), 0u);
  f.send_to_self();
  EXPECT_EQ(f.inst->nic_packets(), 1u);

  f.on(f.inst->peer_manager()->clear_resources());
  EXPECT_EQ(f.registered_services(), 0u);
  // Without the delivery filter the packet reaches no filter at all.
  const auto unhandled = f.inst->peer_manager()->receive_drops().get(peers::ReceiveDrop::Unhandled);
  f.send_to_self();
  EXPECT_EQ(f.inst->nic_packets(), 1u);
  EXPECT_EQ(f.inst->peer_manager()->receive_drops().get(peers::ReceiveDrop::Unhandled), unhandled + 1);
  f.on(f.inst->peer_manager()->clear_resources());
  EXPECT_EQ(f.registered_services(), 0u);
}

TEST(FullInstance, ExitNodePatchesChangeWhereTrafficForOtherNetworksGoes) {
  FullFixture f;
  auto route = std::make_shared<peers::StaticNetworkRoute>();
  route->table().set_ipv4_owner(asio::ip::make_address_v4("10.144.0.5"), 77);
  route->table().set_ipv4_owner(asio::ip::make_address_v4("10.144.0.6"), 78);
  Instance::Options options = Instance::Options::inert();
  options.route_factory = [route](std::uint32_t, global_ctx::GlobalCtxPtr,
                                  std::shared_ptr<rpc::PeerRpcManager>) -> peers::NetworkRoutePtr { return route; };
  f.start("exit_nodes = [\"10.144.0.6\"]\n" + std::string(kFullBase), std::move(options));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const auto& parts = f.inst->components();
  InstanceConfigPatcher patcher(f.inst->global_ctx(), parts.socks5, f.inst->peer_manager(), parts.manual_connector,
                                parts.acl_filter);
  auto destination = [&f] {
    return f.on(f.inst->peer_manager()->get_msg_dst_peer_ipv4(asio::ip::make_address_v4("192.0.2.1")));
  };
  auto patch = [&](int action, std::uint32_t addr) {
    ::api::config::PatchConfigRequest request;
    auto* e = request.mutable_patch()->add_exit_nodes();
    e->set_action(static_cast<::api::config::ConfigPatchAction>(action));
    e->mutable_node()->mutable_ipv4()->set_addr(addr);
    auto r = f.on(patcher.patch_config(request));
    ASSERT_TRUE(r) << r.error().message();
  };
  using Dst = std::pair<std::vector<std::uint32_t>, bool>;
  EXPECT_EQ(destination(), (Dst{{78}, true}));
  patch(1, 0x0A900005);  // remove 10.144.0.5 (not listed: nothing changes)
  patch(1, 0x0A900006);  // remove 10.144.0.6
  EXPECT_EQ(destination(), (Dst{{}, false}));
  patch(0, 0x0A900005);  // add 10.144.0.5
  EXPECT_EQ(destination(), (Dst{{77}, true}));
}

}  // namespace
}  // namespace tarnwick::instance
