// The portal's connector, ACL, statistics, proxy-listing and peer-center services: the statistics renderings
// against a Prometheus text parser, the method tables, and the services called through a real portal on loopback
// over instances of a real instance manager.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "api_config.svc.hpp"
#include "api_instance.svc.hpp"
#include "api_manage.svc.hpp"
#include "peer_rpc.svc.hpp"
#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/launcher/network_instance.hpp"
#include "tarnwick/launcher/stats_service.hpp"
#include "tarnwick/peer_center/service.hpp"
#include "tarnwick/peers/handshake_messages.hpp"
#include "tarnwick/portal/api_services.hpp"
#include "tarnwick/portal/rpc_portal.hpp"
#include "tarnwick/rpc/bidirect.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"

#include "portal_test_support.hpp"

namespace tarnwick::portal {
namespace {

namespace asio = boost::asio;
using stats::LabelSet;
using stats::LabelType;
using stats::MetricName;
using velmora::testing::run_coro;
using testing::by_name;
using testing::kStop;
using testing::wait_for_api;

// Returns everything the manager holds, not just the given series, so each test passes a manager
// of its own to get exactly what it added.
std::vector<stats::MetricSample> samples_of(stats::StatsManager& manager,
                                            const std::vector<std::tuple<MetricName, LabelSet, std::uint64_t>>& series) {
  for (const auto& [name, labels, value] : series) manager.get_counter(name, labels).add(value);
  return manager.get_all_metrics();
}

// Reads a Prometheus text with the exposition format's own parser and prints every sample as
// "name|k=v;k=v|value" (labels sorted, the value as the parser's float), one a line, after the family's name and type.
constexpr const char* kPrometheusReader = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(sys.stdin.read()):
    print("family|%s|%s" % (family.name, family.type))
    for s in family.samples:
        print("%s|%s|%r" % (s.name, ";".join("%s=%s" % kv for kv in sorted(s.labels.items())), s.value))
)";

// Checks the text in two ways: literal pieces pin down the layout, which a parser would forgive,
// and the format's own parser shows that other readers get the same names, labels and values back.
TEST(StatsExport, PrometheusTextReadsBackThroughTheFormatsOwnParser) {
  stats::StatsManager manager;
  // Holds the three characters that the text format escapes in label values: the quote, the
  // backslash and the line break.
  const auto base = LabelSet().with_label_type(LabelType::network_name("net\"quoted\\back\nline"));
  // The labels are added as network, source, status, destination, which is not key order, so the
  // sorted output expected below cannot come from insertion order. Two series share one metric
  // name to show that they share a group.
  auto samples = samples_of(
      manager, {
                   {MetricName::PeerRpcClientTx, base.with_label_type(LabelType::src_peer_id(7))
                                                     .with_label_type(LabelType::status("ok"))
                                                     .with_label_type(LabelType::dst_peer_id(9)),
                    3},
                   {MetricName::PeerRpcClientTx, LabelSet().with_label_type(LabelType::network_name("b")), 1},
                   {MetricName::TrafficBytesRx, LabelSet(), std::numeric_limits<std::uint64_t>::max()},
               });
  const std::string text = launcher::prometheus_text_of(samples);
  // Two groups, one empty line between them, none before the first or after the last line.
  EXPECT_EQ(text.rfind("# TYPE peer_rpc_client_tx counter\n", 0), 0u) << text;
  // The largest 64-bit value has to appear with all its digits. This can be checked in the text
  // alone, because the parser turns values into floats and rounds this one.
  EXPECT_NE(text.find("\n\n# TYPE traffic_bytes_rx counter\ntraffic_bytes_rx 18446744073709551615\n"),
            std::string::npos)
      << text;
  // Three line breaks in a row would mean two empty lines between groups.
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
  // Ending in the value and one line break rules out an empty line after the last group.
  EXPECT_TRUE(text.ends_with(" 18446744073709551615\n")) << "no empty line at the end";
  // Labels in key order inside the braces, values escaped.
  EXPECT_NE(text.find("peer_rpc_client_tx{dst_peer_id=\"9\",network_name=\"net\\\"quoted\\\\back\\nline\","
                      "src_peer_id=\"7\",status=\"ok\"} 3\n"),
            std::string::npos)
      << text;
  // The text carries type lines but no help lines.
  EXPECT_EQ(text.find("HELP"), std::string::npos);

  // The reader exits with a failure when the text does not parse, so the exit code is checked
  // before the output and its error stream is shown.
  auto parsed = velmora::testing::run_python(kPrometheusReader, {}, text);
  ASSERT_EQ(parsed.exit_code, 0) << parsed.err;
  // The parser names a counter's samples with the "_total" suffix of the newer exposition forms.
  EXPECT_EQ(parsed.out,
            "family|peer_rpc_client_tx|counter\n"
            "peer_rpc_client_tx_total|dst_peer_id=9;network_name=net\"quoted\\back\nline;src_peer_id=7;status=ok|3.0\n"
            "peer_rpc_client_tx_total|network_name=b|1.0\n"
            "family|traffic_bytes_rx|counter\n"
            "traffic_bytes_rx_total||1.8446744073709552e+19\n");
}

// Pins down the edge cases of both renderings: no series at all, a series without labels, and a
// label key that was set twice.
TEST(StatsExport, RecordsAndTextOfNoSeriesAndOfRepeatedKeys) {
  // Without series the text is empty, with no stray line break, and the record message encodes to
  // zero bytes.
  EXPECT_EQ(launcher::prometheus_text_of({}), "");
  EXPECT_EQ(launcher::stats_response_of({}).metrics_size(), 0);
  EXPECT_EQ(launcher::stats_response_of({}).SerializeAsString(), "");

  stats::StatsManager manager;
  // The status is set before and after the network name. Three calls must leave two labels, with
  // the later status "second" in place of "first".
  const auto twice = LabelSet()
                         .with_label_type(LabelType::status("first"))
                         .with_label_type(LabelType::network_name("n"))
                         .with_label_type(LabelType::status("second"));
  auto samples = samples_of(manager, {{MetricName::PeerRpcErrors, twice, 5}, {MetricName::TcpProxyConnect, {}, 2}});
  const auto response = launcher::stats_response_of(samples);
  ASSERT_EQ(response.metrics_size(), 2);
  EXPECT_EQ(response.metrics(0).name(), "peer_rpc_errors");
  EXPECT_EQ(response.metrics(0).value(), 5u);
  EXPECT_EQ(response.metrics(0).labels().size(), 2u);
  EXPECT_EQ(response.metrics(0).labels().at("status"), "second");
  EXPECT_EQ(response.metrics(0).labels().at("network_name"), "n");
  EXPECT_EQ(response.metrics(1).name(), "tcp_proxy_connect");
  EXPECT_TRUE(response.metrics(1).labels().empty());
  EXPECT_EQ(launcher::prometheus_text_of(samples),
            "# TYPE peer_rpc_errors counter\n"
            "peer_rpc_errors{network_name=\"n\",status=\"second\"} 5\n"
            "\n"
            "# TYPE tcp_proxy_connect counter\n"
            "tcp_proxy_connect 2\n");
  // Made from the manager's own series (what the service answers), the records and the text are the same.
  const auto views = manager.get_all_metric_views();
  // Comparing the encoded messages covers names, values and labels in one check.
  EXPECT_EQ(proto::encode(launcher::stats_response_of_views(views)), proto::encode(response));
  EXPECT_EQ(launcher::prometheus_text_of_views(views), launcher::prometheus_text_of(samples));
  // The text and the records agree on the repeated key, and the format's parser reads the sample.
  auto parsed = velmora::testing::run_python(kPrometheusReader, {}, launcher::prometheus_text_of(samples));
  // Stops here if the reader failed, since its output would then say nothing about the sample.
  ASSERT_EQ(parsed.exit_code, 0) << parsed.err;
  EXPECT_NE(parsed.out.find("peer_rpc_errors_total|network_name=n;status=second|5.0\n"), std::string::npos)
      << parsed.out;
}

// Pins down which services the portal offers and how many methods each has. Methods count from 1,
// so for a service whose last index is 2 the calls with 0 and 3 have to be refused.
TEST(ApiServices, TheSeventeenEntriesAndTheirMethodTables) {
  auto manager = instance_manager::NetworkInstanceManager::create();
  asio::io_context io;
  rpc::ServiceRegistry registry;
  register_api_services(manager, registry, io.get_executor());
  struct Entry {
    std::string domain, name;
    int last_index;
  };
  const Entry entries[] = {
      {"", "PeerManageRpc", 8},         {"", "ConnectorManageRpc", 1},   {"", "MappedListenerManageRpc", 1},
      {"", "VpnPortalRpc", 1},          {"tcp", "TcpProxyRpc", 1},       {"kcp_src", "TcpProxyRpc", 1},
      {"kcp_dst", "TcpProxyRpc", 1},    {"quic_src", "TcpProxyRpc", 1},  {"quic_dst", "TcpProxyRpc", 1},
      {"", "AclManageRpc", 2},          {"", "PortForwardManageRpc", 1}, {"", "StatsRpc", 2},
      {"", "LoggerRpc", 2},             {"", "ConfigRpc", 2},            {"", "WebClientService", 8},
      {"", "PeerCenterRpc", 2},         {"", "CredentialManageRpc", 3},
  };
  // The lookups below prove that each listed entry exists; the equal size proves that nothing else
  // was registered.
  EXPECT_EQ(registry.size(), std::size(entries));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.domain + "/" + e.name);
    auto handler = registry.lookup({e.domain, e.name, e.name});
    ASSERT_TRUE(handler);
    for (const int index : {0, e.last_index + 1}) {
      // The request is empty and the index alone has to cause the refusal, so no valid message is
      // needed for any service.
      auto refused = run_coro(io, (*handler)->call(proto::BaseController{}, static_cast<std::uint8_t>(index), ""), kStop);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(),
                "Invalid method index: " + std::to_string(index) + ", service: " + e.name);
    }
  }
  // No proxy kind is served under the empty domain.
  EXPECT_FALSE(registry.lookup({"", "TcpProxyRpc", "TcpProxyRpc"}));
}

