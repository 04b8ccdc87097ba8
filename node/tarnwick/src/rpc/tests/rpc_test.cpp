// Client, server and bidirectional manager over in-memory tunnels.
#include <gtest/gtest.h>

#include <malloc.h>

#include <map>
#include <numeric>
#include <random>

#include "rpc_harness.hpp"
#include "tarnwick/rpc/bidirect.hpp"
#include "tarnwick/rpc/compressor.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/capture.hpp"

#include <boost/asio/detached.hpp>

namespace tarnwick::rpc {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using stats::LabelSet;
using stats::LabelType;
using stats::MetricName;
namespace asio = boost::asio;

// What a peer's raw request to the test service names: domain "net", service and proto "TestService".
::common::RpcDescriptor test_service_descriptor(std::uint32_t method_index) {
  ::common::RpcDescriptor d;
  d.set_domain_name("net");
  d.set_service_name("TestService");
  d.set_proto_name("TestService");
  d.set_method_index(method_index);
  return d;
}

// Two managers whose tunnels are joined through a relay that records every RpcPacket it carries.
struct Pair {
  asio::any_io_executor ex;
  std::shared_ptr<TestServiceState> state = std::make_shared<TestServiceState>();
  std::unique_ptr<BidirectRpcManager> a;
  std::unique_ptr<BidirectRpcManager> b;
  std::shared_ptr<std::vector<::common::RpcPacket>> seen = std::make_shared<std::vector<::common::RpcPacket>>();
  velmora::async::ReapedTaskSet relays;

  explicit Pair(asio::any_io_executor e, velmora::async::Clock& clock = velmora::async::real_clock())
      : ex(e), a(std::make_unique<BidirectRpcManager>(e, clock)), b(std::make_unique<BidirectRpcManager>(e, clock)),
        relays(e) {
    b->server().registry()->register_service(std::make_shared<TestService>(state), "net");
    auto [a1, a2] = tunnel::create_ring_tunnel_pair();
    auto [b1, b2] = tunnel::create_ring_tunnel_pair();
    a->run_with_tunnel(std::move(a1));
    b->run_with_tunnel(std::move(b2));
    auto [a2s, a2k] = a2->split();
    auto [b1s, b1k] = b1->split();
    relays.spawn(relay(std::move(a2s), std::move(b1k), seen), "relay a->b");
    relays.spawn(relay(std::move(b1s), std::move(a2k), seen), "relay b->a");
    keep_.push_back(std::move(a2));
    keep_.push_back(std::move(b1));
  }

  static asio::awaitable<void> relay(tunnel::StreamPtr from, tunnel::SinkPtr to,
                                     std::shared_ptr<std::vector<::common::RpcPacket>> seen) {
    while (auto item = co_await from->next()) {
      if (!*item) continue;
      if (auto p = decode_rpc_packet(item->value())) seen->push_back(p.value());
      (void)co_await to->wait_ready();
      (void)to->push(std::move(*item).value());
    }
  }

  ScopedRpcClient client(std::string domain = "net") { return a->client().scoped(1, 2, std::move(domain)); }

 private:
  std::vector<tunnel::TunnelPtr> keep_;
};

// A server serving the test service and a client, each started with its transport ends at hand, not joined: a
// test plays the wire between them packet by packet.
struct BareEnds {
  std::shared_ptr<TestServiceState> state = std::make_shared<TestServiceState>();
  RpcServer server;
  tunnel::MpscTunnelSender to_server;
  tunnel::StreamPtr from_server;
  RpcClient client;
  tunnel::StreamPtr requests;
  tunnel::MpscTunnelSender to_client;

  BareEnds(const asio::any_io_executor& ex, velmora::async::Clock& clock)
      : server(std::make_shared<ServiceRegistry>(), ex, clock), to_server(started_server(state)),
        from_server(server.transport_stream()), client(ex, clock), requests(started_client()),
        to_client(client.transport_sink()) {}

 private:
  tunnel::MpscTunnelSender started_server(const std::shared_ptr<TestServiceState>& served) {
    server.registry()->register_service(std::make_shared<TestService>(served), "net");
    server.start();
    return server.transport_sink();
  }
  tunnel::StreamPtr started_client() {
    client.start();
    return client.transport_stream();
  }
};

BaseController ctrl(std::int32_t timeout_ms = 5000) {
  BaseController c;
  c.timeout_ms = timeout_ms;
  return c;
}

TEST(Rpc, CallRoundTripAndReplyEnvelope) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    Pair pair(co_await asio::this_coro::executor, clock);
    BaseController c = ctrl();
    c.trace_id = 42;
    auto r = co_await pair.client().call(c, "TestService", "echo", 1, url("hello"));
    EXPECT_TRUE(r);
    EXPECT_EQ(text_of(r.value()), "hello");
    EXPECT_EQ(*c.get_raw_output(), url("hello"));
    EXPECT_EQ(pair.seen->size(), 2u);
    if (pair.seen->size() != 2) co_return;
    const auto& req = (*pair.seen)[0];
    const auto& rep = (*pair.seen)[1];
    EXPECT_TRUE(req.is_request());
    EXPECT_FALSE(rep.is_request());
    EXPECT_EQ(rep.from_peer(), req.to_peer());
    EXPECT_EQ(rep.to_peer(), req.from_peer());
    EXPECT_EQ(rep.transaction_id(), req.transaction_id());
    EXPECT_EQ(rep.trace_id(), 42);
    EXPECT_EQ(rep.rpc_descriptor().service_name(), "TestService");
    EXPECT_EQ(rep.compression_info().accepted_algo(), ::common::Zstd);
    // The service saw the default controller, whatever the request said, with the request bytes as raw input.
    EXPECT_EQ(pair.state->seen.size(), 1u);
    if (pair.state->seen.size() != 1) co_return;
    EXPECT_EQ(pair.state->seen[0].timeout_ms, 5000);
    EXPECT_EQ(pair.state->seen[0].trace_id, 0);
    EXPECT_EQ(*pair.state->seen[0].get_raw_input(), url("hello"));
    EXPECT_TRUE(pair.state->seen[0].tunnel_info != nullptr);
  }());
}

TEST(Rpc, CompressionIsNegotiatedPerDestination) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    Pair pair(co_await asio::this_coro::executor, clock);
    std::string big(6000, 'z');
    auto first = co_await pair.client().call(ctrl(), "TestService", "echo", 1, url(big));
    if (!first) ADD_FAILURE() << display(first.error());
    EXPECT_EQ(text_of(first.value()), big);
    // First request uncompressed (nothing known of peer 2, several pieces); its reply zstd (the request accepted zstd).
    auto first_piece = [&](bool request) {
      for (const auto& p : *pair.seen) {
        if (p.is_request() == request && p.piece_idx() == 0) return p;
      }
      return ::common::RpcPacket();
    };
    EXPECT_EQ(first_piece(true).compression_info().algo(), ::common::None);
    EXPECT_GT(first_piece(true).total_pieces(), 1u);
    EXPECT_EQ(first_piece(false).compression_info().algo(), ::common::Zstd);
    pair.seen->clear();
    auto second = co_await pair.client().call(ctrl(), "TestService", "echo", 1, url(big));
    EXPECT_EQ(text_of(second.value()), big);
    EXPECT_EQ(first_piece(true).compression_info().algo(), ::common::Zstd);
    EXPECT_EQ(first_piece(true).total_pieces(), 1u);
    // A large body spans many pieces each way and is merged back.
    // (The Url field is a protobuf string, so the noise is drawn from printable characters.)
    std::mt19937 rng(3);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string noise(60000, '\0');
    for (auto& ch : noise) ch = alphabet[rng() % alphabet.size()];
    pair.seen->clear();
    auto third = co_await pair.client().call(ctrl(), "TestService", "echo", 1, url(noise));
    EXPECT_EQ(text_of(third.value()), noise);
    EXPECT_GT(pair.seen->size(), 40u);
  }());
}

TEST(Rpc, RawInputReplacesTheTypedRequest) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    Pair pair(co_await asio::this_coro::executor, clock);
    BaseController c = ctrl();
    c.set_raw_input(url("raw bytes"));
    auto r = co_await pair.client().call(c, "TestService", "echo", 1, url("typed"));
    EXPECT_EQ(text_of(r.value()), "raw bytes");
  }());
}

