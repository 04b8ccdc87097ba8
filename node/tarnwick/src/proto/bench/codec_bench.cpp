// Our reflective wire codec against libprotobuf's generated one on the same record, measured in the same run:
// a route synchronisation request carrying 50 peer records (the largest message the node sends routinely), and a
// peer-center answer whose map holds 10,000 peers.
// Decoding has a goal of at most twice libprotobuf's time on both records; the other ratios say what the
// deterministic writer and the JSON form cost.
#include <benchmark/benchmark.h>

#include <string>

#include "tarnwick/proto/json.hpp"
#include "tarnwick/proto/messages.hpp"
#include "tarnwick/proto/wire.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

// The message is built from loop indices and fixed constants, so its content is the same in each
// run. It is serialised once during static initialisation, and both codecs then work from that one
// message or its bytes, which keeps their times comparable.
peer_rpc::SyncRouteInfoRequest sample_request() {
  peer_rpc::SyncRouteInfoRequest request;
  request.set_my_peer_id(7);
  request.set_my_session_id(0x1234567890);
  for (int i = 0; i < 50; ++i) {
    auto* info = request.mutable_peer_infos()->add_items();
    info->set_peer_id(static_cast<std::uint32_t>(1000 + i));
    // Multiplying by the index gives each record a different part1, from 0 up to 49 * 7919 =
    // 388031.
    info->mutable_inst_id()->set_part1(static_cast<std::uint32_t>(i * 7919));
    info->mutable_inst_id()->set_part4(0xdeadbeef);
    info->set_cost(static_cast<std::uint32_t>(i % 5));
    info->mutable_ipv4_addr()->set_addr(0x0a000000u + static_cast<std::uint32_t>(i));
    info->add_proxy_cidrs("192.168." + std::to_string(i) + ".0/24");
    info->set_hostname("node-" + std::to_string(i));
    info->set_udp_nat_type(common::PortRestricted);
    info->mutable_last_update()->set_seconds(1704067200 + i);
    info->set_version(static_cast<std::uint32_t>(i));
    info->set_tarnwick_version("2.4.0");
    info->mutable_feature_flag()->set_kcp_input(true);
    info->set_peer_route_id(0xfeedface00000000ull + static_cast<std::uint64_t>(i));
    info->set_network_length(24);
    // The count-and-fill constructor keeps zero bytes, so record 0 still carries a 32-byte key.
    info->set_noise_static_pubkey(std::string(32, static_cast<char>(i)));
  }
  auto* bitmap = request.mutable_conn_bitmap();
  for (int i = 0; i < 50; ++i) {
    auto* id = bitmap->add_peer_ids();
    // These ids repeat the 1000 to 1049 range of the peer records above, so the two loops need the
    // same bounds.
    id->set_peer_id(static_cast<std::uint32_t>(1000 + i));
    id->set_version(3);
  }
  bitmap->set_bitmap(std::string(320, '\x5a'));
  return request;
}

// Must stay above kBytes: globals in one source file are initialised in order of definition, and
// kBytes serialises this object.
const peer_rpc::SyncRouteInfoRequest kRequest = sample_request();
const std::string kBytes = kRequest.SerializeAsString();

// A peer-center answer with a large map: replaced keys are found with one sort per map, not a search per entry.
std::string large_map_bytes() {
  peer_rpc::GetGlobalPeerMapResponse response;
  // Indexing a protobuf map inserts the missing entry, so each peer gets an inner map with one
  // neighbour: peer 1 lists 2, and peer 10,000 lists 10,001.
  for (std::uint32_t peer = 1; peer <= 10'000; ++peer) {
    (*(*response.mutable_global_peer_map())[peer].mutable_direct_peers())[peer + 1].set_latency_ms(5);
  }
  return response.SerializeAsString();
}
const std::string kLargeMapBytes = large_map_bytes();

void ReferenceEncode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kRequest.SerializeAsString());
}

void OurEncode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::proto::encode(kRequest));
}

void ReferenceDecode(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh message per iteration puts construction and destruction inside the timing. Reusing
    // one would let libprotobuf keep its allocated memory, while our decode returns a new result
    // each time.
    peer_rpc::SyncRouteInfoRequest request;
    if (!request.ParseFromString(kBytes)) state.SkipWithError("reference decode failed");
    benchmark::DoNotOptimize(request);
  }
}

void OurDecode(benchmark::State& state) {
  for (auto _ : state) {
    auto request = tarnwick::proto::decode<peer_rpc::SyncRouteInfoRequest>(kBytes);
    // The result is tested before use, and a failure marks the benchmark as errored, so it does
    // not pass as a fast decode.
    if (!request) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(request);
  }
}

void ReferenceDecodeLargeMap(benchmark::State& state) {
  for (auto _ : state) {
    peer_rpc::GetGlobalPeerMapResponse response;
    if (!response.ParseFromString(kLargeMapBytes)) state.SkipWithError("reference decode failed");
    benchmark::DoNotOptimize(response);
  }
}

void OurDecodeLargeMap(benchmark::State& state) {
  for (auto _ : state) {
    auto response = tarnwick::proto::decode<peer_rpc::GetGlobalPeerMapResponse>(kLargeMapBytes);
    if (!response) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(response);
  }
}

// This has no libprotobuf JSON counterpart here; main sets its time against ReferenceDecode.
void OurJsonWrite(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::proto::to_json(kRequest));
}

// Each macro registers the function under its own name. The strings in main repeat these names, so
// a rename has to be made in both places.
BENCHMARK(ReferenceEncode);
BENCHMARK(OurEncode);
BENCHMARK(ReferenceDecode);
BENCHMARK(OurDecode);
BENCHMARK(ReferenceDecodeLargeMap);
BENCHMARK(OurDecodeLargeMap);
BENCHMARK(OurJsonWrite);

}  // namespace

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("our encode / libprotobuf encode", Measure::time("OurEncode"), Measure::time("ReferenceEncode"));
  // With a goal of 2.0, a reference time of 10 µs allows ours up to 20 µs.
  reporter.add_ratio("our decode / libprotobuf decode", Measure::time("OurDecode"), Measure::time("ReferenceDecode"),
                     Goal::at_most(2.0));
  reporter.add_ratio("our JSON write / libprotobuf decode", Measure::time("OurJsonWrite"),
                     Measure::time("ReferenceDecode"));
  reporter.add_ratio("our decode / libprotobuf decode, 10000-entry map", Measure::time("OurDecodeLargeMap"),
                     Measure::time("ReferenceDecodeLargeMap"), Goal::at_most(2.0));
  // The ratios are added before this call because the reporter is handed over here for the run.
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
