// TCP and unix tunnels with framing, against an independent Python peer and against each other.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/io_context.hpp>

#include "tarnwick/tunnel/framed.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "tarnwick/tunnel/unix.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::tunnel {
namespace {

using velmora::testing::run_coro;

// Runs the Python peer on a thread of its own while the test's coroutine serves it.
struct Peer {
  std::future<velmora::testing::OracleResult> result;
  explicit Peer(std::vector<std::string> args)
      : result(std::async(std::launch::async,
                          [args] { return velmora::testing::run_oracle("frame_peer.py", args); })) {}
  velmora::testing::OracleResult finish() { return result.get(); }
};

ZCPacket packet_with_payload(std::uint32_t from, std::size_t payload_len) {
  auto p = ZCPacket::from_payload(std::string(payload_len, 'p'));
  p.fill_peer_manager_header(from, 2, PacketType::Data);
  return p;
}

std::vector<std::string> tcp_args(const std::string& mode, const Url& url) {
  return {mode, "tcp", "127.0.0.1", std::to_string(*url.port())};
}

TEST(TcpTunnel, ListenerReportsBoundPortAndAcceptedInfo) {
  asio::io_context io;
  run_coro(io, []() -> asio::awaitable<void> {
    TcpTunnelListener listener(Url::parse("tcp://0.0.0.0:0").value());
    EXPECT_TRUE(co_await listener.listen());
    auto url = listener.local_url();
    EXPECT_EQ(url.host(), "0.0.0.0");
    EXPECT_NE(*url.port(), 0);
    auto dial = Url::parse("tcp://127.0.0.1:" + std::to_string(*url.port())).value();
    TcpTunnelConnector connector(dial);
    auto connected = co_await connector.connect();
    auto accepted = co_await listener.accept();
    EXPECT_TRUE(connected && accepted);
    auto a = (*accepted)->info();
    auto c = (*connected)->info();
    EXPECT_EQ(tunnel_type(*a), "tcp");
    EXPECT_EQ(local_addr(*a), url.to_string());
    EXPECT_EQ(remote_addr(*a), resolved_remote_addr(*a));
    EXPECT_EQ(remote_addr(*c), dial.to_string());
    EXPECT_EQ(resolved_remote_addr(*c), dial.to_string());
    EXPECT_EQ(remote_addr(*a), local_addr(*c));
    // Packets cross both ways.
    auto [as, ak] = (*accepted)->split();
    auto [cs, ck] = (*connected)->split();
    for (std::uint32_t i = 0; i < 100; ++i) {
      EXPECT_TRUE(co_await ck->wait_ready());
      EXPECT_TRUE(ck->push(packet_with_payload(i, i * 10)));
    }
    EXPECT_TRUE(co_await ck->flush());
    for (std::uint32_t i = 0; i < 100; ++i) {
      auto item = co_await as->next();
      EXPECT_TRUE(item && *item);
      EXPECT_EQ(item->value().kind(), ZCPacketType::TCP);
      EXPECT_EQ(item->value().peer_manager_header()->from_peer_id, i);
      EXPECT_EQ(item->value().size(), 20 + i * 10);
    }
    (void)co_await ak->wait_ready();
    (void)ak->push(packet_with_payload(77, 3));
    (void)co_await ak->close();
    auto back = co_await cs->next();
    EXPECT_EQ(back->value().peer_manager_header()->from_peer_id, 77u);
    EXPECT_FALSE(co_await cs->next());  // closed after the frame
  }());
}

TEST(TcpTunnel, PythonPeerFramingCases) {
  asio::io_context io;
  velmora::log::ScopedLogCapture capture;
  run_coro(io, [&]() -> asio::awaitable<void> {
    TcpTunnelListener listener(Url::parse("tcp://127.0.0.1:0").value());
    EXPECT_TRUE(co_await listener.listen());
    auto url = listener.local_url();
    {
      // A 2001-byte prefix is refused before any body byte: the peer sends nothing after it and waits.
      Peer peer(tcp_args("too-long", url));
      auto t = co_await listener.accept();
      auto [s, k] = (*t)->split();
      auto item = co_await s->next();
      EXPECT_TRUE(item && !*item);
      EXPECT_EQ(display(item->error()), "invalid packet. msg: body too long");
      EXPECT_FALSE(co_await s->next());
      EXPECT_EQ(capture.count("poll_next on a failed FramedReader, InvalidPacket(\"body too long\")"), 1u);
      s.reset();
      k.reset();
      t->reset();
      EXPECT_EQ(peer.finish().exit_code, 0);
    }
    {
      Peer peer(tcp_args("short", url));
      auto t = co_await listener.accept();
      auto [s, k] = (*t)->split();
      auto item = co_await s->next();
      EXPECT_EQ(display(item->error()), "invalid packet. msg: body too short");
      s.reset();
      k.reset();
      t->reset();
      EXPECT_EQ(peer.finish().exit_code, 0);
    }
    for (const char* mode : {"two-in-one", "byte-at-a-time"}) {
      Peer peer(tcp_args(mode, url));
      auto t = co_await listener.accept();
      auto [s, k] = (*t)->split();
      if (std::string(mode) == "two-in-one") {
        auto a = co_await s->next();
        auto b = co_await s->next();
        EXPECT_EQ(a->value().size(), 25u);
        EXPECT_EQ(b->value().size(), 34u);
        EXPECT_EQ(a->value().peer_manager_header()->from_peer_id, 1u);
        EXPECT_EQ(b->value().peer_manager_header()->from_peer_id, 2u);
      } else {
        auto a = co_await s->next();
        EXPECT_EQ(a->value().size(), 44u);
        EXPECT_EQ(a->value().peer_manager_header()->from_peer_id, 7u);
        EXPECT_EQ(a->value().peer_manager_header()->len, 24u);
      }
      s.reset();
      k.reset();
      t->reset();
      EXPECT_EQ(peer.finish().exit_code, 0) << mode;
    }
    {
      // Our writer's frames, parsed by the peer: 70 frames queued (more than one vectored write takes).
      Peer peer(tcp_args("read:70", url));
      auto t = co_await listener.accept();
      auto [s, k] = (*t)->split();
      for (std::uint32_t i = 0; i < 70; ++i) {
        EXPECT_TRUE(co_await k->wait_ready());
        EXPECT_TRUE(k->push(packet_with_payload(i, 100 + i)));
      }
      EXPECT_TRUE(co_await k->flush());
      auto result = co_await [&]() -> asio::awaitable<velmora::testing::OracleResult> {
        // Wait for the peer without blocking the io thread for long: it finishes as soon as it has read.
        while (peer.result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
          co_await velmora::async::real_clock().sleep_for(std::chrono::milliseconds(10));
        }
        co_return peer.finish();
      }();
      EXPECT_EQ(result.exit_code, 0) << result.err;
      std::string expected;
      for (std::uint32_t i = 0; i < 70; ++i) {
        expected += std::to_string(16 + 100 + i) + " " + std::to_string(i) + " 2 1\n";
      }
      EXPECT_EQ(result.out, expected);
    }
  }());
}

TEST(FramedWriter, WaitReadyFlushesOnlyFromSixtyFourQueuedFrames) {
  asio::io_context io;
  run_coro(io, []() -> asio::awaitable<void> {
    TcpTunnelListener listener(Url::parse("tcp://127.0.0.1:0").value());
    (void)co_await listener.listen();
    TcpTunnelConnector connector(Url::parse("tcp://127.0.0.1:" + std::to_string(*listener.local_url().port())).value());
    auto c = co_await connector.connect();
    auto a = co_await listener.accept();
    auto [cs, ck] = (*c)->split();
    auto [as, ak] = (*a)->split();
    auto* writer = dynamic_cast<FramedWriter<asio::ip::tcp::socket>*>(ck.get());
    EXPECT_NE(writer, nullptr);
    if (writer == nullptr) co_return;
    for (int i = 0; i < 64; ++i) {
      EXPECT_TRUE(co_await ck->wait_ready());
      EXPECT_TRUE(ck->push(packet_with_payload(1, 10)));
      EXPECT_EQ(writer->queued_frames(), static_cast<std::size_t>(i + 1));
    }
    EXPECT_TRUE(co_await ck->wait_ready());  // 64 queued: writes the whole queue first
    EXPECT_EQ(writer->queued_frames(), 0u);
    // A UDP-kind packet loses four bytes of head room; a DummyTunnel one is copied behind a fresh prefix.
    ZCPacket udp(ByteBuf::copy_from(std::string(8 + 16 + 3, 'u')), ZCPacketType::UDP);
    ZCPacket dummy(ByteBuf::copy_from(std::string(16 + 5, 'd')), ZCPacketType::DummyTunnel);
    EXPECT_TRUE(ck->push(std::move(udp)));
    EXPECT_TRUE(ck->push(std::move(dummy)));
    EXPECT_TRUE(co_await ck->flush());
    for (int i = 0; i < 64; ++i) (void)co_await as->next();
    auto u = co_await as->next();
    auto d = co_await as->next();
    EXPECT_EQ(u->value().size(), 4u + 16 + 3);
    EXPECT_EQ(d->value().size(), 4u + 16 + 5);
    EXPECT_EQ(d->value().bytes()[4], 'd');
  }());
}

TEST(TcpTunnel, ConnectorBindAddresses) {
  asio::io_context io;
  velmora::log::ScopedLogCapture capture;
  run_coro(io, [&]() -> asio::awaitable<void> {
    TcpTunnelListener listener(Url::parse("tcp://127.0.0.1:0").value());
    (void)co_await listener.listen();
    EXPECT_EQ(capture.count("bind device"), 1u);  // a listener on 127.0.0.1 is bound to lo
    capture.clear();
    auto port = *listener.local_url().port();
    {
      // 127.0.0.1 belongs to lo; 192.0.2.10 (a documentation address) to no interface here.
      TcpTunnelConnector connector(Url::parse("tcp://127.0.0.1:" + std::to_string(port)).value());
      connector.set_bind_addrs({SocketAddr(asio::ip::make_address("127.0.0.1"), 0),
                                SocketAddr(asio::ip::make_address("192.0.2.10"), 0)});
      auto t = co_await connector.connect();
      EXPECT_TRUE(t);
      EXPECT_EQ(capture.count("bind addr"), 2u);
      EXPECT_EQ(capture.count("bind addr fail"), 1u);
      EXPECT_EQ(capture.count("bind device"), 1u);
      auto accepted = co_await listener.accept();
      EXPECT_TRUE(accepted);
    }
    {
      TcpTunnelConnector connector(Url::parse("tcp://127.0.0.1:" + std::to_string(port)).value());
      connector.set_bind_addrs({SocketAddr(asio::ip::make_address("192.0.2.10"), 0)});
      auto t = co_await connector.connect();
      EXPECT_FALSE(t);
      EXPECT_TRUE(t.error().get<TunnelError::Shutdown>());
    }
    {
      // An IPv6 bind address for an IPv4 target: the attempt starts and fails with the system's error.
      TcpTunnelConnector connector(Url::parse("tcp://127.0.0.1:" + std::to_string(port)).value());
      connector.set_bind_addrs({SocketAddr(asio::ip::make_address("::1"), 0)});
      auto t = co_await connector.connect();
      EXPECT_FALSE(t);
      if (!t) {
        EXPECT_TRUE(t.error().get<TunnelError::IOError>()) << debug_string(t.error());
      }
    }
    {
      // A resolved address is used as it is: the host name is never looked up.
      TcpTunnelConnector connector(Url::parse("tcp://no-such-host.invalid:1").value());
      connector.set_resolved_addr(SocketAddr(asio::ip::make_address("127.0.0.1"), port));
      auto t = co_await connector.connect();
      EXPECT_TRUE(t);
      EXPECT_EQ(remote_addr(*(*t)->info()), "tcp://no-such-host.invalid:1");
      EXPECT_EQ(resolved_remote_addr(*(*t)->info()), "tcp://127.0.0.1:" + std::to_string(port));
      (void)co_await listener.accept();
    }
    {
      TcpTunnelConnector connector(Url::parse("tcp://[::1]:" + std::to_string(port)).value());
      connector.set_ip_version(IpVersion::V4);
      auto t = co_await connector.connect();
      EXPECT_FALSE(t);
      EXPECT_TRUE(t.error().get<TunnelError::NoDnsRecordFound>());
    }
  }());
}

// A plain client socket connected to 127.0.0.1:port (the kernel completes the handshake; nothing accepts yet).
int dial_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  return fd;
}

