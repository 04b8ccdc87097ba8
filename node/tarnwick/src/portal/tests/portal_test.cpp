// The portal's address choice, client whitelist, protected port, instance selection and services, the last ones
// called through a real portal on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <set>

#include "api_instance.svc.hpp"
#include "api_logger.svc.hpp"
#include "api_manage.svc.hpp"
#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/global_ctx/protected_port.hpp"
#include "tarnwick/logging/logging_setup.hpp"
#include "tarnwick/peers/handshake_messages.hpp"
#include "tarnwick/portal/api_services.hpp"
#include "tarnwick/portal/rpc_portal.hpp"
#include "tarnwick/portal/socket_owner.hpp"
#include "tarnwick/rpc/bidirect.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/run_coro.hpp"

#include "portal_test_support.hpp"

namespace tarnwick::portal {
namespace {

namespace asio = boost::asio;
using velmora::testing::run_coro;
using testing::by_name;
using testing::kStop;
using testing::wait_for_api;

TEST(PortalAddress, Choice) {
  struct Case {
    std::optional<std::string> value;
    std::set<std::uint16_t> taken;
    std::string expected;  // the address, or the outermost error message
  };
  std::set<std::uint16_t> all;
  for (std::uint16_t p = kFirstAutomaticPort; p <= kLastAutomaticPort; ++p) all.insert(p);
  const Case cases[] = {
      {std::nullopt, {}, "0.0.0.0:15888"},
      {std::nullopt, {15888}, "0.0.0.0:15889"},
      {std::nullopt, {15888, 15889, 15890}, "0.0.0.0:15891"},
      {"12345", all, "0.0.0.0:12345"},
      {"+12345", {}, "0.0.0.0:12345"},
      {"012345", all, "0.0.0.0:12345"},
      {"+0000000000080", all, "0.0.0.0:80"},
      {"000000", all, "0.0.0.0:0"},
      {"0065536", {}, "failed to parse rpc portal address"},
      {"99999999999999999999", {}, "failed to parse rpc portal address"},
      {"0", all, "0.0.0.0:0"},
      {"127.0.0.1:0", {15888}, "127.0.0.1:15889"},
      {"[::1]:0", {}, "[::1]:15888"},
      {"[::1]:8080", all, "[::1]:8080"},
      {"65536", {}, "failed to parse rpc portal address"},
      {"-1", {}, "failed to parse rpc portal address"},
      {"+", {}, "failed to parse rpc portal address"},
      {"localhost:1", {}, "failed to parse rpc portal address"},
      {"", {}, "failed to parse rpc portal address"},
      {std::nullopt, all, "No free port found for RPC portal"},
      {"127.0.0.1:0", all, "No free port found for RPC portal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    velmora::log::ScopedLogCapture logs;
    auto chosen = choose_portal_address(c.value, [&](std::uint16_t port) { return c.taken.count(port) == 0; });
    EXPECT_EQ(chosen ? velmora::net::to_string(*chosen) : chosen.error().message(), c.expected);
    EXPECT_EQ(logs.count("No free port found for RPC portal, skipping setting RPC portal"),
              c.expected == "No free port found for RPC portal" ? 1u : 0u);
  }
}

TEST(PortalAddress, TheProbeSeesATakenPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);
  EXPECT_FALSE(portal_port_is_free(port));
  ::close(fd);
  EXPECT_TRUE(portal_port_is_free(port));
}

std::optional<::common::TunnelInfo> info_from(std::optional<std::string> remote) {
  ::common::TunnelInfo info;
  info.set_tunnel_type("tcp");
  if (remote) info.mutable_remote_addr()->set_url(*remote);
  return info;
}

TEST(PortalWhitelist, Admission) {
  const std::string refused_default = " not in whitelist: [V4(127.0.0.0/8), V6(::1/128)], ignoring client.";
  const Whitelist any_v4 = {velmora::net::parse_ipv4_network("0.0.0.0/0").value()};
  struct Case {
    std::optional<::common::TunnelInfo> info;
    Whitelist whitelist;
    std::string refusal;  // empty: admitted
  };
  const Case cases[] = {
      {info_from("tcp://127.0.0.1:51234"), default_whitelist(), ""},
      {info_from("tcp://127.255.255.254:1"), default_whitelist(), ""},
      {info_from("tcp://[::1]:1"), default_whitelist(), ""},
      {info_from("tcp://192.168.1.2:1"), default_whitelist(), "Rpc portal client IP 192.168.1.2" + refused_default},
      {info_from("tcp://[::ffff:127.0.0.1]:1"), default_whitelist(),
       "Rpc portal client IP ::ffff:127.0.0.1" + refused_default},
      {info_from("tcp://10.9.8.7:1"), any_v4, ""},
      {info_from("tcp://[2001:db8::1]:1"), any_v4,
       "Rpc portal client IP 2001:db8::1 not in whitelist: [V4(0.0.0.0/0)], ignoring client."},
      {std::nullopt, default_whitelist(), "tunnel info is None"},
      {info_from(std::nullopt), default_whitelist(), "remote_addr is None"},
      {info_from("not a url"), default_whitelist(), "Failed to parse remote URL 'not a url': relative URL without a base"},
      {info_from("mailto:x"), default_whitelist(), "No host found in remote URL 'mailto:x'"},
      {info_from("tcp://name.example:1"), default_whitelist(),
       "Failed to parse IP address 'name.example': invalid IP address syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info && c.info->has_remote_addr() ? c.info->remote_addr().url() : "(none)");
    auto admitted = portal_client_filter(c.whitelist, c.info);
    if (c.refusal.empty()) {
      ASSERT_TRUE(admitted) << admitted.error();
      EXPECT_EQ((*admitted)->remote_addr().url(), c.info->remote_addr().url());
    } else {
      ASSERT_FALSE(admitted);
      EXPECT_EQ(admitted.error(), c.refusal);
    }
  }
}

// A listening socket on 127.0.0.1 with a port of the kernel's choice.
int loopback_listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Connects to 127.0.0.1:`port` as user `uid` (a child process that gave up root), and reports its own port; the
// connection stays until `hold` is closed.
struct ForeignClient {
  pid_t pid = -1;
  std::uint16_t port = 0;
  int hold = -1;
};
ForeignClient connect_as(uid_t uid, std::uint16_t port) {
  int report[2];
  int hold[2];
  EXPECT_EQ(::pipe(report), 0);
  EXPECT_EQ(::pipe(hold), 0);
  ForeignClient out;
  out.pid = ::fork();
  if (out.pid == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t own = ntohs(address.sin_port);
    if (::write(report[1], &own, sizeof own) != sizeof own) ::_exit(4);
    char byte;
    (void)::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(hold[0]);
  EXPECT_EQ(::read(report[0], &out.port, sizeof out.port), static_cast<ssize_t>(sizeof out.port));
  ::close(report[0]);
  out.hold = hold[1];
  return out;
}

::common::TunnelInfo tunnel_info(const std::string& local, const std::string& remote) {
  ::common::TunnelInfo info;
  info.set_tunnel_type("tcp");
  info.mutable_local_addr()->set_url(local);
  info.mutable_remote_addr()->set_url(remote);
  return info;
}

// The owner of a loopback client's socket as the kernel lists it: this process's user, or another user's (a child
// that gave up root); only the node's user and root are served; a socket that is not there is refused, and a client
// on another address is left to the whitelist.
TEST(PortalWhitelist, LoopbackClientsAreServedOnlyForTheNodesUserOrRoot) {
  ASSERT_EQ(::geteuid(), 0u) << "this check starts a client as another user and so needs root";
  std::uint16_t port = 0;
  const int listener = loopback_listener(port);
  const std::string portal = "tcp://0.0.0.0:" + std::to_string(port);

  const int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ASSERT_EQ(::connect(own, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(own, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string own_url = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  const ForeignClient nobody = connect_as(65534, port);
  const std::string nobody_url = "tcp://127.0.0.1:" + std::to_string(nobody.port);

  auto owners = tcp_socket_owners({velmora::net::parse_ip_addr("127.0.0.1").value(), nobody.port},
                                  {velmora::net::parse_ip_addr("0.0.0.0").value(), port});
  ASSERT_TRUE(owners) << owners.error();
  EXPECT_EQ(*owners, std::vector<uid_t>{65534});

  struct Case {
    std::string local, remote;
    uid_t node_uid;
    std::string error;  // empty: served
  };
  const Case cases[] = {
      {portal, own_url, 0, ""},                    // root's own client
      {portal, own_url, 1000, ""},                 // a root client of a node of another user
      {portal, nobody_url, 65534, ""},             // the node's user
      {portal, nobody_url, 0, "portal client of uid 65534 refused: not the node's user"},
      {portal, nobody_url, 1000, "portal client of uid 65534 refused: not the node's user"},
      {"tcp://127.0.0.1:" + std::to_string(port), nobody_url, 0,
       "portal client of uid 65534 refused: not the node's user"},
      // The far end must be the portal's port: the client's socket does not go to port + 1.
      {"tcp://0.0.0.0:" + std::to_string(port + 1), nobody_url, 0,
       "portal client's socket not found, its user is unknown"},
      {"tcp://127.0.0.2:" + std::to_string(port), nobody_url, 0,
       "portal client's socket not found, its user is unknown"},
      {portal, "tcp://192.0.2.1:40000", 0, ""},  // not loopback: the whitelist decided
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local + " <- " + c.remote + " uid " + std::to_string(c.node_uid));
    auto checked = portal_client_owner_check(tunnel_info(c.local, c.remote), c.node_uid);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
  }
  // The same over IPv6 loopback: the socket is found among the IPv6 sockets.
  const int listener6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address6{};
  address6.sin6_family = AF_INET6;
  address6.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(listener6, reinterpret_cast<sockaddr*>(&address6), sizeof address6), 0);
  ASSERT_EQ(::listen(listener6, 4), 0);
  socklen_t length6 = sizeof address6;
  ::getsockname(listener6, reinterpret_cast<sockaddr*>(&address6), &length6);
  const std::string portal6 = "tcp://[::1]:" + std::to_string(ntohs(address6.sin6_port));
  const int own6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(own6, reinterpret_cast<sockaddr*>(&address6), sizeof address6), 0);
  ::getsockname(own6, reinterpret_cast<sockaddr*>(&address6), &length6);
  const std::string own6_url = "tcp://[::1]:" + std::to_string(ntohs(address6.sin6_port));
  for (const uid_t node_uid : {0u, 1000u}) {
    auto checked = portal_client_owner_check(tunnel_info(portal6, own6_url), node_uid);
    EXPECT_TRUE(checked) << checked.error();
  }
  auto missing6 = portal_client_owner_check(tunnel_info(portal6, "tcp://[::1]:1"), 0);
  ASSERT_FALSE(missing6);
  EXPECT_EQ(missing6.error(), "portal client's socket not found, its user is unknown");
  ::close(own6);
  ::close(listener6);

  ::close(nobody.hold);
  int status = 0;
  ::waitpid(nobody.pid, &status, 0);
  EXPECT_EQ(status, 0);
  ::close(own);
  ::close(listener);
}

TEST(ProtectedPort, HeldWhileTheGuardLives) {
  {
    ProtectedPortGuard outer(45671);
    {
      ProtectedPortGuard inner(45671);
      EXPECT_TRUE(global_ctx::is_protected_port(45671));
    }
    EXPECT_TRUE(global_ctx::is_protected_port(45671));
  }
  EXPECT_FALSE(global_ctx::is_protected_port(45671));
}

TEST(ApiServices, RegistryEntriesAndReplacement) {
  auto manager = instance_manager::NetworkInstanceManager::create();
  asio::io_context io;
  rpc::ServiceRegistry registry;
  register_api_services(manager, registry, io.get_executor());
  const char* names[] = {"PeerManageRpc",        "ConnectorManageRpc", "MappedListenerManageRpc", "VpnPortalRpc",
                         "AclManageRpc",         "PortForwardManageRpc", "StatsRpc",              "LoggerRpc",
                         "ConfigRpc",            "WebClientService",   "PeerCenterRpc",           "CredentialManageRpc"};
  const std::size_t proxy_domains = std::size(kTcpProxyDomains);
  EXPECT_EQ(registry.size(), std::size(names) + proxy_domains);
  for (const char* name : names) EXPECT_TRUE(registry.lookup({"", name, name})) << name;
  const auto before = *registry.lookup({"", "PeerManageRpc", "PeerManageRpc"});
  register_api_services(manager, registry, io.get_executor());
  EXPECT_EQ(registry.size(), std::size(names) + proxy_domains);
  EXPECT_NE(*registry.lookup({"", "PeerManageRpc", "PeerManageRpc"}), before);
}

// The logger service through the registry's handler, as a client's call reaches it (index, bytes).
TEST(ApiServices, LoggerLevels) {
  auto manager = instance_manager::NetworkInstanceManager::create();
  asio::io_context io;
  rpc::ServiceRegistry registry;
  register_api_services(manager, registry, io.get_executor());
  auto logger = *registry.lookup({"", "LoggerRpc", "LoggerRpc"});
  ::api::logger::SetLoggerConfigRequest set;
  set.set_level(::api::logger::Debug);
  auto refused = run_coro(io, logger->call(proto::BaseController{}, 1, set.SerializeAsString()), kStop);
  ASSERT_FALSE(refused);  // no logging set-up in this process, so no reloader to send to
  EXPECT_EQ(refused.error().message(), "Execution error: Logger reloader is not initialized");

  const auto reported_level = [&] {
    auto answer = run_coro(io, logger->call(proto::BaseController{}, 2, ""), kStop);
    EXPECT_TRUE(answer) << answer.error().message();
    ::api::logger::GetLoggerConfigResponse response;
    EXPECT_TRUE(answer && response.ParseFromString(*answer));
    return response.level();
  };
  // Nothing has stored a file level in this process yet (the set-up never ran): the answer is Info, not Disabled.
  ASSERT_FALSE(logging::current_file_log_level().has_value());
  EXPECT_EQ(reported_level(), ::api::logger::Info);

  const std::pair<std::string, ::api::logger::LoggerLevel> cases[] = {
      {"off", ::api::logger::Disabled},   {"disabled", ::api::logger::Disabled}, {"error", ::api::logger::Error},
      {"warn", ::api::logger::Warning},   {"warning", ::api::logger::Warning},   {"info", ::api::logger::Info},
      {"debug", ::api::logger::Debug},    {"trace", ::api::logger::Trace},       {"chatty", ::api::logger::Info},
      {"WARNING", ::api::logger::Warning}, {"Warn", ::api::logger::Warning},     {"Disabled", ::api::logger::Disabled},
      {"TRACE", ::api::logger::Trace},    {"verbose", ::api::logger::Info},      {"", ::api::logger::Info},
  };
  for (const auto& [text, level] : cases) {
    logging::set_current_file_log_level(text);
    EXPECT_EQ(reported_level(), level) << text;
  }
  auto bad_index = run_coro(io, logger->call(proto::BaseController{}, 3, ""), kStop);
  ASSERT_FALSE(bad_index);
  EXPECT_EQ(bad_index.error().message(), "Invalid method index: 3, service: LoggerRpc");
}

// An instance with no listener, no peers and no STUN servers: it talks to nobody.
std::shared_ptr<config::TomlConfigLoader> quiet_config(const std::string& name) {
  return config::TomlConfigLoader::new_from_str(
             "listeners = []\nstun_servers = []\nstun_servers_v6 = []\n" +
             (name.empty() ? std::string() : "instance_name = \"" + name + "\"\n") +
             "[network_identity]\nnetwork_name = \"portal-test\"\n[flags]\nno_tun = true\n")
      .value();
}

TEST(ApiServices, InstanceSelection) {
  asio::io_context io;
  auto manager = instance_manager::NetworkInstanceManager::create();
  auto message = [&](const ::api::instance::InstanceIdentifier* id) {
    auto r = resolve_api_instance(*manager, id);
    return r ? std::string("ok") : r.error();
  };
  ::api::instance::InstanceIdentifier zero_id;
  zero_id.mutable_id();
  EXPECT_EQ(message(nullptr), "No instance matches the selector");
  EXPECT_EQ(message(&zero_id), "Instance not found or API service not available");

  auto first = manager->run_network_instance(quiet_config(""), {}, io.get_executor());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(wait_for_api(*manager, *first));
  const auto default_name = by_name("default");
  const auto other_case = by_name("Default");
  EXPECT_EQ(message(nullptr), "ok");
  EXPECT_EQ(message(&default_name), "ok");
  EXPECT_EQ(message(&other_case), "No instance matches the selector");

  auto second = manager->run_network_instance(quiet_config("second"), {}, io.get_executor());
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(wait_for_api(*manager, *second));
  const auto second_name = by_name("second");
  ::api::instance::InstanceIdentifier no_name;
  no_name.mutable_instance_selector();
  EXPECT_EQ(message(nullptr), "2 instances match the selector, please specify the instance ID");
  EXPECT_EQ(message(&no_name), "2 instances match the selector, please specify the instance ID");
  EXPECT_EQ(message(&second_name), "ok");
  manager->delete_instances_by_id(manager->list_instance_ids());
}

// A client of the portal on loopback: the calls it makes, or the error texts it gets.
struct PortalClient {
  std::string node_hostname;
  std::string selector_error;
  std::vector<std::string> instance_ids;
  std::string call_error;
};

asio::awaitable<PortalClient> call_portal(std::string url) {
  PortalClient out;
  tunnel::TcpTunnelConnector connector(tunnel::Url::parse(url).value());
  auto tunnel = co_await connector.connect();
  if (!tunnel) throw std::runtime_error("connect: " + tunnel::display(tunnel.error()));
  rpc::BidirectRpcManager manager(co_await asio::this_coro::executor);
  manager.run_with_tunnel(std::move(tunnel).value());
  auto client = std::make_shared<rpc::ScopedRpcClient>(manager.client().scoped(0, 0, ""));
  ::api::instance::PeerManageRpcClient peers(client);
  ::api::manage::WebClientServiceClient web(client);
  proto::BaseController controller;
  controller.timeout_ms = 2000;  // a refused client waits this long for its answer
  auto node = co_await peers.show_node_info(controller, {});
  if (!node) {
    out.call_error = node.error().message();
    co_return out;
  }
  out.node_hostname = node->node_info().hostname();
  ::api::instance::ListPeerRequest named;
  *named.mutable_instance() = by_name("nope");
  auto refused = co_await peers.list_peer(controller, named);
  if (!refused) out.selector_error = refused.error().message();
  auto ids = co_await web.list_network_instance(controller, {});
  if (ids) {
    for (const auto& id : ids->inst_ids()) out.instance_ids.push_back(common::to_string(peers::uuid_from_pb(id)));
  }
  co_return out;
}

TEST(RpcPortal, ServesTheWhitelistAndRefusesOthers) {
  asio::io_context io;
  auto manager = instance_manager::NetworkInstanceManager::create();
  auto config = quiet_config("");
  config->set_hostname("portal-host");
  auto id = manager->run_network_instance(config, {}, io.get_executor());
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(wait_for_api(*manager, *id));

  for (const bool admitted : {true, false}) {
    SCOPED_TRACE(admitted ? "admitted" : "refused");
    velmora::log::ScopedLogCapture logs;
    const Whitelist whitelist =
        admitted ? default_whitelist() : Whitelist{velmora::net::parse_ipv4_network("10.0.0.0/8").value()};
    RpcPortal portal(std::make_unique<tunnel::TcpTunnelListener>(tunnel::Url::parse("tcp://127.0.0.1:0").value()), 0,
                     whitelist, io.get_executor());
    register_api_services(manager, portal.registry(), io.get_executor());
    auto served = run_coro(io, portal.serve(), kStop);
    ASSERT_TRUE(served) << served.error().message();
    auto client = run_coro(io, call_portal(portal.local_url()), kStop);
    if (admitted) {
      EXPECT_EQ(client.call_error, "");
      EXPECT_EQ(client.node_hostname, "portal-host");
      EXPECT_EQ(client.selector_error, "Execution error: No instance matches the selector");
      EXPECT_EQ(client.instance_ids, std::vector<std::string>{common::to_string(*id)});
    } else {
      EXPECT_NE(client.call_error, "");
      EXPECT_TRUE(logs.contains("standalone hook.on_new_client failed"));
    }
  }
  manager->delete_instances_by_id(manager->list_instance_ids());
}

// What an admin tool does through the portal: mint a credential on the instance it names, find it listed there
// (and not on the other instance), revoke it; a request the service refuses comes back with the service's text.
struct CredentialRun {
  std::string minted_id;
  std::size_t secret_length = 0;
  std::vector<std::string> listed;
  std::vector<std::string> listed_elsewhere;
  bool revoked = false;
  std::vector<std::string> listed_after;
  std::string refusal;
};

asio::awaitable<CredentialRun> manage_credentials(std::string url) {
  CredentialRun out;
  tunnel::TcpTunnelConnector connector(tunnel::Url::parse(url).value());
  auto tunnel = co_await connector.connect();
  if (!tunnel) throw std::runtime_error("connect: " + tunnel::display(tunnel.error()));
  rpc::BidirectRpcManager manager(co_await asio::this_coro::executor);
  manager.run_with_tunnel(std::move(tunnel).value());
  auto client = std::make_shared<rpc::ScopedRpcClient>(manager.client().scoped(0, 0, ""));
  ::api::instance::CredentialManageRpcClient credentials(client);
  proto::BaseController controller;
  controller.timeout_ms = 5000;
  auto list = [&](std::string instance, std::vector<std::string>& into) -> asio::awaitable<void> {
    ::api::instance::ListCredentialsRequest request;
    *request.mutable_instance() = by_name(instance);
    auto listed = co_await credentials.list_credentials(controller, request);
    if (!listed) throw std::runtime_error("list: " + listed.error().message());
    for (const auto& info : listed->credentials()) into.push_back(info.credential_id());
  };
  ::api::instance::GenerateCredentialRequest mint;
  *mint.mutable_instance() = by_name("admin");
  mint.set_ttl_seconds(3600);
  mint.add_groups("ops");
  auto minted = co_await credentials.generate_credential(controller, mint);
  if (!minted) throw std::runtime_error("generate: " + minted.error().message());
  out.minted_id = minted->credential_id();
  out.secret_length = minted->credential_secret().size();
  co_await list("admin", out.listed);
  co_await list("other", out.listed_elsewhere);
  ::api::instance::RevokeCredentialRequest revoke;
  *revoke.mutable_instance() = by_name("admin");
  revoke.set_credential_id(out.minted_id);
  auto revoked = co_await credentials.revoke_credential(controller, revoke);
  if (!revoked) throw std::runtime_error("revoke: " + revoked.error().message());
  out.revoked = revoked->success();
  co_await list("admin", out.listed_after);
  mint.set_ttl_seconds(0);
  auto refused = co_await credentials.generate_credential(controller, mint);
  if (!refused) out.refusal = refused.error().message();
  co_return out;
}

TEST(RpcPortal, CredentialsAreMintedListedAndRevokedThroughIt) {
  asio::io_context io;
  auto manager = instance_manager::NetworkInstanceManager::create();
  auto admin = config::TomlConfigLoader::new_from_str(
                   "listeners = []\nstun_servers = []\nstun_servers_v6 = []\ninstance_name = \"admin\"\n"
                   "[network_identity]\nnetwork_name = \"portal-test\"\nnetwork_secret = \"portal-secret\"\n"
                   "[flags]\nno_tun = true\n")
                   .value();
  auto admin_id = manager->run_network_instance(admin, {}, io.get_executor());
  ASSERT_TRUE(admin_id) << admin_id.error().message();
  auto other_id = manager->run_network_instance(quiet_config("other"), {}, io.get_executor());
  ASSERT_TRUE(other_id) << other_id.error().message();
  ASSERT_TRUE(wait_for_api(*manager, *admin_id));
  ASSERT_TRUE(wait_for_api(*manager, *other_id));

  RpcPortal portal(std::make_unique<tunnel::TcpTunnelListener>(tunnel::Url::parse("tcp://127.0.0.1:0").value()), 0,
                   default_whitelist(), io.get_executor());
  register_api_services(manager, portal.registry(), io.get_executor());
  auto served = run_coro(io, portal.serve(), kStop);
  ASSERT_TRUE(served) << served.error().message();
  auto run = run_coro(io, manage_credentials(portal.local_url()), kStop);
  EXPECT_FALSE(run.minted_id.empty());
  EXPECT_GT(run.secret_length, 0u);
  EXPECT_EQ(run.listed, std::vector<std::string>{run.minted_id});
  EXPECT_TRUE(run.listed_elsewhere.empty());
  EXPECT_TRUE(run.revoked);
  EXPECT_TRUE(run.listed_after.empty());
  EXPECT_NE(run.refusal.find("ttl_seconds must be positive"), std::string::npos) << run.refusal;
  manager->delete_instances_by_id(manager->list_instance_ids());
}

TEST(RpcPortal, AListenFailureNamesItself) {
  asio::io_context io;
  RpcPortal portal(std::make_unique<tunnel::TcpTunnelListener>(tunnel::Url::parse("tcp://192.0.2.1:1").value()), 1,
                   default_whitelist(), io.get_executor());
  EXPECT_TRUE(global_ctx::is_protected_port(1));
  auto served = run_coro(io, portal.serve(), kStop);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(), "failed to listen");
}

}  // namespace
}  // namespace tarnwick::portal
