// The session on loopback against clients no one here wrote: curl fetching from Python's http.server through it
// (names resolved by the server and by curl), raw Python sockets sending good and bad greetings and requests, and
// half-closes each way with hashlib on both ends.
#include "tarnwick/gateway/socks5_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "velmora/async/clock.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::gateway::socks5 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string wait_for_file(const std::filesystem::path& path, const std::filesystem::path& err) {
  for (int i = 0; i < 400 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(25ms);
  if (!std::filesystem::exists(path)) throw velmora::testing::TestSetupError("no " + path.string() + ": " + read_file(err));
  return read_file(path);
}

// A SOCKS5 server of sessions on 127.0.0.1 with the host's resolver and connects, on a thread of its own.
class LoopbackServer {
 public:
  explicit LoopbackServer(velmora::async::Duration handshake_limit = 30s)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    hooks_.clock = &velmora::async::real_clock();
    hooks_.handshake_limit = handshake_limit;
    hooks_.resolve = [this](const DomainTarget& target) { return resolve_with_host(pool_, target); };
    hooks_.connect = [](const velmora::net::SocketAddr& to) {
      return connect_host(to, velmora::async::real_clock(), 10s);
    };
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    io_.stop();
    thread_.join();
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto accepting = acceptor_.async_accept(asio::use_awaitable);
      tcp::socket client = co_await std::move(accepting);
      asio::co_spawn(io_, session(std::move(client)), asio::detached);
    }
  }
  asio::awaitable<void> session(tcp::socket client) {
    auto running = run_socks5_session(client, hooks_);
    co_await std::move(running);
  }
  velmora::async::BlockingPool pool_{2};
  asio::io_context io_;
  tcp::acceptor acceptor_;
  SessionHooks hooks_;
  std::thread thread_;
};

struct HttpServer {
  explicit HttpServer(const std::filesystem::path& root, const std::string& bind = "127.0.0.1")
      : port_file(root / "http.port"),
        process({velmora::testing::debian_python(), "-c",
                 "import http.server,os,sys\n"
                 "s=http.server.ThreadingHTTPServer((sys.argv[1],0),"
                 "lambda *a: http.server.SimpleHTTPRequestHandler(*a,directory=sys.argv[2]))\n"
                 "open(sys.argv[3]+'.t','w').write(str(s.server_address[1]));os.rename(sys.argv[3]+'.t',sys.argv[3])\n"
                 "s.serve_forever()\n",
                 bind, root.string(), port_file.string()},
                {}, "/dev/null", (root / "http.err").string()) {
    port = wait_for_file(port_file, root / "http.err");
  }
  std::filesystem::path port_file;
  velmora::testing::BackgroundProcess process;
  std::string port;
};

