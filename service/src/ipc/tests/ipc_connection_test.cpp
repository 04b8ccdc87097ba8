#include <gtest/gtest.h>

#include <sys/wait.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "codec_test_support.hpp"
#include "service/ipc/ipc_connection.hpp"
#include "service/ipc/option_fetch.hpp"
#include "service/transport/deadline.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::ipc {
namespace {

using stream = asio::local::stream_protocol;

using testing::frame_of;
using velmora::testing::run_coro;

// A channel directory with a listening "ipc" socket (the main channel) and one accepted peer.
struct Channel {
  velmora::testing::TempDir dir{"velmora-ipc"};
  asio::io_context io;
  stream::acceptor acceptor{io, stream::endpoint((dir / "ipc").string())};
  std::optional<IpcConnection> client;
  std::optional<stream::socket> server;

  void connect(uint64_t ms = 1000) {
    acceptor.async_accept([this](boost::system::error_code, stream::socket s) { server.emplace(std::move(s)); });
    auto c = run_coro(io, ipc_connect(ms, "", dir.path().string()));
    ASSERT_TRUE(c) << c.error().message;
    client.emplace(std::move(*c));
    io.restart();
    io.run();
    ASSERT_TRUE(server);
  }
  void server_write(const std::string& bytes) { asio::write(*server, asio::buffer(bytes)); }
  velmora::Result<std::optional<Data>, IoError> next(uint64_t ms) {
    return run_coro(io, ipc_connection_next_timeout(*client, ms));
  }
};

TEST(IpcConnection, MissingSocketFailsAtOnce) {
  velmora::testing::TempDir dir;
  asio::io_context io;
  auto start = std::chrono::steady_clock::now();
  auto c = run_coro(io, ipc_connect(1000, "_service", dir.path().string()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, transport::IoErrorKind::NotFound);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  auto too_long = run_coro(io, ipc_connect_endpoint_timeout(std::string(200, 'a'), 1000));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, transport::IoErrorKind::InvalidInput);
  EXPECT_EQ(ipc_socket_path("/tmp/Velmora-service", "_service"), "/tmp/Velmora-service/ipc_service");
}

// A socket file left behind by a listener that is gone refuses the connect at once with the system's error.
TEST(IpcConnection, StaleSocketFileRefusesAtOnce) {
  velmora::testing::TempDir dir;
  const std::string path = (dir / "ipc").string();
  {
    asio::io_context io;
    stream::acceptor gone(io, stream::endpoint(path));
  }  // closed, the file stays
  asio::io_context io;
  auto start = std::chrono::steady_clock::now();
  auto r = run_coro(io, ipc_connect_endpoint_timeout(path, 1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, transport::IoErrorKind::ConnectionRefused);
  EXPECT_EQ(r.error().message,
            std::string(std::strerror(ECONNREFUSED)) + " (os error " + std::to_string(ECONNREFUSED) + ")");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A path that names something other than a listening socket: a regular file, a directory or a FIFO refuses the
// connect at once with the system's "Connection refused", a symbolic link to nothing is not found. Every failed
// connect gives its descriptor back: after a few hundred of them as many descriptors are open as before.
TEST(IpcConnection, PathsOfTheWrongKindFailAtOnceAndKeepNoDescriptor) {
  velmora::testing::TempDir dir;
  std::ofstream(dir / "file") << "not a socket";
  std::filesystem::create_directory(dir / "directory");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0) << std::strerror(errno);
  std::filesystem::create_symlink(dir / "nothing", dir / "dangling");
  struct Case {
    const char* name;
    transport::IoErrorKind kind;
    int code;
  };
  const Case cases[] = {
      {"file", transport::IoErrorKind::ConnectionRefused, ECONNREFUSED},
      {"directory", transport::IoErrorKind::ConnectionRefused, ECONNREFUSED},
      {"fifo", transport::IoErrorKind::ConnectionRefused, ECONNREFUSED},
      {"dangling", transport::IoErrorKind::NotFound, ENOENT},
  };
  asio::io_context io;
  // The first connect makes the context's own descriptors (its reactor's), which stay with it.
  ASSERT_FALSE(run_coro(io, ipc_connect_endpoint_timeout((dir / "file").string(), 1000)));
  const size_t before = open_descriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
      auto r = run_coro(io, ipc_connect_endpoint_timeout((dir / c.name).string(), 1000));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().message,
                std::string(std::strerror(c.code)) + " (os error " + std::to_string(c.code) + ")");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  }
  EXPECT_EQ(open_descriptors(), before);
}

