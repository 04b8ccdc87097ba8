// The port mapping against a scripted gateway of Python's standard library (tests/oracles/fake_gateway.py) in a
// namespace of its own: SSDP over real multicast, description and SOAP over http.server, NAT-PMP datagrams, with
// the node's side in a host namespace whose default route leads to that gateway.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/upnp/port_mapping.hpp"
#include "tarnwick/upnp/route_probe.hpp"
#include "upnp_test_support.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::upnp {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using nlohmann::json;
using testing::url;
using velmora::log::Level;
using namespace std::chrono_literals;

const udp::endpoint kStunAnswer(asio::ip::make_address_v4("198.51.100.7"), 3001);
constexpr std::string_view kListener = "udp://0.0.0.0:40000";

// A host 10.58.0.2 behind the scripted gateway 10.58.0.1 (its default route), or with no route at all.
class GatewayLab {
 public:
  explicit GatewayLab(bool default_route = true)
      : host_(lab_.add_namespace("uph")), gateway_ns_(lab_.add_namespace("upg")) {
    lab_.add_veth(host_, "eth0", gateway_ns_, "lan");
    lab_.add_address(host_, "eth0", "10.58.0.2/24");
    lab_.add_address(gateway_ns_, "lan", "10.58.0.1/24");
    if (default_route) lab_.add_route(host_, "default", "10.58.0.1");
  }

  // Starts the gateway with its modes (see the script) and waits until it listens.
  void start(const std::vector<std::string>& modes) {
    gateway_.reset();
    std::filesystem::remove(log_path());
    std::vector<std::string> argv{"/usr/bin/python3", VELMORA_UPNP_FAKE_GATEWAY, "--lan", "10.58.0.1", "--log",
                                  log_path().string()};
    argv.insert(argv.end(), modes.begin(), modes.end());
    gateway_.emplace(gateway_ns_.wrap(argv), std::map<std::string, std::string>{}, "/dev/null",
                     (dir_ / "gateway.err").string());
    ASSERT_TRUE(wait_for([&] { return !requests("ready").empty(); }, 10s))
        << "the scripted gateway did not start: " << read_file(dir_ / "gateway.err");
  }

  // tcpdump on the gateway's LAN side for SSDP and NAT-PMP datagrams, whoever sends them; `count_captured` stops it
  // and counts what it saw, read back by tshark.
  void start_capture(const std::string& name) {
    capture_path_ = dir_ / (name + ".pcap");
    const auto err = dir_ / (name + ".err");
    capture_.emplace(
        // -Z root: as root, Debian's tcpdump would change to its own user and could not write into the test's folder.
        gateway_ns_.wrap({"tcpdump", "-Z", "root", "--immediate-mode", "-i", "lan", "-n", "-U", "-w",
                          capture_path_.string(), "udp and (port 1900 or port 5351)"}),
        std::map<std::string, std::string>{}, "/dev/null", err.string());
    // tcpdump says when it is capturing; waiting for a child process is where real time is the point.
    ASSERT_TRUE(wait_for([&] { return read_file(err).find("listening on") != std::string::npos; }, 10s))
        << "tcpdump did not start: " << read_file(err);
  }
  int count_captured() {
    capture_->stop();
    capture_.reset();
    auto r = velmora::testing::run_process(
        {"tshark", "-r", capture_path_.string(), "-n", "-T", "fields", "-e", "udp.dstport"});
    EXPECT_EQ(r.exit_code, 0) << "tshark: " << r.err;
    int packets = 0;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty()) ++packets;
    }
    return packets;
  }

  // Stops the capture and gives the NAT-PMP mapping requests it saw, in order: (source port, private port, public
  // port), read back by tshark from the datagrams' payload.
  struct NatPmpRequest {
    int source_port;
    int private_port;
    int public_port;
  };
  // `expected`: how many the exchanges sent; tcpdump may still be reading the last of them off its socket when the
  // exchanges end on a busy machine, so the file is read until it holds them (bounded) before tcpdump stops.
  std::vector<NatPmpRequest> captured_natpmp_requests(std::size_t expected) {
    const auto read_capture = [this] {
      return velmora::testing::run_process({"tshark", "-r", capture_path_.string(), "-n", "-Y", "udp.dstport == 5351",
                                            "-T", "fields", "-e", "udp.srcport", "-e", "udp.payload"});
    };
    const auto lines_of = [](const std::string& text) {
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    (void)wait_for([&] { return lines_of(read_capture().out) >= expected; }, 5s);
    capture_->stop();
    capture_.reset();
    auto r = read_capture();
    EXPECT_EQ(r.exit_code, 0) << "tshark: " << r.err;
    std::vector<NatPmpRequest> out;
    std::istringstream lines(r.out);
    int source = 0;
    std::string payload;
    while (lines >> source >> payload) {
      // 12 bytes: version, opcode, 2 reserved, private port, public port, lifetime.
      if (payload.size() != 24) {
        ADD_FAILURE() << "not a mapping request: " << payload;
        continue;
      }
      out.push_back({source, std::stoi(payload.substr(8, 4), nullptr, 16), std::stoi(payload.substr(12, 4), nullptr, 16)});
    }
    return out;
  }
  // Runs a command in the gateway's namespace (set-up of the test's own namespace only).
  void in_gateway(const std::vector<std::string>& argv) {
    auto r = velmora::testing::run_process(gateway_ns_.wrap(argv));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // The gateway's records of one protocol, in arrival order.
  std::vector<json> requests(std::string_view proto) const {
    std::vector<json> out;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
      auto record = json::parse(line, nullptr, false);
      if (!record.is_discarded() && record["proto"] == proto) out.push_back(record);
    }
    return out;
  }
  std::vector<json> soap(std::string_view action) const {
    std::vector<json> out;
    for (auto& r : requests("soap")) {
      if (r["action"] == action) out.push_back(r);
    }
    return out;
  }

  // Runs `body` on a thread inside the host namespace, on an io_context of that thread.
  template <class F>
  auto in_host(F&& body) {
    return host_.in([&] {
      asio::io_context io;
      return body(io);
    });
  }

  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Runs `io` until `done` or the limit.
  static bool run_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.restart();
      io.run_for(10ms);
    }
    return true;
  }

 private:
  std::filesystem::path log_path() const { return dir_ / "requests.jsonl"; }
  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  velmora::testing::TempDir dir_{"upnp-gw"};
  velmora::testing::NetLab lab_;
  velmora::testing::NetNs& host_;
  velmora::testing::NetNs& gateway_ns_;
  std::optional<velmora::testing::BackgroundProcess> gateway_;
  std::filesystem::path capture_path_;
  std::optional<velmora::testing::BackgroundProcess> capture_;
};