TEST(Rpc, ServerErrorsReachTheCaller) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    Pair pair(co_await asio::this_coro::executor, clock);
    auto other_domain = co_await pair.client("tcp").call(ctrl(), "TestService", "echo", 1, url("x"));
    EXPECT_EQ(display(other_domain.error()), "Invalid service name: TestService, proto name: ");
    auto unknown = co_await pair.client().call(ctrl(), "Nope", "echo", 1, url("x"));
    EXPECT_EQ(unknown.error().kind, RpcErrorKind::InvalidServiceKey);
    for (std::uint8_t index : {0, 4}) {
      auto bad = co_await pair.client().call(ctrl(), "TestService", "?", index, url("x"));
      EXPECT_EQ(bad.error().kind, RpcErrorKind::InvalidMethodIndex);
      EXPECT_EQ(bad.error().method_index, index);
    }
    const std::string garbage("\xff\xff");
    auto undecodable = co_await pair.client().call(ctrl(), "TestService", "typed", 3, garbage);
    EXPECT_EQ(display(undecodable.error()), "Decode error: decode error");
    auto typed = co_await pair.client().call(ctrl(), "TestService", "typed", 3, url("tcp://1.2.3.4:5"));
    EXPECT_EQ(text_of(typed.value()), "typed:tcp://1.2.3.4:5");
  }());
}

TEST(Rpc, MethodIndexTravelsAsItsLowByte) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    Pair pair(co_await asio::this_coro::executor, clock);
    // The client's index is one byte; a raw request packet carries 257, which reaches method 1.
    auto sink = pair.b->server().transport_sink();
    ::common::RpcRequest req;
    req.set_request(url("via 257"));
    req.set_timeout_ms(1000);
    const ::common::RpcDescriptor d = test_service_descriptor(257);
    ::common::RpcCompressionInfo info;
    info.set_algo(::common::None);
    info.set_accepted_algo(::common::None);
    for (auto& p : build_rpc_packets(9, 2, d, 1, true, req.SerializeAsString(), 0, info)) {
      (void)co_await sink.send(std::move(p));
    }
    co_await clock.sleep_for(50ms);
    EXPECT_EQ(pair.state->seen.size(), 1u);
  }());
}

TEST(Rpc, TimeoutsOnBothSides) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    Pair pair(co_await asio::this_coro::executor, clock);
    // Client side: timeout_ms 0 fails at once, the call's entry is gone, a late reply is dropped with a warning.
    velmora::log::ScopedLogCapture capture;
    auto zero = co_await pair.client().call(ctrl(0), "TestService", "slow", 2, url(""));
    EXPECT_EQ(zero.error().kind, RpcErrorKind::Timeout);
    EXPECT_EQ(pair.a->client().shared()->inflight_requests.len(), 0u);
    // Server side: a service that waits is cancelled at the deadline with "Elapsed(())".
    auto slow = co_await pair.client().call(ctrl(100), "TestService", "slow", 2, url(""));
    EXPECT_EQ(slow.error().kind, RpcErrorKind::Timeout);  // the caller's own deadline is the same
    co_await clock.sleep_for(100ms);
    pair.state->release.notify_all();
    co_await clock.sleep_for(20ms);
    EXPECT_GE(capture.count("No inflight request found for key"), 1u);
    // The service is free again: a quick call after the cancelled ones succeeds.
    auto quick = co_await pair.client().call(ctrl(300), "TestService", "echo", 1, url("q"));
    EXPECT_EQ(text_of(quick.value()), "q");
  }());
}

// Nobody reads the client's request queue: a call whose one piece is queued at once is timed out by the client's
// deadline sweeper, and one with more pieces than the queue holds waits for room under the time it has left; both
// end with the time-out exactly at their deadline and leave no entry behind.
TEST(RpcClient, CallsOverAStalledTransportTimeOutAtTheirDeadline) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    RpcClient client(co_await asio::this_coro::executor, clock);
    client.start();
    auto scoped = client.scoped(1, 2, "net");
    struct Case {
      const char* what;
      std::size_t bytes;
    };
    const Case cases[] = {{"one piece, queued at once", 10}, {"more pieces than the queue holds", 60000}};
    std::mt19937 rng(5);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      std::string body(c.bytes, '\0');
      for (auto& ch : body) ch = alphabet[rng() % alphabet.size()];
      const auto start = clock.now();
      auto r = co_await scoped.call(ctrl(100), "TestService", "echo", 1, url(body));
      if (r) {
        ADD_FAILURE() << "the call succeeded";
        continue;
      }
      EXPECT_EQ(r.error().kind, RpcErrorKind::Timeout);
      EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(100));
      EXPECT_EQ(client.shared()->inflight_requests.len(), 0u);
    }
  }());
}

// Calls whose request and reply bodies lie around the limits that choose the fast paths: bodies short enough to
// skip zstd, the largest body of one piece, and longer ones merged from pieces on both sides (the first call to the
// destination goes uncompressed; the second, once the reply announced zstd, compressed when that shrinks it). Each
// echo comes back whole, and every first piece announces zstd only for a body zstd made shorter.
TEST(Rpc, BodiesAroundTheCompressionAndOnePieceLimitsRoundTrip) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    Pair pair(co_await asio::this_coro::executor, clock);
    std::mt19937 rng(11);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto noise = [&](std::size_t n) {
      std::string text(n, '\0');
      for (auto& ch : text) ch = alphabet[rng() % alphabet.size()];
      return text;
    };
    struct Case {
      const char* what;
      std::string text;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"request body under the zstd limit", "abcd"},
        {"request body at the zstd limit", "abcde"},
        {"request body just over the zstd limit", "abcdef"},
        {"repeated text that zstd shrinks", std::string(40, 'r')},
        {"just under one piece", noise(1150)},
        {"one piece or two", noise(1200)},
        {"two pieces", noise(1300)},
        {"several pieces each way", noise(5000)},
    };
    for (const auto& c : cases) {
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(std::string(c.what) + (round == 0 ? ", first call" : ", second call"));
        pair.seen->clear();
        auto r = co_await pair.client().call(ctrl(), "TestService", "echo", 1, url(c.text));
        if (!r) {
          ADD_FAILURE() << display(r.error());
          continue;
        }
        EXPECT_EQ(text_of(r.value()), c.text);
        std::map<std::pair<bool, std::uint32_t>, std::string> bodies;
        for (const auto& p : *pair.seen) bodies[{p.is_request(), p.piece_idx()}] += p.body();
        for (const auto& p : *pair.seen) {
          if (p.piece_idx() != 0) continue;
          std::string whole;
          for (std::uint32_t i = 0; i < p.total_pieces(); ++i) whole += bodies[{p.is_request(), i}];
          ::common::RpcPacket merged = p;
          merged.set_body(whole);
          auto plain = uncompressed_rpc_body(merged);
          if (!plain) {
            ADD_FAILURE() << plain.error().message();
            continue;
          }
          if (p.compression_info().algo() == ::common::Zstd) {
            EXPECT_LT(whole.size(), plain->size());
          } else {
            EXPECT_EQ(p.compression_info().algo(), ::common::None);
            EXPECT_EQ(whole, *plain);
            if (round == 1 || !p.is_request()) {
              // Only what zstd cannot shrink goes plain once zstd is accepted.
              EXPECT_GE(compress_bytes(*plain, CompressorAlgo::ZstdDefault).value().size(), plain->size());
            }
          }
        }
      }
    }
    EXPECT_EQ(pair.a->client().shared()->inflight_requests.len(), 0u);
    EXPECT_EQ(pair.b->server().pending_mergers(), 0u);
  }());
}

