// The server of the main channel as the per-user agent runs it, driven by a Python client that frames its bytes
// with its own code: frames that hold no message are passed over and the connection goes on serving; a server
// stopped at shutdown ends quietly.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "service/config/config.hpp"
#include "service/ipc/dispatcher.hpp"
#include "service/ipc/server.hpp"
#include "service_sandbox.hpp"
#include "velmora/log/capture.hpp"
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

// A server stopped as at shutdown (its accept cancelled) ends with success and says so at debug level: the
// cancelled accept used to be logged as the error "Couldn't get client" and tried again, for ever.
class StoppedServer : public service::testing::ServiceSandbox {};

TEST_F(StoppedServer, ACancelledAcceptEndsTheServerWithoutAnError) {
  velmora::log::ScopedLogCapture logs;
  ProcessState state;
  DispatcherOptions options;
  options.state = &state;
  RequestDispatcher dispatcher(std::move(options));
  asio::io_context io(1);
  asio::cancellation_signal stop;
  std::promise<bool> ended;  // true: ended with success
  asio::co_spawn(io, ipc_server_run("", dispatcher),
                 asio::bind_cancellation_slot(stop.slot(),
                                              [&](std::exception_ptr failure, velmora::Result<void, IoError> result) {
                                                ended.set_value(!failure && result.has_value());
                                              }));
  std::thread runner([&] { io.run(); });
  const std::string pid = config::Config::ipc_path("").string() + ".pid";
  for (int i = 0; i < 500 && !std::filesystem::exists(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool started = std::filesystem::exists(pid);
  asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
  auto done = ended.get_future();
  const bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!finished) io.stop();
  runner.join();
  ASSERT_TRUE(started) << "the main channel's server did not start";
  ASSERT_TRUE(finished) << "the server did not end when its accept was cancelled";
  EXPECT_TRUE(done.get());
  for (const auto& record : logs.records()) {
    EXPECT_NE(record.level, velmora::log::Level::Error) << record.target << ": " << record.message;
  }
  EXPECT_TRUE(logs.contains(velmora::log::Level::Debug, "server stopped"));
}

}  // namespace
}  // namespace service::ipc
