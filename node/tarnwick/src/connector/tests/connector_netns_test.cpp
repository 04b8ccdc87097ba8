// The DNS and HTTP connectors against servers no one here wrote, all inside one namespace of the test's own:
// dnsmasq (TXT and SRV records, the fallback resolver), Python's http.server and nginx (redirects and bodies),
// https with a CA made by openssl. The machine's own resolver file names a server the namespace cannot reach,
// so the system lookup fails fast and no query leaves the namespace.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "../../common/dns/tests/dns_test_servers.hpp"
#include "connector_test_support.hpp"
#include "tarnwick/connector/connector_factory.hpp"
#include "tarnwick/connector/http_connector.hpp"
#include "tarnwick/dns/dns_resolver.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::connector {
namespace {

namespace asio = boost::asio;
using velmora::testing::BackgroundProcess;
using velmora::testing::run_coro;

constexpr int kHttpPort = 8080;
constexpr int kHttpsPort = 8443;
constexpr int kWrongCaPort = 8444;
constexpr int kNginxPort = 8081;

void write_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

using testing::read_file;

void wait_listening(velmora::testing::NetNs& ns, int port, const char* what) {
  ns.wait_listening(port, velmora::testing::NetNs::Transport::Tcp, what);
}

// One namespace for the whole program: the main thread enters it first, so the resolver's thread and the
// lookup pools, built later, live there too.
struct Lab {
  velmora::testing::NetLab lab;
  velmora::testing::NetNs* ns = nullptr;
  velmora::testing::TempDir dir;
  std::unique_ptr<dns::testing::Dnsmasq> dnsmasq;
  std::vector<std::unique_ptr<BackgroundProcess>> servers;

  void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    velmora::testing::ProcessOptions options;
    options.working_dir = dir.path().string();
    auto r = velmora::testing::run_process(argv, options);
    if (r.exit_code != 0) throw velmora::testing::TestSetupError("openssl failed: " + r.err);
  }

  void make_ca(const std::string& name) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + name});
  }

  void make_server_cert(const std::string& ca, const std::string& name) {
    write_file(dir.path() / "san.ext", "subjectAltName=IP:127.0.0.1\n");
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", name + ".key",
             "-out", name + ".csr", "-subj", "/CN=127.0.0.1"});
    openssl({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
             "-out", name + ".pem", "-days", "2", "-extfile", "san.ext"});
  }

  void start() {
    ns = &lab.add_namespace("con");
    ns->command({"ip", "addr", "add", "127.0.0.2/8", "dev", "lo"});
    ns->enter();
    dnsmasq = std::make_unique<dns::testing::Dnsmasq>(
        *ns, "127.0.0.1", 5353,
        std::vector<std::string>{
            "--txt-record=peer.test,tcp://127.0.0.1:4001 tcp://127.0.0.2:4002 junk",
            "--txt-record=two.test,tcp://127.0.0.1:4001,tcp://127.0.0.2:4002",
            "--txt-record=junk.test,junk more",
            "--txt-record=loop.test,txt://loop.test",
            "--txt-record=web.test,http://127.0.0.1:8080/tcp?p1=4001",
            "--txt-record=v6only.test,tcp://[::1]:4003",
            "--srv-host=_tarnwick._tcp.srv.test,node-a.test,4001,0",
            "--srv-host=_tarnwick._tcp.srv.test,node-b.test,4002,10",
            "--srv-host=_tarnwick._tcp.zero.test,node-a.test,0,10",
            "--srv-host=_tarnwick._tcp.allzero.test,node-a.test,4001,0",
            "--srv-host=_tarnwick._udp.allzero.test,node-b.test,4002,0",
            "--host-record=node-a.test,127.0.0.1",
            "--host-record=node-b.test,127.0.0.2",
        });
    dns::DnsSettings settings;
    settings.fallback_servers = {"127.0.0.1:5353"};
    // No system name servers: the fallback answers alone (the order of the two is the resolver's own test).
    settings.resolv_conf_path = (dir.path() / "no-resolv.conf").string();
    settings.hosts_path = (dir.path() / "hosts").string();
    write_file(settings.hosts_path, "");
    if (!dns::set_global_dns_settings(settings)) throw velmora::testing::TestSetupError("resolver built too early");

    make_ca("ca");
    make_ca("other-ca");
    make_server_cert("ca", "server");
    make_server_cert("other-ca", "stranger");
    auto script = (velmora::testing::component_dir() / "tests/oracles/peer_url_server.py").string();
    auto python = velmora::testing::debian_python();
    auto log = (dir.path() / "requests.jsonl").string();
    servers.push_back(std::make_unique<BackgroundProcess>(ns->wrap({python, script, std::to_string(kHttpPort), log})));
    servers.push_back(std::make_unique<BackgroundProcess>(
        ns->wrap({python, script, std::to_string(kHttpsPort), log, (dir.path() / "server.pem").string(),
                  (dir.path() / "server.key").string()})));
    servers.push_back(std::make_unique<BackgroundProcess>(
        ns->wrap({python, script, std::to_string(kWrongCaPort), log, (dir.path() / "stranger.pem").string(),
                  (dir.path() / "stranger.key").string()})));
    auto d = dir.path().string();
    write_file(dir.path() / "nginx.conf",
               "daemon off;\npid " + d + "/nginx.pid;\nerror_log " + d + "/nginx-error.log;\nevents {}\nhttp {\n"
               "  access_log off;\n  client_body_temp_path " + d + ";\n  proxy_temp_path " + d + ";\n"
               "  fastcgi_temp_path " + d + ";\n  uwsgi_temp_path " + d + ";\n  scgi_temp_path " + d + ";\n"
               "  server {\n    listen 127.0.0.1:" + std::to_string(kNginxPort) + ";\n"
               "    location /tcp { return 302 tcp://127.0.0.1:4001; }\n"
               "    location /query { return 302 'http://127.0.0.1/p?a=tcp%3A%2F%2F127.0.0.1%3A4001&b=tcp://127.0.0.2:4002'; }\n"
               "  }\n}\n");
    servers.push_back(std::make_unique<BackgroundProcess>(
        ns->wrap({"nginx", "-p", d, "-e", d + "/nginx-error.log", "-c", d + "/nginx.conf"})));
    wait_listening(*ns, kHttpPort, "http.server");
    wait_listening(*ns, kHttpsPort, "https server");
    wait_listening(*ns, kWrongCaPort, "https server");
    wait_listening(*ns, kNginxPort, "nginx");
    HttpConnectorSettings http;
    http.ca_file = (dir.path() / "ca.pem").string();
    set_http_connector_settings(http);
  }
};

