// Merging a changed 256-record transfer snapshot into the transfer list (decoding the core's text and the merge),
// against nlohmann parsing and dumping the same text, measured in the same run. Each iteration takes the other of
// two snapshots whose records differ in sequence and bytes done, so every merge rebuilds the list.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/ui/models/velmora_transfer_model.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace {

using velmora::ui::models::Json;

// Answers each read with no value and each write with false, so the records in the list come from
// the snapshots passed to acceptSnapshot.
class NoCore final : public velmora::ui::models::VelmoraTransferCore {
 public:
  velmora::ui::runtime::Task<std::optional<std::string>> getCommon(std::string) override { co_return std::nullopt; }
  velmora::ui::runtime::Task<bool> setCommon(std::string, std::string) override { co_return false; }
};

// Builds the text for one round. Keys and names depend on i alone, so both rounds describe the
// same 256 tasks; sequence and done follow the round: 11 and 1,000,000 + i for round 1, 21 and
// 2,000,000 + i for round 2.
std::string snapshot(int round) {
  Json list = Json::array();
  for (int i = 0; i < 256; ++i) {
    list.push_back({{"owner", "server"},
                    {"key", "task-" + std::to_string(i)},
                    {"peer_key", "vlr-" + std::to_string(i % 7)},
                    {"phase", i % 9 == 0 ? "complete" : "transferring"},
                    {"sequence", round * 10 + 1},
                    {"direction", i % 2 == 0 ? "send" : "receive"},
                    {"name", "报告 " + std::to_string(i) + ".pdf"},
                    {"total", 1'000'000'000},
                    {"done", round * 1'000'000 + i},
                    {"detail", ""},
                    {"cancelable", true},
                    {"cancel_requested", false},
                    {"peer", "Lab Mac"},
                    {"items", 3},
                    {"completed_items", 1}});
  }
  return list.dump();
}

}  // namespace

int main(int argc, char** argv) {
  // Both texts are made up front, so building them is not part of either measurement.
  const std::string texts[2] = {snapshot(1), snapshot(2)};
  velmora::ui::runtime::ManualScheduler scheduler;
  velmora::ui::models::VelmoraTransfers model(scheduler, std::make_unique<NoCore>());

  benchmark::RegisterBenchmark("BM_TransferSnapshotMerge", [&](benchmark::State& state) {
    int round = 0;
    for (auto _ : state) {
      // The flip picks texts[1], then texts[0], then texts[1] again, so within a loop no snapshot
      // follows itself.
      auto records = velmora::ui::models::decodeTransferSnapshot(texts[round ^= 1]);
      model.acceptSnapshot(std::move(*records));
      // Manual time moves only when told to. This step lets work the model has put off by up to
      // 500 ms run inside the iteration, so it is measured and does not pile up.
      scheduler.advance(std::chrono::milliseconds(500));
      benchmark::DoNotOptimize(model.tasks().size());
    }
  });
  benchmark::RegisterBenchmark("BM_NlohmannParseDump_reference", [&](benchmark::State& state) {
    int round = 0;
    for (auto _ : state) {
      // The same alternation as above, so both benchmarks read the same two texts in the same
      // order.
      Json parsed = Json::parse(texts[round ^= 1]);
      std::string again = parsed.dump();
      // Reading the size keeps the dumped text in use, so the work cannot be optimized away.
      benchmark::DoNotOptimize(again.size());
    }
  });

  velmora::bench_support::RatioReporter reporter;
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  // A time ratio, so lower is better: if parsing and dumping took 1 ms, decoding and merging could
  // take up to 2 ms.
  reporter.add_ratio("transfer snapshot merge / nlohmann parse+dump, 256 records",
                     Measure::time("BM_TransferSnapshotMerge"), Measure::time("BM_NlohmannParseDump_reference"),
                     Goal::at_most(2.0));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