using Resolved = Outcome<std::pair<udp::endpoint, std::optional<UdpPortMappingLease>>>;

struct Run {
  Resolved resolved = velmora::err(common::error_from_static_text("not run"));
  std::chrono::steady_clock::duration took{};
  std::vector<global_ctx::GlobalCtxEvent> events;
};

// One resolve_udp_public_addr on the real clock; the lease is released (and the removal awaited) unless `keep`.
Run resolve_once(asio::io_context& io, std::shared_ptr<global_ctx::GlobalCtx> ctx, std::string_view listener) {
  Run run;
  auto events = ctx->subscribe();
  auto socket = std::make_shared<udp::socket>(io);
  const auto started = std::chrono::steady_clock::now();
  run.resolved = velmora::testing::run_coro(io, resolve_udp_public_addr(ctx, url(listener), socket),
                                            {.limit = 20s, .after_done = velmora::testing::AfterDone::Stop});
  run.took = std::chrono::steady_clock::now() - started;
  while (auto event = events.try_recv()) run.events.push_back(std::move(*event));
  return run;
}

std::shared_ptr<global_ctx::GlobalCtx> real_ctx(std::string_view toml = "") {
  return testing::make_ctx(std::make_shared<testing::FixedStunCollector>(kStunAnswer), velmora::async::real_clock(),
                           false, toml);
}

const velmora::log::CapturedRecord* find_record(const std::vector<velmora::log::CapturedRecord>& records,
                                                std::string_view message) {
  for (const auto& r : records) {
    if (r.message == message) return &r;
  }
  return nullptr;
}

TEST(PortMappingGateway, AnyPortGrantIsAnnouncedRenewableAndDeletedOnRelease) {
  GatewayLab lab;
  lab.start({"--igd", "grant"});
  velmora::log::ScopedLogCapture capture;
  lab.in_host([&](asio::io_context& io) {
    auto run = resolve_once(io, real_ctx(), kListener);
    ASSERT_TRUE(run.resolved) << run.resolved.error().debug_text();
    EXPECT_EQ(run.resolved->first, kStunAnswer);
    ASSERT_TRUE(run.resolved->second);
    EXPECT_EQ(run.resolved->second->backend(), "igd");
    EXPECT_EQ(run.resolved->second->gateway_external_port(), 51234);

    ASSERT_EQ(run.events.size(), 1u);
    const auto* event = std::get_if<global_ctx::event::ListenerPortMappingEstablished>(&run.events[0]);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->local_listener.as_str(), kListener);
    EXPECT_EQ(event->mapped_listener.as_str(), "udp://198.51.100.7:3001");
    EXPECT_EQ(event->backend, "igd");

    const auto records = capture.records();
    const auto* established = find_record(records, "udp port mapping established");
    ASSERT_NE(established, nullptr);
    EXPECT_EQ(established->level, Level::Info);
    EXPECT_EQ(established->field("backend"), "igd");
    EXPECT_EQ(established->field("local_addr"), "10.58.0.2:40000");
    EXPECT_EQ(established->field("gateway_external_port"), "51234");
    const auto* resolved = find_record(records, "udp public addr resolved after port mapping");
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(resolved->level, Level::Info);
    EXPECT_EQ(resolved->field("stun_mapped_addr"), "198.51.100.7:3001");
    EXPECT_EQ(resolved->field("gateway_external_port"), "51234");
    EXPECT_EQ(capture.count("igd any-port udp mapping failed, retry with same-port mapping"), 0u);

    // What went over the wire, as the gateway read it.
    const auto searches = lab.requests("ssdp");
    ASSERT_FALSE(searches.empty());
    EXPECT_EQ(searches[0]["start"], "M-SEARCH * HTTP/1.1");
    EXPECT_EQ(searches[0]["man"], "\"ssdp:discover\"");
    EXPECT_EQ(searches[0]["st"], "urn:schemas-upnp-org:device:InternetGatewayDevice:1");
    const auto gets = lab.requests("http");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0]["path"], "/rootDesc.xml");
    const auto any = lab.soap("AddAnyPortMapping");
    ASSERT_EQ(any.size(), 1u);
    EXPECT_EQ(any[0]["path"], "/ctl/IPConn");
    EXPECT_EQ(any[0]["service"], "urn:schemas-upnp-org:service:WANIPConnection:2");
    EXPECT_EQ(any[0]["soapaction"], "\"urn:schemas-upnp-org:service:WANIPConnection:2#AddAnyPortMapping\"");
    EXPECT_EQ(any[0]["args"]["NewProtocol"], "UDP");
    EXPECT_EQ(any[0]["args"]["NewInternalClient"], "10.58.0.2");
    EXPECT_EQ(any[0]["args"]["NewInternalPort"], "40000");
    EXPECT_EQ(any[0]["args"]["NewLeaseDuration"], "300");
    EXPECT_EQ(any[0]["args"]["NewEnabled"], "1");
    EXPECT_EQ(any[0]["args"]["NewPortMappingDescription"], "Tarnwick udp hole punch");
    EXPECT_TRUE(lab.soap("AddPortMapping").empty());
    EXPECT_TRUE(lab.requests("natpmp").empty());

    // Releasing the lease deletes the mapping on the gateway.
    run.resolved->second->release();
    ASSERT_TRUE(GatewayLab::run_until(io, [&] { return !lab.soap("DeletePortMapping").empty(); }, 5s));
    const auto deleted = lab.soap("DeletePortMapping");
    EXPECT_EQ(deleted[0]["args"]["NewExternalPort"], "51234");
    EXPECT_EQ(deleted[0]["args"]["NewProtocol"], "UDP");
    EXPECT_EQ(deleted[0]["args"]["NewRemoteHost"], "");
  });
}