Lab* shared_lab = nullptr;

class LabEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    owned_ = std::make_unique<Lab>();
    owned_->start();
    shared_lab = owned_.get();
  }
  void TearDown() override {
    shared_lab = nullptr;
    owned_.reset();
  }

 private:
  std::unique_ptr<Lab> owned_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new LabEnvironment);

// What one connect gave, read while its tunnel and sockets still live (they belong to the run's io_context).
struct Outcome {
  bool ok = false;
  std::string type, remote, resolved;
  std::string failure;  // the whole chain of the failure, outermost first
  std::optional<HttpRedirectType> redirect;
};

asio::awaitable<Outcome> connect_once(std::string url, std::string network_name, IpVersion version) {
  Outcome out;
  auto ctx = testing::make_ctx(network_name);
  auto connector = co_await create_connector_by_url(url, ctx, version);
  if (!connector) {
    out.failure = connector.error().message();
    co_return out;
  }
  std::vector<std::unique_ptr<tunnel::TcpTunnelListener>> listeners;
  for (const char* l : {"tcp://127.0.0.1:4001", "tcp://127.0.0.2:4002"}) {
    listeners.push_back(std::make_unique<tunnel::TcpTunnelListener>(tunnel::Url::parse(l).value()));
    auto listening = co_await listeners.back()->listen();
    EXPECT_TRUE(listening);
  }
  auto tunnel = co_await (*connector)->connect();
  if (auto* http = dynamic_cast<HttpTunnelConnector*>(connector->get())) out.redirect = http->redirect_type();
  out.ok = tunnel.has_value();
  if (tunnel) {
    auto info = (*tunnel)->info();
    out.type = tunnel::tunnel_type(*info);
    out.remote = tunnel::remote_addr(*info).value_or("");
    out.resolved = tunnel::resolved_remote_addr(*info).value_or("");
  } else if (auto* d = tunnel.error().get<common::TunnelError::DynamicError>()) {
    out.failure = d->error.debug_text();
  } else {
    out.failure = tunnel.error().message();
  }
  co_return out;
}