// An instance listening on `listener` (or nowhere), dialling `peer` (or nobody), never reaching a STUN server.
std::shared_ptr<config::TomlConfigLoader> node_config(const std::string& name, const std::string& listener,
                                                      const std::string& peer) {
  // The top-level keys come first on purpose: in TOML, a key written after a table header belongs
  // to that table, so moving them below the peer or identity table would change their meaning.
  std::string text = "instance_name = \"" + name + "\"\nstun_servers = []\nstun_servers_v6 = []\n";
  text += listener.empty() ? "listeners = []\n" : "listeners = [\"" + listener + "\"]\n";
  if (!peer.empty()) text += "[[peer]]\nuri = \"" + peer + "\"\n";
  text += "[network_identity]\nnetwork_name = \"portal-services\"\nnetwork_secret = \"portal-services-secret\"\n";
  text += "[flags]\nno_tun = true\n";
  return config::TomlConfigLoader::new_from_str(text).value();
}

// Binding to port 0 lets the system pick a port, which getsockname then reads back. The socket is
// closed again because the instance under test has to bind the port itself.
std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One management client connected to a portal, as a local tool holds it.
struct PortalSession {
  // Held by pointer so that a session can be returned and replaced by a move while the manager
  // stays where it is.
  std::unique_ptr<rpc::BidirectRpcManager> manager;
  // The domain tells apart services that share a name, as the proxy listings do; the other
  // services use the empty one.
  std::shared_ptr<rpc::ScopedRpcClient> client(const std::string& domain = "") const {
    return std::make_shared<rpc::ScopedRpcClient>(manager->client().scoped(0, 0, domain));
  }
};