std::uint16_t local_port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A client that resets its connection before it is accepted: the accepted socket has no peer any more (not
// connected), which is a retryable kind: one warning with the I/O error's debug form, no tunnel, and the next client
// is accepted as usual.
TEST(TcpTunnel, AResetBeforeAcceptIsRetriedWithOneWarning) {
  asio::io_context io;
  run_coro(io, []() -> asio::awaitable<void> {
    TcpTunnelListener listener(Url::parse("tcp://127.0.0.1:0").value());
    EXPECT_TRUE(co_await listener.listen());
    const std::uint16_t port = *listener.local_url().port();
    int reset = dial_loopback(port);
    const linger abort_on_close{1, 0};
    EXPECT_EQ(::setsockopt(reset, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
    ::close(reset);  // sends RST
    int second = dial_loopback(port);
    velmora::log::ScopedLogCapture capture;
    auto accepted = co_await listener.accept();
    EXPECT_TRUE(accepted);
    if (accepted) {
      EXPECT_EQ(remote_addr(*(*accepted)->info()), "tcp://127.0.0.1:" + std::to_string(local_port_of(second)));
    }
    const std::string expected_error = "Os { code: 107, message: \"Transport endpoint is not connected\" }";
    const auto records = capture.records();
    EXPECT_EQ(records.size(), 1u);
    if (records.size() == 1) {
      EXPECT_EQ(records[0].level, velmora::log::Level::Warn);
      EXPECT_EQ(records[0].message, "accept fail with retryable error: " + expected_error);
      EXPECT_EQ(records[0].field("e"), expected_error);
    }
    ::close(second);
  }());
}

// With no descriptor left for the accepted socket (too many open files), accept ends with the I/O error after one
// warning "accept fail"; the connection waits and is accepted once descriptors are free again.
TEST(StreamListeners, TooManyOpenFilesEndsAcceptWithTheIoError) {
  velmora::testing::TempDir dir;
  for (const std::string kind : {"tcp", "unix"}) {
    SCOPED_TRACE(kind);
    asio::io_context io;
    run_coro(io, [&]() -> asio::awaitable<void> {
      std::unique_ptr<TunnelListener> listener;
      if (kind == "tcp") {
        listener = std::make_unique<TcpTunnelListener>(Url::parse("tcp://127.0.0.1:0").value());
      } else {
        listener = std::make_unique<UnixTunnelListener>(
            Url::parse("unix://" + (dir.path() / "emfile.sock").string()).value(), true);
      }
      EXPECT_TRUE(co_await listener->listen());
      std::unique_ptr<TunnelConnector> connector;
      if (kind == "tcp") {
        connector = std::make_unique<TcpTunnelConnector>(
            Url::parse("tcp://127.0.0.1:" + std::to_string(*listener->local_url().port())).value());
      } else {
        connector = std::make_unique<UnixTunnelConnector>(listener->local_url());
      }
      auto connected = co_await connector->connect();
      EXPECT_TRUE(connected);

      rlimit before{};
      ::getrlimit(RLIMIT_NOFILE, &before);
      // The lowest free descriptor: from it on, none can be opened.
      const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      EXPECT_GE(lowest_free, 0);
      ::close(lowest_free);
      rlimit tight = before;
      tight.rlim_cur = static_cast<rlim_t>(lowest_free);
      ::setrlimit(RLIMIT_NOFILE, &tight);
      velmora::log::ScopedLogCapture capture;
      auto refused = co_await listener->accept();
      ::setrlimit(RLIMIT_NOFILE, &before);

      EXPECT_FALSE(refused);
      if (refused) co_return;
      EXPECT_EQ(io_code(refused.error()), std::error_code(EMFILE, std::system_category()));
      const std::string expected_error = "Os { code: 24, message: \"Too many open files\" }";
      const auto records = capture.records();
      EXPECT_EQ(records.size(), 1u);
      if (records.size() == 1) {
        EXPECT_EQ(records[0].level, velmora::log::Level::Warn);
        EXPECT_EQ(records[0].message, "accept fail");
        EXPECT_EQ(records[0].field("e"), expected_error);
      }
      EXPECT_TRUE(co_await listener->accept());
    }());
  }
}

TEST(TcpTunnel, Ipv6ListenerAcceptsNoIpv4) {
  asio::io_context io;
  run_coro(io, []() -> asio::awaitable<void> {
    TcpTunnelListener listener(Url::parse("tcp://[::]:0").value());
    auto r = co_await listener.listen();
    if (!r) {
      ADD_FAILURE() << "IPv6 listener: " << display(r.error());
      co_return;
    }
    TcpTunnelConnector v4(Url::parse("tcp://127.0.0.1:" + std::to_string(*listener.local_url().port())).value());
    auto t = co_await v4.connect();
    EXPECT_FALSE(t);
  }());
}

TEST(UnixTunnel, ListenConnectAndRemoveOnDrop) {
  velmora::testing::TempDir dir;
  auto path = (dir / "a.sock").string();
  auto url = Url::parse("unix://" + path).value();
  asio::io_context io;
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto listener = std::make_unique<UnixTunnelListener>(url, true);
    EXPECT_TRUE(co_await listener->listen());
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    UnixTunnelListener second(url, true);
    EXPECT_FALSE(co_await second.listen());  // address in use while the first lives

    UnixTunnelConnector connector(url);
    connector.set_bind_addrs({SocketAddr()});
    connector.set_ip_version(IpVersion::V6);
    auto c = co_await connector.connect();
    auto a = co_await listener->accept();
    EXPECT_TRUE(c && a);
    EXPECT_EQ(remote_addr(*(*c)->info()), url.to_string());
    EXPECT_EQ(resolved_remote_addr(*(*c)->info()), url.to_string());
    EXPECT_FALSE(local_addr(*(*c)->info()));
    EXPECT_EQ(local_addr(*(*a)->info()), url.to_string());
    EXPECT_FALSE(remote_addr(*(*a)->info()));
    auto [cs, ck] = (*c)->split();
    auto [as, ak] = (*a)->split();
    (void)co_await ck->wait_ready();
    EXPECT_TRUE(ck->push(packet_with_payload(3, 4096 - 16)));  // a 4096-byte body passes
    (void)co_await ck->flush();
    auto got = co_await as->next();
    EXPECT_TRUE(got && *got);
    EXPECT_EQ(got->value().size(), 4100u);

    listener.reset();
    EXPECT_NE(::stat(path.c_str(), &st), 0);  // removed on drop
    UnixTunnelListener third(url, true);
    EXPECT_TRUE(co_await third.listen());

    UnixTunnelConnector nowhere(Url::parse("unix://" + (dir / "none.sock").string()).value());
    auto missing = co_await nowhere.connect();
    EXPECT_FALSE(missing);
    EXPECT_EQ(io_code(missing.error()), std::errc::no_such_file_or_directory);
  }());
}

TEST(UnixTunnel, StaleSocketFileIsReplacedButNothingElse) {
  velmora::testing::TempDir dir;
  asio::io_context io;
  run_coro(io, [&]() -> asio::awaitable<void> {
    // A socket file nobody listens on (its listener ended without removing it) is removed before binding.
    auto stale = (dir / "stale.sock").string();
    {
      UnixTunnelListener left_behind(Url::parse("unix://" + stale).value(), false);
      EXPECT_TRUE(co_await left_behind.listen());
    }
    struct stat st {};
    EXPECT_EQ(::stat(stale.c_str(), &st), 0);
    UnixTunnelListener fresh(Url::parse("unix://" + stale).value(), true);
    EXPECT_TRUE(co_await fresh.listen());
    UnixTunnelConnector connector(Url::parse("unix://" + stale).value());
    auto c = co_await connector.connect();
    auto a = co_await fresh.accept();
    EXPECT_TRUE(c && a);

    // A live socket and a plain file stay where they are.
    UnixTunnelListener second(Url::parse("unix://" + stale).value(), true);
    EXPECT_FALSE(co_await second.listen());
    auto plain = (dir / "plain.sock").string();
    { std::ofstream(plain) << "data"; }
    UnixTunnelListener on_file(Url::parse("unix://" + plain).value(), true);
    auto r = co_await on_file.listen();
    EXPECT_FALSE(r);
    EXPECT_EQ(io_code(r.error()), std::errc::address_in_use);
    EXPECT_EQ(::stat(plain.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }());
}

TEST(UnixTunnel, PythonPeerLimitIs4096) {
  velmora::testing::TempDir dir;
  auto path = (dir / "b.sock").string();
  asio::io_context io;
  run_coro(io, [&]() -> asio::awaitable<void> {
    UnixTunnelListener listener(Url::parse("unix://" + path).value(), true);
    EXPECT_TRUE(co_await listener.listen());
    for (int body : {4096, 4097}) {
      Peer peer({"body:" + std::to_string(body), "unix", path});
      auto t = co_await listener.accept();
      auto [s, k] = (*t)->split();
      auto item = co_await s->next();
      if (body == 4096) {
        EXPECT_TRUE(item && *item);
        EXPECT_EQ(item->value().size(), 4100u);
      } else {
        EXPECT_TRUE(item && !*item);
        EXPECT_EQ(display(item->error()), "invalid packet. msg: body too long");
      }
      s.reset();
      k.reset();
      t->reset();
      EXPECT_EQ(peer.finish().exit_code, 0);
    }
  }());
}

// A peer that stops part way: one whole frame, then a cut frame and a close, or a reset. The whole frame comes
// through; a close mid-frame (even inside the length prefix) is the end of the stream, not an error; a reset is an
// IOError. A later call reads again and answers at once (end of stream) rather than waiting for a socket that has
// nothing more to say; frames sent to the reset peer fail their flush with an IOError instead of passing for
// written (and SIGPIPE does not end the process).
TEST(StreamTunnels, APeerThatStopsPartWayEndsOrFailsTheStreamAsItShould) {
  struct Case {
    const char* kind;
    const char* mode;
    bool reset;
  };
  const Case cases[] = {
      {"tcp", "cut:2", false},  {"tcp", "cut:4", false},  {"tcp", "cut:21", false},
      {"tcp", "cut:43", false}, {"unix", "cut:3", false}, {"unix", "cut:30", false},
      {"tcp", "reset", true},
  };
  velmora::testing::TempDir dir;
  const auto path = (dir / "cut.sock").string();
  asio::io_context io;
  velmora::log::ScopedLogCapture capture;
  run_coro(io, [&]() -> asio::awaitable<void> {
    TcpTunnelListener tcp(Url::parse("tcp://127.0.0.1:0").value());
    EXPECT_TRUE(co_await tcp.listen());
    UnixTunnelListener unix_listener(Url::parse("unix://" + path).value(), true);
    EXPECT_TRUE(co_await unix_listener.listen());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.kind) + " " + c.mode);
      const bool is_tcp = std::string(c.kind) == "tcp";
      Peer peer(is_tcp ? tcp_args(c.mode, tcp.local_url()) : std::vector<std::string>{c.mode, "unix", path});
      // One plain await: g++ 12 mishandles a co_await inside a conditional expression.
      TunnelListener& listener = is_tcp ? static_cast<TunnelListener&>(tcp) : unix_listener;
      auto t = co_await listener.accept();
      EXPECT_TRUE(t);
      if (!t) co_return;
      auto [s, k] = (*t)->split();
      auto whole = co_await s->next();
      EXPECT_TRUE(whole && *whole);
      if (whole && *whole) {
        EXPECT_EQ(whole->value().size(), 44u);
        EXPECT_EQ(whole->value().peer_manager_header()->from_peer_id, 3u);
      }
      auto later_call = [&]() -> asio::awaitable<bool> {
        auto limited = co_await velmora::async::timeout(velmora::async::real_clock(), std::chrono::seconds(5),
                                                        s->next());
        co_return limited && !limited.value();
      };
      auto after = co_await s->next();
      if (!c.reset) {
        EXPECT_FALSE(after) << "a close mid-frame is the end of the stream";
        EXPECT_TRUE(co_await later_call()) << "a later call gives the end again, at once";
      } else {
        EXPECT_TRUE(after && !*after);
        if (after && !*after) {
          EXPECT_TRUE(after->error().get<TunnelError::IOError>()) << debug_string(after->error());
          EXPECT_EQ(io_code(after->error()), std::errc::connection_reset) << debug_string(after->error());
        }
        EXPECT_TRUE(co_await later_call()) << "a later call reads again and gives the end, at once";
        for (std::uint32_t i = 0; i < 3; ++i) {
          EXPECT_TRUE(co_await k->wait_ready());
          EXPECT_TRUE(k->push(packet_with_payload(i, 100)));
        }
        auto flushed = co_await k->flush();
        EXPECT_FALSE(flushed) << "frames to a reset peer were reported written";
        if (!flushed) {
          EXPECT_TRUE(flushed.error().get<TunnelError::IOError>()) << debug_string(flushed.error());
        }
        auto again = co_await velmora::async::timeout(velmora::async::real_clock(), std::chrono::seconds(5),
                                                      k->flush());
        EXPECT_TRUE(again) << "a later flush answers at once";
        if (again) {
          EXPECT_FALSE(again.value()) << "the frames still queued are not written";
        }
      }
      s.reset();
      k.reset();
      t->reset();
      EXPECT_EQ(peer.finish().exit_code, 0);
    }
  }());
}

}  // namespace
}  // namespace tarnwick::tunnel