Outcome connect(const std::string& url, const std::string& network_name = "netns-net",
                IpVersion version = IpVersion::Both) {
  return run_coro(connect_once(url, network_name, version));
}

std::set<std::string> reached(const std::string& url, int attempts) {
  std::set<std::string> seen;
  for (int i = 0; i < attempts; ++i) {
    auto o = connect(url);
    EXPECT_TRUE(o.ok) << o.failure;
    seen.insert(o.resolved);
  }
  return seen;
}

TEST(DnsConnectorNetns, TxtUrlsBothChosenJunkSkipped) {
  auto o = connect("txt://peer.test");
  ASSERT_TRUE(o.ok) << o.failure;
  EXPECT_EQ(o.type, "txt-tcp");
  EXPECT_EQ(o.remote, "txt://peer.test");
  EXPECT_EQ(reached("txt://peer.test", 40), (std::set<std::string>{"tcp://127.0.0.1:4001", "tcp://127.0.0.2:4002"}));
  // A record of two strings: only the first counts.
  EXPECT_EQ(reached("txt://two.test", 12), (std::set<std::string>{"tcp://127.0.0.1:4001"}));
}

TEST(DnsConnectorNetns, TxtFailures) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"txt://junk.test",
       {"get txt record url failed", "no valid url found, txt_data: junk more, expecting an url list splitted by space"}},
      {"txt://loop.test", {"get txt record url failed", "too many url indirections"}},
      {"txt://missing.test", {"get txt record url failed", "resolve txt record failed, domain_name: missing.test"}},
  };
  for (const auto& [url, parts] : cases) {
    auto o = connect(url);
    ASSERT_FALSE(o.ok) << url;
    for (const auto& part : parts) EXPECT_NE(o.failure.find(part), std::string::npos) << o.failure;
  }
}

TEST(DnsConnectorNetns, SrvPriorityWeightsTheChoice) {
  velmora::log::ScopedLogCapture capture;
  // Priorities 0 and 10: always the 10; only the tcp name exists; the target keeps its root dot and, unknown to
  // the system lookup, is answered by the fallback.
  EXPECT_EQ(reached("srv://srv.test", 12), (std::set<std::string>{"tcp://127.0.0.2:4002"}));
  bool dotted = false;
  for (const auto& r : capture.records()) {
    if (r.message == "parsed_record" && r.field("parsed_record").find("tcp://node-b.test.:4002") != std::string::npos) dotted = true;
  }
  EXPECT_TRUE(dotted);
  EXPECT_GE(capture.count("system dns lookup failed"), 1u);
  auto o = connect("srv://srv.test");
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.type, "srv-tcp");
  EXPECT_EQ(o.remote, "srv://srv.test");
}

TEST(DnsConnectorNetns, SrvFailures) {
  auto zero_port = connect("srv://zero.test");
  ASSERT_FALSE(zero_port.ok);
  EXPECT_NE(zero_port.failure.find("no srv record found"), std::string::npos) << zero_port.failure;
  auto all_zero = connect("srv://allzero.test");
  ASSERT_FALSE(all_zero.ok);
  EXPECT_NE(all_zero.failure.find("failed to choose a srv record, domain_name: allzero.test"), std::string::npos)
      << all_zero.failure;
}

std::string http_url(const std::string& path, int port = kHttpPort, const std::string& scheme = "http") {
  return scheme + "://127.0.0.1:" + std::to_string(port) + path;
}