// The URL is taken by value because it has to live in the coroutine's frame across the
// suspensions.
asio::awaitable<PortalSession> open_session(std::string url) {
  tunnel::TcpTunnelConnector connector(tunnel::Url::parse(url).value());
  auto tunnel = co_await connector.connect();
  // Thrown instead of asserted: the ASSERT macros contain a plain return, which a coroutine does
  // not allow.
  if (!tunnel) throw std::runtime_error("connect: " + tunnel::display(tunnel.error()));
  auto executor = co_await asio::this_coro::executor;
  PortalSession session;
  session.manager = std::make_unique<rpc::BidirectRpcManager>(executor);
  session.manager->run_with_tunnel(std::move(tunnel).value());
  co_return session;
}

// A proxy listing that answers with fixed entries (the instance's own proxies are not part of this build).
class FixedProxyListing final : public ::api::instance::TcpProxyRpc {
 public:
  explicit FixedProxyListing(int entries) : entries_(entries) {}
  proto::RpcTask<::api::instance::ListTcpProxyEntryResponse> list_tcp_proxy_entry(
      proto::BaseController, ::api::instance::ListTcpProxyEntryRequest request) override {
    ::api::instance::ListTcpProxyEntryResponse response;
    // The fields tell the test what happened on the way: start times 1000, 1001 and so on show the
    // order and number of entries, and the source port is 1 when the request carried an instance
    // selector and 2 when it did not.
    for (int i = 0; i < entries_; ++i) {
      auto* entry = response.add_entries();
      entry->set_start_time(1000 + static_cast<std::uint64_t>(i));
      entry->mutable_src()->set_port(static_cast<std::uint32_t>(request.has_instance() ? 1 : 2));
    }
    co_return response;
  }

 private:
  int entries_;
};

// Gives each test a portal of its own on loopback, backed by a real instance manager, and one
// client session already connected. The coroutines handed to run_coro run on io_ in the test's
// thread, with kStop passed as the limit.
class PortalServices : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = instance_manager::NetworkInstanceManager::create();
    // Port 0 in the URL lets the system pick one, so tests do not collide on a fixed port. The
    // real port is known after serve() and is read through local_url().
    portal_ = std::make_unique<RpcPortal>(
        std::make_unique<tunnel::TcpTunnelListener>(tunnel::Url::parse("tcp://127.0.0.1:0").value()), 0,
        default_whitelist(), io_.get_executor());
    // Comes before the session is opened, because a connection sees the services that were
    // registered when it was accepted.
    register_api_services(manager_, portal_->registry(), io_.get_executor());
    auto served = run_coro(io_, portal_->serve(), kStop);
    ASSERT_TRUE(served) << served.error().message();
    session_ = run_coro(io_, open_session(portal_->local_url()), kStop);
    controller_.timeout_ms = 5000;
  }
  void TearDown() override {
    // The client goes first, then the portal, then the instances, so that no request can arrive
    // for something already taken down.
    session_ = {};
    portal_.reset();
    manager_->delete_instances_by_id(manager_->list_instance_ids());
    // A context that has stopped returns from poll() at once, so it is restarted first. The poll
    // then runs the handlers that became ready during the teardown while io_ still exists.
    io_.restart();
    io_.poll();
  }

  // Waits until the instance's API is there, so a test can query it right after this returns. The
  // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  common::Uuid start(const std::shared_ptr<config::TomlConfigLoader>& config) {
    auto id = manager_->run_network_instance(config, {}, io_.get_executor());
    EXPECT_TRUE(id) << id.error().message();
    EXPECT_TRUE(wait_for_api(*manager_, *id));
    return *id;
  }

  template <class Task>
  auto call(Task task) {
    return run_coro(io_, std::move(task), kStop);
  }

  // Declared first and so destroyed last: the members below were given its executor.
  asio::io_context io_;
  std::shared_ptr<instance_manager::NetworkInstanceManager> manager_;
  std::unique_ptr<RpcPortal> portal_;
  PortalSession session_;
  proto::BaseController controller_;
};