TEST(PortMappingGateway, UpnpOutcomesChooseSamePortOrNatPmp) {
  struct Case {
    const char* name;
    std::vector<std::string> modes;
    const char* backend;         // of the lease; nullptr: no lease
    std::uint16_t port;
    bool same_port_tried;
    bool retry_line;             // "igd any-port ... retry with same-port mapping"
    const char* igd_err;         // the outermost message of the "retry with nat-pmp" line's error; nullptr: none
    const char* igd_err_cause;   // the message right below it
  };
  const std::vector<Case> cases{
      {"no AddAnyPortMapping (WANIPConnection:1, 401)", {"--igd", "v1"}, "igd", 40000, true, true, nullptr, nullptr},
      {"any-port fails at request level (501), same port granted", {"--igd", "fault:501"}, "igd", 40000, true, true,
       nullptr, nullptr},
      {"no free ports (728)", {"--igd", "fault:728", "--natpmp", "grant"}, "nat-pmp", 51234, false, false,
       "map udp socket for udp://0.0.0.0:40000 via gateway 10.58.0.1:5000",
       "upnp error 728: no free port mappings"},
      {"not authorized (606)", {"--igd", "fault:606", "--natpmp", "grant"}, "nat-pmp", 51234, false, false,
       "map udp socket for udp://0.0.0.0:40000 via gateway 10.58.0.1:5000", "upnp error 606: action not authorized"},
      {"both requests fail", {"--igd", "fault:402", "--same-port-fault", "718", "--natpmp", "grant"}, "nat-pmp",
       51234, true, true, "map udp socket for udp://0.0.0.0:40000 via gateway 10.58.0.1:5000",
       "igd udp mapping failed for udp://0.0.0.0:40000: any-port error: upnp error 402: Invalid Args; same-port error: "
       "upnp error 718: external port in use"},
  };
  GatewayLab lab;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lab.start(c.modes);
    velmora::log::ScopedLogCapture capture;
    lab.in_host([&](asio::io_context& io) {
      auto run = resolve_once(io, real_ctx(), kListener);
      ASSERT_TRUE(run.resolved) << run.resolved.error().debug_text();
      ASSERT_TRUE(run.resolved->second);
      EXPECT_EQ(run.resolved->second->backend(), c.backend);
      EXPECT_EQ(run.resolved->second->gateway_external_port(), c.port);
      EXPECT_EQ(lab.soap("AddPortMapping").empty(), !c.same_port_tried);
      if (c.same_port_tried) {
        EXPECT_EQ(lab.soap("AddPortMapping")[0]["args"]["NewExternalPort"], "40000");
      }
      EXPECT_EQ(capture.count(Level::Debug, "igd any-port udp mapping failed, retry with same-port mapping"),
                c.retry_line ? 1u : 0u);
      const auto records = capture.records();
      const auto* retry = find_record(records, "igd udp port mapping failed, retry with nat-pmp");
      ASSERT_EQ(retry != nullptr, c.igd_err != nullptr);
      if (retry) {
        const auto text = retry->field("igd_err");
        EXPECT_TRUE(text.starts_with(c.igd_err)) << text;
        EXPECT_NE(text.find(std::string("0: ") + c.igd_err_cause), std::string::npos) << text;
      }
      run.resolved->second->release();
      const bool igd = std::string_view(c.backend) == "igd";
      ASSERT_TRUE(GatewayLab::run_until(
          io,
          [&] {
            if (igd) return !lab.soap("DeletePortMapping").empty();
            for (const auto& r : lab.requests("natpmp")) {
              if (r["lifetime"] == 0) return true;
            }
            return false;
          },
          5s));
    });
  }
}