// Calls cut short at their deadline, on the client and in the server's service, leave nothing behind: no in-flight
// entry or deadline on the client, no request in service or merger on the server, and every per-peer request slot
// given back (more time-outs than a peer may have requests in service, then a call that is served).
TEST(Rpc, CallsEndedAtTheirDeadlineLeaveNothingBehind) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    Pair pair(co_await asio::this_coro::executor, clock);
    velmora::log::ScopedLogCapture capture;
    for (std::size_t i = 0; i < kMaxRequestsPerPeer + 2; ++i) {
      const auto start = clock.now();
      auto r = co_await pair.client().call(ctrl(100), "TestService", "slow", 2, url(std::string(i * 40, 's')));
      if (r) {
        ADD_FAILURE() << "the call succeeded";
        continue;
      }
      EXPECT_EQ(r.error().kind, RpcErrorKind::Timeout);
      EXPECT_EQ(clock.now() - start, 100ms);
    }
    // The server's deadlines are the same as the client's: its services are cancelled by now or a moment later.
    for (int i = 0; i < 100 && pair.b->server().requests_in_service() > 0; ++i) co_await clock.sleep_for(1ms);
    EXPECT_EQ(pair.b->server().requests_in_service(), 0u);
    EXPECT_EQ(pair.b->server().pending_mergers(), 0u);
    EXPECT_EQ(pair.a->client().shared()->inflight_requests.len(), 0u);
    EXPECT_EQ(pair.a->client().shared()->deadlines.pending(), 0u);
    auto served = co_await pair.client().call(ctrl(), "TestService", "echo", 1, url("after"));
    EXPECT_EQ(text_of(served.value()), "after");
    EXPECT_EQ(capture.count("too many concurrent rpc requests from peer, refused"), 0u);
    EXPECT_EQ(pair.a->client().shared()->deadlines.pending(), 0u);
  }());
}

// A reply resumes its call inside the client's inbound pump. A caller that then ends both managers at once (its
// code runs on that pump's stack) leaves nothing broken: the pump stops at its next wait, and a new pair serves.
TEST(BidirectRpcManager, ACallerResumedByItsReplyMayEndBothManagersAtOnce) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int round = 0; round < 3; ++round) {
      auto pair = std::make_unique<Pair>(ex, clock);
      auto client = pair->client();
      auto r = co_await client.call(ctrl(), "TestService", "echo", 1, url("round"));
      EXPECT_EQ(text_of(r.value()), "round");
      pair.reset();
      auto again = co_await client.call(ctrl(50), "TestService", "echo", 1, url("gone"));
      EXPECT_FALSE(again);
      co_await clock.sleep_for(20ms);
    }
  }());
}

// Nobody reads the far end of the ring: a call's pieces go straight into the ring while it has room, the rest queue
// behind them, and the call still ends with the time-out at its deadline. What reaches the ring once the far end
// reads is the call's pieces from the first on, each once and in order.
TEST(BidirectRpcManager, PiecesTheRingCannotTakeQueueInOrderAndTheCallStillEndsAtItsDeadline) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    BidirectRpcManager m(co_await asio::this_coro::executor, clock);
    auto [mine, theirs] = tunnel::create_ring_tunnel_pair();
    m.run_with_tunnel(std::move(mine));
    auto [far_stream, far_sink] = theirs->split();
    auto client = m.client().scoped(1, 2, "net");
    std::mt19937 rng(11);
    std::string body(200000, '\0');
    for (auto& ch : body) ch = static_cast<char>('a' + rng() % 26);
    const auto start = clock.now();
    auto r = co_await client.call(ctrl(100), "TestService", "echo", 1, url(body));
    if (r) {
      ADD_FAILURE() << "the call succeeded";
      co_return;
    }
    EXPECT_EQ(r.error().kind, RpcErrorKind::Timeout);
    EXPECT_EQ(clock.now() - start, 100ms);
    EXPECT_EQ(m.client().shared()->inflight_requests.len(), 0u);
    std::vector<std::uint32_t> indices;
    std::uint32_t total = 0;
    for (int idle = 0; idle < 3;) {
      auto p = far_stream->try_next();
      if (!p) {
        ++idle;
        co_await clock.sleep_for(1ms);
        continue;
      }
      idle = 0;
      auto piece = decode_rpc_packet(*p).value();
      total = piece.total_pieces();
      indices.push_back(piece.piece_idx());
    }
    EXPECT_GT(total, tunnel::kRingCapacity + tunnel::kMpscQueueCapacity);
    // The ring's worth, then what queued behind it (the request queue's worth, and the one its writer held).
    EXPECT_GE(indices.size(), std::size_t{tunnel::kRingCapacity + tunnel::kMpscQueueCapacity});
    EXPECT_LT(indices.size(), std::size_t{total});
    std::vector<std::uint32_t> in_order(indices.size());
    std::iota(in_order.begin(), in_order.end(), 0u);
    EXPECT_EQ(indices, in_order);
  }());
}

// A caller that gives up on a call while its reply is still to come: the late reply finds no call, is dropped with
// the warning, and the next call is answered as usual, whichever way the caller gave up.
TEST(Rpc, AReplyAfterItsCallerGaveUpIsDroppedWhicheverWayTheCallerGaveUp) {
  enum class GiveUp { kOwnTimeoutAroundTheCall, kTaskCancelled };
  struct Case {
    const char* what;
    GiveUp how;
  };
  const Case cases[] = {{"the caller's own time-out around the call", GiveUp::kOwnTimeoutAroundTheCall},
                        {"the caller's task cancelled", GiveUp::kTaskCancelled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    velmora::async::ManualClock clock;
    run_test(io, clock, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Pair pair(ex, clock);
      velmora::log::ScopedLogCapture capture;
      auto client = pair.client();
      if (c.how == GiveUp::kOwnTimeoutAroundTheCall) {
        auto limited = co_await velmora::async::timeout(clock, 30ms,
                                                        client.call(ctrl(), "TestService", "slow", 2, url("")));
        EXPECT_FALSE(limited);
      } else {
        auto task = velmora::async::spawn(ex, client.call(ctrl(), "TestService", "slow", 2, url("")), "caller");
        co_await clock.sleep_for(30ms);
        task.cancel();
        co_await clock.sleep_for(1ms);
        EXPECT_TRUE(task.is_finished());
      }
      EXPECT_EQ(pair.state->slow_waiting.load(), 1);
      EXPECT_EQ(pair.a->client().shared()->inflight_requests.len(), 0u);
      pair.state->release.notify_all();
      co_await clock.sleep_for(20ms);
      EXPECT_EQ(capture.count("No inflight request found for key"), 1u);
      auto next = co_await client.call(ctrl(), "TestService", "echo", 1, url("next"));
      EXPECT_EQ(text_of(next.value()), "next");
    }());
  }
}

// A reply whose call is gone is logged with the call's key and the whole in-flight table: every waiting call's key
// with its entry (its sender and start time), so that the line tells which calls were still waiting.
TEST(RpcClient, AReplyWithoutItsCallIsLoggedWithEveryWaitingCallAndItsEntry) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  velmora::log::ScopedLogCapture capture;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    RpcClient client(ex, clock);
    client.start();
    auto requests = client.transport_stream();
    auto replies = client.transport_sink();
    std::optional<velmora::Result<std::string, RpcError>> waiting;
    std::optional<velmora::Result<std::string, RpcError>> given_up;
    const auto call = [&](std::int32_t timeout_ms, auto& out) -> asio::awaitable<void> {
      out.emplace(co_await client.scoped(1, 2, "net").call(ctrl(timeout_ms), "S", "m", 1, url("q")));
    };
    asio::co_spawn(ex, call(60000, waiting), asio::detached);
    auto waiting_request = decode_rpc_packet((co_await requests->next())->value()).value();
    asio::co_spawn(ex, call(10, given_up), asio::detached);
    auto given_up_request = decode_rpc_packet((co_await requests->next())->value()).value();
    co_await clock.sleep_for(50ms);
    EXPECT_EQ(given_up->error().kind, RpcErrorKind::Timeout);

    ::common::RpcResponse ok;
    ok.set_response(url("late"));
    ::common::RpcCompressionInfo info;
    info.set_algo(::common::None);
    info.set_accepted_algo(::common::Zstd);
    for (auto& p : build_rpc_packets(2, 1, given_up_request.rpc_descriptor(), given_up_request.transaction_id(), false,
                                     ok.SerializeAsString(), 0, info)) {
      (void)co_await replies.send(std::move(p));
    }
    co_await clock.sleep_for(10ms);
    const auto records = capture.records();
    const auto line = std::find_if(records.begin(), records.end(), [](const velmora::log::CapturedRecord& r) {
      return r.message == "No inflight request found for key";
    });
    EXPECT_NE(line, records.end());
    if (line == records.end()) co_return;
    EXPECT_EQ(line->field("key"), debug_string(InflightRequestKey{1, 2, given_up_request.transaction_id()}));
    const std::string table = line->field("inflight_requests");
    const std::string entry_start = "{" + debug_string(InflightRequestKey{1, 2, waiting_request.transaction_id()}) +
                                    ": InflightRequest { sender: OneshotSender { closed: false }, start_time: Instant { tv_sec: ";
    EXPECT_TRUE(table.starts_with(entry_start)) << table;
    EXPECT_TRUE(table.ends_with(" } }}")) << table;
    EXPECT_NE(table.find(", tv_nsec: "), std::string::npos) << table;
    EXPECT_FALSE(waiting.has_value());
  }());
}

