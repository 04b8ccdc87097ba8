// The transfer report of 1,000 snapshots against nlohmann's ordered_json building and dumping the same members:
//   report rate / ordered_json rate >= 2
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "service/file_progress/file_progress.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

using service::file_progress::FileProgressSnapshot;

// Each snapshot differs in its ids and numbers, and each name holds quotes, so the escaping is
// part of what is measured.
std::vector<FileProgressSnapshot> snapshots() {
  std::vector<FileProgressSnapshot> out(1000);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto& s = out[i];
    s.version = 1;
    s.task_id = "task-" + std::to_string(i);
    s.sequence = i * 7;
    s.direction = i % 2 ? "upload" : "download";
    s.source = "drag";
    s.phase = "transferring";
    s.name = "Quarterly report \"final\" " + std::to_string(i) + ".pdf";
    // Every third snapshot, from 0 to 999, has no total: 334 of the 1,000 take the null branch.
    if (i % 3) s.total = 1u << 20;
    s.done = i * 1000;
    s.items = 3;
    s.completed_items = 1;
    s.cancelable = true;
    s.key = "key-" + std::to_string(i);
    s.conn = static_cast<std::int32_t>(i % 5);
    s.peer = "Studio Mac";
    s.peer_key = "pk-" + std::to_string(i);
    s.updated = 1700000000000 + i;
  }
  return out;
}

// The list is built before the timed loop. One iteration writes the whole list and counts as one
// item, so the rate is in reports, not in snapshots.
void Report(benchmark::State& state) {
  const auto list = snapshots();
  for (auto _ : state) {
    std::string text = service::file_progress::file_progress_json(list);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Report)->Unit(benchmark::kMicrosecond);

void OrderedJson(benchmark::State& state) {
  const auto list = snapshots();
  for (auto _ : state) {
    // ordered_json keeps the order of insertion, where the plain json type would sort the keys.
    // The members therefore come out in the report's order.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& s : list) {
      nlohmann::ordered_json o;
      o["version"] = s.version;
      o["task_id"] = s.task_id;
      o["sequence"] = s.sequence;
      o["direction"] = s.direction;
      o["source"] = s.source;
      o["phase"] = s.phase;
      o["name"] = s.name;
      // Both branches must have one type, so the number and the null are each wrapped.
      o["total"] = s.total ? nlohmann::ordered_json(*s.total) : nlohmann::ordered_json(nullptr);
      o["done"] = s.done;
      o["items"] = s.items;
      o["completed_items"] = s.completed_items;
      o["detail"] = s.detail;
      o["error_code"] = s.error_code;
      o["cancelable"] = s.cancelable;
      o["confirmation"] = s.confirmation;
      o["key"] = s.key;
      o["conn"] = s.conn;
      o["peer"] = s.peer;
      o["peer_key"] = s.peer_key;
      o["remote"] = s.remote;
      o["updated"] = s.updated;
      o["cancel_requested"] = s.cancel_requested;
      // Moved, so that the baseline does not pay for a deep copy of each object.
      array.push_back(std::move(o));
    }
    std::string text = array.dump();
    benchmark::DoNotOptimize(text);
  }
  // Counted per whole list as in Report; the ratio means nothing if the two units differ.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OrderedJson)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  // The names must match the registered functions, and the counter is the one SetItemsProcessed
  // fills. At 1,000 lists a second for ordered_json, the report needs 2,000.
  reporter.add_ratio("file-progress report / ordered_json, rate", Measure::counter_of("Report", "items_per_second"),
                     Measure::counter_of("OrderedJson", "items_per_second"), Goal::at_least(2.0));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