// Runs a hub that listens and a member that dials it, then follows the connection through the
// portal: connector state, traffic counters, peer RPC counters, and finally the errors of queries
// that do not single out one of the two instances.
TEST_F(PortalServices, TwoConnectedInstancesShowTheirConnectorsStatisticsAndPeerMapRule) {
  const std::uint16_t port = free_tcp_port();
  // The port has to be known before the hub starts, because the member's configuration names it as
  // well.
  const std::string hub_url = "tcp://127.0.0.1:" + std::to_string(port);
  start(node_config("hub", hub_url, ""));
  start(node_config("member", "", hub_url));

  ::api::instance::ConnectorManageRpcClient connectors(session_.client());
  ::api::instance::ListConnectorRequest of_member;
  *of_member.mutable_instance() = by_name("member");
  std::vector<std::pair<std::string, int>> listed;
  // The connection comes up in the background, so the listing is polled, up to 500 times with 10
  // ms between rounds, about five seconds of waiting at most. The list is cleared each round, so a
  // failure below prints the latest state.
  for (int i = 0; i < 500; ++i) {
    auto answer = call(connectors.list_connector(controller_, of_member));
    ASSERT_TRUE(answer) << answer.error().message();
    listed.clear();
    for (const auto& c : answer->connectors()) listed.emplace_back(c.url().url(), c.status());
    if (listed.size() == 1 && listed[0].second == ::api::instance::ConnectorConnected) break;
    ::usleep(10'000);
  }
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, int>>{{hub_url, ::api::instance::ConnectorConnected}}));
  ::api::instance::ListConnectorRequest of_hub;
  *of_hub.mutable_instance() = by_name("hub");
  auto hub_connectors = call(connectors.list_connector(controller_, of_hub));
  ASSERT_TRUE(hub_connectors) << hub_connectors.error().message();
  // The hub accepted a connection but dialled nobody, and accepted connections are not listed as
  // connectors.
  EXPECT_EQ(hub_connectors->connectors_size(), 0);

  // The traffic between the two has been counted by now; both renderings of the member's counters agree.
  ::api::instance::StatsRpcClient stats(session_.client());
  ::api::instance::GetStatsRequest stats_request;
  *stats_request.mutable_instance() = by_name("member");
  std::optional<::api::instance::GetStatsResponse> records;
  // Reads `records`, so it may be called only after an answer has been stored there. Traffic
  // counts when the value is above 0 and the series carries this test's network name.
  const auto counted_traffic = [&] {
    for (const auto& m : records->metrics()) {
      const auto network = m.labels().find("network_name");
      if (m.name().starts_with("traffic_") && m.value() > 0 && network != m.labels().end() &&
          network->second == "portal-services") {
        return true;
      }
    }
    return false;
  };
  // Counters grow while the two instances talk, so this polls in the same way until the first
  // counted traffic shows up.
  for (int i = 0; i < 500; ++i) {
    auto answer = call(stats.get_stats(controller_, stats_request));
    ASSERT_TRUE(answer) << answer.error().message();
    records = *answer;
    if (counted_traffic()) break;
    ::usleep(10'000);
  }
  ASSERT_TRUE(records);
  EXPECT_TRUE(counted_traffic()) << records->DebugString();
  // The names alone are compared with the text: it is fetched by a later call, and by then the
  // counters may have moved on.
  std::set<std::string> names;
  for (const auto& m : records->metrics()) names.insert(m.name());
  ::api::instance::GetPrometheusStatsRequest text_request;
  *text_request.mutable_instance() = by_name("member");
  auto text = call(stats.get_prometheus_stats(controller_, text_request));
  ASSERT_TRUE(text) << text.error().message();
  auto parsed = velmora::testing::run_python(kPrometheusReader, {}, text->prometheus_text());
  ASSERT_EQ(parsed.exit_code, 0) << parsed.err << text->prometheus_text();
  // Each name in the records must be a family in the text. The reverse is not required, since new
  // series may have appeared between the two calls.
  for (const auto& name : names) {
    EXPECT_NE(parsed.out.find("family|" + name + "|counter\n"), std::string::npos) << name << "\n" << parsed.out;
  }

  // The two exchange routes over peer RPC: each side's calls and served requests are counted in its statistics,
  // labelled with the network, both peers, the service and the method (the time spent may round down to 0 ms).
  const std::set<std::string> kPeerRpcSeries{"peer_rpc_client_rx", "peer_rpc_client_tx", "peer_rpc_duration_ms",
                                             "peer_rpc_server_rx", "peer_rpc_server_tx"};
  // Polls one instance until the wanted series have all been seen with their labels, and otherwise
  // returns what the last round found, so that a failed comparison shows which are missing.
  const auto peer_rpc_series_of = [&](const std::string& instance) {
    ::api::instance::GetStatsRequest request;
    *request.mutable_instance() = by_name(instance);
    std::set<std::string> seen;
    for (int i = 0; i < 500 && seen != kPeerRpcSeries; ++i) {
      if (i > 0) ::usleep(10'000);
      auto answer = call(stats.get_stats(controller_, request));
      // An ASSERT cannot leave a lambda that returns a value. The error is returned as the set's
      // one element, which matches nothing expected and is printed by the comparison.
      if (!answer) return std::set<std::string>{"error: " + answer.error().message()};
      seen.clear();
      for (const auto& m : answer->metrics()) {
        const auto& labels = m.labels();
        const bool labelled = labels.contains("src_peer_id") && labels.contains("dst_peer_id") &&
                              labels.contains("service_name") && labels.contains("method_name") &&
                              labels.contains("network_name") && labels.at("network_name") == "portal-services";
        // A duration of 0 ms is accepted, while the four counters of calls have to be above 0.
        if (kPeerRpcSeries.contains(m.name()) && labelled &&
            (m.value() > 0 || m.name() == "peer_rpc_duration_ms")) {
          seen.insert(m.name());
        }
      }
    }
    return seen;
  };
  // Both sides are checked because each one makes calls and serves them.
  EXPECT_EQ(peer_rpc_series_of("member"), kPeerRpcSeries);
  EXPECT_EQ(peer_rpc_series_of("hub"), kPeerRpcSeries);
  // Fetched anew: the text read earlier may be from before the peer RPC series existed.
  auto member_text = call(stats.get_prometheus_stats(controller_, text_request));
  ASSERT_TRUE(member_text) << member_text.error().message();
  auto member_parsed = velmora::testing::run_python(kPrometheusReader, {}, member_text->prometheus_text());
  ASSERT_EQ(member_parsed.exit_code, 0) << member_parsed.err << member_text->prometheus_text();
  for (const auto& name : kPeerRpcSeries) {
    EXPECT_NE(member_parsed.out.find("family|" + name + "|counter\n"), std::string::npos) << member_parsed.out;
  }

  // Two instances: the peer-center query cannot pick one; reports are refused whatever runs.
  peer_rpc::PeerCenterRpcClient center(session_.client());
  // This request has no field to select an instance, so with two running it must fail and say why.
  auto map = call(center.get_global_peer_map(controller_, {}));
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().message(),
            "Execution error: PeerCenter management RPC cannot select an instance automatically when multiple "
            "instances are running; please use an API that allows specifying an instance identifier.");
  auto report = call(center.report_peers(controller_, {}));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "Execution error: not implemented for management API");

  // Selection errors come back unchanged from every service.
  ::api::instance::GetStatsRequest nobody;
  *nobody.mutable_instance() = by_name("nobody");
  auto unmatched = call(stats.get_stats(controller_, nobody));
  ASSERT_FALSE(unmatched);
  EXPECT_EQ(unmatched.error().message(), "Execution error: No instance matches the selector");
  // An empty selector matches both instances, and the error gives that number.
  auto ambiguous = call(stats.get_stats(controller_, {}));
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().message(),
            "Execution error: 2 instances match the selector, please specify the instance ID");
}