TEST(RpcServer, TimeoutZeroServesAServiceThatNeedsNoWaitAndTimesOutOneThatWaits) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    Pair pair(co_await asio::this_coro::executor, clock);
    // Raw requests with timeout_ms 0 straight into the server (a client would give up at once itself); the replies
    // are read off the relay.
    auto sink = pair.b->server().transport_sink();
    auto send = [&](std::int64_t transaction, std::uint32_t method, std::string text) -> asio::awaitable<void> {
      ::common::RpcRequest req;
      req.set_request(url(text));
      req.set_timeout_ms(0);
      const ::common::RpcDescriptor d = test_service_descriptor(method);
      ::common::RpcCompressionInfo info;
      info.set_algo(::common::None);
      for (auto& p : build_rpc_packets(1, 2, d, transaction, true, req.SerializeAsString(), 0, info)) {
        (void)co_await sink.send(std::move(p));
      }
    };
    auto reply_of = [&](std::int64_t transaction) {
      ::common::RpcResponse response;
      for (const auto& p : *pair.seen) {
        if (!p.is_request() && p.transaction_id() == transaction) {
          EXPECT_TRUE(response.ParseFromString(p.body()));
        }
      }
      return response;
    };
    co_await send(501, 1, "at once");
    co_await send(502, 2, "must wait");
    co_await clock.sleep_for(50ms);
    auto quick = reply_of(501);
    EXPECT_FALSE(quick.has_error());
    EXPECT_EQ(text_of(quick.response()), "at once");
    auto slow = reply_of(502);
    EXPECT_TRUE(slow.has_error());
    EXPECT_EQ(slow.error().timeout().error_message(), "Elapsed(())");
  }());
}

TEST(Rpc, ServerTimeoutReplyAndNegativeTimeoutIsTheDefault) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    Pair pair(co_await asio::this_coro::executor, clock);
    // Drive the server directly with crafted requests and read its replies off its transport stream... the
    // manager owns that stream, so use the client with a long own deadline and a short server deadline: the
    // request's timeout_ms is what the client sends, so a raw request is built instead.
    auto call_raw = [&](std::int32_t timeout_ms) -> asio::awaitable<velmora::Result<std::string, RpcError>> {
      // A client whose own wait is unbounded (negative), sending a request whose timeout_ms the server reads.
      BaseController c;
      c.timeout_ms = timeout_ms;
      co_return co_await pair.client().call(c, "TestService", "slow", 2, url(""));
    };
    auto raced = co_await velmora::async::select(call_raw(-1), clock.sleep_for(300ms));
    // A negative time-out is served with the default 5000 ms, so after 300 ms the call still runs.
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_EQ(pair.state->slow_waiting.load(), 1);
    pair.state->release.notify_all();
    co_await clock.sleep_for(20ms);
  }());
}

// The server's counters: ServerCountsWhenAManagerIsAttachedBeforeStart.
TEST(Rpc, StatisticsCountClientCallsAndWireErrors) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    Pair pair(co_await asio::this_coro::executor, clock);
    auto client_stats = std::make_shared<stats::StatsManager>();
    pair.a->client().set_stats_manager(client_stats);
    EXPECT_TRUE(co_await pair.client().call(ctrl(), "TestService", "echo", 1, url("s")));
    auto bad = co_await pair.client().call(ctrl(), "TestService", "x", 9, url("s"));
    EXPECT_FALSE(bad);
    auto base = LabelSet()
                    .with_label_type(LabelType::network_name("net"))
                    .with_label_type(LabelType::src_peer_id(1))
                    .with_label_type(LabelType::dst_peer_id(2))
                    .with_label_type(LabelType::service_name("TestService"));
    EXPECT_EQ(client_stats->get_counter(MetricName::PeerRpcClientTx, base.with_label_type(LabelType::method_name("echo"))).get(), 1u);
    EXPECT_EQ(client_stats->get_counter(MetricName::PeerRpcClientRx,
                                        base.with_label_type(LabelType::method_name("echo"))
                                            .with_label_type(LabelType::status("success")))
                  .get(),
              1u);
    bool found_error = false;
    for (const auto& s : client_stats->get_all_metrics()) {
      if (s.name == MetricName::PeerRpcErrors) {
        found_error = true;
        EXPECT_NE(s.labels.canonical_text().find("error_type=Some(InvalidMethodIndex(InvalidMethodIndex"),
                  std::string::npos);
        EXPECT_NE(s.labels.canonical_text().find("status=error"), std::string::npos);
      }
    }
    EXPECT_TRUE(found_error);
  }());
}

TEST(Rpc, ServerCountsWhenAManagerIsAttachedBeforeStart) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<TestServiceState>();
    auto stats = std::make_shared<tarnwick::stats::StatsManager>();
    BidirectRpcManager a(ex, clock), b(ex, clock);
    b.server().set_stats_manager(stats);
    b.server().registry()->register_service(std::make_shared<TestService>(state), "net");
    auto [t1, t2] = tunnel::create_ring_tunnel_pair();
    a.run_with_tunnel(std::move(t1));
    b.run_with_tunnel(std::move(t2));
    EXPECT_TRUE(co_await a.client().scoped(1, 2, "net").call(ctrl(), "TestService", "echo", 1, url("x")));
    EXPECT_FALSE(co_await a.client().scoped(1, 2, "net").call(ctrl(), "TestService", "?", 7, url("x")));
    std::map<std::string, std::uint64_t> by_series;
    std::vector<std::string> duration_series;  // their values are elapsed milliseconds, most likely 0 here
    for (const auto& s : stats->get_all_metrics()) {
      std::string series = std::string(to_string(s.name)) + "|" + s.labels.canonical_text();
      if (s.name == MetricName::PeerRpcDurationMs) {
        duration_series.push_back(series);
      } else {
        by_series[series] = s.value;
      }
    }
    // Labels sorted by key; the unknown method index is counted under the method name "<Nil>".
    const std::string echo = "dst_peer_id=2,method_name=echo,network_name=net,service_name=TestService,src_peer_id=1";
    const std::string nil = "dst_peer_id=2,method_name=<Nil>,network_name=net,service_name=TestService,src_peer_id=1";
    const std::map<std::string, std::uint64_t> expected = {
        {"peer_rpc_errors|" + nil + ",status=error", 1},
        {"peer_rpc_server_rx|" + echo, 1},
        {"peer_rpc_server_rx|" + nil, 1},
        {"peer_rpc_server_tx|" + echo + ",status=success", 1},
    };
    EXPECT_EQ(by_series, expected);
    EXPECT_EQ(duration_series, (std::vector<std::string>{"peer_rpc_duration_ms|" + nil + ",status=error",
                                                         "peer_rpc_duration_ms|" + echo + ",status=success"}));
  }());
}