// A socket address holds a path of at most 107 bytes and no NUL: a longer path or one with a NUL fails with an
// invalid-input error before any socket is made; a path that fits is looked up and, naming nothing, not found.
TEST(IpcConnection, EndpointPathsThatDoNotFitASocketAddressAreRefused) {
  velmora::testing::TempDir dir;
  const std::string base = (dir / "ipc").string();
  ASSERT_LT(base.size(), 100u) << "the temporary directory leaves no room below the limit";
  auto of_length = [&](size_t n) { return base + std::string(n - base.size(), 'x'); };
  struct Case {
    std::string path;
    transport::IoErrorKind kind;
  };
  const Case cases[] = {
      {of_length(107), transport::IoErrorKind::NotFound},
      {of_length(108), transport::IoErrorKind::InvalidInput},
      {of_length(200), transport::IoErrorKind::InvalidInput},
      {base + std::string(1, '\0') + "x", transport::IoErrorKind::InvalidInput},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.size());
    auto r = run_coro(io, ipc_connect_endpoint_timeout(c.path, 1000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
  }
}

// A listener that accepts nothing and has no room left in its queue: the system refuses the connect at once, and
// that refusal is the connect's error. No connect may pass for made when the socket is not connected.
TEST(IpcConnection, ListenerWithAFullQueueRefusesTheConnect) {
  velmora::testing::TempDir dir;
  const std::string path = (dir / "ipc").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{listener};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  asio::io_context io;
  std::vector<IpcConnection> queued;
  std::optional<IoError> refused;
  for (int i = 0; i < 8 && !refused; ++i) {
    auto c = run_coro(io, ipc_connect_endpoint_timeout(path, 1000));
    if (!c) {
      refused = c.error();
      break;
    }
    auto sent = run_coro(io, ipc_connection_send(*c, Data(data::Close{})));
    EXPECT_TRUE(sent) << "connect " << i << " passed for made, then: " << sent.error().message;
    queued.push_back(std::move(*c));
  }
  ASSERT_TRUE(refused) << "the queue never filled";
  EXPECT_EQ(refused->os_code, EAGAIN);
  EXPECT_EQ(refused->message, std::string(std::strerror(EAGAIN)) + " (os error " + std::to_string(EAGAIN) + ")");
}

TEST(IpcConnection, SilentPeerTimesOutAndTheConnectionStaysUsable) {
  Channel ch;
  ch.connect();
  for (int i = 0; i < 2; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = ch.next(150);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "deadline has elapsed");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
  }
  // A frame that arrives in pieces across a time-out is returned whole.
  std::string frame = frame_of(R"({"t":"Theme","c":"dark"})");
  ch.server_write(frame.substr(0, 5));
  EXPECT_FALSE(ch.next(100));
  ch.server_write(frame.substr(5));
  auto r = ch.next(1000);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(std::get<data::Theme>(**r).value, "dark");
}

// Callers pass the largest limit for "no limit": it must not wrap around into a limit in the past.
TEST(IpcConnection, TheLargestLimitMeansNoDeadline) {
  Channel ch;
  ch.connect(UINT64_MAX);
  // The connection runs on the real clock, so the frame comes later in real time.
  velmora::async::spawn_detached(
      ch.io.get_executor(),
      // The channel is a parameter, not a capture: the lambda object is gone before the coroutine resumes.
      [](Channel& channel) -> asio::awaitable<void> {
        co_await velmora::async::real_clock().sleep_for(std::chrono::milliseconds(50));
        channel.server_write(frame_of(R"({"t":"Close"})"));
      }(ch),
      "later");
  auto r = ch.next(UINT64_MAX);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE(std::holds_alternative<data::Close>(**r));
}

