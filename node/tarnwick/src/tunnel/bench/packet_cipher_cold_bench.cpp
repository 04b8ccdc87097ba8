// The packet cipher's encrypt plus decrypt of one packet (84 bytes: a ping; 1380 bytes: a full data packet at the
// inner MTU), warm in a tight loop and cold: after 10 ms of sleep, as a ping 10 ms after the previous one meets it.
// The reference is the same work written the documented way with OpenSSL's EVP calls on contexts keyed once (init
// with the IV, update, final, the tag through a control call), measured in the same run. Two packet ciphers are
// measured against it: the default one (on the processor's AES and carry-less multiply instructions) and the one
// forced onto OpenSSL (what processors without them run). Cold samples rotate between the three, so all meet the
// same machine state; each cold figure is the median of 200 samples.
//
// Goals: the processor path at most half of the documented sequence, cold and warm at 84 bytes (after an idle
// spell every 4 KiB page touched costs a fresh address translation, and one encrypt plus decrypt through EVP
// touches about 55 pages of OpenSSL's code, tables and call stubs), and no slower warm at 1380 bytes; the OpenSSL
// path adds at most 5 % cold to what the library itself costs (header, tail, this thread's context) and nothing
// warm.
//
// The 256-bit form of the processor path (VAES and VPCLMULQDQ, where the processor has them) is measured warm
// against the 128-bit form in the same run, at a ping (84 bytes), data packet sizes (1280, 1380, 1420 bytes) and
// 64 KiB; goal: no slower at any of them.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/tunnel/encrypt/aes_gcm.hpp"
#include "tarnwick/tunnel/encrypt/encryptor.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

using namespace tarnwick::tunnel;
using Clock = std::chrono::steady_clock;

constexpr int kColdSamples = 200;
constexpr auto kIdle = std::chrono::milliseconds(10);
constexpr std::size_t kSizes[] = {84, 1380};

std::array<std::uint8_t, 16> key16() {
  std::array<std::uint8_t, 16> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 5 + 7);
  return k;
}

// A packet as a secure session hands it to its cipher: UDP kind, room for the 28-byte tail.
ZCPacket make_packet(std::size_t payload) {
  const std::size_t offset = payload_offset(ZCPacketType::UDP);
  ByteBuf buf(offset + payload + 28);
  std::memset(buf.data(), 0, offset);
  for (std::size_t i = 0; i < payload; ++i) buf.data()[offset + i] = static_cast<std::uint8_t>(i);
  buf.commit(offset + payload);
  return ZCPacket(std::move(buf), ZCPacketType::UDP);
}

// Ours: the session's call, an explicit nonce, in place, then the receiver's decrypt.
template <AesGcmBackend kBackend>
struct Ours {
  std::shared_ptr<const Encryptor> cipher = kBackend == AesGcmBackend::Best
                                                ? create_encryptor("aes-gcm", key16(), {})
                                                : std::make_shared<AesGcmCipher>(key16(), false, kBackend);
  std::uint8_t nonce[12] = {0, 0, 0, 1};
  bool run(ZCPacket& packet) {
    nonce[11]++;
    return cipher->encrypt_with_nonce(packet, std::span<const std::uint8_t>(nonce, 12)) && cipher->decrypt(packet);
  }
};

// The documented EVP sequence on contexts keyed once, the payload in place, tag and nonce kept aside.
struct Documented {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  std::uint8_t nonce[12] = {0, 0, 0, 2};
  Documented() {
    auto key = key16();
    EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
    EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  }
  ~Documented() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  Documented(const Documented&) = delete;
  Documented& operator=(const Documented&) = delete;
  bool run(ZCPacket& packet) {
    nonce[11]++;
    auto p = packet.payload();
    const int n = static_cast<int>(p.size());
    std::uint8_t tag[16];
    int len = 0;
    bool ok = EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce) == 1 &&
              EVP_EncryptUpdate(enc, p.data(), &len, p.data(), n) == 1 &&
              EVP_EncryptFinal_ex(enc, p.data() + n, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    ok = ok && EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce) == 1 &&
         EVP_DecryptUpdate(dec, p.data(), &len, p.data(), n) == 1 &&
         EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
         EVP_DecryptFinal_ex(dec, p.data() + n, &len) == 1;
    return ok;
  }
};

