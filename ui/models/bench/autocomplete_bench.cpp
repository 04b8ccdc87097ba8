// One keystroke in the remote-ID field's suggestions over 5,000 merged peers (the filter and the scheduling of the
// online query), against a plain substring scan of the same 5,000 lower-cased texts in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/ui/models/all_peers_loader.hpp"
#include "velmora/ui/models/peers.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace {

using velmora::ui::common::rvks::Peer;
constexpr int kPeers = 5000;

std::vector<Peer> make_peers() {
  std::vector<Peer> peers;
  for (int i = 0; i < kPeers; ++i) {
    Peer p;
    // The stride spreads the ids while keeping them unique and nine digits long: the last is
    // 100000000 + 4999 * 7919 = 139587081, well inside an int.
    p.id = std::to_string(100000000 + i * 7919);
    p.username = "User" + std::to_string(i % 97);
    // Every third host name has a non-ASCII letter, so the query "büro-pc-1" finds peers such as
    // number 12, "Büro-PC-12", once case is folded.
    p.hostname = (i % 3 == 0 ? "Büro-PC-" : "Host-") + std::to_string(i);
    p.alias = i % 5 == 0 ? "Alias Ärger " + std::to_string(i) : std::string();
    peers.push_back(std::move(p));
  }
  return peers;
}

void AutocompleteKeystroke(benchmark::State& state) {
  velmora::ui::runtime::ManualScheduler scheduler;
  velmora::ui::models::Peers recent(nullptr, [] { return make_peers(); }, "load_recent_peers", "recent peer");
  velmora::ui::models::AllPeersLoader::Deps d;
  // The loader gets plain pointers, so the scheduler and the recent list are declared before it
  // and outlive it.
  d.scheduler = &scheduler;
  d.recent = &recent;
  velmora::ui::models::AllPeersLoader loader(std::move(d));
  loader.init();
  loader.getAllPeers();
  const std::string texts[] = {"büro-pc-1", "host-42"};
  std::size_t i = 0;
  for (auto _ : state) {
    // The two texts alternate, so no keystroke repeats the one before. The manual scheduler is not
    // advanced in this loop, so time-delayed work is scheduled but its delay never runs out here.
    auto options = loader.options(texts[i++ % 2]);
    benchmark::DoNotOptimize(options);
  }
}
BENCHMARK(AutocompleteKeystroke);

void PlainSubstringScan(benchmark::State& state) {
  std::vector<std::string> lowered;
  for (const Peer& p : make_peers()) {
    // The line breaks keep a match from running across two fields, as neither query contains one.
    std::string text = p.id + "\n" + p.username + "\n" + p.hostname + "\n" + p.alias;
    // Taking unsigned char matters: UTF-8 bytes above 127 may be negative as char, and
    // std::tolower is undefined for those.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    lowered.push_back(std::move(text));
  }
  const std::string texts[] = {"büro-pc-1", "host-42"};
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& search = texts[i++ % 2];
    std::vector<std::size_t> hits;
    for (std::size_t k = 0; k < lowered.size(); ++k) {
      if (lowered[k].find(search) != std::string::npos) hits.push_back(k);
    }
    // Keeps the optimizer from dropping a scan whose hits are not otherwise used.
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(PlainSubstringScan);

}  // namespace

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("autocomplete keystroke / plain substring scan", Measure::time("AutocompleteKeystroke"),
                     Measure::time("PlainSubstringScan"), Goal::at_most(3.0));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