std::string sha256_of(const std::filesystem::path& file) {
  auto r = velmora::testing::run_python("import hashlib,sys;print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())",
                                        {file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(Socks5SessionLoopback, CurlFetchesThroughTheSessionWithEitherSideResolving) {
  velmora::testing::TempDir dir;
  const auto served = dir.path() / "blob";
  {
    std::mt19937_64 random(7);
    std::ofstream out(served, std::ios::binary);
    for (int i = 0; i < (3 << 20) / 8; ++i) {
      const auto word = random();
      out.write(reinterpret_cast<const char*>(&word), sizeof word);
    }
  }
  HttpServer http(dir.path());
  LoopbackServer server;
  const std::string want = sha256_of(served);
  for (const std::string option : {"--socks5-hostname", "--socks5"}) {
    for (const std::string host : {"localhost", "127.0.0.1"}) {
      SCOPED_TRACE(option + " " + host);
      const auto fetched = dir.path() / "fetched";
      std::filesystem::remove(fetched);
      auto r = velmora::testing::run_process({"curl", "-sS", "--max-time", "60", option, "127.0.0.1:" + server.port(),
                                              "-o", fetched.string(), "http://" + host + ":" + http.port + "/blob"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(sha256_of(fetched), want);
    }
  }
  // A name that does not resolve: the session ends without a reply, which curl reports as a failed handshake.
  auto r = velmora::testing::run_process({"curl", "-sS", "--max-time", "30", "--socks5-hostname",
                                          "127.0.0.1:" + server.port(), "http://no-such-host.invalid/"});
  EXPECT_NE(r.exit_code, 0);
}

std::string probe(const std::string& port, const std::string& hex, bool close_write = false) {
  std::vector<std::string> args = {"127.0.0.1", port, hex};
  if (close_write) args.push_back("close-write");
  auto r = velmora::testing::run_oracle("socks_probe.py", args);
  EXPECT_EQ(r.exit_code, 0) << "the server kept the connection open: " << r.out << r.err;
  auto out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Socks5SessionLoopback, BadGreetingsAndRequestsGetTheirAnswersAndAClose) {
  LoopbackServer server;
  // A closed port of this host for the refused connect.
  std::string closed;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    char hex[5];
    std::snprintf(hex, sizeof hex, "%04x", a.local_endpoint().port());
    closed = hex;
  }
  const std::string ok = "0500";
  const std::string tail = "0001000000000000";
  std::string long_name_cut = "050100" "05010003" "ff";
  for (int i = 0; i < 10; ++i) long_name_cut += "61";
  struct Case {
    std::string send;
    bool close_write;
    std::string answer;
  };
  const Case cases[] = {
      {"040100", false, ""},                        // not version 5: nothing, closed
      {"0500", false, "05ff"},                      // no method offered
      {"050102", false, "05ff"},                    // username/password only
      {"05", true, ""},                             // one byte, then the client's end
      {"050100" "05000001" "7f000001" "0050", false, ok + "0507" + tail},  // CMD 00
      {"050100" "05020001", false, ok + "0507" + tail},                    // BIND, before any address byte
      {"050100" "05030001", false, ok + "0507" + tail},                    // UDP ASSOCIATE
      {"050100" "05ff0001", false, ok + "0507" + tail},
      {"050100" "05010002", false, ok + "0508" + tail},                    // ATYP 02
      {"050100" "05010003" "02fffe0050", false, ok + "0508" + tail},       // name not UTF-8
      {long_name_cut, true, ok + "0508" + tail},                           // 255 announced, 10 sent, end
      {"050100" "050100", true, ok},                                       // the head cut short: no reply
      {"050100" "05010001" "7f000001" + closed, false, ok + "0505" + tail},  // refused
      {"050100" "0501000314" "6e6f2d737563682d686f73742e696e76616c6964" "0050", false, ok},  // unresolvable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.send);
    EXPECT_EQ(probe(server.port(), c.send, c.close_write), c.answer);
  }
}

// A client that sends its greeting, its request and its first bytes in one write (or in pieces): the session reads
// the handshake's messages exactly, so the bytes behind them reach the destination, which echoes them.
TEST(Socks5SessionLoopback, BytesSentWithTheRequestReachTheDestination) {
  LoopbackServer server;
  const std::string client =
      "import socket,sys,threading,time\n"
      "echo=socket.socket(); echo.bind(('127.0.0.1',0)); echo.listen(1)\n"
      "def serve():\n"
      "  c,_=echo.accept()\n"
      "  while True:\n"
      "    d=c.recv(4096)\n"
      "    if not d: break\n"
      "    c.sendall(d)\n"
      "  c.close()\n"
      "threading.Thread(target=serve,daemon=True).start()\n"
      "port=echo.getsockname()[1]\n"
      "msg=bytes.fromhex('050100'+'05010001'+'7f000001')+port.to_bytes(2,'big')+b'early bytes'\n"
      "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])),timeout=10)\n"
      "pieces=[msg] if sys.argv[2]=='whole' else [msg[:1],msg[1:5],msg[5:9],msg[9:]]\n"
      "for p in pieces:\n"
      "  s.sendall(p); time.sleep(0.05 if len(pieces)>1 else 0)\n"
      "got=b''\n"
      "while len(got)<2+10+11:\n"
      "  d=s.recv(4096)\n"
      "  if not d: break\n"
      "  got+=d\n"
      "print(got[:4].hex(), got[12:].decode(errors='replace'))\n";
  for (const std::string how : {"whole", "pieces"}) {
    SCOPED_TRACE(how);
    auto r = velmora::testing::run_python(client, {server.port(), how});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "05000500 early bytes\n");
  }
}

TEST(Socks5SessionLoopback, AClientThatDoesNotFinishItsRequestInTimeIsClosed) {
  LoopbackServer server(300ms);
  // Greeting answered, request never completed.
  auto r = velmora::testing::run_oracle("socks_probe.py", {"127.0.0.1", server.port(), "05010005010001"});
  EXPECT_EQ(r.exit_code, 0) << "still open";
  EXPECT_EQ(r.out, "0500\n");
}

TEST(Socks5SessionLoopback, HalfClosesPassBothWays) {
  velmora::testing::TempDir dir;
  const auto port_file = dir.path() / "half.port";
  velmora::testing::BackgroundProcess half(
      {velmora::testing::debian_python(),
       (velmora::testing::component_dir() / "tests/oracles/half_close_server.py").string(), "127.0.0.1",
       port_file.string(), "100000"},
      {}, (dir.path() / "half.out").string(), (dir.path() / "half.err").string());
  const std::string port = wait_for_file(port_file, dir.path() / "half.err");
  LoopbackServer server;
  for (const std::string mode : {"client-first", "server-first"}) {
    SCOPED_TRACE(mode);
    velmora::testing::ProcessOptions options;
    options.timeout = 60s;
    auto r = velmora::testing::run_oracle("socks_halfclose.py",
                                          {"127.0.0.1", server.port(), "localhost", port, "1000000", mode}, {},
                                          options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream words(r.out);
    std::string sent, sent_sha, got, got_sha, line1, line2, line3;
    words >> sent >> sent_sha >> got >> got_sha >> line1 >> line2 >> line3;
    EXPECT_EQ(sent, "1000000");
    EXPECT_EQ(got, "100000");
    if (mode == "client-first") {
      EXPECT_EQ(line1, sent);       // the server read everything before the client's end
      EXPECT_EQ(line2, sent_sha);
      EXPECT_EQ(line3, got_sha);
    } else {
      EXPECT_EQ(line1, got_sha);  // what the server sent before its end arrived whole
      std::string logged;
      for (int i = 0; i < 400 && logged.empty(); ++i) {
        logged = read_file(dir.path() / "half.out");
        if (logged.empty()) std::this_thread::sleep_for(25ms);
      }
      EXPECT_EQ(logged, sent + " " + sent_sha + "\n");  // and still read the client's bytes after it
    }
  }
}

}  // namespace
}  // namespace tarnwick::gateway::socks5