namespace tarnwick::tunnel {
namespace {

// Frames of random sizes written in random slices: the reader must give back exactly the frames, in order, however
// the byte stream was cut.
TEST(FramedReader, RandomSlicingYieldsTheSameFrames) {
  asio::io_context io;
  run_coro(io, []() -> asio::awaitable<void> {
    using asio::local::stream_protocol;
    stream_protocol::socket a(co_await asio::this_coro::executor), b(co_await asio::this_coro::executor);
    asio::local::connect_pair(a, b);
    auto reader_socket = std::make_shared<stream_protocol::socket>(std::move(b));
    FramedReader<stream_protocol::socket> reader(reader_socket, kTcpFrameLimit, kTcpFrameLimit);
    std::mt19937 rng(11);
    std::string stream;
    std::vector<std::string> bodies;
    for (int i = 0; i < 300; ++i) {
      std::size_t len = 16 + rng() % (kTcpFrameLimit - 15);
      std::string body(len, '\0');
      for (auto& c : body) c = static_cast<char>(rng());
      std::uint32_t l = static_cast<std::uint32_t>(len);
      stream.append(reinterpret_cast<const char*>(&l), 4);
      stream += body;
      bodies.push_back(std::move(body));
    }
    // Write in slices of 1 to 3000 bytes from a task of its own, while the reader reads.
    auto ex = co_await asio::this_coro::executor;
    auto writer = std::make_shared<stream_protocol::socket>(std::move(a));
    asio::co_spawn(
        ex,
        [](std::shared_ptr<stream_protocol::socket> w, std::string all, unsigned seed) -> asio::awaitable<void> {
          std::mt19937 slices(seed);
          std::size_t off = 0;
          while (off < all.size()) {
            std::size_t n = std::min<std::size_t>(all.size() - off, 1 + slices() % 3000);
            co_await asio::async_write(*w, asio::buffer(all.data() + off, n), asio::use_awaitable);
            off += n;
          }
          w->shutdown(stream_protocol::socket::shutdown_send);
        }(writer, stream, 5),
        asio::detached);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      auto item = co_await reader.next();
      EXPECT_TRUE(item && *item) << i;
      if (!item || !*item) co_return;
      auto bytes = item->value().bytes();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 4, bytes.size() - 4), bodies[i]) << i;
    }
    EXPECT_FALSE(co_await reader.next());  // the writer shut its side: end of stream
  }());
}

}  // namespace
}  // namespace tarnwick::tunnel