TEST(PortMappingGateway, NatPmpOutcomes) {
  struct Case {
    const char* name;
    const char* mode;
    std::optional<std::uint16_t> port;  // of the lease; none: the mapping failed
    std::size_t requests;               // mapping requests the gateway got
    const char* natpmp_error;           // a part of the failure's text
  };
  const std::vector<Case> cases{
      {"grants any port", "grant", 51234, 1, nullptr},
      {"refuses any port, grants the same", "refuse-any", 40000, 2, nullptr},
      {"never answers", "silent", std::nullopt, 2,
       "nat-pmp error: map udp socket for udp://0.0.0.0:40000 via nat-pmp gateway 10.58.0.1"},
      {"answers with its public address", "public", std::nullopt, 2, nullptr},
      {"answers for another private port", "other-port", std::nullopt, 2, nullptr},
  };
  GatewayLab lab;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lab.start({"--igd", "off", "--natpmp", c.mode});
    velmora::log::ScopedLogCapture capture;
    lab.in_host([&](asio::io_context& io) {
      auto run = resolve_once(io, real_ctx(), kListener);
      ASSERT_TRUE(run.resolved) << run.resolved.error().debug_text();
      EXPECT_EQ(run.resolved->first, kStunAnswer);
      const auto mapping_requests = [&] {
        std::size_t n = 0;
        for (const auto& r : lab.requests("natpmp")) n += r["lifetime"] != 0;
        return n;
      };
      EXPECT_EQ(mapping_requests(), c.requests);
      const auto natpmp = lab.requests("natpmp");
      ASSERT_FALSE(natpmp.empty());
      EXPECT_EQ(natpmp[0]["op"], 1);
      EXPECT_EQ(natpmp[0]["private"], 40000);
      EXPECT_EQ(natpmp[0]["public"], 0);
      EXPECT_EQ(natpmp[0]["lifetime"], 300);
      if (c.requests == 2) {
        EXPECT_EQ(natpmp[1]["public"], 40000);
        EXPECT_EQ(capture.count(Level::Debug, "nat-pmp any-port udp mapping failed, retry with same-port mapping"), 1u);
      }
      if (c.port) {
        ASSERT_TRUE(run.resolved->second);
        EXPECT_EQ(run.resolved->second->backend(), "nat-pmp");
        EXPECT_EQ(run.resolved->second->gateway_external_port(), *c.port);
        ASSERT_EQ(run.events.size(), 1u);
        run.resolved->second->release();
        ASSERT_TRUE(GatewayLab::run_until(io, [&] { return lab.requests("natpmp").size() > c.requests; }, 5s));
        const auto removal = lab.requests("natpmp").back();
        EXPECT_EQ(removal["lifetime"], 0);
        EXPECT_EQ(removal["public"], *c.port);
        return;
      }
      EXPECT_FALSE(run.resolved->second);
      EXPECT_TRUE(run.events.empty());
      const auto records = capture.records();
      const auto* warning =
          find_record(records, "failed to establish udp port mapping, fallback to stun-only public addr resolution");
      ASSERT_NE(warning, nullptr);
      const auto text = warning->field("err");
      EXPECT_TRUE(text.starts_with("udp port mapping failed for udp://0.0.0.0:40000: igd discovery error: search igd "
                                   "gateway for udp://0.0.0.0:40000; nat-pmp error: map udp socket for "
                                   "udp://0.0.0.0:40000 via nat-pmp gateway 10.58.0.1"))
          << text;
      const auto* retry = find_record(records, "nat-pmp any-port udp mapping failed, retry with same-port mapping");
      ASSERT_NE(retry, nullptr);
      const auto any_port_err = retry->field("any_port_err");
      if (std::string_view(c.mode) == "public") {
        EXPECT_EQ(any_port_err, "unexpected nat-pmp gateway response for udp mapping request");
      } else {
        // Both silent and the other port's reply end in the 1 s wait, once for each attempt.
        EXPECT_TRUE(any_port_err.starts_with("wait nat-pmp udp mapping response private_port=40000 gateway=10.58.0.1"))
            << any_port_err;
        EXPECT_GE(run.took, 2s);
        EXPECT_LT(run.took, 2s + 1500ms);  // the UPnP search answered by nobody
      }
    });
  }
}

TEST(PortMappingGateway, WithoutARouteNothingIsWaitedAndBehindARefusingRouterOnlyTheSearch) {
  {
    // No default route: neither a search nor a NAT-PMP request could leave the host, so both end at once.
    GatewayLab lab(false);
    velmora::log::ScopedLogCapture capture;
    lab.in_host([&](asio::io_context& io) {
      auto run = resolve_once(io, real_ctx(), kListener);
      ASSERT_TRUE(run.resolved);
      EXPECT_FALSE(run.resolved->second);
      const auto records = capture.records();
      const auto* warning =
          find_record(records, "failed to establish udp port mapping, fallback to stun-only public addr resolution");
      ASSERT_NE(warning, nullptr);
      EXPECT_EQ(warning->field("err"),
                "udp port mapping failed for udp://0.0.0.0:40000: igd discovery error: search igd gateway for "
                "udp://0.0.0.0:40000; nat-pmp discovery error: create nat-pmp client");
      EXPECT_EQ(warning->field("local_listener"), kListener);
      const auto* search = find_record(records, "igd gateway discovery failed, retry with nat-pmp");
      ASSERT_NE(search, nullptr);
      EXPECT_NE(search->field("igd_err").find("0: no route to the ssdp multicast group"), std::string::npos)
          << search->field("igd_err");
      EXPECT_LT(run.took, 500ms) << "nothing to wait for without a route";
      // Without a route to the gateway the probe fails on its connect, naming the gateway.
      const auto probed =
          probe_gateway_local_addr(url(kListener), udp::endpoint(asio::ip::make_address_v4("192.0.2.1"), 5351));
      ASSERT_FALSE(probed);
      EXPECT_EQ(probed.error().message(), "connect probe socket to gateway 192.0.2.1:5351");
      EXPECT_EQ(probed.error().chain().size(), 2u);
    });
  }
  {
    GatewayLab lab;  // a router that speaks neither: the NAT-PMP requests are refused by ICMP at once
    lab.start({"--igd", "off", "--natpmp", "off"});
    velmora::log::ScopedLogCapture capture;
    lab.in_host([&](asio::io_context& io) {
      auto run = resolve_once(io, real_ctx(), kListener);
      ASSERT_TRUE(run.resolved);
      EXPECT_FALSE(run.resolved->second);
      const auto records = capture.records();
      const auto* warning =
          find_record(records, "failed to establish udp port mapping, fallback to stun-only public addr resolution");
      ASSERT_NE(warning, nullptr);
      EXPECT_EQ(warning->field("err"),
                "udp port mapping failed for udp://0.0.0.0:40000: igd discovery error: search igd gateway for "
                "udp://0.0.0.0:40000; nat-pmp error: map udp socket for udp://0.0.0.0:40000 via nat-pmp gateway "
                "10.58.0.1");
      const auto* retry = find_record(records, "nat-pmp any-port udp mapping failed, retry with same-port mapping");
      ASSERT_NE(retry, nullptr);
      EXPECT_TRUE(retry->field("any_port_err")
                      .starts_with("read nat-pmp udp mapping response private_port=40000 gateway=10.58.0.1\n\nCaused "
                                   "by:\n    0: receive failed: Connection refused"))
          << retry->field("any_port_err");
      EXPECT_GE(run.took, 1s);
      EXPECT_LT(run.took, 1800ms);
    });
  }
}

