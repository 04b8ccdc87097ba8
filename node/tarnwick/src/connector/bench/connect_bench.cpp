// Connect plus peer handshake through the indirect peer URLs against the plain tcp:// URL of the same peer, in the
// same run: txt:// (a TXT record served by dnsmasq) and http:// (a 302 from nginx), each naming the peer's
// tcp:// listener. Two mesh nodes in namespaces of their own joined by a veth pair; dnsmasq and nginx run in the
// dialling node's namespace. Each iteration builds the connector from the URL text, connects, runs the handshake
// (timed), then closes the connection again (not timed). Goals: txt:// at most 1.3 and http:// at most 1.6 times
// tcp://.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../../common/dns/tests/dns_test_servers.hpp"
#include "tarnwick/connector/connector_factory.hpp"
#include "tarnwick/dns/dns_resolver.hpp"
#include "tarnwick/mesh_lab/mesh_lab.hpp"
#include "tarnwick/peers/peer_map.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnwick;

constexpr int kNginxPort = 8080;

mesh_lab::MeshNode* dialler = nullptr;
std::uint32_t listener_id = 0;
std::string tcp_url, txt_url, http_url;

asio::awaitable<int> connect_loop(benchmark::State& state, std::string url) {
  auto ctx = dialler->global_ctx();
  auto pm = dialler->peer_manager();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto connector = co_await connector::create_connector_by_url(url, ctx, connector::IpVersion::Both);
    if (!connector) {
      state.SkipWithError(("connector: " + connector.error().message()).c_str());
      break;
    }
    auto tunnel = co_await (*connector)->connect();
    if (!tunnel) {
      state.SkipWithError("connect failed");
      break;
    }
    auto added = co_await pm->add_client_tunnel(std::move(*tunnel), false);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!added || added->first != listener_id) {
      state.SkipWithError("handshake failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    pm->get_peer_map()->close_peer(listener_id);
  }
  co_return 0;
}

void run_on_dialler(benchmark::State& state, const std::string& url) {
  dialler->on_runtime<int>([&]() { return connect_loop(state, url); }, std::chrono::seconds(300));
}

void BM_ConnectTcp(benchmark::State& state) { run_on_dialler(state, tcp_url); }
void BM_ConnectTxt(benchmark::State& state) { run_on_dialler(state, txt_url); }
void BM_ConnectHttp(benchmark::State& state) { run_on_dialler(state, http_url); }
BENCHMARK(BM_ConnectTcp)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ConnectTxt)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ConnectHttp)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void wait_listening(velmora::testing::NetNs& ns, int port, const char* what) {
  ns.wait_listening(port, velmora::testing::NetNs::Transport::Tcp, what);
}

}  // namespace

int main(int argc, char** argv) {
  // The listening side logs every connection closed right after its handshake; the figures are what counts here.
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  velmora::testing::TempDir dir;
  mesh_lab::MeshLab lab;
  auto& a = lab.add_node({.peer_id = 1, .virtual_cidr = "10.162.0.1/24", .hint = "cba", .make_route_factory = {}});
  auto& b = lab.add_node({.peer_id = 2, .virtual_cidr = "10.162.0.2/24", .hint = "cbb", .make_route_factory = {}});
  const auto link = lab.link(a, b);
  dialler = &a;
  listener_id = b.peer_id();
  tcp_url = "tcp://" + link.b_ip + ":11010";
  txt_url = "txt://peer.test";
  http_url = "http://127.0.0.1:" + std::to_string(kNginxPort) + "/tcp";

  // The lookup pools and the resolver's sockets belong to the namespace of the thread that builds them.
  a.ns().enter();
  tarnwick::dns::testing::Dnsmasq dnsmasq(a.ns(), "127.0.0.1", 5353, {"--txt-record=peer.test," + tcp_url});
  tarnwick::dns::DnsSettings settings;
  settings.fallback_servers = {"127.0.0.1:5353"};
  settings.resolv_conf_path = (dir.path() / "no-resolv.conf").string();
  settings.hosts_path = (dir.path() / "hosts").string();
  std::ofstream(settings.hosts_path) << "";
  tarnwick::dns::set_global_dns_settings(settings);

  const auto d = dir.path().string();
  std::ofstream(dir.path() / "nginx.conf")
      << "daemon off;\npid " + d + "/nginx.pid;\nerror_log " + d + "/nginx-error.log;\nevents {}\nhttp {\n"
             "  access_log off;\n  client_body_temp_path " + d + ";\n  proxy_temp_path " + d + ";\n"
             "  fastcgi_temp_path " + d + ";\n  uwsgi_temp_path " + d + ";\n  scgi_temp_path " + d + ";\n"
             "  server {\n    listen 127.0.0.1:" + std::to_string(kNginxPort) + ";\n"
             "    location /tcp { return 302 " + tcp_url + "; }\n  }\n}\n";
  velmora::testing::BackgroundProcess nginx(
      a.ns().wrap({"nginx", "-p", d, "-e", d + "/nginx-error.log", "-c", d + "/nginx.conf"}));
  wait_listening(a.ns(), kNginxPort, "nginx");

  // Warm both ends up (first connections pay for allocations and the listener's first accepts) before any figure.
  for (const auto& url : {tcp_url, txt_url, http_url}) {
    a.on_runtime<int>([&]() -> asio::awaitable<int> {
      for (int i = 0; i < 50; ++i) {
        auto c = co_await connector::create_connector_by_url(url, a.global_ctx(), connector::IpVersion::Both);
        if (!c) co_return 1;
        auto t = co_await (*c)->connect();
        if (!t) co_return 1;
        auto added = co_await a.peer_manager()->add_client_tunnel(std::move(*t), false);
        if (added) a.peer_manager()->get_peer_map()->close_peer(listener_id);
      }
      co_return 0;
    }, std::chrono::seconds(120));
  }

  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("connect+handshake txt:// (dnsmasq) / tcp://", Measure::time("BM_ConnectTxt"),
                     Measure::time("BM_ConnectTcp"), Goal::at_most(1.3));
  reporter.add_ratio("connect+handshake http:// (nginx 302) / tcp://", Measure::time("BM_ConnectHttp"),
                     Measure::time("BM_ConnectTcp"), Goal::at_most(1.6));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
