// Encrypt plus frame of 1400-byte packets on one core, against `openssl speed -evp aes-128-gcm` on the same size
// run by this process in the same run. Prints the ratio (goal: at least 0.8).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "tarnwick/tunnel/encrypt/encryptor.hpp"
#include "tarnwick/tunnel/framed.hpp"

namespace {

using namespace tarnwick::tunnel;

constexpr std::size_t kPayload = 1400;
double g_ours_bytes_per_second = 0;

std::array<std::uint8_t, 16> key() {
  std::array<std::uint8_t, 16> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 3 + 1);
  return k;
}

void BM_EncryptAndFrame(benchmark::State& state) {
  auto enc = create_encryptor("aes-gcm", key(), {});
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
  g_ours_bytes_per_second = 0;
}

// Runs openssl speed once and reads its machine-readable result line "+F:<n>:AES-128-GCM:<bytes per second>".
double openssl_speed_bytes_per_second() {
  std::string cmd = "openssl speed -evp aes-128-gcm -bytes " + std::to_string(kPayload) + " -seconds 2 -mr 2>/dev/null";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return 0;
  char line[512];
  double result = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string l(line);
    if (l.rfind("+F:", 0) == 0) {
      auto last = l.rfind(':');
      result = std::stod(l.substr(last + 1));
    }
  }
  ::pclose(pipe);
  return result;
}

}  // namespace

BENCHMARK(BM_EncryptAndFrame)->MinTime(2.0)->Unit(benchmark::kNanosecond);

// A reporter that keeps our throughput so main() can print the ratio.
class KeepRate : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) g_ours_bytes_per_second = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  KeepRate reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double reference = openssl_speed_bytes_per_second();
  if (reference <= 0) {
    std::printf("openssl speed gave no result: no ratio\n");
    return 1;
  }
  std::printf("encrypt+frame %.0f MB/s, openssl speed -evp aes-128-gcm %.0f MB/s, ratio %.2f (goal >= 0.80)\n",
              g_ours_bytes_per_second / 1e6, reference / 1e6, g_ours_bytes_per_second / reference);
  benchmark::Shutdown();
  return 0;
}