TEST(RpcServer, RefusesAForgedSenderAndBoundsMergersPerPeer) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  velmora::log::ScopedLogCapture capture;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    Pair pair(co_await asio::this_coro::executor, clock);
    auto sink = pair.b->server().transport_sink();
    ::common::RpcRequest req;
    req.set_request("forged");
    const ::common::RpcDescriptor d = test_service_descriptor(1);
    ::common::RpcCompressionInfo info;
    info.set_algo(::common::None);
    auto packets = build_rpc_packets(5, 2, d, 1, true, req.SerializeAsString(), 0, info);
    // The header names peer 6 while the body claims peer 5.
    auto* h = packets[0].mut_peer_manager_header();
    h[0] = 6;
    (void)co_await sink.send(std::move(packets[0]));
    co_await clock.sleep_for(20ms);
    EXPECT_EQ(pair.state->seen.size(), 0u);
    EXPECT_EQ(capture.count("rpc request from_peer does not match its packet header, dropped"), 1u);

    // Seventeen requests from one peer that never complete: the seventeenth is not reassembled.
    std::string big(3000, 'b');
    for (int t = 0; t < 17; ++t) {
      auto pieces = build_rpc_packets(5, 2, d, 100 + t, true, big, 0, info);
      (void)co_await sink.send(std::move(pieces[0]));
    }
    co_await clock.sleep_for(20ms);
    EXPECT_EQ(pair.b->server().pending_mergers(), kMaxMergersPerPeer);
    EXPECT_EQ(capture.count("too many rpc requests being reassembled for peer, piece dropped"), 1u);

    // A request in one piece needs no merger, yet a peer whose reassembly slots are all taken is still refused it;
    // another peer is served. Once the sweep has forgotten the stale mergers the first peer is served again.
    ::common::RpcRequest echo;
    echo.set_request(url("one piece"));
    const auto single = [&](std::uint32_t from, std::int64_t transaction) {
      return std::move(build_rpc_packets(from, 2, d, transaction, true, echo.SerializeAsString(), 0, info)[0]);
    };
    (void)co_await sink.send(single(5, 200));
    (void)co_await sink.send(single(7, 201));
    co_await clock.sleep_for(20ms);
    EXPECT_EQ(capture.count("too many rpc requests being reassembled for peer, piece dropped"), 2u);
    EXPECT_EQ(pair.state->seen.size(), 1u);
    if (!pair.state->seen.empty()) {
      EXPECT_EQ(pair.state->seen[0].from_peer_id, std::optional<std::uint32_t>(7));
    }
    co_await clock.sleep_for(16s);
    EXPECT_EQ(pair.b->server().pending_mergers(), 0u);
    (void)co_await sink.send(single(5, 202));
    co_await clock.sleep_for(20ms);
    EXPECT_EQ(pair.state->seen.size(), 2u);
    if (pair.state->seen.size() > 1) {
      EXPECT_EQ(pair.state->seen[1].from_peer_id, std::optional<std::uint32_t>(5));
    }
  }());
}

// Bytes the heap holds for the process (small blocks and mapped ones).
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A peer's pieces that announce the largest count are held for what they bring: one piece of a byte in each of a
// peer's reassembly places, each announcing 32768 pieces, took 16 lists of 32768 empty slots (about 2.5 MB each)
// for as long as the mergers lived, so a few bytes sent every few seconds kept tens of megabytes per sender id.
TEST(RpcServer, PiecesAnnouncingTheLargestCountTakeRoomOnlyForWhatCame) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    Pair pair(co_await asio::this_coro::executor, clock);
    auto sink = pair.b->server().transport_sink();
    const auto piece_of = [](std::int64_t transaction, std::uint32_t index) {
      ::common::RpcPacket piece;
      piece.set_from_peer(5);
      piece.set_to_peer(2);
      piece.set_transaction_id(transaction);
      piece.set_is_request(true);
      piece.set_total_pieces(kMaxTotalPieces);
      piece.set_piece_idx(index);
      piece.set_body("x");
      if (index == 0) *piece.mutable_rpc_descriptor() = test_service_descriptor(1);
      auto p = tunnel::ZCPacket::from_payload(piece.SerializeAsString());
      p.fill_peer_manager_header(5, 2, tunnel::PacketType::RpcReq);
      return p;
    };
    const std::size_t before = heap_in_use();
    for (std::size_t t = 0; t < kMaxMergersPerPeer; ++t) {
      // The first piece of one message, and the last one of another.
      (void)co_await sink.send(piece_of(static_cast<std::int64_t>(400 + t), t % 2 == 0 ? 0 : kMaxTotalPieces - 1));
    }
    co_await clock.sleep_for(20ms);
    const std::size_t after = heap_in_use();
    EXPECT_EQ(pair.b->server().pending_mergers(), kMaxMergersPerPeer);
    EXPECT_LT(after - std::min(after, before), std::size_t{1} << 20)
        << "the heap grew by " << (after - std::min(after, before)) << " bytes for " << kMaxMergersPerPeer
        << " pieces of one byte";
    EXPECT_EQ(pair.state->seen.size(), 0u);
  }());
}

TEST(RpcServer, BoundsRequestsInServicePerPeer) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Pair pair(ex, clock);
    velmora::async::ReapedTaskSet calls(ex);
    auto results = std::make_shared<int>(0);
    for (std::size_t i = 0; i < kMaxRequestsPerPeer; ++i) {
      calls.spawn([](ScopedRpcClient c, std::shared_ptr<int> done) -> asio::awaitable<void> {
        auto r = co_await c.call(ctrl(-1), "TestService", "slow", 2, url(""));
        if (r) ++*done;
      }(pair.client(), results), "slow call");
    }
    for (int i = 0; i < 100 && pair.state->slow_waiting.load() < int(kMaxRequestsPerPeer); ++i) {
      co_await clock.sleep_for(5ms);
    }
    EXPECT_EQ(pair.state->slow_waiting.load(), int(kMaxRequestsPerPeer));
    auto refused = co_await pair.client().call(ctrl(), "TestService", "slow", 2, url(""));
    EXPECT_EQ(display(refused.error()), "Execution error: too many concurrent requests");
    pair.state->release.notify_all();
    for (int i = 0; i < 100 && *results < int(kMaxRequestsPerPeer); ++i) co_await clock.sleep_for(5ms);
    EXPECT_EQ(*results, int(kMaxRequestsPerPeer));
  }());
}

// Requests of one peer take turns on the server's request tasks. A request that waits keeps its task to itself and
// holds back none of the requests after it; one cut short at its deadline takes nothing from the next ones, which
// each get their whole time and are cut short at their own deadline.
TEST(RpcServer, RequestsTakingTurnsOnRequestTasksNeitherWaitForNorCutShortEachOther) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Pair pair(ex, clock);
    velmora::async::ReapedTaskSet calls(ex);
    auto echo = [&](std::string text) -> asio::awaitable<std::string> {
      auto r = co_await pair.client().call(ctrl(), "TestService", "echo", 1, url(text));
      co_return r ? text_of(r.value()) : display(r.error());
    };
    // Plain statements around co_await: g++ 12 miscompiles a co_await inside a conditional expression.
    for (const char* text : {"a", "b", "c"}) {
      auto answer = co_await echo(text);
      EXPECT_EQ(answer, text);
    }

    auto late = std::make_shared<std::string>();
    calls.spawn([](ScopedRpcClient c, std::shared_ptr<std::string> out) -> asio::awaitable<void> {
      auto r = co_await c.call(ctrl(-1), "TestService", "slow", 2, url(""));
      *out = r ? text_of(r.value()) : display(r.error());
    }(pair.client(), late), "waiting call");
    co_await clock.sleep_for(10ms);
    EXPECT_EQ(pair.state->slow_waiting.load(), 1);
    for (const char* text : {"d", "e", "f"}) {
      auto answer = co_await echo(text);
      EXPECT_EQ(answer, text);
    }

    // Each round: a request cut short at 200 ms, then one with 1000 ms that must still be in service at 600 ms and
    // be cut short by 1100 ms; quick requests in between are answered.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      auto short_one = co_await pair.client().call(ctrl(200), "TestService", "slow", 2, url(""));
      EXPECT_EQ(short_one.error().kind, RpcErrorKind::Timeout);
      co_await clock.sleep_for(10ms);
      EXPECT_EQ(pair.b->server().requests_in_service(), 1u);  // the waiting call's alone
      auto between = co_await echo("between");
      EXPECT_EQ(between, "between");
      calls.spawn([](ScopedRpcClient c) -> asio::awaitable<void> {
        (void)co_await c.call(ctrl(1000), "TestService", "slow", 2, url(""));
      }(pair.client()), "call cut short later");
      co_await clock.sleep_for(600ms);
      EXPECT_EQ(pair.b->server().requests_in_service(), 2u);
      auto meanwhile = co_await echo("meanwhile");
      EXPECT_EQ(meanwhile, "meanwhile");
      co_await clock.sleep_for(500ms);
      EXPECT_EQ(pair.b->server().requests_in_service(), 1u);
    }

    pair.state->release.notify_all();
    co_await clock.sleep_for(10ms);
    EXPECT_EQ(*late, "late");
    EXPECT_EQ(pair.b->server().requests_in_service(), 0u);
  }());
}