TEST(HttpConnectorNetns, Redirects) {
  auto tcp = connect(http_url("/tcp?p1=4001"));
  ASSERT_TRUE(tcp.ok) << tcp.failure;
  EXPECT_EQ(tcp.redirect, HttpRedirectType::RedirectToUrl);
  EXPECT_EQ(tcp.type, "http-tcp");
  EXPECT_EQ(tcp.remote, http_url("/tcp?p1=4001"));
  EXPECT_EQ(tcp.resolved, "tcp://127.0.0.1:4001");
  auto query = connect(http_url("/query?p1=4001&p2=4002"));
  EXPECT_EQ(query.redirect, HttpRedirectType::RedirectToQuery);
  EXPECT_EQ(reached(http_url("/query?p1=4001&p2=4002"), 40),
            (std::set<std::string>{"tcp://127.0.0.1:4001", "tcp://127.0.0.2:4002"}));
  auto nested = connect(http_url("/nested?p1=4001"));
  ASSERT_TRUE(nested.ok) << nested.failure;
  EXPECT_EQ(nested.redirect, HttpRedirectType::RedirectToUrl);
  EXPECT_EQ(nested.resolved, "tcp://127.0.0.1:4001");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/plain-target", "Invalid Url: no valid connector url found in url: http://127.0.0.1/"},
      {"/no-location", "Invalid Url: no redirect address found"},
      {"/relative", "parsing redirect url failed. url: /peers"},
      {"/unix", "Invalid Url: url scheme unix is not allowed from http response"},
      {"/loop", "Invalid Url: too many url indirections"},
  };
  for (const auto& [path, text] : refused) {
    auto o = connect(http_url(path));
    ASSERT_FALSE(o.ok) << path;
    EXPECT_NE(o.failure.find("get redirected url failed"), std::string::npos) << o.failure;
    EXPECT_NE(o.failure.find(text), std::string::npos) << o.failure;
  }
}

TEST(HttpConnectorNetns, ALocationThatIsNoAbsoluteUrlHasTheParsersErrorAsItsCause) {
  velmora::log::ScopedLogCapture capture;
  ASSERT_FALSE(connect(http_url("/relative")).ok);
  std::string returned;
  for (const auto& r : capture.records()) {
    if (r.message == "get_redirected_connector") returned = r.field("return");
  }
  EXPECT_NE(returned.find("parsing redirect url failed. url: /peers"), std::string::npos) << returned;
  EXPECT_NE(returned.find("relative URL without a base"), std::string::npos) << returned;
  EXPECT_EQ(returned.find("Invalid Url"), std::string::npos) << returned;
}

TEST(HttpConnectorNetns, Bodies) {
  EXPECT_EQ(reached(http_url("/body?p1=4001"), 12), (std::set<std::string>{"tcp://127.0.0.1:4001"}));
  EXPECT_EQ(connect(http_url("/body?p1=4001")).redirect, HttpRedirectType::BodyUrls);
  const std::vector<std::pair<std::string, std::vector<std::string>>> refused = {
      {"/empty", {"Invalid Url: no valid connector url found, response body: "}},
      {"/big?p1=4001", {"response body too large"}},
      {"/missing", {"unexpected response, resp: Response { status: 404", "body: gone"}},
      {"/500", {"unexpected response, resp: Response { status: 500", "body: broken"}},
  };
  for (const auto& [path, parts] : refused) {
    auto o = connect(http_url(path));
    ASSERT_FALSE(o.ok) << path;
    for (const auto& part : parts) EXPECT_NE(o.failure.find(part), std::string::npos) << o.failure;
  }
}

TEST(HttpConnectorNetns, EveryRedirectStatusLeadsToItsTarget) {
  for (const std::string path : {"/tcp", "/303", "/nested", "/308"}) {
    SCOPED_TRACE(path);
    auto o = connect(http_url(path + "?p1=4001"));
    ASSERT_TRUE(o.ok) << o.failure;
    EXPECT_EQ(o.redirect, HttpRedirectType::RedirectToUrl);
    EXPECT_EQ(o.resolved, "tcp://127.0.0.1:4001");
  }
}

// The body's lines are shuffled anew for each attempt, and the first line that parses is the one built: when the
// factory refuses it, the attempt fails although another line would have served.
TEST(HttpConnectorNetns, ABodyLineTheFactoryRefusesFailsItsAttempt) {
  int reached = 0;
  int refused = 0;
  for (int i = 0; i < 24; ++i) {
    auto o = connect(http_url("/refused-line?p1=4001"));
    EXPECT_EQ(o.redirect, HttpRedirectType::BodyUrls);
    if (o.ok) {
      EXPECT_EQ(o.resolved, "tcp://127.0.0.1:4001");
      ++reached;
    } else {
      EXPECT_NE(o.failure.find("get redirected url failed"), std::string::npos) << o.failure;
      EXPECT_NE(o.failure.find("invalid protocol: quic"), std::string::npos) << o.failure;
      ++refused;
    }
  }
  EXPECT_GT(reached, 0);
  EXPECT_GT(refused, 0);
}