namespace tarnwick::tunnel {
namespace {

std::string frame_bytes(std::uint32_t body_len, char fill) {
  std::string f(reinterpret_cast<const char*>(&body_len), 4);
  return f + std::string(body_len, fill);
}

// try_next hands out only frames that are whole in the buffer, never reads, and leaves every error to next();
// holds_packet says beforehand whether it will hand one out.
TEST(FramedReader, TryNextGivesOnlyWholeBufferedFramesAndLeavesErrorsToNext) {
  asio::io_context io;
  velmora::log::ScopedLogCapture capture;
  run_coro(io, [&]() -> asio::awaitable<void> {
    using asio::local::stream_protocol;
    auto ex = co_await asio::this_coro::executor;
    stream_protocol::socket a(ex), b(ex);
    asio::local::connect_pair(a, b);
    FramedReader<stream_protocol::socket> reader(std::make_shared<stream_protocol::socket>(std::move(b)),
                                                 kTcpFrameLimit, kTcpFrameLimit);
    auto try_next = [&reader] {
      const bool held = reader.holds_packet();
      auto packet = reader.try_next();
      EXPECT_EQ(held, packet.has_value());
      return packet;
    };
    EXPECT_FALSE(try_next());  // nothing buffered
    std::string third = frame_bytes(30, 'c');
    std::string first_write = frame_bytes(16, 'a') + frame_bytes(21, 'b') + third.substr(0, 10);
    co_await asio::async_write(a, asio::buffer(first_write), asio::use_awaitable);
    EXPECT_FALSE(try_next());  // written, but not read yet: try_next never reads
    auto one = co_await reader.next();
    EXPECT_TRUE(one && *one);
    if (!one || !*one) co_return;
    EXPECT_EQ(one->value().size(), 20u);
    auto two = try_next();  // came in with the same read
    EXPECT_TRUE(two);
    if (!two) co_return;
    EXPECT_EQ(two->size(), 25u);
    EXPECT_EQ(two->kind(), ZCPacketType::TCP);
    EXPECT_EQ(two->bytes()[4], 'b');
    EXPECT_FALSE(try_next());  // the third frame is incomplete
    co_await asio::async_write(a, asio::buffer(third.substr(10) + frame_bytes(2001, 'x').substr(0, 4)),
                               asio::use_awaitable);
    auto three = co_await reader.next();
    EXPECT_TRUE(three && *three);
    if (!three || !*three) co_return;
    EXPECT_EQ(three->value().size(), 34u);
    EXPECT_FALSE(try_next());  // a prefix above the limit is next()'s to report
    auto too_long = co_await reader.next();
    EXPECT_TRUE(too_long && !*too_long);
    if (too_long && !*too_long) {
      EXPECT_EQ(display(too_long->error()), "invalid packet. msg: body too long");
    }
    EXPECT_FALSE(try_next());  // failed for good
    EXPECT_FALSE(co_await reader.next());
    EXPECT_EQ(capture.count_prefix("poll_next on a failed FramedReader, "), 1u);
  }());
}

// A read given up by its caller is no error of the stream: a time limit on next() ends with TimedOut (the read's
// own cancellation must not come back as an IOError that wins over the limit), and the bytes of a frame cut
// short by it are kept for the next read. A socket closed under a pending read is still the stream's error.
TEST(FramedReader, AGivenUpReadEndsCancelledAndLosesNothing) {
  asio::io_context io;
  run_coro(io, []() -> asio::awaitable<void> {
    using asio::local::stream_protocol;
    auto ex = co_await asio::this_coro::executor;
    auto& clock = velmora::async::real_clock();
    stream_protocol::socket a(ex), b(ex);
    asio::local::connect_pair(a, b);
    auto reader_socket = std::make_shared<stream_protocol::socket>(std::move(b));
    FramedReader<stream_protocol::socket> reader(reader_socket, kTcpFrameLimit, kTcpFrameLimit);
    const std::string frame = frame_bytes(40, 'h');
    for (std::size_t sent : {std::size_t(0), std::size_t(3), std::size_t(25)}) {
      SCOPED_TRACE(std::to_string(sent) + " bytes of the frame before the limit");
      co_await asio::async_write(a, asio::buffer(frame.substr(0, sent)), asio::use_awaitable);
      auto limited = co_await velmora::async::timeout(clock, std::chrono::milliseconds(50), reader.next());
      EXPECT_FALSE(limited.has_value());
      if (limited) {
        const auto& item = *limited;
        ADD_FAILURE() << (item && !*item ? display(item->error()) : std::string("an item"));
      }
      co_await asio::async_write(a, asio::buffer(frame.substr(sent)), asio::use_awaitable);
      auto whole = co_await reader.next();
      EXPECT_TRUE(whole && *whole);
      if (whole && *whole) {
        auto bytes = whole->value().bytes();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), frame);
      }
    }
    // Closed under a pending read: the read's operation_aborted is the stream's error.
    asio::co_spawn(
        ex,
        [](std::shared_ptr<stream_protocol::socket> s) -> asio::awaitable<void> {
          co_await velmora::async::real_clock().sleep_for(std::chrono::milliseconds(20));
          s->close();
        }(reader_socket),
        asio::detached);
    auto closed = co_await reader.next();
    EXPECT_TRUE(closed && !*closed);
    if (closed && !*closed) {
      EXPECT_NE(display(closed->error()).find("Operation canceled"), std::string::npos);
    }
  }());
}