// Two listeners of one instance resolve side by side behind a router that serves no NAT-PMP and, like a Linux host,
// says so by ICMP only now and then (here once a minute): the one refusal ends every exchange with the gateway
// sent up to a second before it or after it, so on a manual clock that never moves both attempts end, and the
// gateway still gets all four requests in their order (any port, then the same port, for each listener).
TEST(PortMappingGateway, OneRefusalByTheGatewayEndsTheWaitsOfTheInstancesOtherExchanges) {
  GatewayLab lab;
  lab.start({"--igd", "off", "--natpmp", "off"});
  lab.in_gateway({"nft", "add table inet ratelimit"});
  lab.in_gateway({"nft", "add chain inet ratelimit out { type filter hook output priority 0 ; }"});
  lab.in_gateway({"nft", "add rule inet ratelimit out icmp type destination-unreachable limit rate over 1/minute "
                         "burst 1 packets drop"});
  lab.start_capture("refusals");
  velmora::async::ManualClock clock;
  auto ctx = testing::make_ctx(std::make_shared<testing::FixedStunCollector>(kStunAnswer), clock);
  velmora::log::ScopedLogCapture capture;
  lab.in_host([&](asio::io_context& io) {
    std::optional<Resolved> first;
    std::optional<Resolved> second;
    const auto resolve_into = [](std::shared_ptr<global_ctx::GlobalCtx> context, velmora::net::Url listener,
                                 UdpSocketPtr socket, std::optional<Resolved>* into) -> asio::awaitable<void> {
      auto resolving = resolve_udp_public_addr(std::move(context), std::move(listener), std::move(socket));
      into->emplace(co_await std::move(resolving));
    };
    asio::co_spawn(io, resolve_into(ctx, url("udp://0.0.0.0:40000"), std::make_shared<udp::socket>(io), &first),
                   asio::detached);
    asio::co_spawn(io, resolve_into(ctx, url("udp://0.0.0.0:40001"), std::make_shared<udp::socket>(io), &second),
                   asio::detached);
    ASSERT_TRUE(GatewayLab::run_until(io, [&] { return first && second; }, 10s))
        << "an exchange waited for its reply although the gateway had refused";
    for (const auto* run : {&first, &second}) {
      ASSERT_TRUE(**run) << (*run)->error().debug_text();
      EXPECT_EQ((**run)->first, kStunAnswer);
      EXPECT_FALSE((**run)->second);
    }
  });
  const auto sent = lab.captured_natpmp_requests(4);
  ASSERT_EQ(sent.size(), 4u);
  for (const int port : {40000, 40001}) {
    SCOPED_TRACE(port);
    std::vector<int> public_ports;
    std::vector<int> sources;
    for (const auto& request : sent) {
      if (request.private_port != port) continue;
      public_ports.push_back(request.public_port);
      sources.push_back(request.source_port);
    }
    EXPECT_EQ(public_ports, (std::vector<int>{0, port}));
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_NE(sources[0], sources[1]) << "each exchange has a socket of its own";
  }
  // Of the two any-port attempts one heard the refusal itself, the other ended on it.
  std::vector<std::string> any_port_errors;
  for (const auto& record : capture.records()) {
    if (record.message == "nat-pmp any-port udp mapping failed, retry with same-port mapping") {
      any_port_errors.push_back(record.field("any_port_err"));
    }
  }
  ASSERT_EQ(any_port_errors.size(), 2u);
  std::sort(any_port_errors.begin(), any_port_errors.end(), [](const std::string& a, const std::string& b) {
    return a.find("Connection refused") != std::string::npos && b.find("Connection refused") == std::string::npos;
  });
  EXPECT_NE(any_port_errors[0].find("0: receive failed: Connection refused"), std::string::npos) << any_port_errors[0];
  EXPECT_NE(any_port_errors[1].find("0: the gateway refused nat-pmp requests within the last second"),
            std::string::npos)
      << any_port_errors[1];
  EXPECT_TRUE(any_port_errors[1].starts_with("read nat-pmp udp mapping response private_port=4000"))
      << any_port_errors[1];
}

