// The secure web link against the plain one, measured in the same run, five repetitions each (medians):
//   - management calls (WebClientService.list_network_instance on the node's own services) from a server endpoint
//     to a node endpoint over a loopback TCP tunnel, wrapped on both ends by the secure web tunnel, against the
//     same calls over the bare TCP tunnel (goal: at least 0.8 of the plain rate). TCP, as the real link: over an
//     in-process ring the RPC endpoint takes a plain-call path of its own that only a bare ring gets;
//   - wrapping, encrypting, decrypting and unwrapping one 1,248-byte RPC piece through the two halves' steps (the
//     node's sending step, the server's receiving step) against AES-128-GCM sealing and opening the same bytes with
//     OpenSSL's EVP interface and nothing else (goal: at least 0.7 of its rate).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <vector>

#include "api_manage.svc.hpp"
#include "tarnwick/instance_manager/instance_manager.hpp"
#include "tarnwick/portal/api_services.hpp"
#include "tarnwick/rpc/bidirect.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "velmora/async/select.hpp"
#include "tarnwick/web_client/security.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

using namespace tarnwick;
namespace asio = boost::asio;

// The size of a piece with its peer manager header, and of the plain buffer in the AES baseline,
// so both process the same number of bytes.
constexpr std::size_t kPiece = 1248;
constexpr int kCallsPerIteration = 50;

// A fixed pattern (3, 8, 13, ...), cut to eight bits per byte. Each caller gets the same key,
// which the two ends need to open each other's packets.
peers::RootKey root_key() {
  peers::RootKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 5 + 3);
  return k;
}

// Splits the plain tunnel and builds the secure one around its two halves. Both ends use the same
// key and cipher and differ only in `role`, which is set before the tunnel gets the holder.
tunnel::TunnelPtr secure_end(tunnel::TunnelPtr plain, std::uint8_t role) {
  auto info = plain->info();
  auto [stream, sink] = plain->split();
  auto holder = std::make_shared<web_client::WebSecureSessionHolder>(root_key(), "aes-gcm",
                                                                     velmora::async::real_clock());
  holder->role = role;
  return std::make_unique<web_client::WebSecureTunnel>(info, std::move(stream), std::move(sink), holder);
}

// Blocks until `coro` has finished. The completion handler stops the context because other pending
// work could keep run() from returning, and a stopped context must be restarted before it runs
// again.
void run(asio::io_context& io, asio::awaitable<void> coro) {
  asio::co_spawn(io, std::move(coro), [&](std::exception_ptr) { io.stop(); });
  io.restart();
  io.run();
  io.restart();
  // Gives handlers left over from the coroutine up to 50 ms to finish while the context still
  // exists.
  io.run_for(std::chrono::milliseconds(50));
}

void management_calls(benchmark::State& state, bool secure) {
  asio::io_context io;
  auto manager = instance_manager::NetworkInstanceManager::create();
  // The coroutine reaches its captures through the lambda object, a temporary that lives until
  // this full expression ends. That holds only because run() blocks until the coroutine is done.
  run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Both managers live inside the coroutine, so they are destroyed before run() makes its last
    // 50 ms pass over the context.
    rpc::BidirectRpcManager node(ex), server(ex);
    portal::register_api_services(manager, *node.server().registry(), ex);
    // Port 0 lets the system choose a free port, so the connector below takes its address from
    // local_url() after listen().
    tunnel::TcpTunnelListener listener(tunnel::Url::parse("tcp://127.0.0.1:0").value());
    if (auto listening = co_await listener.listen(); !listening) {
      state.SkipWithError("no loopback listener");
      co_return;
    }
    tunnel::TcpTunnelConnector connector(listener.local_url());
    // Both sides must be in progress together: waiting for accept() alone would wait for a
    // connection that nobody has started.
    auto [dialled, accepted] = co_await velmora::async::join(connector.connect(), listener.accept());
    if (!dialled || !accepted) {
      state.SkipWithError("no loopback connection");
      co_return;
    }
    tunnel::TunnelPtr a = std::move(accepted).value();
    tunnel::TunnelPtr b = std::move(dialled).value();
    // The node gets the accepted end with role 0 and the server the dialled end with role 1. In
    // the plain run the same tunnels are passed on unwrapped.
    node.run_with_tunnel(secure ? secure_end(std::move(a), 0) : std::move(a));
    server.run_with_tunnel(secure ? secure_end(std::move(b), 1) : std::move(b));
    ::api::manage::WebClientServiceClient stub(std::make_shared<rpc::ScopedRpcClient>(server.client().scoped(1, 1, "")));
    // Connecting and wrapping happen before this loop and are not timed.
    for (auto _ : state) {
      // Each call is awaited before the next begins, so the rate measures successive round trips,
      // not calls in parallel.
      for (int i = 0; i < kCallsPerIteration; ++i) {
        proto::BaseController controller;
        auto call = stub.list_network_instance(controller, ::api::manage::ListNetworkInstanceRequest{});
        auto answer = co_await std::move(call);
        if (!answer) {
          state.SkipWithError("a call failed");
          co_return;
        }
      }
    }
    // Counts calls, not iterations: 20 iterations make 1,000 items. This yields the
    // items_per_second counter that main compares.
    state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
  }());
}

