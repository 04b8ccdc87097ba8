// Full XX handshakes (both sides, three messages, empty payloads) against the X25519 work they cannot avoid, done
// by libsodium alone in the same run: two ephemeral key pairs and six DH products. Goal: at least 0.85.

#include <benchmark/benchmark.h>

#include <sodium.h>

#include <vector>

#include "tarnwick/noise/noise.hpp"
#include "tarnwick/noise/protocols.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

using namespace tarnwick::noise;

void BM_XXHandshake(benchmark::State& state) {
  const KeyPair a = KeyPair::generate(), b = KeyPair::generate();
  auto params = parse_params(kPeerConnProtocol);
  std::vector<std::uint8_t> wire(4096), out(4096);
  for (auto _ : state) {
    auto i = HandshakeState::create(
        HandshakeConfig{*params, true, bytes_of_label(kPeerConnPrologue), a, std::nullopt, std::nullopt});
    auto r = HandshakeState::create(
        HandshakeConfig{*params, false, bytes_of_label(kPeerConnPrologue), b, std::nullopt, std::nullopt});
    for (int m = 0; m < 3; ++m) {
      HandshakeState& from = m % 2 == 0 ? *i : *r;
      HandshakeState& to = m % 2 == 0 ? *r : *i;
      auto n = from.write_message({}, wire);
      if (!n || !to.read_message(std::span(wire).first(*n), out)) state.SkipWithError("handshake failed");
    }
    benchmark::DoNotOptimize(i->handshake_hash());
  }
}

void BM_SodiumX25519Work(benchmark::State& state) {
  const KeyPair a = KeyPair::generate(), b = KeyPair::generate();
  unsigned char ea[32], eb[32], pa[32], pb[32], shared[32];
  for (auto _ : state) {
    randombytes_buf(ea, sizeof ea);
    randombytes_buf(eb, sizeof eb);
    crypto_scalarmult_base(pa, ea);
    crypto_scalarmult_base(pb, eb);
    // ee, es, se on each side.
    int bad = 0;
    bad |= crypto_scalarmult(shared, eb, pa);
    bad |= crypto_scalarmult(shared, ea, pb);
    bad |= crypto_scalarmult(shared, b.private_key().data(), pa);
    bad |= crypto_scalarmult(shared, ea, b.public_key().data());
    bad |= crypto_scalarmult(shared, a.private_key().data(), pb);
    bad |= crypto_scalarmult(shared, eb, a.public_key().data());
    if (bad != 0) state.SkipWithError("dh failed");
    benchmark::DoNotOptimize(shared);
  }
}

BENCHMARK(BM_XXHandshake);
BENCHMARK(BM_SodiumX25519Work);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  velmora::bench_support::RatioReporter reporter;
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  // Times per handshake: the reference's time over ours is our share of its rate.
  reporter.add_ratio("XX handshakes per second / libsodium X25519 work alone", Measure::time("BM_SodiumX25519Work"),
                     Measure::time("BM_XXHandshake"), Goal::at_least(0.85));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
