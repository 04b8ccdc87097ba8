// Encrypt plus frame of 1400-byte packets on one core, against `openssl speed -evp aes-128-gcm` on the same size
// run by this process in the same run. Reports the ratio (goal: at least 0.8), and the default cipher (on the
// processor's AES instructions where it has them) against the same packet cipher forced onto OpenSSL (goal: at
// least as fast).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "tarnwick/tunnel/encrypt/aes_gcm.hpp"
#include "tarnwick/tunnel/encrypt/encryptor.hpp"
#include "tarnwick/tunnel/framed.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/process/run.hpp"

namespace {

using namespace tarnwick::tunnel;

constexpr std::size_t kPayload = 1400;

std::array<std::uint8_t, 16> key() {
  std::array<std::uint8_t, 16> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 3 + 1);
  return k;
}

template <AesGcmBackend kBackend>
void BM_EncryptAndFrame(benchmark::State& state) {
  std::shared_ptr<const Encryptor> enc = kBackend == AesGcmBackend::Best
                                             ? create_encryptor("aes-gcm", key(), {})
                                             : std::make_shared<AesGcmCipher>(key(), false, kBackend);
  std::string payload(kPayload, 'x');
  for (auto _ : state) {
    // A packet as the node makes one (NIC kind, room for the cipher tail), encrypted, then framed.
    ByteBuf buf(36 + kPayload + 28);
    std::memset(buf.data(), 0, 36);
    std::memcpy(buf.data() + 36, payload.data(), kPayload);
    buf.commit(36 + kPayload);
    ZCPacket packet(std::move(buf), ZCPacketType::NIC);
    packet.fill_peer_manager_header(1, 2, PacketType::Data);
    if (!enc->encrypt(packet)) state.SkipWithError("encrypt failed");
    auto frame = encode_frame(std::move(packet));
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}

// Runs openssl speed once and reads its machine-readable result line "+F:<n>:AES-128-GCM:<bytes per second>".
double openssl_speed_bytes_per_second() {
  velmora::process::Command command;
  command.program = "openssl";
  command.arguments = {"speed", "-evp", "aes-128-gcm", "-bytes", std::to_string(kPayload), "-seconds", "2", "-mr"};
  auto ran = velmora::process::run(command);
  if (!ran) return 0;
  double result = 0;
  std::size_t start = 0;
  while (start < ran->out.size()) {
    const std::size_t end = ran->out.find('\n', start);
    const std::string l = ran->out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (l.rfind("+F:", 0) == 0) {
      auto last = l.rfind(':');
      result = std::stod(l.substr(last + 1));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return result;
}

}  // namespace

BENCHMARK(BM_EncryptAndFrame<AesGcmBackend::Best>)
    ->Name("BM_EncryptAndFrame")
    ->MinTime(2.0)
    ->Unit(benchmark::kNanosecond);
BENCHMARK(BM_EncryptAndFrame<AesGcmBackend::OpenSsl>)
    ->Name("BM_EncryptAndFrameOpenSslPath")
    ->MinTime(2.0)
    ->Unit(benchmark::kNanosecond);

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  using velmora::bench_support::RatioReporter;
  RatioReporter reporter;
  reporter.add_ratio("encrypt+frame / openssl speed -evp aes-128-gcm",
                     Measure::counter_of("BM_EncryptAndFrame", "bytes_per_second"), Measure::figure("openssl speed"),
                     Goal::at_least(0.8));
  reporter.add_ratio("encrypt+frame, default cipher / the same forced onto OpenSSL",
                     Measure::counter_of("BM_EncryptAndFrame", "bytes_per_second"),
                     Measure::counter_of("BM_EncryptAndFrameOpenSslPath", "bytes_per_second"), Goal::at_least(1.0));
  double reference = 0;
  const int status = velmora::bench_support::run_benchmarks(argc, argv, reporter, [&](RatioReporter& r) {
    reference = openssl_speed_bytes_per_second();
    if (reference > 0) r.set_figure("openssl speed", reference);
    const auto ours = r.value(Measure::counter_of("BM_EncryptAndFrame", "bytes_per_second"));
    std::printf("encrypt+frame %.0f MB/s, openssl speed -evp aes-128-gcm %.0f MB/s\n", ours.value_or(0) / 1e6,
                reference / 1e6);
  });
  if (reference <= 0) {
    // Without the reference the run says nothing about the goal: fail with the reason.
    std::printf("openssl speed gave no result: no ratio\n");
    return 1;
  }
  return status;
}