// On the real clock neither deadline comes early: the caller gives up, and the server cuts its service short, no
// sooner than the time-out after the call began.
TEST(Rpc, DeadlinesOnTheRealClockNeverEndACallEarly) {
  asio::io_context io;
  run_test(io, [&]() -> asio::awaitable<void> {
    Pair pair(co_await asio::this_coro::executor);
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await pair.client().call(ctrl(60), "TestService", "slow", 2, url(""));
    EXPECT_EQ(r.error().kind, RpcErrorKind::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
    velmora::async::Clock& clock = velmora::async::real_clock();
    for (int i = 0; i < 500 && pair.b->server().requests_in_service() > 0; ++i) co_await clock.sleep_for(2ms);
    EXPECT_EQ(pair.b->server().requests_in_service(), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  }());
}

// A tunnel that reads from a ring end and refuses every packet it is given to send.
class RefusingTunnel final : public tunnel::Tunnel {
 public:
  explicit RefusingTunnel(tunnel::TunnelPtr inbound) : inbound_(std::move(inbound)) {}
  std::pair<tunnel::StreamPtr, tunnel::SinkPtr> split() override {
    return {inbound_->split().first, std::make_unique<Sink>()};
  }
  std::optional<tunnel::TunnelInfo> info() const override { return inbound_->info(); }

 private:
  struct Sink final : tunnel::ZCPacketSink {
    asio::awaitable<tunnel::VoidResult> wait_ready() override { co_return tunnel::VoidResult{}; }
    tunnel::VoidResult push(tunnel::ZCPacket) override { return velmora::err(tunnel::internal_error("peer gone")); }
    asio::awaitable<tunnel::VoidResult> flush() override { co_return tunnel::VoidResult{}; }
    asio::awaitable<tunnel::VoidResult> close() override { co_return tunnel::VoidResult{}; }
  };
  tunnel::TunnelPtr inbound_;
};

// A tunnel that refuses every packet does not stop the manager: each request of the client and each reply of the
// server is lost with one ERROR line, the last failure is the manager's last error, and the manager keeps running.
TEST(BidirectRpcManager, ASinkThatRefusesEveryPacketLosesEachWithOneErrorAndKeepsRunning) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  velmora::log::ScopedLogCapture capture;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<TestServiceState>();
    BidirectRpcManager m(ex, clock);
    m.server().registry()->register_service(std::make_shared<TestService>(state), "net");
    auto [mine, theirs] = tunnel::create_ring_tunnel_pair();
    m.run_with_tunnel(std::make_unique<RefusingTunnel>(std::move(mine)));
    auto [theirs_stream, theirs_sink] = theirs->split();

    for (int i = 0; i < 2; ++i) {
      auto r = co_await m.client().scoped(1, 2, "net").call(ctrl(50), "TestService", "echo", 1, url("lost"));
      EXPECT_EQ(r.error().kind, RpcErrorKind::Timeout);
    }
    EXPECT_EQ(capture.count(velmora::log::Level::Error, "send to peer failed"), 2u);

    // A request from the peer is served; its reply is lost the same way.
    ::common::RpcRequest req;
    req.set_request(url("served"));
    req.set_timeout_ms(1000);
    const ::common::RpcDescriptor d = test_service_descriptor(1);
    ::common::RpcCompressionInfo info;
    info.set_algo(::common::None);
    info.set_accepted_algo(::common::Zstd);
    for (auto& p : build_rpc_packets(2, 1, d, 7, true, req.SerializeAsString(), 0, info)) {
      (void)co_await theirs_sink->wait_ready();
      (void)theirs_sink->push(std::move(p));
    }
    co_await clock.sleep_for(20ms);
    EXPECT_EQ(state->seen.size(), 1u);
    EXPECT_EQ(capture.count(velmora::log::Level::Error, "send to peer failed"), 3u);
    EXPECT_TRUE(m.running());
    EXPECT_TRUE(m.last_error().has_value());
    if (!m.last_error()) co_return;
    EXPECT_EQ(m.last_error()->kind, RpcErrorKind::TunnelError);
    EXPECT_EQ(display(*m.last_error()), "Tunnel error: " + tunnel::internal_error("peer gone").message());
    for (const auto& r : capture.records()) {
      if (r.message == "send to peer failed") {
        EXPECT_EQ(r.field("error"), tunnel::debug_string(tunnel::internal_error("peer gone")));
      }
    }
  }());
}

TEST(BidirectRpcManager, PumpRoutesByTypeAndReportsWhyItStopped) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  velmora::log::ScopedLogCapture capture;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      BidirectRpcManager never(ex, clock);
      co_await never.wait();  // never run: returns at once
      co_await never.wait();
    }
    BidirectRpcManager m(ex, clock);
    m.set_receive_timeout(std::chrono::milliseconds(80));
    auto [mine, theirs] = tunnel::create_ring_tunnel_pair();
    m.run_with_tunnel(std::move(mine));
    EXPECT_TRUE(m.running());
    auto [s, k] = theirs->split();
    // A type-1 packet is dropped silently; a TCP-kind packet of 19 bytes has no header.
    auto data = tunnel::ZCPacket::from_payload(std::string("data"));
    data.fill_peer_manager_header(1, 2, tunnel::PacketType::Data);
    (void)co_await k->wait_ready();
    (void)k->push(std::move(data));
    (void)co_await k->wait_ready();
    (void)k->push(tunnel::ZCPacket(tunnel::ByteBuf::copy_from(std::string(19, '\0')), tunnel::ZCPacketType::TCP));
    co_await clock.sleep_for(40ms);
    EXPECT_EQ(capture.count("peer manager header not found"), 1u);
    EXPECT_TRUE(m.running());
    // Then silence: the receive time-out ends the pump.
    co_await clock.sleep_for(120ms);
    EXPECT_FALSE(m.running());
    EXPECT_EQ(m.last_error()->kind, RpcErrorKind::Timeout);
    co_await m.wait();

    BidirectRpcManager closed(ex, clock);
    auto [c1, c2] = tunnel::create_ring_tunnel_pair();
    closed.run_with_tunnel(std::move(c1));
    c2.reset();
    co_await clock.sleep_for(20ms);
    EXPECT_FALSE(closed.running());
    EXPECT_EQ(closed.last_error()->kind, RpcErrorKind::Shutdown);
    EXPECT_GE(capture.count("peer rpc transport read aborted, exiting"), 1u);
    co_await closed.wait();
  }());
}

}  // namespace
}  // namespace tarnwick::rpc

namespace tarnwick::rpc {
namespace {

using namespace testing;
namespace asio = boost::asio;

// Runs a call to completion on a manual clock's attached io_context.
velmora::Result<std::string, RpcError> call_on(asio::io_context& io, velmora::async::ManualClock& clock,
                                               ScopedRpcClient client, std::string request) {
  std::optional<velmora::Result<std::string, RpcError>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        BaseController c;
        out.emplace(co_await client.call(std::move(c), "TestService", "echo", 1, request));
      },
      asio::detached);
  for (int i = 0; i < 100 && !out; ++i) clock.run_until_idle();
  if (!out) return velmora::err(RpcError::shutdown());
  return std::move(*out);
}

TEST(RpcClientExpiry, DestinationsAreForgottenAfterTwoMinutesOfSilence) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  clock.attach(io);
  {
    Pair pair(io.get_executor(), clock);
    auto r = call_on(io, clock, pair.client(), url("x"));
    EXPECT_TRUE(r);
    auto& infos = pair.a->client().shared()->peer_infos;
    EXPECT_TRUE(infos.contains(2));
    EXPECT_EQ(infos.get(2)->compression_info.accepted_algo(), ::common::Zstd);
    clock.advance(std::chrono::seconds(119));
    EXPECT_TRUE(infos.contains(2));
    clock.advance(std::chrono::seconds(31));
    EXPECT_FALSE(infos.contains(2));
  }
  clock.run_until_idle();
  clock.detach(io);
}

TEST(RpcServerSweep, IncompleteRequestsAreForgottenTenToFifteenSecondsAfterTheirLastPiece) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  clock.attach(io);
  {
    Pair pair(io.get_executor(), clock);
    auto sink = pair.b->server().transport_sink();
    const ::common::RpcDescriptor d = test_service_descriptor(1);
    ::common::RpcCompressionInfo info;
    info.set_algo(::common::None);
    auto pieces = build_rpc_packets(1, 2, d, 77, true, std::string(3000, 'q'), 0, info);
    clock.advance(std::chrono::seconds(1));  // the piece arrives 1 s after the sweep's schedule began
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { (void)co_await sink.send(std::move(pieces[0])); }, asio::detached);
    clock.run_until_idle();
    EXPECT_EQ(pair.b->server().pending_mergers(), 1u);
    clock.advance(std::chrono::seconds(9));  // the sweep at 10 s finds it 9 s idle
    EXPECT_EQ(pair.b->server().pending_mergers(), 1u);
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(pair.b->server().pending_mergers(), 0u);
  }
  clock.run_until_idle();
  clock.detach(io);
}