// Follows the same queries from no instance to a single one, where a request without a selector
// finds its target by itself. The proxy listings are checked first as the instance publishes them
// and then with replacements put in by the test.
TEST_F(PortalServices, OneInstanceAnswersItsPeerMapAclAndProxyListings) {
  peer_rpc::PeerCenterRpcClient center(session_.client());
  auto none = call(center.get_global_peer_map(controller_, {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Execution error: No instance matches the selector");
  // The refusal is the same with no instance running, so it does not depend on the selection.
  auto report_to_none = call(center.report_peers(controller_, {}));
  ASSERT_FALSE(report_to_none);
  EXPECT_EQ(report_to_none.error().message(), "Execution error: not implemented for management API");

  const auto id = start(node_config("alone", "", ""));
  auto map = call(center.get_global_peer_map(controller_, {}));
  ASSERT_TRUE(map) << map.error().message();
  // With no peers the map is an empty success, in contrast to the error above when no instance was
  // there.
  EXPECT_TRUE(map->global_peer_map().empty());
  auto report = call(center.report_peers(controller_, {}));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "Execution error: not implemented for management API");

  // No ACL is configured: the statistics hold no rules and no connections, only the cache's size and limit; no
  // whitelist either.
  ::api::instance::AclManageRpcClient acl(session_.client());
  auto acl_stats = call(acl.get_acl_stats(controller_, {}));
  ASSERT_TRUE(acl_stats) << acl_stats.error().message();
  EXPECT_EQ(acl_stats->acl_stats().rules_size(), 0);
  EXPECT_EQ(acl_stats->acl_stats().conn_track_size(), 0);
  // Copied into an ordered standard map so that the whole content is compared at once; an
  // unexpected extra key fails just as a wrong value does.
  const std::map<std::string, std::uint64_t> global(acl_stats->acl_stats().global().begin(),
                                                    acl_stats->acl_stats().global().end());
  EXPECT_EQ(global, (std::map<std::string, std::uint64_t>{{"CacheMaxSize", 1024}, {"CacheSize", 0}}));
  auto whitelist = call(acl.get_whitelist(controller_, {}));
  ASSERT_TRUE(whitelist) << whitelist.error().message();
  // The sum is 0 exactly when both lists are empty, as neither size can be negative.
  EXPECT_EQ(whitelist->tcp_ports_size() + whitelist->udp_ports_size(), 0);

  // The subnet proxy's listing ("tcp") answers, empty: nothing went through it. The other kinds are not in this
  // build: their domains name themselves as missing.
  for (const char* domain : kTcpProxyDomains) {
    ::api::instance::TcpProxyRpcClient proxy(session_.client(domain), domain);
    // Client and stub are both made for the domain, so each round reaches the service registered
    // for that kind.
    auto listed = call(proxy.list_tcp_proxy_entry(controller_, {}));
    if (std::string_view(domain) == "tcp") {
      ASSERT_TRUE(listed) << listed.error().message();
      EXPECT_EQ(listed->entries_size(), 0);
      continue;
    }
    ASSERT_FALSE(listed) << domain;
    // The domain is part of the expected text, which shows that the request reached the handler of
    // its own kind and not a neighbour's.
    EXPECT_EQ(listed.error().message(), std::string("Execution error: TCP proxy service not found for ") + domain);
  }
  // A listing the instance does publish is forwarded whole, the request's selector included; an empty one is an
  // empty message.
  auto api = manager_->instance_map_get(id)->get_api_service();
  // Replaces the instance's own listing for "tcp" and adds one for a kind that was missing a
  // moment ago. The session is already open, so the calls below also show that the listing is
  // looked up when the request comes in.
  api->tcp_proxies["tcp"] = std::make_shared<FixedProxyListing>(2);
  api->tcp_proxies["quic_dst"] = std::make_shared<FixedProxyListing>(0);
  ::api::instance::TcpProxyRpcClient tcp(session_.client("tcp"), "tcp");
  ::api::instance::ListTcpProxyEntryRequest named;
  *named.mutable_instance() = by_name("alone");
  auto entries = call(tcp.list_tcp_proxy_entry(controller_, named));
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->entries_size(), 2);
  // The second entry starts at 1000 + 1, so the order was kept. Source port 1 is the fixture's
  // sign that the selector arrived with the request.
  EXPECT_EQ(entries->entries(1).start_time(), 1001u);
  EXPECT_EQ(entries->entries(0).src().port(), 1u);
  ::api::instance::TcpProxyRpcClient quic(session_.client("quic_dst"), "quic_dst");
  auto empty = call(quic.list_tcp_proxy_entry(controller_, {}));
  ASSERT_TRUE(empty) << empty.error().message();
  // Zero bytes on encoding means that no field at all was set, not just that the entry list is
  // empty.
  EXPECT_EQ(empty->SerializeAsString(), "");
  ::api::instance::TcpProxyRpcClient kcp(session_.client("kcp_src"), "kcp_src");
  // Adding two kinds must not make the others appear, so this one still reports itself as missing.
  auto missing = call(kcp.list_tcp_proxy_entry(controller_, {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Execution error: TCP proxy service not found for kcp_src");
}

// The configuration service answers the running instance's whole configuration, not only its identity.
TEST_F(PortalServices, TheConfigServiceAnswersTheWholeConfiguration) {
  // Each value set here is one that the answer has to repeat. The host name and mapped listener
  // are set on the loaded configuration before the start, so the answer must cover more than what
  // the text contained.
  auto config = node_config("configured", "", "tcp://127.0.0.1:1");
  config->set_hostname("config-service-host");
  // The address is from a range reserved for documentation, so it belongs to no real host.
  config->set_mapped_listeners(std::vector<velmora::net::Url>{velmora::net::Url::parse("tcp://192.0.2.7:11010").value()});
  const auto id = start(config);
  ::api::config::ConfigRpcClient service(session_.client());
  ::api::config::GetConfigRequest request;
  *request.mutable_instance() = by_name("configured");
  auto answer = call(service.get_config(controller_, request));
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_TRUE(answer->has_config());
  const auto& got = answer->config();
  // The configuration text names no id, so the answer is compared with the one the manager
  // returned at the start.
  EXPECT_EQ(got.instance_id(), common::to_string(id));
  EXPECT_EQ(got.network_name(), "portal-services");
  // This instance is editable, so its secret comes back readable.
  EXPECT_EQ(got.network_secret(), "portal-services-secret");
  EXPECT_EQ(got.hostname(), "config-service-host");
  ASSERT_EQ(got.peer_urls_size(), 1);
  EXPECT_EQ(got.peer_urls(0), "tcp://127.0.0.1:1");
  ASSERT_EQ(got.mapped_listeners_size(), 1);
  EXPECT_EQ(got.mapped_listeners(0), "tcp://192.0.2.7:11010");
  EXPECT_TRUE(got.no_tun());
}

// The portal serves its clients on threads of its own, but what changes the instance manager runs on the node's
// scheduler (here the test's thread, which runs io_): the hooks of a run and of a delete see that thread, and
// their refusals come back to the client as the call's errors.
TEST_F(PortalServices, RunsAndDeletesActOnTheNodesSchedulerWhileTheClientIsServedElsewhere) {
  ASSERT_GT(portal_session_threads(), 0u);
  std::mutex mutex;
  std::vector<std::thread::id> hooked;
  // The lock is needed for the failing case as well: a hook that ran on a session thread would
  // otherwise race with the test's thread on the list instead of being reported.
  const auto note = [&] {
    std::lock_guard lock(mutex);
    hooked.push_back(std::this_thread::get_id());
  };
  rpc_service::WebClientHooks hooks;
  // Notes its thread and then refuses, so the run is stopped before an instance exists and the
  // error has to travel back to the client.
  hooks.pre_run = [&](const config::ConfigLoader&) -> asio::awaitable<velmora::Result<void, common::Error>> {
    note();
    co_return velmora::err(common::Error::from_static("refused by the test's hook"));
  };
  hooks.post_remove = [&](const std::vector<common::Uuid>&) -> asio::awaitable<velmora::Result<void, common::Error>> {
    note();
    co_return velmora::Result<void, common::Error>{};
  };
  // Registers the services once more, now with the hooks. The fixture's session was accepted
  // before this and would still reach the ones without hooks, hence the new session below.
  register_api_services(manager_, portal_->registry(), io_.get_executor(), hooks);
  // A connection takes the services registered when it was accepted.
  auto session = run_coro(io_, open_session(portal_->local_url()), kStop);
  ::api::manage::WebClientServiceClient web(session.client());
  ::api::manage::RunNetworkInstanceRequest run;
  run.mutable_config()->set_network_name("threads");
  run.mutable_config()->set_networking_method(::api::manage::Standalone);
  auto refused = call(web.run_network_instance(controller_, run));
  ASSERT_FALSE(refused);
  // Looks for the hook's own words inside the message, so the test does not depend on text added
  // around them.
  EXPECT_NE(refused.error().message().find("refused by the test's hook"), std::string::npos)
      << refused.error().message();
  ::api::manage::DeleteNetworkInstanceRequest doomed;
  *doomed.add_inst_ids() = peers::uuid_to_pb(common::Uuid::new_v4());
  // The id is freshly made and belongs to no instance. The delete still succeeds and still runs
  // its hook, which supplies the second entry checked at the end.
  auto deleted = call(web.delete_network_instance(controller_, doomed));
  ASSERT_TRUE(deleted) << deleted.error().message();
  auto listed = call(web.list_network_instance(controller_, {}));
  ASSERT_TRUE(listed) << listed.error().message();
  // The refused run must not leave an instance behind.
  EXPECT_EQ(listed->inst_ids_size(), 0);
  std::lock_guard lock(mutex);
  // Exactly two entries are expected, one from the run and one from the delete, both with the id
  // of the test's thread, which is the one that drives io_.
  EXPECT_EQ(hooked, (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));
}

// A READ_ONLY instance's configuration comes back with every secret it holds masked and the rest as it is; an
// editable one's (above) with its secrets.
TEST_F(PortalServices, TheConfigOfAReadOnlyInstanceComesBackWithItsSecretsMasked) {
  // The three secrets differ from each other, so a failed search further down tells which one came
  // through. The second group has an empty secret on purpose, to see how a secret that is not set
  // is shown.
  const std::string text =
      "instance_name = \"sealed\"\nstun_servers = []\nstun_servers_v6 = []\nlisteners = []\n"
      "[network_identity]\nnetwork_name = \"sealed-net\"\nnetwork_secret = \"sealed-secret-1\"\n"
      "[flags]\nno_tun = true\n"
      "[secure_mode]\nenabled = false\nlocal_private_key = \"c2OvjMUeQXkwjX8n\"\n"
      "[[acl.acl_v1.group.declares]]\ngroup_name = \"g1\"\ngroup_secret = \"sealed-group-3\"\n"
      "[[acl.acl_v1.group.declares]]\ngroup_name = \"g2\"\ngroup_secret = \"\"\n";
  auto config = config::TomlConfigLoader::new_from_str(text).value();
  launcher::ConfigOrigin origin;
  origin.permission.bits = launcher::ConfigPermission::kReadOnly;
  // Started through the manager directly, because the fixture's start() passes a default origin
  // and the read-only permission is part of the origin.
  auto id = manager_->run_network_instance(config, origin, io_.get_executor());
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(wait_for_api(*manager_, *id));
  ::api::config::ConfigRpcClient service(session_.client());
  ::api::config::GetConfigRequest request;
  *request.mutable_instance() = by_name("sealed");
  auto answer = call(service.get_config(controller_, request));
  ASSERT_TRUE(answer) << answer.error().message();
  const auto& got = answer->config();
  EXPECT_EQ(got.network_name(), "sealed-net");
  // The mask is eight asterisks for each secret, whatever its length: this one has 15 characters
  // and the group's below has 14.
  EXPECT_EQ(got.network_secret(), "********");
  EXPECT_EQ(got.secure_mode().local_private_key(), "********");
  ASSERT_EQ(got.acl().acl_v1().group().declares_size(), 2);
  EXPECT_EQ(got.acl().acl_v1().group().declares(0).group_name(), "g1");
  EXPECT_EQ(got.acl().acl_v1().group().declares(0).group_secret(), "********");
  // An empty secret stays empty, so the reader can still tell that none is set.
  EXPECT_EQ(got.acl().acl_v1().group().declares(1).group_secret(), "");
  // Searching the encoded answer also finds a secret that slipped into a field not checked above.
  const std::string wire = answer->SerializeAsString();
  for (const char* secret : {"sealed-secret-1", "c2OvjMUeQXkwjX8n", "sealed-group-3"}) {
    EXPECT_EQ(wire.find(secret), std::string::npos) << secret;
  }
  // The instance's own configuration keeps them.
  EXPECT_EQ(config->get_network_identity().network_secret, std::optional<std::string>("sealed-secret-1"));
}

// A management service kept past its instance answers with the component it misses, and nothing else changes.
TEST_F(PortalServices, ServicesOfAStoppedInstanceNameWhatIsGone) {
  // The API object is fetched while the instance runs and kept in `api`, so its services stay
  // callable after the manager has dropped the instance.
  const auto id = start(node_config("leaving", "", "tcp://127.0.0.1:1"));
  auto api = manager_->instance_map_get(id)->get_api_service();
  // These services are called through their pointers below, so the test ends here if one of them
  // is missing.
  ASSERT_TRUE(api->stats && api->acl_manage && api->connector_manage && api->peer_center);
  manager_->delete_instances_by_id({id});
  // Waits until the manager no longer lists the instance. That alone is not enough, as its parts
  // are released later, which the next loop waits for.
  for (int i = 0; i < 500 && manager_->instance_map_get(id); ++i) ::usleep(10'000);
  // The instance's thread releases its parts when it ends.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    auto answer = call(api->stats->get_stats(controller_, {}));
    // The first error marks the end. Until then the service still answers, since the instance's
    // context is still there.
    gone = !answer;
    if (!gone) ::usleep(10'000);
  }
  ASSERT_TRUE(gone);
  // Asked again because the loop kept nothing but the fact of the failure. Each message names the
  // component its service depends on: the global context for statistics, the peer manager for ACL,
  // the connector manager for connectors.
  auto records = call(api->stats->get_stats(controller_, {}));
  EXPECT_EQ(records.error().message(), "Execution error: tarnwick::common::global_ctx::GlobalCtx not available");
  auto text = call(api->stats->get_prometheus_stats(controller_, {}));
  EXPECT_EQ(text.error().message(), "Execution error: tarnwick::common::global_ctx::GlobalCtx not available");
  auto acl = call(api->acl_manage->get_acl_stats(controller_, {}));
  EXPECT_EQ(acl.error().message(), "Execution error: tarnwick::peers::peer_manager::PeerManager not available");
  auto whitelist = call(api->acl_manage->get_whitelist(controller_, {}));
  EXPECT_EQ(whitelist.error().message(),
            "Execution error: tarnwick::peers::peer_manager::PeerManager not available");
  auto connectors = call(api->connector_manage->list_connector(controller_, {}));
  EXPECT_EQ(connectors.error().message(),
            "Execution error: tarnwick::connector::manual::ManualConnectorManager not available");
}

// Each process starts its transaction ids at a number of its own; two probes, each a process, tell theirs.
TEST_F(PortalServices, TransactionIdsAreConsecutiveAndStartAnewInEachProcess) {
  // No RPC call is made between these two lines, so nothing else takes an id and the second must
  // be the next number.
  const std::int64_t first = rpc::next_rpc_transaction_id();
  EXPECT_EQ(rpc::next_rpc_transaction_id(), first + 1);
  // A counter of the test's own is placed at the largest value to show the wrap: the ids handed
  // out are the maximum, then the minimum, then the minimum plus one, without an error or a
  // skipped value.
  std::atomic<std::int64_t> at_the_top{std::numeric_limits<std::int64_t>::max()};
  EXPECT_EQ(rpc::take_transaction_id(at_the_top), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(rpc::take_transaction_id(at_the_top), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(rpc::take_transaction_id(at_the_top), std::numeric_limits<std::int64_t>::min() + 1);

  // The probe program is expected beside the test's own executable, so the path does not depend on
  // the working directory.
  const auto probe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tarnwick_portal_probe";
  std::vector<std::int64_t> seen;
  for (int i = 0; i < 2; ++i) {
    auto run = velmora::testing::run_process({probe.string(), portal_->local_url(), "transaction_id"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto at = run.out.find("\"transaction_id\":");
    ASSERT_NE(at, std::string::npos) << run.out;
    // The key with its two quotes and the colon is 17 characters long, so parsing begins at the
    // number. stoll stops at the first character that is not a digit, which drops the rest of the
    // JSON.
    seen.push_back(std::stoll(run.out.substr(at + 17)));
  }
  EXPECT_NE(seen[0], seen[1]);
}

// The two flags are independent, so the four cases are all their combinations. With no bit set,
// both editing and deleting are allowed.
TEST(ProcessValues, PermissionTexts) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "EDITABLE|DELETABLE"},
      {launcher::ConfigPermission::kNoDelete, "EDITABLE|NO_DELETE"},
      {launcher::ConfigPermission::kReadOnly, "READ_ONLY|DELETABLE"},
      {launcher::ConfigPermission::kReadOnly | launcher::ConfigPermission::kNoDelete, "READ_ONLY|NO_DELETE"},
  };
  for (const auto& [bits, text] : cases) EXPECT_EQ(launcher::ConfigPermission{bits}.text(), text);
}

// The instance's own peer-center service refuses reports and keeps the map it holds.
TEST(ProcessValues, TheInstancesPeerCenterRefusesReportsAndKeepsItsMap) {
  // The test keeps its own references to the map and the digest that the service reads, and fills
  // them with values it can recognize: peer 7 and digest 42.
  auto held = std::make_shared<peer_center::HeldGlobalPeerMap>();
  held->map[7] = peer_rpc::PeerInfoForGlobalMap{};
  auto digest = std::make_shared<std::atomic<std::uint64_t>>(42);
  peer_center::PeerCenterQueryService service(held, digest);
  peer_rpc::ReportPeersRequest report;
  // The report comes from peer 9, which is not in the map, so a report that was stored after all
  // would show up as a second entry.
  report.set_my_peer_id(9);
  auto refused = run_coro(service.report_peers({}, report));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Execution error: not implemented");
  auto map = run_coro(service.get_global_peer_map({}, {}));
  ASSERT_TRUE(map) << map.error().message();
  // One entry with key 7 proves that the refused report added nothing and removed nothing.
  EXPECT_EQ(map->global_peer_map().size(), 1u);
  EXPECT_TRUE(map->global_peer_map().contains(7));
  // The digest comes from the shared counter and is still the 42 set above, so the refusal did not
  // touch it either.
  EXPECT_EQ(map->digest(), 42u);
}

}  // namespace
}  // namespace tarnwick::portal