TEST(IpcConnection, InvalidFramesAreNoMessageAndFramesComeInOrder) {
  Channel ch;
  ch.connect();
  ch.server_write(frame_of(R"({"t":"Nothing"})") + frame_of("\xff\xfe") + frame_of(R"({"t":"Close"})") +
                  frame_of(R"({"t":"Test"})"));
  auto nothing = ch.next(1000);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
  auto not_utf8 = ch.next(1000);
  ASSERT_TRUE(not_utf8);
  EXPECT_FALSE(not_utf8->has_value());
  auto close = ch.next(1000);
  ASSERT_TRUE(close && close->has_value());
  EXPECT_TRUE(std::holds_alternative<data::Close>(**close));
  auto test = ch.next(1000);
  ASSERT_TRUE(test && test->has_value());
  EXPECT_TRUE(std::holds_alternative<data::Test>(**test));
}

TEST(IpcConnection, SendsOneFramePerMessage) {
  Channel ch;
  ch.connect();
  ASSERT_TRUE(run_coro(ch.io, ipc_connection_send(*ch.client, Data(data::Options{}))));
  ASSERT_TRUE(run_coro(ch.io, ipc_connection_send(*ch.client, Data(data::HasNoActiveConns{}))));
  std::string expected = frame_of(R"({"t":"Options","c":null})") + frame_of(R"({"t":"HasNoActiveConns","c":null})");
  std::string got(expected.size(), '\0');
  asio::read(*ch.server, asio::buffer(got));
  EXPECT_EQ(got, expected);
}

// A send whose wait is given up (here at a time limit, while the peer reads nothing and the socket is full) leaves
// the rest of its frame queued: the next send writes that rest first, so the peer still reads whole frames in the
// order of the sends.
TEST(IpcConnection, AnAbandonedSendIsFinishedBeforeTheNextFrame) {
  Channel ch;
  ch.connect();
  const Data big(data::RawMessage{velmora::Bytes(1 << 20, 255)});  // 4 MiB of text, more than the socket holds
  auto bounded_send = [](IpcConnection& c, const Data& m) -> asio::awaitable<velmora::Result<bool, IoError>> {
    VELMORA_CO_TRY_VOID(co_await ipc_connection_send(c, m));
    co_return true;
  };
  auto given_up = run_coro(ch.io, transport::with_deadline(ch.client->clock(), 100, bounded_send(*ch.client, big)));
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error().message, "deadline has elapsed");

  const std::string expected = frame_of(write_data(big)) + frame_of(R"({"t":"Close"})");
  std::string got(expected.size() + 1, '\0');
  size_t read = 0;
  std::thread peer([&] {
    boost::system::error_code ec;
    read = asio::read(*ch.server, asio::buffer(got), ec);  // up to the end of the stream
  });
  auto sent = run_coro(ch.io, ipc_connection_send(*ch.client, Data(data::Close{})));
  ch.client->socket().shutdown(stream::socket::shutdown_send);
  peer.join();
  ASSERT_TRUE(sent) << sent.error().message;
  got.resize(read);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the bytes read differ from the two frames, first at "
                               << std::distance(got.begin(),
                                                std::mismatch(got.begin(), got.end(), expected.begin()).first);
}

// A peer that goes away while a send waits for room (it wrote requests and never read the answers): that send
// fails with the system's error, and so does every later send on the connection, at once. A later send used to
// wait for a readiness the socket had already reported, for ever, so a server's connection task never ended and
// kept its socket.
TEST(IpcConnection, ASendThePeerRefusedFailsEveryLaterSendAtOnce) {
  Channel ch;
  ch.connect();
  const Data big(data::RawMessage{velmora::Bytes(1 << 20, 255)});  // more than the socket holds
  std::optional<velmora::Result<void, IoError>> first;
  asio::co_spawn(ch.io, [&]() -> asio::awaitable<void> { first.emplace(co_await ipc_connection_send(*ch.client, big)); },
                 asio::detached);
  ch.io.restart();
  ch.io.run_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(first) << "the first send did not wait for room";
  ch.server->close();
  ch.io.restart();
  ch.io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(first) << "the first send did not end when its peer closed";
  ASSERT_FALSE(*first);
  const std::string refusal = first->error().message;
  EXPECT_TRUE(refusal == "Broken pipe (os error 32)" || refusal == "Connection reset by peer (os error 104)")
      << refusal;
  for (const Data& later : {Data(data::Close{}), big}) {
    auto sent = run_coro(ch.io, transport::with_deadline(ch.client->clock(), 2000, ipc_connection_send(*ch.client, later)));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, refusal);
  }
}