TEST(RpcServerTimeout, ANegativeRequestTimeoutIsServedWithTheDefaultFiveSeconds) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  clock.attach(io);
  {
    Pair pair(io.get_executor(), clock);
    std::optional<velmora::Result<std::string, RpcError>> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          BaseController c;
          c.timeout_ms = -1;  // the client waits without limit; the server must not
          out.emplace(co_await pair.client().call(std::move(c), "TestService", "slow", 2, url("")));
        },
        asio::detached);
    clock.run_until_idle();
    EXPECT_EQ(pair.state->slow_waiting.load(), 1);
    clock.advance(std::chrono::milliseconds(4999));
    EXPECT_FALSE(out.has_value());
    clock.advance(std::chrono::milliseconds(2));
    for (int i = 0; i < 10 && !out; ++i) clock.run_until_idle();
    EXPECT_TRUE(out.has_value());
    if (out) {
      EXPECT_FALSE(*out);
      // The server's time-out comes back as the wire error "timeout", which the caller reads as an execution
      // error with its message.
      if (!*out) {
        EXPECT_EQ(display(out->error()), "Execution error: Elapsed(())");
      }
    }
  }
  clock.run_until_idle();
  clock.detach(io);
}


// A piece in the wrong direction, one that is no RpcPacket and one the merger refuses are each dropped with their
// line; neither side answers, the call waiting for the refused reply piece keeps waiting, and both sides go on.
TEST(Rpc, MisdirectedUndecodableAndRefusedPiecesAreDroppedWithTheirLine) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  velmora::log::ScopedLogCapture capture;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BareEnds ends(ex, clock);
    auto& [state, server, to_server, from_server, client, requests, to_client] = ends;

    const auto packet_of = [](const ::common::RpcPacket& piece, tunnel::PacketType type) {
      auto p = tunnel::ZCPacket::from_payload(piece.SerializeAsString());
      p.fill_peer_manager_header(piece.from_peer(), piece.to_peer(), type);
      return p;
    };
    ::common::RpcRequest req;
    req.set_request(url("q"));
    req.set_timeout_ms(1000);
    ::common::RpcPacket request_piece;
    request_piece.set_from_peer(1);
    request_piece.set_to_peer(2);
    request_piece.set_transaction_id(77);
    *request_piece.mutable_rpc_descriptor() = test_service_descriptor(1);
    request_piece.set_body(req.SerializeAsString());
    request_piece.set_is_request(true);
    request_piece.set_total_pieces(1);

    struct Case {
      std::string what;
      ::common::RpcPacket piece;
      bool undecodable = false;
      std::string line;
    };
    std::vector<Case> cases;
    {
      Case c{"reply piece at the server", request_piece, false, "Received non-request packet"};
      c.piece.set_is_request(false);
      cases.push_back(c);
    }
    cases.push_back({"bytes that are no RpcPacket", request_piece, true, "Failed to decode packet"});
    {
      Case c{"first of two pieces without descriptor", request_piece, false,
             "Failed to feed packet to merger, Invalid packet: descriptor is missing"};
      c.piece.clear_rpc_descriptor();
      c.piece.set_total_pieces(2);
      cases.push_back(c);
    }
    {
      Case c{"piece 3 of an unsplit message", request_piece, false,
             "Failed to feed packet to merger, Invalid packet: total_pieces is invalid: 0"};
      c.piece.set_total_pieces(0);
      c.piece.set_piece_idx(3);
      cases.push_back(c);
    }
    {
      Case c{"piece index past the count", request_piece, false,
             "Failed to feed packet to merger, Invalid packet: piece_idx >= total_pieces"};
      c.piece.set_total_pieces(2);
      c.piece.set_piece_idx(2);
      cases.push_back(c);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const std::size_t before = capture.count(c.line);
      tunnel::ZCPacket p = packet_of(c.piece, tunnel::PacketType::RpcReq);
      if (c.undecodable) {
        p = tunnel::ZCPacket::from_payload(std::string("\x0a\xff\xff", 3));
        p.fill_peer_manager_header(1, 2, tunnel::PacketType::RpcReq);
      }
      (void)co_await to_server.send(std::move(p));
      co_await clock.sleep_for(10ms);
      EXPECT_EQ(capture.count(c.line), before + 1);
      EXPECT_FALSE(from_server->try_next().has_value());
    }
    EXPECT_TRUE(state->seen.empty());
    // The server still serves a well-formed request.
    (void)co_await to_server.send(packet_of(request_piece, tunnel::PacketType::RpcReq));
    auto reply = co_await from_server->next();
    EXPECT_TRUE(reply && *reply);
    EXPECT_EQ(state->seen.size(), 1u);

    // At the client: a request piece, bytes that are no RpcPacket, and a reply piece the merger refuses while its
    // call waits; the call still takes its real reply afterwards.
    std::optional<velmora::Result<std::string, RpcError>> result;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          result.emplace(co_await client.scoped(1, 2, "net").call(ctrl(60000), "S", "m", 1, url("q")));
        },
        asio::detached);
    auto sent = decode_rpc_packet((co_await requests->next())->value()).value();
    ::common::RpcResponse ok;
    ok.set_response(url("answer"));
    ::common::RpcPacket reply_piece;
    reply_piece.set_from_peer(2);
    reply_piece.set_to_peer(1);
    reply_piece.set_transaction_id(sent.transaction_id());
    *reply_piece.mutable_rpc_descriptor() = sent.rpc_descriptor();
    reply_piece.set_body(ok.SerializeAsString());
    reply_piece.set_total_pieces(1);

    ::common::RpcPacket wrong_way = reply_piece;
    wrong_way.set_is_request(true);
    (void)co_await to_client.send(packet_of(wrong_way, tunnel::PacketType::RpcResp));
    auto junk = tunnel::ZCPacket::from_payload(std::string("\x0a\xff\xff", 3));
    junk.fill_peer_manager_header(2, 1, tunnel::PacketType::RpcResp);
    (void)co_await to_client.send(std::move(junk));
    ::common::RpcPacket refused = reply_piece;
    refused.set_total_pieces(0);
    refused.set_piece_idx(3);
    (void)co_await to_client.send(packet_of(refused, tunnel::PacketType::RpcResp));
    co_await clock.sleep_for(10ms);
    EXPECT_EQ(capture.count(velmora::log::Level::Warn, "Received non-response packet"), 1u);
    EXPECT_EQ(capture.count(velmora::log::Level::Error, "Failed to decode packet"), 2u);
    EXPECT_EQ(capture.count(velmora::log::Level::Error, "Failed to feed packet to merger"), 1u);
    EXPECT_EQ(capture.count("No inflight request found for key"), 0u);
    EXPECT_FALSE(result.has_value());
    (void)co_await to_client.send(packet_of(reply_piece, tunnel::PacketType::RpcResp));
    co_await clock.sleep_for(10ms);
    EXPECT_TRUE(result.has_value());
    if (result) {
      EXPECT_TRUE(result->has_value());
      if (*result) {
        EXPECT_EQ(text_of(result->value()), "answer");
      }
    }
  }());
}


