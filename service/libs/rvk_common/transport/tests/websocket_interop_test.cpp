// The WebSocket transport against python3-websockets on loopback: the opening request as it arrives, the key
// exchange and sealed messages with the fake rendezvous server over ws and wss, fragments, pings, text before and
// after the key, the close, refused upgrades, and the chains of TLS attempts with the cache they leave.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "rendezvous_fixture.hpp"
#include "servers.hpp"
#include "service/transport/websocket.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/peak_memory.hpp"

namespace service::transport {
namespace {

using testing::FakeRendezvous;
using testing::Server;
using velmora::log::Level;
using velmora::testing::run_coro;

// oracles/websocket_server.py with a scenario; its output lines are read as the test goes.
class ScriptServer {
 public:
  ScriptServer(const velmora::testing::TempDir& dir, const std::string& scenario, std::vector<std::string> extra = {})
      : out_(dir / ("ws-" + scenario + ".out")), err_(dir / ("ws-" + scenario + ".err")) {
    std::vector<std::string> argv{velmora::testing::debian_python(),
                                  (velmora::testing::component_dir() / "tests/oracles/websocket_server.py").string(),
                                  scenario};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<velmora::testing::BackgroundProcess>(argv, std::map<std::string, std::string>{},
                                                                     out_.string(), err_.string());
    const std::string first = line_starting("PORT ");
    if (first.empty()) throw velmora::testing::TestSetupError("websocket_server.py did not start: " + errors());
    port_ = static_cast<uint16_t>(std::stoi(first.substr(5)));
  }
  uint16_t port() const { return port_; }
  std::string errors() const { return velmora::testing::read_file(err_); }
  // The output lines with this prefix printed so far.
  std::vector<std::string> lines_starting(const std::string& prefix) const {
    std::vector<std::string> lines;
    std::ifstream in(out_);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) lines.push_back(line);
    }
    return lines;
  }
  // The first output line with this prefix, waiting up to five seconds for it.
  std::string line_starting(const std::string& prefix, int nth = 0) const {
    for (int i = 0; i < 100; ++i) {
      std::ifstream in(out_);
      std::string line;
      int seen = 0;
      while (std::getline(in, line)) {
        if (line.starts_with(prefix) && seen++ == nth) return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

 private:
  std::filesystem::path out_, err_;
  std::unique_ptr<velmora::testing::BackgroundProcess> process_;
  uint16_t port_ = 0;
};

velmora::Result<WebSocketTransport, IoError> connect(asio::io_context& io, const std::string& url,
                                                     uint64_t timeout_ms = 5000) {
  return run_coro(io, WebSocketTransport::connect_tls(url, timeout_ms));
}

size_t count_level(const velmora::log::ScopedLogCapture& logs, Level level) {
  size_t n = 0;
  for (const auto& record : logs.records()) n += record.level == level;
  return n;
}

class WebSocketInterop : public ::testing::Test {
 protected:
  void messages_pings_text_and_the_close(const std::string& scheme);

  velmora::testing::TempDir dir_{"websocket-interop"};
  testing::Certificates certs_{dir_};
  testing::ScopedEnv roots_{"SSL_CERT_FILE", certs_.pem("ca")};
};

TEST_F(WebSocketInterop, TheOpeningRequestHasExactlyTheFiveFieldsInOrder) {
  for (std::string path : {"/ws/id", "/ws/relay?x=1"}) {
    ScriptServer server(dir_, "head");
    asio::io_context io;
    auto ws = connect(io, "ws://user:pw@127.0.0.1:" + std::to_string(server.port()) + path);
    ASSERT_TRUE(ws) << ws.error().message << server.errors();
    const std::string line = server.line_starting("HEAD ");
    ASSERT_FALSE(line.empty()) << server.errors();
    auto head = nlohmann::json::parse(line.substr(5));
    EXPECT_EQ(head["path"], path);
    ASSERT_EQ(head["headers"].size(), 5u) << head.dump();
    const std::vector<std::string> names = {"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                            "Sec-WebSocket-Key"};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(head["headers"][i][0], names[i]) << head.dump();
    EXPECT_EQ(head["headers"][0][1], "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(head["headers"][1][1], "Upgrade");
    EXPECT_EQ(head["headers"][2][1], "websocket");
    EXPECT_EQ(head["headers"][3][1], "13");
    EXPECT_EQ(head["headers"][4][1].get<std::string>().size(), 24u);
    EXPECT_EQ(ws->peer_addr().port(), server.port());
    EXPECT_EQ(ws->send_timeout_ms(), 5000u);
  }
  // A backslash ends the authority as "/" does: the "@" after it is the path's, and the field names the host
  // connected to, not the one written after it.
  ScriptServer server(dir_, "head");
  asio::io_context io;
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  auto ws = connect(io, "ws://u@" + authority + "\\@localhost/ws/id");
  ASSERT_TRUE(ws) << ws.error().message << server.errors();
  const std::string line = server.line_starting("HEAD ");
  ASSERT_FALSE(line.empty()) << server.errors();
  auto head = nlohmann::json::parse(line.substr(5));
  EXPECT_EQ(head["path"], "/@localhost/ws/id");
  EXPECT_EQ(head["headers"][0], nlohmann::json::array({"Host", authority})) << head.dump();
}

TEST_F(WebSocketInterop, KeyExchangeAndSealedRequestsOverWsAndWss) {
  struct Case {
    std::string scheme;
    uint32_t version;
  };
  for (const Case& c : {Case{"ws", 0}, Case{"ws", 1}, Case{"wss", 1}}) {
    testing::InsecureTlsFallback option(false);
    std::vector<std::string> extra{"--websocket"};
    if (c.scheme == "wss") extra.insert(extra.end(), {"--cert", certs_.pem("good"), "--key", certs_.key("good")});
    FakeRendezvous server(dir_, c.version, extra);
    asio::io_context io;
    const std::string host = c.scheme == "wss" ? "localhost" : "127.0.0.1";
    auto ws = connect(io, c.scheme + "://" + host + ":" + std::to_string(server.port()));
    ASSERT_TRUE(ws) << ws.error().message << server.errors();
    Stream stream(std::move(*ws));
    auto handshake = run_coro(io, testing::client_handshake(stream, server.key()));
    ASSERT_TRUE(handshake) << handshake.error().message << server.errors();
    ASSERT_TRUE(stream.websocket()->cipher());
    EXPECT_EQ(stream.websocket()->cipher()->receive_key().has_value(), c.version == 1);
    testing::exchange_sealed_requests(io, stream, server);
    if (c.scheme == "wss") {
      EXPECT_EQ(common::tls_cache_get_type("wss://localhost:" + std::to_string(server.port())), TlsType::BuiltinTls);
    }
  }
}

// Over ws and over wss, where the close's teardown sends the TLS close alert before the TCP connection ends.
TEST_F(WebSocketInterop, MessagesPingsTextAndTheClose) {
  for (const std::string scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    messages_pings_text_and_the_close(scheme);
  }
}

void WebSocketInterop::messages_pings_text_and_the_close(const std::string& scheme) {
  std::array<uint8_t, 32> key_bytes;
  key_bytes.fill(0x5c);
  const SecretKey key(key_bytes);
  std::vector<std::string> extra{"--session-key", velmora::to_hex(key_bytes)};
  if (scheme == "wss") extra.insert(extra.end(), {"--cert", certs_.pem("good"), "--key", certs_.key("good")});
  const velmora::testing::TempDir output("websocket-transport");
  ScriptServer server(output, "transport", extra);
  asio::io_context io;
  const std::string host = scheme == "wss" ? "localhost" : "127.0.0.1";
  auto connected = connect(io, scheme + "://" + host + ":" + std::to_string(server.port()));
  ASSERT_TRUE(connected) << connected.error().message;
  WebSocketTransport& ws = *connected;
  auto next = [&] { return run_coro(io, ws.next()); };

  // Before the key: text comes as its bytes; the ping is answered unseen; fragments come as one message.
  auto before = next();
  ASSERT_TRUE(before && before->has_value()) << server.errors();
  EXPECT_EQ(velmora::text_of(**before), "before");
  auto fragments = next();
  ASSERT_TRUE(fragments && fragments->has_value()) << server.errors();
  EXPECT_EQ(**fragments, (velmora::Bytes{1, 2, 3}));
  ASSERT_TRUE(run_coro(io, ws.send_raw(velmora::Bytes{'p', 'l', 'a', 'i', 'n'})));
  EXPECT_EQ(server.line_starting("PLAIN "), "PLAIN " + velmora::to_hex(std::string_view("plain")));

  // After it: every message sealed, the empty one too, exactly as PyNaCl opens them; the same message over a
  // framed stream with the same cipher state carries the same sealed bytes.
  ws.set_cipher(SessionCipher(key));
  SessionCipher twin(key);
  protocol::KeyExchange kx;
  kx.version = 1;
  const velmora::Bytes encoded = protocol::RendezvousMessage{kx}.write_to_bytes();
  for (const velmora::Bytes& plain : {encoded, velmora::Bytes{}, velmora::Bytes{'e', 'n', 'd'}}) {
    ASSERT_TRUE(run_coro(io, ws.send_raw(plain)));
    const velmora::Bytes sealed = twin.seal(plain);
    EXPECT_EQ(sealed.size(), plain.size() + 16);
  }
  EXPECT_EQ(server.line_starting("SEALED ", 0), "SEALED " + velmora::to_hex(SessionCipher(key).seal(encoded)));
  EXPECT_EQ(server.line_starting("OPENED ", 0), "OPENED " + velmora::to_hex(encoded));
  EXPECT_EQ(server.line_starting("SEALED ", 1).size(), std::string("SEALED ").size() + 32);
  EXPECT_EQ(server.line_starting("OPENED ", 1), "OPENED ");

  // Text is refused once sealed, and the transport reads on; short binary messages cannot be sealed and are
  // skipped; the sealed reply opens.
  auto after = next();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(after.error().message, "WebSocket text frame received after encryption was enabled");
  auto reply = next();
  ASSERT_TRUE(reply && reply->has_value()) << server.errors();
  EXPECT_EQ(velmora::text_of(**reply), "reply");
  EXPECT_EQ(ws.cipher()->receive_counter(), 1u);

  // The close ends the stream, for good.
  for (int i = 0; i < 3; ++i) {
    auto end = next();
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_FALSE(end->has_value());
  }
  EXPECT_FALSE(server.line_starting("DONE").empty()) << server.errors();
}

// Messages across the header's three length forms, up to the size written as one frame and past it (where the
// library cuts the message into frames), plain and sealed, over ws and wss: python3-websockets checks every frame,
// its masking included, and sends each message back, which must come back as it went.
TEST_F(WebSocketInterop, MessagesOfEverySizeComeBackFromAnEchoServer) {
  std::array<uint8_t, 32> key_bytes;
  key_bytes.fill(0x33);
  const SecretKey key(key_bytes);
  const std::vector<size_t> sizes{0, 1, 2, 5, 125, 126, 127, 65535, 65536, 65552, 65553, 300000, 64};
  for (const std::string scheme : {"ws", "wss"}) {
    for (const bool sealed : {false, true}) {
      SCOPED_TRACE(scheme + (sealed ? " sealed" : " plain"));
      std::vector<std::string> extra;
      if (scheme == "wss") extra = {"--cert", certs_.pem("good"), "--key", certs_.key("good")};
      const velmora::testing::TempDir output("websocket-echo");
      ScriptServer server(output, "echo", extra);
      {
        asio::io_context io;
        const std::string host = scheme == "wss" ? "localhost" : "127.0.0.1";
        auto connected = connect(io, scheme + "://" + host + ":" + std::to_string(server.port()));
        ASSERT_TRUE(connected) << connected.error().message << server.errors();
        WebSocketTransport& ws = *connected;
        if (sealed) ws.set_cipher(SessionCipher(key));
        for (size_t size : sizes) {
          velmora::Bytes message(size);
          for (size_t i = 0; i < size; ++i) message[i] = static_cast<uint8_t>(i * 31 + size);
          ASSERT_TRUE(run_coro(io, ws.send_message(message))) << size;
          auto back = run_coro(io, ws.next());
          ASSERT_TRUE(back && back->has_value()) << size << " " << server.errors();
          EXPECT_EQ(**back, message) << size;
        }
      }
      EXPECT_FALSE(server.line_starting("DONE").empty()) << server.errors();
      EXPECT_EQ(server.errors(), "");
    }
  }
}

// A frame header announcing 16 MiB (the most a message may hold), 100 bytes of it, then the peer goes: the reader
// must not hold the announced length in memory while only those bytes have come.
TEST_F(WebSocketInterop, HugeAnnouncedFrameIsNotHeldInMemoryBeforeItsBytesArrive) {
  for (const std::string scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    std::vector<std::string> extra;
    if (scheme == "wss") extra = {"--cert", certs_.pem("good"), "--key", certs_.key("good")};
    const velmora::testing::TempDir output("websocket-huge-frame");
    ScriptServer server(output, "huge-frame", extra);
    asio::io_context io;
    const std::string host = scheme == "wss" ? "localhost" : "127.0.0.1";
    auto connected = connect(io, scheme + "://" + host + ":" + std::to_string(server.port()));
    ASSERT_TRUE(connected) << connected.error().message << server.errors();
    const long before = velmora::testing::peak_resident_kib();
    auto r = run_coro(io, connected->next());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("WebSocket protocol error: ")) << r.error().message;
    EXPECT_LT(velmora::testing::peak_resident_kib() - before, 8L << 10)
        << "KiB of peak resident growth for 100 received bytes";
    auto after = run_coro(io, connected->next());
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->has_value());
    EXPECT_FALSE(server.line_starting("DONE").empty()) << server.errors();
  }
}

// How the connection ends, as python3-websockets sees it: a message over the 16 MiB a message may hold fails the
// connection with code 1009 (too big) and is the protocol error, logged; a close from the server is answered with
// its own code and is the end of the stream. Either way every later read is the end of the stream.
TEST_F(WebSocketInterop, EndsOfTheConnectionAndTheCloseCodesSent) {
  struct Case {
    std::string scenario;
    std::optional<std::string> error;  // the first read's error; none: the end of the stream
    std::string client_close;
  };
  const Case cases[] = {
      {"oversize", "WebSocket protocol error: The WebSocket message exceeded the locally configured limit",
       "CLIENT-CLOSE 1009"},
      {"going-away", std::nullopt, "CLIENT-CLOSE 1001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    const velmora::testing::TempDir output("websocket-ends");
    ScriptServer server(output, c.scenario);
    velmora::log::ScopedLogCapture logs;
    asio::io_context io;
    auto connected = connect(io, "ws://127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(connected) << connected.error().message << server.errors();
    auto first = run_coro(io, connected->next());
    if (c.error) {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().kind, IoErrorKind::Other);
      EXPECT_EQ(first.error().message, *c.error);
      EXPECT_EQ(logs.count(Level::Error, c.error->substr(std::string("WebSocket protocol error: ").size())), 1u);
    } else {
      ASSERT_TRUE(first) << first.error().message;
      EXPECT_FALSE(first->has_value());
    }
    for (int i = 0; i < 2; ++i) {
      auto later = run_coro(io, connected->next());
      ASSERT_TRUE(later) << later.error().message;
      EXPECT_FALSE(later->has_value());
    }
    EXPECT_EQ(server.line_starting("CLIENT-CLOSE "), c.client_close) << server.errors();
    EXPECT_EQ(count_level(logs, Level::Error), c.error ? 1u : 0u);
  }
}

// A server that stops reading: once the connection is full, a send waits no longer than the send time-out (the
// connect's time-out) and fails with the time-out error, whichever way the message goes out (one frame of ours, or
// the library's frames for a message past the write buffer), plain and sealed, over ws and wss.
// Frames a server must not send, written past python3-websockets on its connection: each fails the first read
// with the library's text as the protocol error, logged once, and the client answers with the close code that
// says why (1002 a protocol error, 1007 data that is no UTF-8); every later read is the end of the stream.
TEST_F(WebSocketInterop, FramesAServerMustNotSendFailTheConnection) {
  struct Case {
    const char* name;
    std::string raw;  // hexadecimal
    std::string error;         // the library's text
    std::string client_close;  // the code of the client's close frame
  };
  const Case cases[] = {
      {"a masked frame", "8281010203045a", "The WebSocket frame was masked", "1002"},
      {"a reserved bit", "c20100", "The WebSocket frame contained illegal reserved bits", "1002"},
      {"an unknown opcode", "8300", "The WebSocket frame contained an illegal opcode", "1002"},
      {"a fragmented ping", "0900", "The WebSocket control frame was fragmented", "1002"},
      {"a ping of 126 bytes", "897e007e" + std::string(252, '0'), "The WebSocket control frame size was invalid",
       "1002"},
      {"a continuation with nothing to continue", "800100", "The WebSocket continuation frame was unexpected", "1002"},
      {"a text that is no UTF-8", "8102fffe", "The WebSocket frame payload was not valid utf8", "1007"},
      {"a close with code 1005 on the wire", "880203ed", "The WebSocket close frame reason code was invalid", "1002"},
      {"a close with a one-byte payload", "880103", "The WebSocket close frame payload size was invalid", "1002"},
      {"a close whose reason is no UTF-8", "880403e8fffe", "The WebSocket close frame payload was not valid utf8",
       "1002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const velmora::testing::TempDir output("websocket-raw");
    ScriptServer server(output, "raw", {"--raw", c.raw});
    velmora::log::ScopedLogCapture logs;
    asio::io_context io;
    auto connected = connect(io, "ws://127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(connected) << connected.error().message << server.errors();
    auto first = run_coro(io, connected->next());
    ASSERT_FALSE(first) << "the frame was taken";
    EXPECT_EQ(first.error().kind, IoErrorKind::Other);
    EXPECT_EQ(first.error().message, "WebSocket protocol error: " + c.error);
    EXPECT_EQ(logs.count(Level::Error, c.error), 1u);
    for (int i = 0; i < 2; ++i) {
      auto later = run_coro(io, connected->next());
      ASSERT_TRUE(later) << later.error().message;
      EXPECT_FALSE(later->has_value());
    }
    EXPECT_EQ(server.line_starting("CLIENT-CLOSE "), "CLIENT-CLOSE " + c.client_close + " ") << server.errors();
    EXPECT_EQ(count_level(logs, Level::Error), 1u);
  }
}

TEST_F(WebSocketInterop, ASendToAServerThatStopsReadingEndsAtTheSendTimeout) {
  struct Case {
    std::string scheme;
    bool sealed;
    size_t size;
  };
  const Case cases[] = {{"ws", false, 60000}, {"ws", true, 60000}, {"ws", false, 300000},
                        {"wss", false, 60000}, {"wss", true, 60000}, {"wss", false, 300000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme + (c.sealed ? " sealed " : " plain ") + std::to_string(c.size));
    std::vector<std::string> extra;
    if (c.scheme == "wss") extra = {"--cert", certs_.pem("good"), "--key", certs_.key("good")};
    const velmora::testing::TempDir output("websocket-stalled");
    ScriptServer server(output, "stalled", extra);
    asio::io_context io;
    const std::string host = c.scheme == "wss" ? "localhost" : "127.0.0.1";
    auto connected = connect(io, c.scheme + "://" + host + ":" + std::to_string(server.port()), 400);
    ASSERT_TRUE(connected) << connected.error().message << server.errors();
    WebSocketTransport& ws = *connected;
    ASSERT_EQ(ws.send_timeout_ms(), 400u);
    ASSERT_FALSE(server.line_starting("STALLED").empty()) << server.errors();
    if (c.sealed) ws.set_cipher(SessionCipher(SecretKey()));
    const velmora::Bytes message(c.size, 0x5a);
    std::optional<IoError> failure;
    std::chrono::steady_clock::duration failed_send{};
    // Loopback buffers hold a few MiB at most: 400 sends of 60 KB are well past them.
    for (int i = 0; i < 400 && !failure; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto sent = run_coro(io, ws.send_raw(message));
      if (!sent) {
        failure = sent.error();
        failed_send = std::chrono::steady_clock::now() - start;
      }
    }
    ASSERT_TRUE(failure) << "every send went through to a server that reads nothing";
    EXPECT_EQ(failure->message, "deadline has elapsed");
    EXPECT_EQ(failure->kind, IoErrorKind::TimedOut);
    EXPECT_GE(failed_send, std::chrono::milliseconds(350));
    EXPECT_LT(failed_send, std::chrono::milliseconds(5000));
  }
}

// A server that goes away while a send waits for room (it read nothing and dropped the connection, resetting it):
// that send fails with the system's error, and every later send fails too, at once, whether its message goes out
// as a frame of its own or through the library's writer.
TEST_F(WebSocketInterop, ASendTheServerRefusedFailsEveryLaterSendAtOnce) {
  struct Case {
    std::string scheme;
    bool sealed;
    size_t size;
  };
  const Case cases[] = {{"ws", false, 60000}, {"ws", true, 60000}, {"ws", false, 300000},
                        {"wss", false, 60000}, {"wss", true, 60000}, {"wss", false, 300000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme + (c.sealed ? " sealed " : " plain ") + std::to_string(c.size));
    std::vector<std::string> extra;
    if (c.scheme == "wss") extra = {"--cert", certs_.pem("good"), "--key", certs_.key("good")};
    const velmora::testing::TempDir output("websocket-dropped");
    ScriptServer server(output, "dropped", extra);
    asio::io_context io;
    const std::string host = c.scheme == "wss" ? "localhost" : "127.0.0.1";
    auto connected = connect(io, c.scheme + "://" + host + ":" + std::to_string(server.port()), 5000);
    ASSERT_TRUE(connected) << connected.error().message << server.errors();
    WebSocketTransport& ws = *connected;
    ASSERT_FALSE(server.line_starting("STALLED").empty()) << server.errors();
    if (c.sealed) ws.set_cipher(SessionCipher(SecretKey()));
    const velmora::Bytes message(c.size, 0x5a);
    std::optional<IoError> failure;
    for (int i = 0; i < 400 && !failure; ++i) {
      auto sent = run_coro(io, ws.send_raw(message));
      if (!sent) failure = sent.error();
    }
    ASSERT_TRUE(failure) << "every send went through to a server that dropped the connection";
    EXPECT_NE(failure->message, "deadline has elapsed");
    for (size_t size : {size_t{1}, c.size}) {
      const auto start = std::chrono::steady_clock::now();
      auto sent = run_coro(io, ws.send_raw(velmora::Bytes(size, 0x5b)));
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(sent) << "a send after the failure went through";
      EXPECT_NE(sent.error().message, "deadline has elapsed") << "the first failure: " << failure->message;
      EXPECT_LT(took, std::chrono::milliseconds(1000));
    }
  }
}

// A send cut off by its time-out while its message was going out to a server that had stopped reading: the
// server, reading on later, receives every message sent before it whole and nothing after, and every later send
// fails at once with the cut-off write's "Operation canceled", whether its message would go out as a frame of
// our own or through the library's writer. A frame of our own went on after the cut one's first bytes: the
// server took it as the rest of that frame's payload, and the send reported success.
TEST_F(WebSocketInterop, ASendCutOffByItsTimeoutLeavesNoHalfFrameBeforeTheNext) {
  struct Case {
    std::string scheme;
    bool sealed;
    size_t size;
  };
  const Case cases[] = {{"ws", false, 60000}, {"ws", true, 60000}, {"ws", false, 300000},
                        {"wss", false, 60000}, {"wss", true, 60000}, {"wss", false, 300000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme + (c.sealed ? " sealed " : " plain ") + std::to_string(c.size));
    std::vector<std::string> extra;
    if (c.scheme == "wss") extra = {"--cert", certs_.pem("good"), "--key", certs_.key("good")};
    const velmora::testing::TempDir output("websocket-paused");
    ScriptServer server(output, "paused", extra);
    asio::io_context io;
    const std::string host = c.scheme == "wss" ? "localhost" : "127.0.0.1";
    auto connected = connect(io, c.scheme + "://" + host + ":" + std::to_string(server.port()), 400);
    ASSERT_TRUE(connected) << connected.error().message << server.errors();
    ASSERT_FALSE(server.line_starting("STALLED").empty()) << server.errors();
    std::optional<WebSocketTransport> ws(std::move(*connected));
    if (c.sealed) ws->set_cipher(SessionCipher(SecretKey()));
    int whole = 0;
    std::optional<IoError> failure;
    for (int i = 0; i < 400 && !failure; ++i) {
      auto sent = run_coro(io, ws->send_raw(velmora::Bytes(c.size, static_cast<uint8_t>(i))));
      if (sent) {
        ++whole;
      } else {
        failure = sent.error();
      }
    }
    ASSERT_TRUE(failure) << "every send went through to a server that reads nothing";
    ASSERT_EQ(failure->message, "deadline has elapsed");
    ws->set_send_timeout_ms(0);
    for (size_t size : {size_t{7}, c.size}) {
      auto sent = run_coro(io, ws->send_raw(velmora::Bytes(size, 0xee)));
      ASSERT_FALSE(sent) << "a send after the cut-off one went through";
      EXPECT_EQ(sent.error().message, "Operation canceled");
    }
    ws.reset();
    ASSERT_FALSE(server.line_starting("ENDED").empty()) << server.errors();
    const std::string length = std::to_string(c.sealed ? c.size + kSealOverhead : c.size);
    const auto got = server.lines_starting("GOT ");
    ASSERT_EQ(got.size(), static_cast<size_t>(whole)) << "the server's messages differ from the ones sent whole";
    for (int i = 0; i < whole; ++i) {
      if (c.sealed) {
        EXPECT_TRUE(got[i].starts_with("GOT " + length + " ")) << i << ": " << got[i];
      } else {
        EXPECT_EQ(got[i], "GOT " + length + " " + std::to_string(i % 256));
      }
    }
    EXPECT_EQ(server.line_starting("ENDED"), "ENDED -1");
  }
}

// Servers that break off or answer wrongly inside the opening handshake (oracles/upgrade_peer.py, on Python's
// socket module): each ends the connect with "WebSocket error: " and the library's text after the one attempt of
// a "ws://" URL, nothing is taken for connected, and every failed attempt's socket is closed.
TEST_F(WebSocketInterop, UpgradesThatBreakOffOrAnswerWrongly) {
  const std::string peer = (velmora::testing::component_dir() / "tests/oracles/upgrade_peer.py").string();
  const std::string accept = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  struct Case {
    const char* name;
    std::string reply, message;
  };
  const Case cases[] = {
      {"closes at once", "", "WebSocket error: end of stream"},
      {"half a status line", "HTTP/1.1 10", "WebSocket error: partial message"},
      {"a head without its end", accept, "WebSocket error: partial message"},
      {"no HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "WebSocket error: bad version"},
      {"101 without the accept value", accept + "\r\n",
       "WebSocket error: The WebSocket handshake Sec-WebSocket-Accept field is missing"},
      {"101 with a wrong accept value", accept + "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
       "WebSocket error: The WebSocket handshake Sec-WebSocket-Accept field is invalid"},
  };
  auto descriptors = [] {
    std::error_code ec;
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd", ec), std::filesystem::directory_iterator());
  };
  const auto before = descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = testing::free_port();
    Server server(dir_, "upgrade",
                  {velmora::testing::debian_python(), peer, std::to_string(port), velmora::to_hex(c.reply)}, port);
    velmora::log::ScopedLogCapture logs;
    asio::io_context io;
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws/id";
    auto ws = connect(io, url);
    ASSERT_FALSE(ws) << "connected";
    EXPECT_EQ(ws.error().message, c.message) << server.log();
    EXPECT_EQ(logs.count(Level::Error, "WebSocket connection failed with tls_type Plain: " + url + ", " +
                                           c.message.substr(std::string("WebSocket error: ").size())),
              1u);
    EXPECT_EQ(count_level(logs, Level::Warn), 0u);
  }
  EXPECT_EQ(descriptors(), before) << "a failed connect kept its socket";
}

TEST_F(WebSocketInterop, RefusedUpgradesGiveTheTwoFinalTexts) {
  struct Case {
    std::string scenario, message;
  };
  const Case cases[] = {
      {"status-301", "WebSocket connection failed (HTTP error: 301 Moved Permanently). The server may not support "
                     "WebSocket."},
      {"status-404", "WebSocket error: HTTP error: 404 Not Found"},
  };
  for (const Case& c : cases) {
    ScriptServer server(dir_, c.scenario);
    velmora::log::ScopedLogCapture logs;
    asio::io_context io;
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/id";
    auto ws = connect(io, url);
    ASSERT_FALSE(ws) << c.scenario;
    EXPECT_EQ(ws.error().message, c.message);
    // A "ws://" URL: one attempt, no fallback warning, one error.
    EXPECT_EQ(count_level(logs, Level::Warn), 0u);
    EXPECT_EQ(logs.count_prefix("WebSocket connection failed with tls_type Plain: " + url + ", HTTP error: "), 1u);
  }
}

// URLs that fail before any connection: one that does not parse fails at once, with nothing logged or recorded;
// a scheme other than ws or wss fails each attempt of its chain alike (nothing is listening on port 9 either).
TEST_F(WebSocketInterop, UrlsThatCannotBeConnectedAndTheAttemptsTheyMake) {
  struct Case {
    std::string url;
    bool option;
    std::string error;
    std::vector<std::string> logged;  // the connect's warnings and error, in order, up to the URL
  };
  const Case cases[] = {
      {"not a url", true, "URL error: relative URL without a base", {}},
      {"wss://", true, "URL error: empty host", {}},
      {"ws://127.0.0.1:70000/ws/id", true, "URL error: invalid port number", {}},
      {"http://127.0.0.1:9/ws/id", true, "WebSocket error: URL error: URL scheme not supported",
       {"WebSocket connection failed with tls_type Plain: http://127.0.0.1:9/ws/id, URL error: URL scheme not "
        "supported"}},
      {"https://127.0.0.1:9/ws/id", false, "WebSocket error: URL error: URL scheme not supported",
       {"WebSocket connection with built-in TLS failed, try native TLS: https://127.0.0.1:9/ws/id, URL error: URL "
        "scheme not supported",
        "WebSocket connection failed with tls_type NativeTls: https://127.0.0.1:9/ws/id, URL error: URL scheme not "
        "supported"}},
      {"ftp://127.0.0.1:9/", true, "WebSocket error: URL error: URL scheme not supported",
       {"WebSocket connection with built-in TLS failed, try accept invalid certs: ftp://127.0.0.1:9/, URL error: URL "
        "scheme not supported",
        "WebSocket connection with built-in TLS failed, try native TLS: ftp://127.0.0.1:9/, URL error: URL scheme not "
        "supported",
        "WebSocket connection with native TLS failed, try accept invalid certs: ftp://127.0.0.1:9/, URL error: URL "
        "scheme not supported",
        "WebSocket connection failed with tls_type NativeTls: ftp://127.0.0.1:9/, URL error: URL scheme not "
        "supported"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    testing::InsecureTlsFallback option(c.option);
    velmora::log::ScopedLogCapture logs;
    asio::io_context io;
    auto ws = connect(io, c.url);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().message, c.error);
    std::vector<std::string> logged;
    for (const auto& record : logs.records()) {
      if (record.level == Level::Warn || record.level == Level::Error) logged.push_back(record.message);
    }
    EXPECT_EQ(logged, c.logged);
    // Nothing recorded: plain URLs read as Plain by rule, the others find nothing.
    const bool plain = c.url.starts_with("http://") || c.url.starts_with("ws://");
    EXPECT_EQ(common::tls_cache_get_type(c.url), plain ? std::optional(TlsType::Plain) : std::nullopt);
  }
}

TEST_F(WebSocketInterop, WsIsOneAttemptAndLeavesNothingForWss) {
  testing::InsecureTlsFallback option(true);
  FakeRendezvous plain(dir_, 0, {"--websocket"});
  asio::io_context io;
  auto ws = connect(io, "ws://localhost:" + std::to_string(plain.port()));
  ASSERT_TRUE(ws) << ws.error().message;
  EXPECT_EQ(common::tls_cache_get_type("wss://localhost:" + std::to_string(plain.port())), std::nullopt);
  EXPECT_EQ(common::tls_cache_get_accept_invalid("wss://localhost:" + std::to_string(plain.port())), std::nullopt);
}

TEST_F(WebSocketInterop, SelfSignedWssWithTheOptionOnIsReachedOnTheSecondAttemptAndCached) {
  testing::InsecureTlsFallback option(true);
  std::vector<std::string> tls{"--websocket", "--cert", certs_.pem("self-signed"), "--key", certs_.key("self-signed")};
  {
    FakeRendezvous server(dir_, 1, tls, "first");
    const std::string url = "wss://localhost:" + std::to_string(server.port()) + "/ws/id";
    velmora::log::ScopedLogCapture logs;
    asio::io_context io;
    auto ws = connect(io, url);
    ASSERT_TRUE(ws) << ws.error().message;
    EXPECT_EQ(logs.count_prefix("WebSocket connection with built-in TLS failed, try accept invalid certs: " + url +
                                ", certificate verify failed"),
              1u);
    EXPECT_EQ(count_level(logs, Level::Warn), 2u);  // the fallback, and the unverified connection
    EXPECT_TRUE(logs.contains(Level::Warn, "TLS connection to localhost with built-in TLS does not verify"));
    EXPECT_EQ(common::tls_cache_get_type(url), TlsType::BuiltinTls);
    EXPECT_EQ(common::tls_cache_get_accept_invalid(url), true);
    Stream stream(std::move(*ws));
    ASSERT_TRUE(run_coro(io, testing::client_handshake(stream, server.key()))) << server.errors();
    testing::exchange_sealed_requests(io, stream, server);
  }
  // The next connect to that host succeeds in one attempt with the recorded choice (a new server, same host and a
  // new port: the record of the first port stays; it is re-made for this one).
  FakeRendezvous server(dir_, 1, tls, "second");
  const std::string url = "wss://localhost:" + std::to_string(server.port());
  common::tls_cache_upsert(url, TlsType::BuiltinTls, true);
  velmora::log::ScopedLogCapture logs;
  asio::io_context io;
  auto ws = connect(io, url);
  ASSERT_TRUE(ws) << ws.error().message;
  EXPECT_EQ(logs.count_prefix("WebSocket connection with"), 0u);
}

TEST_F(WebSocketInterop, SelfSignedWssWithTheOptionOffTriesBothBackendsThenFails) {
  testing::InsecureTlsFallback option(false);
  FakeRendezvous server(dir_, 1, {"--websocket", "--cert", certs_.pem("self-signed"), "--key", certs_.key("self-signed")});
  const std::string url = "wss://localhost:" + std::to_string(server.port());
  velmora::log::ScopedLogCapture logs;
  asio::io_context io;
  auto ws = connect(io, url);
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().message.starts_with("WebSocket error: certificate verify failed")) << ws.error().message;
  EXPECT_EQ(logs.count_prefix("WebSocket connection with built-in TLS failed, try native TLS: " + url), 1u);
  EXPECT_EQ(logs.count_prefix("WebSocket connection failed with tls_type NativeTls: " + url), 1u);
  EXPECT_EQ(count_level(logs, Level::Warn), 1u);
  EXPECT_EQ(common::tls_cache_get_type(url), std::nullopt);
}

TEST_F(WebSocketInterop, FourAttemptsWhenNothingWorksAndTheOptionIsOn) {
  // A server that speaks only TLS 1.1 fails every attempt of the longest chain.
  testing::InsecureTlsFallback option(true);
  const uint16_t port = testing::free_port();
  Server server(dir_, "s_server-tls1.1",
                {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                 certs_.pem("good"), "-key", certs_.key("good"), "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-quiet"},
                port);
  const std::string url = "wss://localhost:" + std::to_string(port);
  velmora::log::ScopedLogCapture logs;
  asio::io_context io;
  auto ws = connect(io, url);
  ASSERT_FALSE(ws);
  std::vector<std::string> attempts;
  for (const auto& record : logs.records()) {
    if (record.message.starts_with("WebSocket connection")) attempts.push_back(record.message);
  }
  ASSERT_EQ(attempts.size(), 4u);
  EXPECT_TRUE(attempts[0].starts_with("WebSocket connection with built-in TLS failed, try accept invalid certs: " + url))
      << attempts[0];
  EXPECT_TRUE(attempts[1].starts_with("WebSocket connection with built-in TLS failed, try native TLS: " + url))
      << attempts[1];
  EXPECT_TRUE(attempts[2].starts_with("WebSocket connection with native TLS failed, try accept invalid certs: " + url))
      << attempts[2];
  EXPECT_TRUE(attempts[3].starts_with("WebSocket connection failed with tls_type NativeTls: " + url)) << attempts[3];
  EXPECT_EQ(common::tls_cache_get_type(url), std::nullopt);
}

TEST_F(WebSocketInterop, ACachedTypeMakesOneAttemptAndTheTimeoutEndsTheChain) {
  testing::InsecureTlsFallback option(true);
  FakeRendezvous server(dir_, 1, {"--websocket", "--cert", certs_.pem("self-signed"), "--key", certs_.key("self-signed")});
  const std::string url = "wss://localhost:" + std::to_string(server.port());
  common::tls_cache_upsert(url, TlsType::BuiltinTls, false);
  {
    velmora::log::ScopedLogCapture logs;
    asio::io_context io;
    auto ws = connect(io, url);
    ASSERT_FALSE(ws);
    EXPECT_EQ(count_level(logs, Level::Warn), 0u);
    EXPECT_EQ(logs.count_prefix("WebSocket connection failed with tls_type BuiltinTls: "), 1u);
  }
  // A server that accepts the connection and never answers: the first attempt's time-out ends everything.
  asio::io_context silent_io;
  asio::ip::tcp::acceptor acceptor(silent_io, {asio::ip::address_v4::loopback(), 0});
  const std::string silent = "wss://localhost:" + std::to_string(acceptor.local_endpoint().port());
  std::thread holder([&] {
    asio::ip::tcp::socket socket(silent_io);
    acceptor.accept(socket);
    char buffer[1024];
    boost::system::error_code ec;
    while (!ec) socket.read_some(asio::buffer(buffer), ec);
  });
  velmora::log::ScopedLogCapture logs;
  asio::io_context io;
  auto ws = connect(io, silent, 300);
  holder.join();
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message, "deadline has elapsed");
  EXPECT_EQ(ws.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(logs.count_prefix("WebSocket connection"), 0u);
}

TEST_F(WebSocketInterop, AWssUrlNeverRunsWithoutTls) {
  testing::InsecureTlsFallback option(false);
  FakeRendezvous server(dir_, 0, {"--websocket", "--cert", certs_.pem("good"), "--key", certs_.key("good")});
  const std::string url = "wss://localhost:" + std::to_string(server.port());
  // A Plain record for the host (no connect of ours writes one) counts as nothing recorded.
  common::tls_cache_upsert(url, TlsType::Plain, false);
  asio::io_context io;
  auto ws = connect(io, url);
  ASSERT_TRUE(ws) << ws.error().message;
  EXPECT_EQ(common::tls_cache_get_type(url), TlsType::BuiltinTls);
}

}  // namespace
}  // namespace service::transport