// Each 200 answer logs how many lines it holds; a line that is no URL is warned about only when the shuffle put it
// before the chosen one.
TEST(HttpConnectorNetns, BodyLineCountsAndSkippedLines) {
  velmora::log::ScopedLogCapture capture;
  constexpr int kAttempts = 24;
  for (int i = 0; i < kAttempts; ++i) EXPECT_TRUE(connect(http_url("/body?p1=4001")).ok);
  EXPECT_EQ(capture.count("get 2 lines of connector urls"), static_cast<std::size_t>(kAttempts));
  const auto skipped = capture.count(velmora::log::Level::Warn, "invalid url: not a url, skip it");
  EXPECT_GT(skipped, 0u);
  EXPECT_LT(skipped, static_cast<std::size_t>(kAttempts));
  EXPECT_FALSE(connect(http_url("/empty")).ok);
  EXPECT_EQ(capture.count("get 0 lines of connector urls"), 1u);
}

// A server that takes the request and never answers: the request fails at the response limit (1 s here), with
// nothing else bounding the connect.
TEST(HttpConnectorNetns, ASilentServerFailsTheRequestAtTheResponseLimit) {
  auto saved = http_connector_settings();
  auto settings = saved;
  settings.response_limit = std::chrono::seconds(1);
  set_http_connector_settings(settings);
  auto start = std::chrono::steady_clock::now();
  auto o = connect(http_url("/silent"));
  auto took = std::chrono::steady_clock::now() - start;
  set_http_connector_settings(saved);
  ASSERT_FALSE(o.ok);
  EXPECT_NE(o.failure.find("sending http request failed. url: " + http_url("/silent")), std::string::npos) << o.failure;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
}

// The request of one connect as Python's http.server read it (its JSON log line), found by `mark`.
std::string logged_request(const std::string& mark) {
  std::string log = read_file(shared_lab->dir.path() / "requests.jsonl");
  auto at = log.find("mark=" + mark + "\"");
  if (at == std::string::npos) return {};
  auto begin = log.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return log.substr(begin, log.find('\n', at) - begin);
}

TEST(HttpConnectorNetns, RequestsCarryUserAgentAndNetworkName) {
  // The header carries the name as it is, an empty one included.
  const std::vector<std::pair<std::string, std::string>> names = {{"netns-net", "named"}, {"", "unnamed"}};
  for (const auto& [name, mark] : names) {
    auto o = connect(http_url("/tcp?p1=4001&mark=" + mark), name);
    ASSERT_TRUE(o.ok) << o.failure;
    auto line = logged_request(mark);
    ASSERT_FALSE(line.empty()) << mark;
    EXPECT_NE(line.find("\"User-Agent\": \"tarnwick/"), std::string::npos) << line;
    EXPECT_NE(line.find("\"X-Network-Name\": \"" + name + "\""), std::string::npos) << line;
  }
  // A name with a line break in it (written as TOML escapes) would send headers of its own: no request goes out.
  auto broken = connect(http_url("/tcp?p1=4001&mark=broken"), "a\\r\\nX-Injected: 1");
  ASSERT_FALSE(broken.ok);
  EXPECT_NE(broken.failure.find("sending http request failed. url: " + http_url("/tcp?p1=4001&mark=broken")),
            std::string::npos)
      << broken.failure;
  EXPECT_EQ(logged_request("broken"), "");
}

