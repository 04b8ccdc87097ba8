// What the secure session adds to its cipher on one packet: a session's encrypt on the sender plus the peer
// session's decrypt on the receiver (an 84-byte ping), warm in a tight loop and cold (after 10 ms of sleep, as a
// ping 10 ms after the previous one meets it). The reference is the bare cipher the sessions use, called with the
// same kind of nonce on the same kind of packet, measured in the same run. Cold samples alternate between the two
// so both meet the same machine state; each cold figure is the median of 200 samples.
//
// Goals: the session's whole work (epoch and sequence, the receive verdict and commit, the cipher look-up) costs
// at most a quarter more than the cipher alone, cold and warm. Its lines are touched once per packet, so a cold
// packet pays for each distinct cache line and page the session reads or writes besides the cipher's own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/peers/secure_datagram.hpp"
#include "tarnwick/tunnel/encrypt/encryptor.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

using namespace tarnwick::peers;
using tarnwick::tunnel::ZCPacket;
using Clock = std::chrono::steady_clock;

constexpr int kColdSamples = 200;
constexpr auto kIdle = std::chrono::milliseconds(10);
constexpr std::size_t kPayload = 84;
constexpr std::uint8_t kDir = 1;  // sender 7 >= receiver 3

RootKey root_key() {
  RootKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 3 + 1);
  return k;
}

ZCPacket make_packet() {
  std::string payload(kPayload, 'p');
  ZCPacket p = ZCPacket::from_payload(payload);
  p.fill_peer_manager_header(7, 3, tarnwick::tunnel::PacketType::Data);
  return p;
}

// Two ends of one session, each its own object, as two nodes hold them.
struct Sessions {
  SecureDatagramSession sender{root_key(), 1, 0, "aes-gcm", "aes-gcm", velmora::async::real_clock()};
  SecureDatagramSession receiver{root_key(), 1, 0, "aes-gcm", "aes-gcm", velmora::async::real_clock()};
  bool run(ZCPacket& packet) { return sender.encrypt(kDir, packet) && receiver.decrypt(kDir, packet); }
};

// The same cipher with a nonce of the same shape, nothing else.
struct BareCipher {
  std::shared_ptr<const tarnwick::tunnel::Encryptor> cipher;
  std::uint64_t seq = 0;
  BareCipher() {
    SecureDatagramSession keys{root_key(), 1, 0, "aes-gcm", "aes-gcm", velmora::async::real_clock()};
    cipher = keys.traffic_cipher(0, kDir, 1, true);
  }
  bool run(ZCPacket& packet) {
    std::uint8_t nonce[12] = {};
    ++seq;
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
    return cipher->encrypt_with_nonce(packet, std::span<const std::uint8_t>(nonce, 12)) && cipher->decrypt(packet);
  }
};

template <typename Subject>
void BM_Warm(benchmark::State& state) {
  Subject subject;
  ZCPacket packet = make_packet();  // a decrypt leaves it as the encrypt found it
  for (auto _ : state) {
    if (!subject.run(packet)) state.SkipWithError("a packet was refused");
    benchmark::DoNotOptimize(packet);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename Subject>
double cold_sample(Subject& subject, bool& ok) {
  ZCPacket packet = make_packet();
  std::this_thread::sleep_for(kIdle);
  const auto start = Clock::now();
  ok = subject.run(packet) && ok;
  const auto stop = Clock::now();
  benchmark::DoNotOptimize(packet);
  return std::chrono::duration<double, std::micro>(stop - start).count();
}

void print_cold(const char* who, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("cold %zu bytes, encrypt+decrypt us: %-16s median %6.2f (p10 %6.2f, p90 %6.2f)\n", kPayload, who,
              median(v), v[v.size() / 10], v[v.size() * 9 / 10]);
}

bool measure_cold(velmora::bench_support::RatioReporter& r) {
  Sessions sessions;
  BareCipher bare;
  bool ok = true;
  std::vector<double> a, b;
  for (int i = 0; i < kColdSamples; ++i) {
    a.push_back(cold_sample(sessions, ok));
    b.push_back(cold_sample(bare, ok));
  }
  r.set_figure("cold session", median(a));
  r.set_figure("cold cipher", median(b));
  print_cold("secure session", a);
  print_cold("bare cipher", b);
  return ok;
}

}  // namespace

BENCHMARK(BM_Warm<Sessions>)->Name("BM_WarmSession")->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Warm<BareCipher>)->Name("BM_WarmCipher")->Unit(benchmark::kNanosecond);

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  using velmora::bench_support::RatioReporter;
  RatioReporter reporter;
  reporter.add_ratio("secure session cold 84 B / its cipher alone, medians", Measure::figure("cold session"),
                     Measure::figure("cold cipher"), Goal::at_most(1.25));
  reporter.add_ratio("secure session warm 84 B / its cipher alone", Measure::time("BM_WarmSession"),
                     Measure::time("BM_WarmCipher"), Goal::at_most(1.25));
  bool cold_ok = true;
  const int status = velmora::bench_support::run_benchmarks(
      argc, argv, reporter, [&](RatioReporter& r) { cold_ok = measure_cold(r); });
  if (!cold_ok) {
    std::printf("a packet was refused during the cold samples\n");
    return 1;
  }
  return status;
}