void BM_SecureManagementCalls(benchmark::State& state) { management_calls(state, true); }
void BM_PlainManagementCalls(benchmark::State& state) { management_calls(state, false); }

tunnel::ZCPacket rpc_piece() {
  // The payload is shortened by the header's size, so that header and payload together make kPiece
  // bytes.
  std::string payload(kPiece - tunnel::kPeerManagerHeaderSize, 'r');
  tunnel::ZCPacket p = tunnel::ZCPacket::from_payload(payload);
  p.fill_peer_manager_header(1, 1, tunnel::PacketType::RpcReq);
  return p;
}

// Runs both halves in one thread with no tunnel or RPC between them, so the time is that of the
// packet steps alone. The same constant piece is wrapped anew in each iteration.
void BM_SecureTunnelHalves(benchmark::State& state) {
  web_client::WebSecureSessionHolder node(root_key(), "aes-gcm", velmora::async::real_clock());
  web_client::WebSecureSessionHolder server(root_key(), "aes-gcm", velmora::async::real_clock());
  server.role = 1;
  const tunnel::ZCPacket piece = rpc_piece();
  for (auto _ : state) {
    auto sealed = web_client::wrap_secure_packet(node, piece);
    auto opened = web_client::unwrap_secure_packet(server, *sealed);
    if (!opened) state.SkipWithError("a piece was refused");
    benchmark::DoNotOptimize(opened);
  }
  // Each piece counts once although it is both sealed and opened; BM_PlainAesGcm counts the same
  // way, which keeps the two rates comparable.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPiece));
}

void BM_PlainAesGcm(benchmark::State& state) {
  std::uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> plain(kPiece, 'r'), cipher(kPiece), back(kPiece);
  std::uint8_t tag[16];
  std::uint64_t seq = 0;
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // The key is set once, outside the timed loop; the inits inside pass null for cipher and key and
  // change only the nonce.
  EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, key, nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, key, nullptr);
  for (auto _ : state) {
    // Four zero bytes followed by the 64-bit counter. GCM needs a fresh nonce for each message
    // under one key, so `seq` rises before every seal, starting at 1.
    std::uint8_t nonce[12] = {};
    ++seq;
    std::memcpy(nonce + 4, &seq, 8);
    int n = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(enc, cipher.data(), &n, plain.data(), static_cast<int>(plain.size()));
    // Writes no further bytes in GCM but completes the tag, so the tag can be fetched only after
    // it.
    EVP_EncryptFinal_ex(enc, cipher.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(dec, back.data(), &n, cipher.data(), static_cast<int>(cipher.size()));
    // The expected tag has to be in place before the final step, which returns 1 only when it
    // matches.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(dec, back.data() + n, &n) != 1) state.SkipWithError("tag refused");
    benchmark::DoNotOptimize(back.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPiece));
}

// Wall time for the two call benchmarks, since CPU time would leave out the waiting on the
// sockets. The two below only compute and keep the default CPU time.
BENCHMARK(BM_SecureManagementCalls)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_PlainManagementCalls)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_SecureTunnelHalves)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainAesGcm)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  // The names must match the registered functions, and the counters those set by SetItemsProcessed
  // and SetBytesProcessed. The first rate is divided by the second: 900 secure calls against 1,000
  // plain ones give 0.9, which meets the goal of 0.8.
  reporter.add_ratio("management calls secure web tunnel / legacy tunnel, rate",
                     Measure::counter_of("BM_SecureManagementCalls", "items_per_second"),
                     Measure::counter_of("BM_PlainManagementCalls", "items_per_second"), Goal::at_least(0.8));
  reporter.add_ratio("secure tunnel halves 1248 B / plain AES-128-GCM (EVP), rate",
                     Measure::counter_of("BM_SecureTunnelHalves", "bytes_per_second"),
                     Measure::counter_of("BM_PlainAesGcm", "bytes_per_second"), Goal::at_least(0.7));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