template <typename Subject>
void BM_Warm(benchmark::State& state) {
  Subject subject;
  const auto size = static_cast<std::size_t>(state.range(0));
  ZCPacket packet = make_packet(size);
  for (auto _ : state) {
    if (!subject.run(packet)) state.SkipWithError("cipher failed");
    benchmark::DoNotOptimize(packet);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename Subject>
double cold_sample(Subject& subject, std::size_t size, bool& ok) {
  ZCPacket packet = make_packet(size);
  std::this_thread::sleep_for(kIdle);
  const auto start = Clock::now();
  ok = subject.run(packet) && ok;
  const auto stop = Clock::now();
  benchmark::DoNotOptimize(packet);
  return std::chrono::duration<double, std::micro>(stop - start).count();
}

std::string cold_name(const char* who, std::size_t size) { return std::string("cold ") + who + "/" + std::to_string(size); }

using Processor = Ours<AesGcmBackend::Best>;
using OpenSslPath = Ours<AesGcmBackend::OpenSsl>;
using Processor128 = Ours<AesGcmBackend::Processor128>;

constexpr std::size_t kWideSizes[] = {84, 1280, 1380, 1420, 65536};

void print_cold(const char* who, std::size_t size, const std::vector<double>& sorted) {
  std::printf("cold %4zu bytes, encrypt+decrypt us: %-22s median %6.2f (p10 %6.2f, p90 %6.2f)\n", size, who,
              median(sorted), sorted[sorted.size() / 10], sorted[sorted.size() * 9 / 10]);
}

// Cold figures in microseconds, set as figures of the run; false when a cipher call failed.
bool measure_cold(velmora::bench_support::RatioReporter& r) {
  Processor processor;
  OpenSslPath openssl_path;
  Documented documented;
  if (!dynamic_cast<const AesGcmCipher&>(*processor.cipher).on_processor()) {
    std::printf("note: this processor lacks AES-NI/PCLMULQDQ: the default cipher runs on OpenSSL here\n");
  } else {
    const bool wide = dynamic_cast<const AesGcmCipher&>(*processor.cipher).on_processor_wide();
    std::printf("note: the default processor form here is the %s one\n", wide ? "256-bit" : "128-bit");
  }
  bool ok = true;
  for (std::size_t size : kSizes) {
    std::vector<double> a, b, c;
    for (int i = 0; i < kColdSamples; ++i) {
      a.push_back(cold_sample(processor, size, ok));
      b.push_back(cold_sample(openssl_path, size, ok));
      c.push_back(cold_sample(documented, size, ok));
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::sort(c.begin(), c.end());
    r.set_figure(cold_name("processor", size), median(a));
    r.set_figure(cold_name("openssl path", size), median(b));
    r.set_figure(cold_name("evp", size), median(c));
    print_cold("processor path", size, a);
    print_cold("packet cipher on EVP", size, b);
    print_cold("documented EVP", size, c);
  }
  return ok;
}

}  // namespace

BENCHMARK(BM_Warm<Processor>)->Name("BM_WarmProcessor")->Arg(84)->Arg(1380)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Warm<OpenSslPath>)->Name("BM_WarmOpenSslPath")->Arg(84)->Arg(1380)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Warm<Documented>)->Name("BM_WarmEvp")->Arg(84)->Arg(1380)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Warm<Processor>)->Name("BM_WarmProcessorForm")->Arg(84)->Arg(1280)->Arg(1380)->Arg(1420)->Arg(65536)
    ->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Warm<Processor128>)->Name("BM_WarmProcessor128")->Arg(84)->Arg(1280)->Arg(1380)->Arg(1420)->Arg(65536)
    ->Unit(benchmark::kNanosecond);

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  using velmora::bench_support::RatioReporter;
  RatioReporter reporter;
  for (std::size_t size : kSizes) {
    const std::string n = std::to_string(size);
    reporter.add_ratio("processor path cold " + n + " B / documented EVP, medians",
                       Measure::figure(cold_name("processor", size)), Measure::figure(cold_name("evp", size)),
                       Goal::at_most(0.5));
    reporter.add_ratio("processor path warm " + n + " B / documented EVP", Measure::time("BM_WarmProcessor/" + n),
                       Measure::time("BM_WarmEvp/" + n), Goal::at_most(size < 1000 ? 0.5 : 1.0));
  }
  for (std::size_t size : kSizes) {
    const std::string n = std::to_string(size);
    reporter.add_ratio("packet cipher on EVP cold " + n + " B / documented EVP, medians",
                       Measure::figure(cold_name("openssl path", size)), Measure::figure(cold_name("evp", size)),
                       Goal::at_most(1.05));
    reporter.add_ratio("packet cipher on EVP warm " + n + " B / documented EVP",
                       Measure::time("BM_WarmOpenSslPath/" + n), Measure::time("BM_WarmEvp/" + n),
                       Goal::at_most(1.0));
  }
  // Meaningful where the default is the 256-bit form (the run prints which); elsewhere both are the 128-bit one.
  for (std::size_t size : kWideSizes) {
    const std::string n = std::to_string(size);
    reporter.add_ratio("processor path default form / 128-bit form warm " + n + " B",
                       Measure::time("BM_WarmProcessorForm/" + n), Measure::time("BM_WarmProcessor128/" + n),
                       Goal::at_most(1.0));
  }
  bool cold_ok = true;
  const int status = velmora::bench_support::run_benchmarks(
      argc, argv, reporter, [&](RatioReporter& r) { cold_ok = measure_cold(r); });
  if (!cold_ok) {
    std::printf("a cipher call failed during the cold samples\n");
    return 1;
  }
  return status;
}