TEST(HttpConnectorNetns, AnAbandonedConnectStopsWaitingForItsRequest) {
  // The caller's own limit ends the connect at once; the request runs on to its response limit and is dropped.
  auto saved = http_connector_settings();
  auto settings = saved;
  settings.response_limit = std::chrono::seconds(4);
  set_http_connector_settings(settings);
  auto attempt = []() -> asio::awaitable<std::pair<bool, std::chrono::steady_clock::duration>> {
    auto ctx = testing::make_ctx("netns-net");
    auto connector = co_await create_connector_by_url(http_url("/silent"), ctx, IpVersion::Both);
    EXPECT_TRUE(connector);
    auto start = std::chrono::steady_clock::now();
    auto r = co_await velmora::async::timeout(ctx->clock(), std::chrono::milliseconds(300), (*connector)->connect());
    co_return std::pair{!r.has_value(), std::chrono::steady_clock::now() - start};
  };
  auto [timed_out, took] = run_coro(attempt());
  set_http_connector_settings(saved);
  EXPECT_TRUE(timed_out);
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

// Requests to a server that keeps quiet hold their threads to the response limit after their connects gave up;
// with six of them running, another peer list server is still asked at once and its peer reached.
TEST(HttpConnectorNetns, SilentServersLeaveOtherRequestsGoing) {
  auto saved = http_connector_settings();
  auto settings = saved;
  settings.response_limit = std::chrono::seconds(4);
  set_http_connector_settings(settings);
  auto attempts = []() -> asio::awaitable<std::pair<int, Outcome>> {
    auto ctx = testing::make_ctx("netns-net");
    auto give_up = [ctx]() -> asio::awaitable<bool> {
      auto connector = co_await create_connector_by_url(http_url("/silent"), ctx, IpVersion::Both);
      if (!connector) co_return false;
      auto r = co_await velmora::async::timeout(ctx->clock(), std::chrono::milliseconds(300), (*connector)->connect());
      co_return !r.has_value();
    };
    int gave_up = 0;
    for (int i = 0; i < 6; ++i) gave_up += (co_await give_up()) ? 1 : 0;
    auto other = co_await velmora::async::timeout(ctx->clock(), std::chrono::seconds(2),
                                                  connect_once(http_url("/tcp?p1=4001"), "netns-net", IpVersion::Both));
    co_return std::pair{gave_up, other ? std::move(*other) : Outcome{false, "", "", "", "no answer within 2 s", {}}};
  };
  auto [gave_up, other] = run_coro(attempts());
  set_http_connector_settings(saved);
  EXPECT_EQ(gave_up, 6);
  ASSERT_TRUE(other.ok) << other.failure;
  EXPECT_EQ(other.resolved, "tcp://127.0.0.1:4001");
}

TEST(HttpConnectorNetns, HttpsWithTheTestCaAndAWrongOne) {
  auto good = connect(http_url("/tcp?p1=4001", kHttpsPort, "https"));
  ASSERT_TRUE(good.ok) << good.failure;
  EXPECT_EQ(good.type, "https-tcp");
  auto wrong = connect(http_url("/tcp?p1=4001", kWrongCaPort, "https"));
  ASSERT_FALSE(wrong.ok);
  EXPECT_NE(wrong.failure.find("sending http request failed. url: https://127.0.0.1:8444/tcp?p1=4001"),
            std::string::npos)
      << wrong.failure;
}

TEST(HttpConnectorNetns, NginxRedirects) {
  auto tcp = connect(http_url("/tcp", kNginxPort));
  ASSERT_TRUE(tcp.ok) << tcp.failure;
  EXPECT_EQ(tcp.resolved, "tcp://127.0.0.1:4001");
  EXPECT_EQ(reached(http_url("/query", kNginxPort), 40),
            (std::set<std::string>{"tcp://127.0.0.1:4001", "tcp://127.0.0.2:4002"}));
}

// The connector's IP version goes on to the connector of the URL it found: a found URL of IPv6 alone has no
// address for V4, while with Both it is dialled (and refused, nothing listens there).
TEST(ConnectorChainNetns, TheIpVersionReachesTheFoundUrlsConnector) {
  struct Case {
    std::string url;
    IpVersion version;
    std::string context;  // the connector's own failure context
    bool no_record;       // the found URL had no address of the version
  };
  const std::vector<Case> cases = {
      {"txt://v6only.test", IpVersion::V4, "get txt record url failed", true},
      {"txt://v6only.test", IpVersion::Both, "", false},
      {http_url("/v6"), IpVersion::V4, "get redirected url failed", true},
      {http_url("/v6"), IpVersion::Both, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + std::string(tunnel::to_string(c.version)));
    auto o = connect(c.url, "netns-net", c.version);
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.failure.find("no dns record found") != std::string::npos, c.no_record) << o.failure;
    if (!c.context.empty()) {
      EXPECT_NE(o.failure.find(c.context), std::string::npos) << o.failure;
    }
    if (!c.no_record) {
      EXPECT_NE(o.failure.find("Connection refused"), std::string::npos) << o.failure;
    }
  }
}

TEST(ConnectorChainNetns, TxtToHttpToTcp) {
  auto o = connect("txt://web.test");
  ASSERT_TRUE(o.ok) << o.failure;
  EXPECT_EQ(o.type, "txt-http-tcp");
  EXPECT_EQ(o.remote, "txt://web.test");
  EXPECT_EQ(o.resolved, "tcp://127.0.0.1:4001");
}

}  // namespace
}  // namespace tarnwick::connector