// Bodies that cannot be read: a request or reply announced with an algorithm other than None or Zstd, a zstd
// announcement over bytes that are no zstd frame, and a body that is not the message it should be. The server
// answers each with its wire error; the client ends its call with the matching error.
TEST(Rpc, UnreadableBodiesGiveTheirErrorsOnBothSides) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BareEnds ends(ex, clock);
    auto& [state, server, to_server, from_server, client, requests, to_client] = ends;

    ::common::RpcRequest req;
    req.set_request(url("q"));
    req.set_timeout_ms(1000);
    ::common::RpcResponse ok;
    ok.set_response(url("answer"));
    struct Case {
      std::string what;
      int algo;
      bool readable_body;  // false: bytes that are neither a zstd frame nor the expected message
      rpc_error::Error::ErrorKindCase server_kind;
      std::string server_message;  // the start of the wire error's message, where it has one
      RpcErrorKind client_kind;
      std::string client_text;     // the start of the call's error text
    };
    const std::vector<Case> cases = {
        {"algo Invalid", ::common::Invalid, true, rpc_error::Error::kExecuteError, "Invalid CompressionAlgoPb",
         RpcErrorKind::ExecutionError, "Execution error: Invalid CompressionAlgoPb"},
        {"algo 7", 7, true, rpc_error::Error::kExecuteError, "Invalid CompressionAlgoPb",
         RpcErrorKind::ExecutionError, "Execution error: Invalid CompressionAlgoPb"},
        {"zstd over no frame", ::common::Zstd, false, rpc_error::Error::kExecuteError, "Unknown frame descriptor",
         RpcErrorKind::ExecutionError, "Execution error: Unknown frame descriptor"},
        {"not the message", ::common::None, false, rpc_error::Error::kProtoDecodeError, "", RpcErrorKind::DecodeError,
         "Decode error: "},
    };
    const std::string junk = std::string("\x0a\xff\xff\xff", 4) + std::string(16, 'x');
    std::int64_t transaction = 900;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      ::common::RpcCompressionInfo info;
      info.set_algo(static_cast<::common::CompressionAlgoPb>(c.algo));
      info.set_accepted_algo(::common::Zstd);
      // The server.
      for (auto& p : build_rpc_packets(1, 2, test_service_descriptor(1), ++transaction, true,
                                       c.readable_body ? req.SerializeAsString() : junk, 0, info)) {
        (void)co_await to_server.send(std::move(p));
      }
      auto reply = co_await from_server->next();
      EXPECT_TRUE(reply && *reply);
      if (!reply || !*reply) co_return;
      auto piece = decode_rpc_packet(reply->value()).value();
      EXPECT_EQ(piece.transaction_id(), transaction);
      EXPECT_EQ(piece.compression_info().algo(), ::common::None);
      ::common::RpcResponse response;
      EXPECT_TRUE(response.ParseFromString(piece.body()));
      EXPECT_EQ(response.error().error_kind_case(), c.server_kind);
      if (c.server_kind == rpc_error::Error::kExecuteError) {
        EXPECT_TRUE(response.error().execute_error().error_message().starts_with(c.server_message))
            << response.error().execute_error().error_message();
      }

      // The client.
      std::optional<velmora::Result<std::string, RpcError>> result;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            result.emplace(co_await client.scoped(1, 2, "net").call(ctrl(60000), "S", "m", 1, url("q")));
          },
          asio::detached);
      auto sent = decode_rpc_packet((co_await requests->next())->value()).value();
      for (auto& p : build_rpc_packets(2, 1, sent.rpc_descriptor(), sent.transaction_id(), false,
                                       c.readable_body ? ok.SerializeAsString() : junk, 0, info)) {
        (void)co_await to_client.send(std::move(p));
      }
      co_await clock.sleep_for(10ms);
      EXPECT_TRUE(result && !*result);
      if (result && !*result) {
        EXPECT_EQ(result->error().kind, c.client_kind);
        EXPECT_TRUE(display(result->error()).starts_with(c.client_text)) << display(result->error());
      }
    }
    EXPECT_TRUE(state->seen.empty());
  }());
}


// The server keeps no record of what it served: a whole request that comes again, in one piece or in several, is
// served again and answered again. Where it goes is the packet's descriptor, whatever the request's own names.
TEST(RpcServer, ARequestThatComesAgainIsServedAgainWhereItsPacketSends) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BareEnds ends(ex, clock);
    auto& [state, server, to_server, from_server, client, requests, to_client] = ends;

    ::common::RpcCompressionInfo info;
    info.set_algo(::common::None);
    std::int64_t transaction = 4000;
    for (std::size_t size : {std::size_t(10), std::size_t(5000)}) {
      SCOPED_TRACE(size);
      ::common::RpcRequest req;
      ::common::RpcDescriptor elsewhere = test_service_descriptor(1);
      elsewhere.set_service_name("OtherService");
      elsewhere.set_proto_name("OtherService");
      elsewhere.set_domain_name("other");
      *req.mutable_rpc_descriptor() = elsewhere;
      req.set_request(url(std::string(size, 'r')));
      req.set_timeout_ms(1000);
      ++transaction;
      const std::size_t seen_before = state->seen.size();
      for (int round = 0; round < 2; ++round) {
        auto pieces = build_rpc_packets(1, 2, test_service_descriptor(1), transaction, true, req.SerializeAsString(),
                                        0, info);
        EXPECT_EQ(pieces.size() > 1, size > 1000);
        for (auto& p : pieces) (void)co_await to_server.send(std::move(p));
        std::string body;
        std::uint32_t total = 0, got = 0;
        do {
          // A request not served again would leave this wait without a reply: it ends at its time limit.
          auto item = co_await velmora::async::timeout(clock, 2s, from_server->next());
          EXPECT_TRUE(item && *item && **item) << "round " << round;
          if (!item || !*item || !**item) co_return;
          auto piece = decode_rpc_packet((*item)->value()).value();
          EXPECT_EQ(piece.transaction_id(), transaction);
          body += piece.body();
          total = piece.total_pieces();
          ++got;
        } while (got < total);
        ::common::RpcResponse response;
        EXPECT_TRUE(response.ParseFromString(body));
        EXPECT_FALSE(response.has_error());
        EXPECT_EQ(text_of(response.response()), std::string(size, 'r'));
      }
      EXPECT_EQ(state->seen.size(), seen_before + 2);
    }
  }());
}

// A handle that outlives its client finds the request queue shut: every call fails at once with the queue's send
// error, whatever its time-out (a negative one included), and leaves no entry behind.
TEST(RpcClient, ACallWhoseRequestCannotBeQueuedFailsWithTheSendError) {
  asio::io_context io;
  velmora::async::ManualClock clock;
  run_test(io, clock, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<ScopedRpcClient> handle;
    std::shared_ptr<RpcClientShared> shared;
    {
      RpcClient client(ex, clock);
      client.start();
      handle.emplace(client.scoped(1, 2, "net"));
      shared = client.shared();
    }
    for (std::int32_t timeout_ms : {1000, 0, -1}) {
      SCOPED_TRACE(timeout_ms);
      auto r = co_await handle->call(ctrl(timeout_ms), "TestService", "echo", 1, url(std::string(3000, 'x')));
      EXPECT_FALSE(r);
      if (r) continue;
      EXPECT_EQ(r.error().kind, RpcErrorKind::TunnelError);
      EXPECT_EQ(display(r.error()), "Tunnel error: anyhow error: send error");
      EXPECT_EQ(shared->inflight_requests.len(), 0u);
    }
  }());
}

// A caller's time-out of 0 ends its call with the time-out even when the service answers at once (the reply comes
// later than the deadline, which is the call's start), on the real clock and on the manual one alike; the answer
// that comes after it is dropped as a reply without its call.
TEST(RpcClient, ATimeoutOfZeroEndsTheCallEvenWhenItsServiceAnswersAtOnce) {
  for (const bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual clock" : "real clock");
    asio::io_context io;
    velmora::async::ManualClock manual_clock;
    velmora::async::Clock& clock =
        manual ? static_cast<velmora::async::Clock&>(manual_clock) : velmora::async::real_clock();
    velmora::log::ScopedLogCapture capture;
    auto body = [&]() -> asio::awaitable<void> {
      Pair pair(co_await asio::this_coro::executor, clock);
      for (int i = 0; i < 20; ++i) {
        auto r = co_await pair.client().call(ctrl(0), "TestService", "echo", 1, url("e"));
        EXPECT_FALSE(r);
        if (!r) {
          EXPECT_EQ(display(r.error()), "Timeout: deadline has elapsed");
        }
        EXPECT_EQ(pair.a->client().shared()->inflight_requests.len(), 0u);
      }
      // The answers still come, after their calls.
      for (int i = 0; i < 100 && capture.count("No inflight request found for key") < 20u; ++i) {
        co_await clock.sleep_for(5ms);
      }
      EXPECT_EQ(capture.count("No inflight request found for key"), 20u);
      EXPECT_EQ(pair.state->seen.size(), 20u);
    };
    if (manual) {
      run_test(io, manual_clock, body());
    } else {
      run_test(io, body());
    }
  }
}

}  // namespace
}  // namespace tarnwick::rpc
