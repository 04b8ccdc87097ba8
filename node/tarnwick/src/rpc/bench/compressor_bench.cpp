// zstd's share of an RPC round trip: compressing and decompressing the round-trip benchmark's bodies (an echo
// request of a 100-byte url and its reply) the node's way, each against the plain one-shot call of Debian's shared
// libzstd in the same run. Built with TARNWICK_ZSTD_TABLE_COPIES, the node links libzstd statically with its
// predefined sequence tables copied rather than rebuilt for every frame; the frames are the same bytes either way
// (the benchmark checks that before it times anything).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "echo_bodies.hpp"
#include "system_zstd.hpp"
#include "tarnwick/rpc/compressor.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

using namespace tarnwick;

std::unique_ptr<rpc::testing::SystemZstd> g_plain;

using rpc::testing::echo_reply_body;
using rpc::testing::echo_request_body;

const std::string& body_of(const benchmark::State& state) {
  static const std::string request = echo_request_body(), reply = echo_reply_body();
  return state.range(0) == 0 ? request : reply;
}

void BM_Compress(benchmark::State& state) {
  const std::string& body = body_of(state);
  std::string scratch;
  for (auto _ : state) {
    auto sent = rpc::compress_rpc_body_into(body, ::common::Zstd, scratch);
    benchmark::DoNotOptimize(sent);
  }
}

void BM_CompressPlainSharedLibzstd(benchmark::State& state) {
  const std::string& body = body_of(state);
  std::string out(ZSTD_compressBound(body.size()), '\0');
  for (auto _ : state) benchmark::DoNotOptimize(g_plain->compress_into(out, body));
}

void BM_Decompress(benchmark::State& state) {
  const std::string frame = *g_plain->compress(body_of(state));
  rpc::RpcPacketView packet;
  packet.body = frame;
  packet.compression_info = rpc::RpcCompressionInfoView{::common::Zstd, ::common::Zstd};
  std::string storage;
  for (auto _ : state) {
    auto body = rpc::uncompressed_rpc_body_view(packet, storage);
    benchmark::DoNotOptimize(body);
  }
}

void BM_DecompressPlainSharedLibzstd(benchmark::State& state) {
  const std::string& body = body_of(state);
  const std::string frame = *g_plain->compress(body);
  std::string out(body.size(), '\0');
  for (auto _ : state) benchmark::DoNotOptimize(g_plain->decompress_into(out, frame));
}

}  // namespace

// Argument 0: the echo request; 1: its reply.
BENCHMARK(BM_Compress)->Arg(0)->Arg(1);
BENCHMARK(BM_CompressPlainSharedLibzstd)->Arg(0)->Arg(1);
BENCHMARK(BM_Decompress)->Arg(0)->Arg(1);
BENCHMARK(BM_DecompressPlainSharedLibzstd)->Arg(0)->Arg(1);

int main(int argc, char** argv) {
  std::string why;
  g_plain = rpc::testing::SystemZstd::open(why);
  if (!g_plain) {
    std::fprintf(stderr, "the plain shared libzstd is not available: %s\n", why.c_str());
    return 1;
  }
  for (const std::string& body : {echo_request_body(), echo_reply_body()}) {
    std::string scratch;
    auto sent = rpc::compress_rpc_body_into(body, ::common::Zstd, scratch);
    if (!sent || sent->algo != ::common::Zstd || std::string(sent->bytes) != g_plain->compress(body)) {
      std::fprintf(stderr, "the node's frame of a benchmark body differs from the shared libzstd's\n");
      return 1;
    }
  }
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  for (const char* arg : {"0", "1"}) {
    const std::string which = std::string(arg) == "0" ? "echo request" : "echo reply";
    reporter.add_ratio("compress " + which + " / plain shared libzstd", Measure::time(std::string("BM_Compress/") + arg),
                       Measure::time(std::string("BM_CompressPlainSharedLibzstd/") + arg));
    reporter.add_ratio("decompress " + which + " / plain shared libzstd",
                       Measure::time(std::string("BM_Decompress/") + arg),
                       Measure::time(std::string("BM_DecompressPlainSharedLibzstd/") + arg));
  }
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