// A router that speaks neither protocol refuses the NAT-PMP requests by ICMP at once, so on a manual clock only the
// search takes real time; the instance then skips both for a minute and searches again after it, while another
// instance (or another default gateway) searches at once.
TEST(PortMappingGateway, AnInstanceThatFoundNoGatewaySkipsTheAttemptsForAMinute) {
  GatewayLab lab;
  lab.start({"--igd", "off", "--natpmp", "off"});
  velmora::async::ManualClock clock;
  auto ctx = testing::make_ctx(std::make_shared<testing::FixedStunCollector>(kStunAnswer), clock);
  const auto warning_of = [](const velmora::log::ScopedLogCapture& capture) {
    const auto records = capture.records();
    const auto* warning =
        find_record(records, "failed to establish udp port mapping, fallback to stun-only public addr resolution");
    return warning ? warning->field("err") : std::string("(no warning)");
  };
  lab.in_host([&](asio::io_context& io) {
    auto first = resolve_once(io, ctx, kListener);
    ASSERT_TRUE(first.resolved) << first.resolved.error().debug_text();
    EXPECT_GE(first.took, 1s);

    struct Step {
      const char* name;
      velmora::async::Duration advance;
      bool skipped;
    };
    for (const Step step : {Step{"at once", 0s, true}, Step{"59 s later", 59s, true}, Step{"after the minute", 2s, false},
                            Step{"at once after the new search", 0s, true}}) {
      SCOPED_TRACE(step.name);
      clock.advance(step.advance);
      lab.start_capture(std::string("memo-") + std::to_string(static_cast<int>(step.advance.count())));
      velmora::log::ScopedLogCapture capture;
      auto run = resolve_once(io, ctx, "udp://0.0.0.0:40001");
      ASSERT_TRUE(run.resolved) << run.resolved.error().debug_text();
      EXPECT_EQ(run.resolved->first, kStunAnswer);
      EXPECT_FALSE(run.resolved->second);
      const int sent = lab.count_captured();
      if (step.skipped) {
        EXPECT_EQ(sent, 0) << "no search and no NAT-PMP request";
        EXPECT_LT(run.took, 500ms);
        EXPECT_EQ(warning_of(capture), "udp port mapping failed for udp://0.0.0.0:40001: no gateway answered a recent search");
        EXPECT_EQ(capture.count(Level::Debug, "no gateway answered a recent search, udp port mapping skipped"), 1u);
      } else {
        EXPECT_GT(sent, 0);
        EXPECT_GE(run.took, 1s);
        EXPECT_TRUE(warning_of(capture).starts_with("udp port mapping failed for udp://0.0.0.0:40001: igd discovery error"))
            << warning_of(capture);
      }
    }

    // Another instance has its own answer, and one that remembers nothing searches every time.
    auto other = resolve_once(io, testing::make_ctx(std::make_shared<testing::FixedStunCollector>(kStunAnswer), clock),
                              kListener);
    EXPECT_GE(other.took, 1s);
    auto settings = port_mapping_settings();
    settings.no_gateway_memory = 0s;
    set_port_mapping_settings(settings);
    auto forgetful = real_ctx();
    (void)resolve_once(io, forgetful, kListener);
    auto again = resolve_once(io, forgetful, kListener);
    set_port_mapping_settings({});
    EXPECT_GE(again.took, 1s);
  });
  // A gateway that starts answering is used by an instance that did not look a moment ago.
  lab.start({"--igd", "off", "--natpmp", "grant"});
  lab.in_host([&](asio::io_context& io) {
    auto fresh = resolve_once(io, real_ctx(), kListener);
    ASSERT_TRUE(fresh.resolved);
    ASSERT_TRUE(fresh.resolved->second);
    EXPECT_EQ(fresh.resolved->second->backend(), "nat-pmp");
    auto remembered = resolve_once(io, ctx, kListener);
    ASSERT_TRUE(remembered.resolved);
    EXPECT_FALSE(remembered.resolved->second) << "still within the minute of its own search";
    fresh.resolved->second->release();
    ASSERT_TRUE(GatewayLab::run_until(io, [&] { return lab.requests("natpmp").size() > 1; }, 5s));
  });
}

TEST(PortMappingGateway, IneligibleOrDisabledListenersSendNothing) {
  GatewayLab lab;
  lab.start({"--igd", "grant", "--natpmp", "grant"});
  // On the wire as well as at the gateway: a LAN capture sees no SSDP search and no NAT-PMP request.
  lab.start_capture("refused");
  lab.in_host([&](asio::io_context& io) {
    for (const char* listener : {"udp://127.0.0.1:40000", "udp://203.0.113.5:40000", "udp://[::]:40000",
                                 "tcp://0.0.0.0:40000", "udp://172.32.0.1:40000"}) {
      auto run = resolve_once(io, real_ctx(), listener);
      ASSERT_TRUE(run.resolved) << listener;
      EXPECT_FALSE(run.resolved->second) << listener;
    }
    auto disabled = testing::make_ctx(std::make_shared<testing::FixedStunCollector>(kStunAnswer),
                                      velmora::async::real_clock(), true);
    auto run = resolve_once(io, disabled, kListener);
    ASSERT_TRUE(run.resolved);
    EXPECT_FALSE(run.resolved->second);
  });
  EXPECT_EQ(lab.count_captured(), 0);
  EXPECT_TRUE(lab.requests("ssdp").empty());
  EXPECT_TRUE(lab.requests("http").empty());
  EXPECT_TRUE(lab.requests("natpmp").empty());

  // The same capture sees an eligible listener's search: the zero above is not a capture that saw nothing at all.
  lab.start_capture("eligible");
  lab.in_host([&](asio::io_context& io) {
    auto run = resolve_once(io, real_ctx(), kListener);
    ASSERT_TRUE(run.resolved);
    EXPECT_TRUE(run.resolved->second.has_value());
  });
  EXPECT_GE(lab.count_captured(), 1);
}

TEST(PortMappingGateway, AFailedStunQueryDeletesTheFreshMapping) {
  GatewayLab lab;
  lab.start({"--igd", "grant"});
  lab.in_host([&](asio::io_context& io) {
    auto ctx = testing::make_ctx(std::make_shared<testing::FixedStunCollector>(std::nullopt),
                                 velmora::async::real_clock());
    auto run = resolve_once(io, ctx, kListener);
    ASSERT_FALSE(run.resolved);
    EXPECT_EQ(run.resolved.error().message(), "resolve udp public addr for udp://0.0.0.0:40000");
    EXPECT_TRUE(run.events.empty());
    ASSERT_TRUE(GatewayLab::run_until(io, [&] { return !lab.soap("DeletePortMapping").empty(); }, 5s));
    EXPECT_EQ(lab.soap("DeletePortMapping")[0]["args"]["NewExternalPort"], "51234");
  });
}