TEST(IpcConnection, PeerClosingInsideAFrameThenBetweenFrames) {
  Channel ch;
  ch.connect();
  ch.server_write(frame_of(R"({"t":"Close"})") + frame_of(R"({"t":"Theme","c":"x"})").substr(0, 6));
  ch.server->close();
  auto first = ch.next(1000);
  ASSERT_TRUE(first && first->has_value());
  auto truncated = ch.next(1000);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message, "bytes remaining on stream");
  for (int i = 0; i < 2; ++i) {
    auto after = ch.next(1000);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "reset by the peer");
  }
}

// A peer that closes with our question still unread resets the socket: the kernel hands over what the peer wrote
// and then fails the read with "connection reset". That failure is the call's error, the half frame before it is
// dropped, and the connection has ended.
TEST(IpcConnection, ReadErrorIsReturnedOnceThenResetByThePeer) {
  Channel ch;
  ch.connect();
  ASSERT_TRUE(run_coro(ch.io, ipc_connection_send(*ch.client, Data(data::Options{}))));
  ch.server_write(frame_of(R"({"t":"Close"})") + frame_of(R"({"t":"Theme","c":"x"})").substr(0, 6));
  ch.server->close();
  auto first = ch.next(1000);
  ASSERT_TRUE(first && first->has_value()) << (first ? "no message" : first.error().message);
  EXPECT_TRUE(std::holds_alternative<data::Close>(**first));
  auto failed = ch.next(1000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_code, ECONNRESET) << failed.error().message;
  EXPECT_EQ(failed.error().message,
            std::string(std::strerror(ECONNRESET)) + " (os error " + std::to_string(ECONNRESET) + ")");
  for (int i = 0; i < 2; ++i) {
    auto after = ch.next(1000);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "reset by the peer");
  }
}

// A peer that has closed takes no more frames: the send fails with the system's broken-pipe error (the process is
// not ended by a SIGPIPE), and so does a later send, whose frame queues behind the one that could not go out.
TEST(IpcConnection, SendToAClosedPeerFailsWithBrokenPipe) {
  Channel ch;
  ch.connect();
  ch.server->close();
  for (int i = 0; i < 2; ++i) {
    auto sent = run_coro(ch.io, ipc_connection_send(*ch.client, Data(data::Options{})));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, transport::IoErrorKind::BrokenPipe);
    EXPECT_EQ(sent.error().os_code, EPIPE);
    EXPECT_EQ(sent.error().message, std::string(std::strerror(EPIPE)) + " (os error " + std::to_string(EPIPE) + ")");
  }
}

TEST(IpcConnection, FinalFileProgressPhases) {
  for (const char* phase : {"failed", "unconfirmed", "complete", "canceled", "accepted"}) {
    EXPECT_TRUE(is_final_file_progress_phase(phase)) << phase;
  }
  for (const char* phase : {"cancelled", "Complete", "", "running"}) EXPECT_FALSE(is_final_file_progress_phase(phase));
}

// ---- option fetch ------------------------------------------------------------------------------------------

struct MemoryStore : OptionStore {
  TextMap local{{"local", "1"}};
  std::optional<TextMap> stored;
  TextMap get_options() override { return stored ? *stored : local; }
  void set_options(TextMap options) override { stored = std::move(options); }
};

// Serves one fetch on the channel: reads the question, then writes `reply` (raw bytes, possibly several frames).
struct AgentFixture {
  Channel ch;
  MemoryStore store;
  std::string question;

  TextMap fetch(std::string reply, bool answer = true) {
    std::optional<stream::socket> peer;
    ch.acceptor.async_accept([&, reply](boost::system::error_code ec, stream::socket s) {
      if (ec) return;
      peer.emplace(std::move(s));
      if (!answer) return;
      asio::co_spawn(
          ch.io,
          [&, reply]() -> asio::awaitable<void> {
            IpcConnection server(std::move(*peer));
            auto q = co_await ipc_connection_next(server);
            if (q && q->has_value()) question = write_data(**q);
            co_await asio::async_write(server.socket(), asio::buffer(reply), asio::use_awaitable);
            peer.emplace(std::move(server.socket()));
          },
          asio::detached);
    });
    OptionFetchSettings settings{ch.dir.path().string(), "Velmora", ::geteuid()};
    return run_coro(ch.io, ipc_get_options_async(store, settings));
  }
};