TEST(FramedWriter, ReadyNowUntilSixtyFourQueuedAndShortPacketsRefused) {
  asio::io_context io;
  run_coro(io, []() -> asio::awaitable<void> {
    using asio::local::stream_protocol;
    auto ex = co_await asio::this_coro::executor;
    stream_protocol::socket a(ex), b(ex);
    asio::local::connect_pair(a, b);
    FramedWriter<stream_protocol::socket> writer(std::make_shared<stream_protocol::socket>(std::move(a)));
    FramedReader<stream_protocol::socket> reader(std::make_shared<stream_protocol::socket>(std::move(b)),
                                                 kUnixFrameLimit, kUnixFrameLimit);
    // Re-kinding drops more head room than these buffers hold: refused as too short, nothing queued.
    ZCPacket udp(ByteBuf::copy_from(std::string(3, 'u')), ZCPacketType::UDP);
    ZCPacket nic(ByteBuf::copy_from(std::string(10, 'n')), ZCPacketType::NIC);
    for (ZCPacket* p : {&udp, &nic}) {
      auto pushed = writer.push(std::move(*p));
      EXPECT_FALSE(pushed);
      if (!pushed) {
        EXPECT_EQ(display(pushed.error()), "invalid packet. msg: packet too short");
      }
    }
    EXPECT_EQ(writer.queued_frames(), 0u);
    for (int i = 0; i < 64; ++i) {
      EXPECT_TRUE(writer.ready_now()) << i;
      EXPECT_TRUE(writer.push(packet_with_payload(1, 10)));
    }
    EXPECT_FALSE(writer.ready_now());  // 64 queued: only wait_ready, which writes them all
    EXPECT_EQ(writer.queued_frames(), 64u);
    EXPECT_TRUE(co_await writer.wait_ready());
    EXPECT_EQ(writer.queued_frames(), 0u);
    EXPECT_TRUE(writer.ready_now());
    for (int i = 0; i < 64; ++i) {
      auto item = co_await reader.next();
      EXPECT_TRUE(item && *item) << i;
      if (!item || !*item) co_return;
      EXPECT_EQ(item->value().size(), 4u + 16 + 10);
    }
  }());
}

}  // namespace
}  // namespace tarnwick::tunnel