TEST(PortMappingGateway, RenewalFollowsTheManualClockAndTheGrantedLifetime) {
  GatewayLab lab;
  struct Case {
    const char* name;
    std::vector<std::string> modes;
    std::chrono::seconds interval;
  };
  for (const auto& c : {Case{"igd, 240 s", {"--igd", "grant"}, 240s},
                        Case{"nat-pmp granting 60 s, renewed after 30 s", {"--igd", "off", "--natpmp", "lifetime:60"},
                             30s}}) {
    SCOPED_TRACE(c.name);
    lab.start(c.modes);
    const bool igd = c.modes[1] == "grant";
    const auto renewals = [&] {
      if (igd) return lab.soap("AddPortMapping").size();
      std::size_t n = 0;
      for (const auto& r : lab.requests("natpmp")) n += r["lifetime"] == 300;
      return n - 1;  // the first one made the mapping
    };
    lab.in_host([&](asio::io_context& io) {
      velmora::async::ManualClock clock;
      auto ctx = testing::make_ctx(std::make_shared<testing::FixedStunCollector>(kStunAnswer), clock);
      // The gateway's answers come in real time; only the renewal's wait is on the manual clock, which the search
      // and the exchanges would also wait on: their own time-outs never fire here because every answer comes.
      auto socket = std::make_shared<udp::socket>(io);
      auto resolving = resolve_udp_public_addr(ctx, url(kListener), socket);
      std::optional<Resolved> resolved;
      auto body = [&]() -> asio::awaitable<void> { resolved.emplace(co_await std::move(resolving)); };
      asio::co_spawn(io, body(), asio::detached);
      // Without an IGD the search waits its full rounds on the clock: move it along until the NAT-PMP request is
      // out (its reply then comes before its own wait could end).
      ASSERT_TRUE(GatewayLab::run_until(io, [&] {
        if (!resolved && !igd && lab.requests("natpmp").empty() && clock.sleepers() > 0) clock.advance(300ms);
        return resolved.has_value();
      }, 15s));
      ASSERT_TRUE(*resolved) << resolved->error().debug_text();
      ASSERT_TRUE((*resolved)->second);
      EXPECT_EQ(renewals(), 0u);
      clock.advance(c.interval - 1s);
      GatewayLab::run_until(io, [] { return false; }, 100ms);
      EXPECT_EQ(renewals(), 0u);
      clock.advance(1s);
      ASSERT_TRUE(GatewayLab::run_until(io, [&] { return renewals() == 1; }, 5s));
      if (igd) {
        const auto renewal = lab.soap("AddPortMapping")[0];
        EXPECT_EQ(renewal["args"]["NewExternalPort"], "51234");
        EXPECT_EQ(renewal["args"]["NewLeaseDuration"], "300");
        EXPECT_EQ(renewal["args"]["NewInternalClient"], "10.58.0.2");
      }
      clock.advance(c.interval);
      ASSERT_TRUE(GatewayLab::run_until(io, [&] { return renewals() == 2; }, 5s));
      (*resolved)->second->release();
      ASSERT_TRUE(GatewayLab::run_until(io, [&] {
        if (igd) return !lab.soap("DeletePortMapping").empty();
        return lab.requests("natpmp").back()["lifetime"] == 0;
      }, 5s));
    });
  }
}

TEST(PortMappingGateway, ASilentNatPmpGatewayFailsEachRenewalAndTheRemovalButTheTaskEnds) {
  GatewayLab lab;
  lab.start({"--igd", "off", "--natpmp", "grant"});
  velmora::log::ScopedLogCapture capture;
  lab.in_host([&](asio::io_context& io) {
    velmora::async::ManualClock clock;
    auto ctx = testing::make_ctx(std::make_shared<testing::FixedStunCollector>(kStunAnswer), clock);
    auto socket = std::make_shared<udp::socket>(io);
    auto resolving = resolve_udp_public_addr(ctx, url(kListener), socket);
    std::optional<Resolved> resolved;
    auto body = [&]() -> asio::awaitable<void> { resolved.emplace(co_await std::move(resolving)); };
    asio::co_spawn(io, body(), asio::detached);
    ASSERT_TRUE(GatewayLab::run_until(io, [&] {
      if (!resolved && lab.requests("natpmp").empty() && clock.sleepers() > 0) clock.advance(300ms);
      return resolved.has_value();
    }, 15s));
    ASSERT_TRUE(*resolved && (*resolved)->second);
    // From now on the gateway hears the requests and answers none.
    lab.start({"--igd", "off", "--natpmp", "silent"});
    const auto heard = [&](int lifetime) {
      std::size_t n = 0;
      for (const auto& r : lab.requests("natpmp")) n += r["lifetime"] == lifetime;
      return n;
    };
    for (std::size_t round = 1; round <= 2; ++round) {
      clock.advance(150s);  // half the 300 s granted
      ASSERT_TRUE(GatewayLab::run_until(io, [&] { return heard(300) == round; }, 5s));
      clock.advance(1s);
      ASSERT_TRUE(GatewayLab::run_until(
          io, [&] { return capture.count(Level::Warn, "failed to renew udp port mapping") == round; }, 5s));
    }
    const auto records = capture.records();
    const auto* warning = find_record(records, "failed to renew udp port mapping");
    EXPECT_EQ(warning->field("backend"), "nat-pmp");
    EXPECT_EQ(warning->field("local_listener"), kListener);
    EXPECT_EQ(warning->field("gateway_external_port"), "51234");
    EXPECT_TRUE(warning->field("err").starts_with("renew udp port mapping udp://0.0.0.0:40000\n\nCaused by:\n    0: "
                                                  "wait nat-pmp udp mapping response private_port=40000"))
        << warning->field("err");
    (*resolved)->second->release();
    ASSERT_TRUE(GatewayLab::run_until(io, [&] { return heard(0) == 1; }, 5s));
    clock.advance(1s);
    ASSERT_TRUE(GatewayLab::run_until(
        io, [&] { return capture.count(Level::Debug, "failed to remove udp port mapping") == 1; }, 5s));
    // The task ended: nothing sleeps on the clock any more, and later time sends nothing.
    EXPECT_EQ(clock.sleepers(), 0u);
    clock.advance(600s);
    GatewayLab::run_until(io, [] { return false; }, 100ms);
    EXPECT_EQ(heard(300), 2u);
  });
}