TEST(OptionFetch, StoresAndReturnsTheAgentsMap) {
  AgentFixture f;
  auto options = f.fetch(frame_of(R"({"t":"Options","c":{"a":"1","b":"2"}})"));
  EXPECT_EQ(f.question, R"({"t":"Options","c":null})");
  EXPECT_EQ(options, (TextMap{{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(f.store.stored);
  EXPECT_EQ(*f.store.stored, options);
}

TEST(OptionFetch, FallsBackToLocalOptions) {
  const std::string cases[] = {
      frame_of(R"({"t":"Options","c":null})"),
      frame_of(R"({"t":"Options","c":{}})"),  // an empty map never wipes the stored options
      frame_of(R"({"t":"Close"})") + frame_of(R"({"t":"Options","c":{"a":"1"}})"),
      frame_of(R"({"t":"Options","c":{"a":1}})"),
  };
  for (const auto& reply : cases) {
    AgentFixture f;
    EXPECT_EQ(f.fetch(reply), f.store.local);
    EXPECT_FALSE(f.store.stored);
  }
}

// Agents that fail the exchange: each fetch answers the local options and stores nothing, within the reply limit
// where the agent leaves it waiting and at once where the agent hangs up, and the fetch's end closes its side of
// the connection, which the agent then reads as the end of the stream.
TEST(OptionFetch, AgentsThatFailTheExchangeGetNothingStored) {
  enum class After { CloseAtOnce, ReadThenClose, WriteThenClose, WriteThenWait };
  struct Case {
    const char* name;
    After after;
    std::string reply;
    bool waits_for_the_limit;
  };
  const std::string answer = frame_of(R"({"t":"Options","c":{"a":"1"}})");
  const Case cases[] = {
      {"hangs up without reading the question", After::CloseAtOnce, "", false},
      {"hangs up after the question", After::ReadThenClose, "", false},
      {"hangs up inside its answer", After::WriteThenClose, answer.substr(0, answer.size() - 1), false},
      {"announces 1 GiB and sends nothing of it", After::WriteThenWait, "\xff\xff\xff\xff", true},
      {"stops inside its answer", After::WriteThenWait, answer.substr(0, answer.size() - 1), true},
      {"answers with no UTF-8 text, then the answer", After::WriteThenWait, frame_of("\xc3\x28") + answer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel ch;
    MemoryStore store;
    std::optional<stream::socket> agent;
    ch.acceptor.async_accept([&](boost::system::error_code ec, stream::socket s) {
      if (ec || c.after == After::CloseAtOnce) return;  // `s` closes here
      agent.emplace(std::move(s));
      asio::co_spawn(
          ch.io,
          [&]() -> asio::awaitable<void> {
            if (c.after == After::ReadThenClose) {
              std::string question(frame_of(R"({"t":"Options","c":null})").size(), '\0');
              co_await asio::async_read(*agent, asio::buffer(question), asio::use_awaitable);
              agent.reset();
              co_return;
            }
            co_await asio::async_write(*agent, asio::buffer(c.reply), asio::use_awaitable);
            if (c.after == After::WriteThenClose) agent.reset();
          },
          asio::detached);
    });
    const auto start = std::chrono::steady_clock::now();
    const OptionFetchSettings settings{ch.dir.path().string(), "Velmora", ::geteuid()};
    auto options = run_coro(ch.io, ipc_get_options_async(store, settings));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(options, store.local);
    EXPECT_FALSE(store.stored);
    if (c.waits_for_the_limit) {
      EXPECT_GE(took, std::chrono::milliseconds(950));
    } else {
      EXPECT_LT(took, std::chrono::milliseconds(500));
    }
    if (agent) {
      agent->non_blocking(false);
      std::string rest(64 * 1024, '\0');
      boost::system::error_code ec;
      asio::read(*agent, asio::buffer(rest), ec);  // the question, then the end of the stream
      EXPECT_EQ(ec, asio::error::eof);
    }
  }
}

// An agent of another user, running this very executable, that made the channel directory of user 501 before that
// user's agent did: it owns the directory and serves its socket, so its uid matches the directory's owner. It is
// still not the channel's user, and its options are not taken: the fetch answers the local options, stores
// nothing and asks nothing. The agent is a child of this process (so it runs this executable) that drops to nobody
// before it listens.
TEST(OptionFetch, AgentOfAnotherUserInADirectoryItMadeIsRefused) {
  constexpr uid_t kNobody = 65534;
  velmora::testing::TempDir root("velmora-ipc-squat");
  const std::filesystem::path squatted = root / "Velmora-501";
  std::filesystem::create_directory(squatted);
  if (::chmod(root.path().c_str(), 0711) != 0 || ::chown(squatted.c_str(), kNobody, kNobody) != 0) {
    throw velmora::testing::TestSetupError("handing a directory to nobody needs root (CAP_CHOWN): " +
                                           std::string(std::strerror(errno)));
  }
  const std::string path = (squatted / "ipc").string();
  const std::string reply = frame_of(R"({"t":"Options","c":{"squatter":"1"}})");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the child of a threaded process.
    ::close(ready[0]);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || listener < 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::write(ready[1], "R", 1) != 1) {
      ::_exit(1);
    }
    const int peer = ::accept(listener, nullptr, nullptr);
    char question[256];
    // The question, if one comes, is answered; then the connection is read to its end.
    if (peer >= 0 && ::read(peer, question, sizeof question) > 0) {
      (void)!::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
      while (::read(peer, question, sizeof question) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool listening = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  MemoryStore store;
  std::optional<TextMap> options;
  if (listening) {
    asio::io_context io;
    options = run_coro(io, ipc_get_options_async(store, OptionFetchSettings{squatted.string(), "Velmora", 501}));
  } else {
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(listening) << "the agent did not start listening as nobody";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(options, store.local);
  EXPECT_FALSE(store.stored);
}

TEST(OptionFetch, MissingOrSilentAgent) {
  MemoryStore store;
  velmora::testing::TempDir empty;
  asio::io_context io;
  auto start = std::chrono::steady_clock::now();
  const OptionFetchSettings nobody_there{empty.path().string(), "Velmora", ::geteuid()};
  EXPECT_EQ(run_coro(io, ipc_get_options_async(store, nobody_there)), store.local);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

  AgentFixture f;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.fetch("", false), f.store.local);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
  EXPECT_FALSE(f.store.stored);
}

// The reply limit on the runtime's manual clock: a silent agent is given exactly 1000 ms, and an answer that comes
// within them is taken.
TEST(OptionFetch, ReplyLimitRunsOnTheGivenClock) {
  for (bool answers_in_time : {false, true}) {
    SCOPED_TRACE(answers_in_time ? "answer at 999 ms" : "silent agent");
    Channel ch;
    MemoryStore store;
    velmora::async::ManualClock clock;
    clock.attach(ch.io);
    std::optional<stream::socket> agent;
    ch.acceptor.async_accept([&](boost::system::error_code ec, stream::socket s) {
      if (!ec) agent.emplace(std::move(s));
    });
    std::optional<TextMap> result;
    const OptionFetchSettings settings{ch.dir.path().string(), "Velmora", ::geteuid()};
    asio::co_spawn(
        ch.io, [&]() -> asio::awaitable<void> { result = co_await ipc_get_options_async(store, settings, clock); },
        asio::detached);
    clock.run_until_idle();  // connected, checked, asked: now waiting for the reply
    ASSERT_TRUE(agent);
    EXPECT_FALSE(result);
    clock.advance(std::chrono::milliseconds(999));
    EXPECT_FALSE(result);
    if (answers_in_time) {
      asio::write(*agent, asio::buffer(frame_of(R"({"t":"Options","c":{"a":"1"}})")));
      clock.run_until_idle();
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, (TextMap{{"a", "1"}}));
      EXPECT_TRUE(store.stored);
    } else {
      clock.advance(std::chrono::milliseconds(1));
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, store.local);
      EXPECT_FALSE(store.stored);
    }
    EXPECT_EQ(clock.sleepers(), 0u);
    clock.detach(ch.io);
  }
}

}  // namespace
}  // namespace service::ipc