namespace tarnwick::tunnel {
namespace {

ZCPacket numbered_packet(std::uint32_t from, std::size_t payload_len) {
  auto p = ZCPacket::from_payload(std::string(payload_len, 'w'));
  p.fill_peer_manager_header(from, 2, PacketType::Data);
  return p;
}

// write_now: a frame goes out whole while nothing is queued; with a frame queued it is refused and the packet stays
// the caller's; against a peer that does not read, the socket fills until write_now refuses (at most one frame goes
// out in part, its rest queued, and every write after it refused), and a flush then brings everything to the peer in
// order, each frame whole.
TEST(FramedWriter, WriteNowSendsWholeFramesOrQueuesTheRestOrRefuses) {
  asio::io_context io;
  run_coro(io, []() -> asio::awaitable<void> {
    using asio::ip::tcp;
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto client = std::make_shared<tcp::socket>(ex);
    client->open(tcp::v4());
    client->set_option(asio::socket_base::send_buffer_size(4096));
    client->connect(acceptor.local_endpoint());
    auto server = std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
    server->set_option(asio::socket_base::receive_buffer_size(4096));
    FramedWriter<tcp::socket> writer(client);
    FramedReader<tcp::socket> reader(server, kTcpFrameLimit, kTcpFrameLimit);
    using WriteNow = ZCPacketSink::WriteNow;

    auto first = numbered_packet(1, 10);
    auto sent = writer.write_now(first);
    EXPECT_TRUE(sent && *sent == WriteNow::Written);
    EXPECT_EQ(writer.queued_frames(), 0u);
    auto got = co_await reader.next();
    EXPECT_TRUE(got && *got && (*got)->peer_manager_header()->from_peer_id == 1u);

    EXPECT_TRUE(writer.push(numbered_packet(2, 10)));
    auto behind = numbered_packet(3, 10);
    auto refused = writer.write_now(behind);
    EXPECT_TRUE(refused && *refused == WriteNow::Refused);
    EXPECT_EQ(behind.payload().size(), 10u);
    EXPECT_EQ(behind.peer_manager_header()->from_peer_id, 3u);
    EXPECT_TRUE(writer.push(std::move(behind)));
    EXPECT_TRUE(co_await writer.flush());
    for (std::uint32_t want : {2u, 3u}) {
      auto item = co_await reader.next();
      EXPECT_TRUE(item && *item && (*item)->peer_manager_header()->from_peer_id == want);
    }

    // The peer reads nothing: frames of 1,500 bytes until the socket takes no more.
    std::uint32_t next_id = 10;
    std::uint32_t taken = 0;
    int queued = 0;
    bool full = false;
    for (int i = 0; i < 100'000 && !full; ++i) {
      auto p = numbered_packet(next_id, 1500);
      auto r = writer.write_now(p);
      EXPECT_TRUE(r);
      if (!r) co_return;
      if (*r == WriteNow::Refused) {
        full = true;
        EXPECT_EQ(p.payload().size(), 1500u) << "a refused packet stays whole";
        break;
      }
      ++taken;
      ++next_id;
      if (*r == WriteNow::Queued) {
        ++queued;
        EXPECT_EQ(writer.queued_frames(), 1u);
      }
    }
    EXPECT_TRUE(full) << "the socket never filled";
    EXPECT_LE(queued, 1);
    if (queued == 1) {
      auto p = numbered_packet(next_id, 10);
      auto r = writer.write_now(p);
      EXPECT_TRUE(r && *r == WriteNow::Refused) << "a write behind a queued rest is refused";
    }
    bool flushed = false;
    asio::co_spawn(
        ex,
        [](FramedWriter<tcp::socket>* w, bool* done) -> asio::awaitable<void> {
          *done = static_cast<bool>(co_await w->flush());
        }(&writer, &flushed),
        asio::detached);
    for (std::uint32_t id = 10; id < 10 + taken; ++id) {
      auto item = co_await reader.next();
      EXPECT_TRUE(item && *item) << id;
      if (!item || !*item) co_return;
      EXPECT_EQ((*item)->peer_manager_header()->from_peer_id, id);
      EXPECT_EQ((*item)->payload().size(), 1500u);
    }
    EXPECT_TRUE(flushed);
    EXPECT_EQ(writer.queued_frames(), 0u);
  }());
}

}  // namespace
}  // namespace tarnwick::tunnel