TEST(PortMappingGateway, AStopDuringARenewalLetsItFinishThenRemovesAtOnce) {
  GatewayLab lab;
  lab.start({"--igd", "grant", "--add-delay", "0.5"});
  velmora::log::ScopedLogCapture capture;
  lab.in_host([&](asio::io_context& io) {
    velmora::async::ManualClock clock;
    auto ctx = testing::make_ctx(std::make_shared<testing::FixedStunCollector>(kStunAnswer), clock);
    auto socket = std::make_shared<udp::socket>(io);
    auto resolving = resolve_udp_public_addr(ctx, url(kListener), socket);
    std::optional<Resolved> resolved;
    auto body = [&]() -> asio::awaitable<void> { resolved.emplace(co_await std::move(resolving)); };
    asio::co_spawn(io, body(), asio::detached);
    ASSERT_TRUE(GatewayLab::run_until(io, [&] { return resolved.has_value(); }, 15s));
    ASSERT_TRUE(*resolved && (*resolved)->second);
    clock.advance(240s);
    ASSERT_TRUE(GatewayLab::run_until(io, [&] { return !lab.soap("AddPortMapping").empty(); }, 5s));
    EXPECT_TRUE(lab.requests("soap-answered").empty());  // the renewal is under way
    (*resolved)->second->release();
    // No clock movement from here: the removal follows the renewal's answer at once.
    ASSERT_TRUE(GatewayLab::run_until(io, [&] { return !lab.soap("DeletePortMapping").empty(); }, 5s));
    EXPECT_EQ(lab.requests("soap-answered").size(), 1u);
    EXPECT_EQ(capture.count("failed to renew udp port mapping"), 0u);
    EXPECT_EQ(capture.count("failed to remove udp port mapping"), 0u);
  });
}

TEST(PortMappingGateway, WorkersOfANamespacedInstanceKeepTheOrderAndReportTheirFailures) {
  GatewayLab lab;
  struct FaultsCleared {
    ~FaultsCleared() { set_port_mapping_settings({}); }
  } faults_cleared;  // also when an assertion ends the test early
  const std::string toml = "netns = \"upnp-test\"\n";
  struct Case {
    const char* name;
    const char* faulty;    // worker name
    WorkerFault fault;
    const char* expected;  // what the log shows
  };
  const std::vector<Case> cases{
      {"igd discovery worker dies", "igd_discovery_worker", WorkerFault::Dies, "join igd gateway discovery task"},
      {"igd mapping worker dies", "igd_mapping_worker", WorkerFault::Dies, "join igd mapping establishment task"},
      {"igd mapping scheduler fails", "igd_mapping_worker", WorkerFault::BuildFails,
       "build runtime for igd mapping establishment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lab.start({"--igd", "grant", "--natpmp", "grant"});
    set_port_mapping_settings({.search = {}, .worker_fault = [&](std::string_view worker) {
                                 return worker == c.faulty ? c.fault : WorkerFault::None;
                               }});
    velmora::log::ScopedLogCapture capture;
    lab.in_host([&](asio::io_context& io) {
      auto run = resolve_once(io, real_ctx(toml), kListener);
      ASSERT_TRUE(run.resolved) << run.resolved.error().debug_text();
      ASSERT_TRUE(run.resolved->second);
      EXPECT_EQ(run.resolved->second->backend(), "nat-pmp");  // the fall-back order holds
      const auto records = capture.records();
      const auto* failed = find_record(records, std::string_view(c.faulty) == "igd_discovery_worker"
                                                    ? "igd gateway discovery failed, retry with nat-pmp"
                                                    : "igd udp port mapping failed, retry with nat-pmp");
      ASSERT_NE(failed, nullptr);
      EXPECT_TRUE(failed->field("igd_err").starts_with(c.expected)) << failed->field("igd_err");
      run.resolved->second->release();
      ASSERT_TRUE(GatewayLab::wait_for([&] { return lab.requests("natpmp").back()["lifetime"] == 0; }, 5s));
    });
  }
  // The renewal worker that cannot build its scheduler: one error line, nothing renewed or removed.
  lab.start({"--igd", "grant"});
  set_port_mapping_settings({.search = {}, .worker_fault = [](std::string_view worker) {
                               return worker == "port_mapping_renew_worker" ? WorkerFault::BuildFails
                                                                            : WorkerFault::None;
                             }});
  velmora::log::ScopedLogCapture capture;
  lab.in_host([&](asio::io_context& io) {
    auto run = resolve_once(io, real_ctx(toml), kListener);
    ASSERT_TRUE(run.resolved);
    ASSERT_TRUE(run.resolved->second);
    ASSERT_TRUE(GatewayLab::wait_for(
        [&] { return capture.count(Level::Error, "failed to build runtime for udp port mapping renew task") == 1; },
        5s));
    const auto records = capture.records();
    EXPECT_EQ(find_record(records, "failed to build runtime for udp port mapping renew task")
                  ->field("runtime_local_listener"),
              kListener);
    run.resolved->second->release();
    GatewayLab::run_until(io, [] { return false; }, 300ms);
    EXPECT_TRUE(lab.soap("DeletePortMapping").empty());
  });
  set_port_mapping_settings({});
  // Without faults, a namespaced instance maps through its workers and removes through its renewal thread.
  lab.start({"--igd", "grant"});
  lab.in_host([&](asio::io_context& io) {
    auto run = resolve_once(io, real_ctx(toml), kListener);
    ASSERT_TRUE(run.resolved);
    ASSERT_TRUE(run.resolved->second);
    EXPECT_EQ(run.resolved->second->backend(), "igd");
    run.resolved->second->release();
    ASSERT_TRUE(GatewayLab::wait_for([&] { return !lab.soap("DeletePortMapping").empty(); }, 5s));
  });
}

}  // namespace
}  // namespace tarnwick::upnp
