// The server of the main channel as the per-user agent runs it, driven by a Python client that frames its bytes
// with its own code: frames that hold no message are passed over and the connection goes on serving.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "service/config/config.hpp"
#include "service/ipc/dispatcher.hpp"
#include "service/ipc/server.hpp"
#include "service_sandbox.hpp"
#include "velmora/testing/oracle.hpp"

namespace service::ipc {
namespace {

namespace asio = boost::asio;

// Sends every argument but the last as one frame of the bytes its hex gives, then the last as one frame of text,
// and prints the payload of the one answer.
constexpr const char* kClient = R"(
import socket, sys

def frame(payload):
    n = len(payload)
    for size, tag, limit in ((1, 0, 0x3F), (2, 1, 0x3FFF), (3, 2, 0x3FFFFF), (4, 3, 0x3FFFFFFF)):
        if n <= limit:
            return ((n << 2) | tag).to_bytes(size, "little") + payload

def exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            sys.exit("closed")
        data += chunk
    return data

conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
conn.settimeout(10)
conn.connect(sys.argv[1])
for text in sys.argv[2:-1]:
    conn.sendall(frame(bytes.fromhex(text)))
conn.sendall(frame(sys.argv[-1].encode()))
first = exact(conn, 1)
header = first + exact(conn, first[0] & 3)
sys.stdout.write(exact(conn, int.from_bytes(header, "little") >> 2).decode())
)";

class MainChannelServer : public service::testing::ServiceSandbox {
 protected:
  void SetUp() override {
    ServiceSandbox::SetUp();
    DispatcherOptions options;
    options.state = &state_;
    dispatcher_.emplace(std::move(options));
    asio::co_spawn(io_, ipc_server_run("", *dispatcher_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    const std::string pid = config::Config::ipc_path("").string() + ".pid";
    for (int i = 0; i < 500 && !std::filesystem::exists(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(pid)) << "the main channel's server did not start";
  }
  void TearDown() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    ServiceSandbox::TearDown();
  }

  ProcessState state_;
  std::optional<RequestDispatcher> dispatcher_;
  asio::io_context io_{1};
  std::thread thread_;
};

TEST_F(MainChannelServer, FramesThatHoldNoMessageArePassedOverAndTheNextRequestIsServed) {
  const std::string socket = config::Config::ipc_path("").string();
  struct Case {
    const char* what;
    std::vector<std::string> frames;  // hex
  };
  const Case cases[] = {
      {"bytes that are not UTF-8", {"ff00"}},
      {"text that is not JSON", {"6e6f74206a736f6e"}},                                    // not json
      {"a kind no message has", {"7b2274223a224e6f537563684b696e64222c2263223a6e756c6c7d"}},  // {"t":"NoSuchKind","c":null}
      {"an empty frame", {""}},
      {"several in a row", {"ff00", "", "6e6f74206a736f6e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{socket};
    args.insert(args.end(), c.frames.begin(), c.frames.end());
    args.push_back(R"({"t":"HasNoActiveConns","c":null})");
    const auto answer = velmora::testing::run_python(kClient, args);
    EXPECT_EQ(answer.exit_code, 0) << answer.err;
    EXPECT_EQ(answer.out, R"({"t":"HasNoActiveConns","c":true})");
  }
}

}  // namespace
}  // namespace service::ipc
