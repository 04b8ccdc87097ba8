// Peer connection costs, each against a reference measured in the same run:
//   a full PeerConn handshake (both sides over a ring pair, records, session set-up) / the Noise XX engine alone;
//   session encrypt + decrypt of 1400-byte packets / plain AES-128-GCM (OpenSSL EVP) on the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/noise/noise.hpp"
#include "tarnwick/noise/protocols.hpp"
#include "tarnwick/peers/peer_conn.hpp"
#include "tarnwick/tunnel/ring.hpp"
#include "velmora/async/select.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/log/log.hpp"

namespace {

using namespace tarnwick;

// Times a full PeerConn handshake and a session's encrypt plus decrypt, and beside each a bare
// reference that does the cryptographic core alone. The handshake side takes its settings from
// BenchNode, while the two packet benchmarks share plain_packet and the payload size, so both
// ciphers work on equal bytes. Static key generation and session or key set-up stay outside the
// timed loops. main then divides times from the same run, so machine speed largely drops out of
// the figures.
constexpr std::size_t kPacketBytes = 1400;

// Each instance has its own static keys but the same network name and secret, so two of them
// belong to one network. The context and session store live as long as the benchmark and carry
// over from one handshake to the next.
struct BenchNode {
  noise::KeyPair keys = noise::KeyPair::generate();
  std::shared_ptr<config::TomlConfigLoader> config;
  global_ctx::GlobalCtxPtr ctx;
  std::shared_ptr<peers::PeerSessionStore> store;
  explicit BenchNode(std::uint32_t) {
    config = config::TomlConfigLoader::new_from_str("").value();
    config->set_network_identity(config::NetworkIdentity::make("bench", std::string("secret")));
    ::common::SecureModeConfig secure;
    secure.set_enabled(true);
    secure.set_local_private_key(velmora::base64_encode(keys.private_key()));
    secure.set_local_public_key(velmora::base64_encode(keys.public_key()));
    config->set_secure_mode(secure);
    ctx = global_ctx::GlobalCtx::create(config);
    store = std::make_shared<peers::PeerSessionStore>(velmora::async::real_clock());
  }
};

void BM_PeerConnHandshake(benchmark::State& state) {
  BenchNode a(1), b(2);
  boost::asio::io_context io;
  for (auto _ : state) {
    auto [ta, tb] = tunnel::create_ring_tunnel_pair();
    auto client = peers::PeerConn::create(1, a.ctx, std::move(ta), std::nullopt, a.store, io.get_executor());
    auto server = peers::PeerConn::create(2, b.ctx, std::move(tb), std::nullopt, b.store, io.get_executor());
    bool ok = false;
    bool finished = false;
    // The two handshakes wait on each other's messages, so join runs them concurrently. The lambda
    // captures nothing: its parameters live in the coroutine frame, while captures would die with
    // the temporary lambda at the end of this statement.
    boost::asio::co_spawn(
        io,
        [](peers::PeerConnPtr c, peers::PeerConnPtr s, bool& good, bool& over) -> boost::asio::awaitable<void> {
          auto [rc, rs] = co_await velmora::async::join(c->do_handshake_as_client(), s->do_handshake_as_server());
          good = rc && rs;
          over = true;
        }(client, server, ok, finished),
        boost::asio::detached);
    // An io_context that ran out of work counts as stopped, and run_one would return 0 at once
    // without this restart. If work runs out before the coroutine sets finished, ok is still false
    // and the run is reported as failed.
    io.restart();
    while (!finished && io.run_one() > 0) {
    }
    if (!ok) state.SkipWithError("handshake failed");
    client.reset();
    server.reset();
    // Dropping the connections may leave handlers queued; polling runs the ready ones now instead
    // of during the next handshake.
    io.restart();
    io.poll();
  }
}

void BM_NoiseXXEngine(benchmark::State& state) {
  const auto params = noise::parse_params(noise::kPeerConnProtocol).value();
  const auto ki = noise::KeyPair::generate();
  const auto kr = noise::KeyPair::generate();
  // Both sides mix the prologue into their handshake hash, so they must be given the same bytes.
  const std::span<const std::uint8_t> prologue(reinterpret_cast<const std::uint8_t*>(noise::kPeerConnPrologue.data()),
                                               noise::kPeerConnPrologue.size());
  std::array<std::uint8_t, 96> payload{};
  std::array<std::uint8_t, 4096> wire;
  std::array<std::uint8_t, 4096> out;
  for (auto _ : state) {
    auto i = noise::HandshakeState::create({params, true, prologue, ki, std::nullopt, std::nullopt}).value();
    auto r = noise::HandshakeState::create({params, false, prologue, kr, std::nullopt, std::nullopt}).value();
    // XX takes three messages in strict turn: initiator, responder, initiator. Each is read before
    // the next write because all three share wire, and n1 to n3 cut the buffer down to the bytes
    // just written.
    auto n1 = i.write_message(payload, wire).value();
    (void)r.read_message(std::span(wire.data(), n1), out);
    auto n2 = r.write_message(payload, wire).value();
    (void)i.read_message(std::span(wire.data(), n2), out);
    auto n3 = i.write_message(payload, wire).value();
    (void)r.read_message(std::span(wire.data(), n3), out);
    benchmark::DoNotOptimize(r.handshake_hash());
  }
}

// A packet as the tunnels hand them over: in a buffer with room behind the payload (both benchmarks use it).
tunnel::ZCPacket plain_packet(const std::vector<std::uint8_t>& bytes) {
  auto p = tunnel::ZCPacket::from_payload(bytes);
  p.fill_peer_manager_header(1, 2, tunnel::PacketType::Data);
  p.inner().reserve(64);
  return p;
}

void BM_SessionEncryptDecrypt(benchmark::State& state) {
  peers::RootKey root{};
  RAND_bytes(root.data(), static_cast<int>(root.size()));
  auto& clock = velmora::async::real_clock();
  // Both ends get the same root and arguments, so the receiver can open what the sender seals.
  peers::SecureDatagramSession sender(root, 1, 0, "aes-gcm", "aes-gcm", clock);
  peers::SecureDatagramSession receiver(root, 1, 0, "aes-gcm", "aes-gcm", clock);
  std::vector<std::uint8_t> bytes(kPacketBytes, 0x5a);
  const std::uint8_t dir = peers::direction_of(1, 2);
  for (auto _ : state) {
    auto p = plain_packet(bytes);
    if (!sender.encrypt(dir, p) || !receiver.decrypt(dir, p)) state.SkipWithError("session refused a packet");
    benchmark::DoNotOptimize(p.bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketBytes));
}

void BM_PlainAes128Gcm(benchmark::State& state) {
  std::array<std::uint8_t, 16> key;
  RAND_bytes(key.data(), 16);
  std::vector<std::uint8_t> bytes(kPacketBytes, 0x5a);
  // Keys scheduled once, as any real user of the cipher would; only the nonce changes per packet.
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  std::uint64_t seq = 0;
  for (auto _ : state) {
    auto p = plain_packet(bytes);
    std::array<std::uint8_t, 12> nonce{};
    // The counter fills bytes 4 to 11 and the first four stay zero, giving each iteration its own
    // nonce under the fixed key, as GCM requires.
    std::memcpy(nonce.data() + 4, &seq, 8);
    ++seq;
    auto payload = p.payload();
    std::array<std::uint8_t, 16> tag;
    int len = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(enc, payload.data(), &len, payload.data(), static_cast<int>(payload.size()));
    // GCM writes no further bytes here, but the tag can be read only after this call.
    EVP_EncryptFinal_ex(enc, payload.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce.data());
    EVP_DecryptUpdate(dec, payload.data(), &len, payload.data(), static_cast<int>(payload.size()));
    // The expected tag has to be in place before the final call, which compares it and returns 1
    // on a match.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    if (EVP_DecryptFinal_ex(dec, payload.data() + len, &len) != 1) state.SkipWithError("tag mismatch");
    benchmark::DoNotOptimize(payload.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketBytes));
}

// main looks results up by these function names as strings, so a rename has to be made in both
// places.
BENCHMARK(BM_PeerConnHandshake);
BENCHMARK(BM_NoiseXXEngine);
BENCHMARK(BM_SessionEncryptDecrypt);
BENCHMARK(BM_PlainAes128Gcm);

}  // namespace

int main(int argc, char** argv) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  velmora::bench_support::RatioReporter reporter;
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  // Times per operation: the reference's time over ours is our share of its rate.
  reporter.add_ratio("PeerConn handshakes per second / Noise XX engine alone", Measure::time("BM_NoiseXXEngine"),
                     Measure::time("BM_PeerConnHandshake"), Goal::at_least(0.6));
  // If the plain cipher takes 850 ns, the session may take up to 1,000 ns: 850 / 1,000 = 0.85.
  reporter.add_ratio("session encrypt+decrypt 1400 B / plain AES-128-GCM", Measure::time("BM_PlainAes128Gcm"),
                     Measure::time("BM_SessionEncryptDecrypt"), Goal::at_least(0.85));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
