// A load event of 1,000 peers to the sorted, searched, shown list of a peer tab (grid layout, offscreen: decoding,
// filter, sort, search, the item model and the painting of the cards on screen), against a bare QListView filled
// with the same 1,000 texts and painted, in the same run.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListView>
#include <QStringListModel>
#include <nlohmann/json.hpp>

#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/ui/desktop/pages/peers_view.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace {

using namespace velmora::ui;
// Compares the time per load of a full peer tab with that of a plain icon list showing the same
// host names. Both benchmarks draw their data from make_peers, prepare two variants before their
// loop and switch between them on every iteration. Each iteration ends in a synchronous repaint,
// so painting falls inside the measured time. The reporter finds the two results by benchmark
// name.
constexpr int kPeers = 1000;

nlohmann::json make_peers(int round) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < kPeers; ++i) {
    // 7919 shares no factor with 100000, so the 1,000 values are all different, and they come
    // unsorted, which leaves the sort real work: i = 12 gives 95028, i = 13 gives 2947. Round 1
    // shifts each by one.
    const int n = (i * 7919 + round) % 100000;
    list.push_back({{"id", std::to_string(100000000 + n)}, {"username", "user" + std::to_string(i % 97)},
                    {"hostname", "Host-" + std::to_string(n)}, {"platform", "Linux"},
                    {"alias", i % 5 == 0 ? "Alias " + std::to_string(n) : std::string()}});
  }
  return list;
}

void PeerTabLoad(benchmark::State& state) {
  runtime::ManualScheduler scheduler;
  models::Peers source(nullptr, {}, "load_fav_peers", "fav peer");
  // Apart from case, this text is in every generated host name, so the search examines all peers
  // and the check after the loop still expects 1,000 rows.
  runtime::Observable<std::string> search{std::string("host")};
  runtime::Observable<std::string> sort{std::string("Remote Host")};
  desktop::pages::PeersView::Deps d;
  // The view gets pointers to these locals; being declared after them, it is destroyed first.
  d.source = &source;
  d.tab = models::PeerTabIndex::fav;
  d.searchText = &search;
  d.sortType = &sort;
  d.layout = desktop::pages::PeerCardLayout::grid;
  d.queries.scheduler = &scheduler;
  d.queries.queryOnlines = [](std::vector<std::string>) {};
  d.queries.isUsingPublicServer = []() -> runtime::Task<bool> { co_return true; };
  desktop::pages::PeersView view(std::move(d));
  view.resize(960, 640);
  view.show();
  // Two different lists in turn, so that every load replaces the rows.
  const runtime::Value::Map events[] = {
      {{"name", runtime::Value(std::string("load_fav_peers"))}, {"peers", runtime::Value(make_peers(0).dump())}},
      {{"name", runtime::Value(std::string("load_fav_peers"))}, {"peers", runtime::Value(make_peers(1).dump())}}};
  std::size_t i = 0;
  for (auto _ : state) {
    source.updatePeers(events[i++ % 2]);
    // repaint() paints before it returns, whereas update() would leave the work to an event loop
    // that this benchmark never runs.
    view.listView()->viewport()->repaint();
  }
  if (view.itemModel()->rowCount() != kPeers) state.SkipWithError("the list did not show every peer");
}
BENCHMARK(PeerTabLoad)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BareListView(benchmark::State& state) {
  QStringList texts[2];
  for (int round = 0; round < 2; ++round) {
    for (const auto& peer : make_peers(round)) {
      texts[round].push_back(QString::fromStdString(peer["hostname"].get<std::string>()));
    }
  }
  QStringListModel model;
  QListView list;
  list.setModel(&model);
  list.setViewMode(QListView::IconMode);
  list.setWrapping(true);
  list.setGridSize(QSize(232, 146));
  list.resize(960, 640);
  list.show();
  std::size_t i = 0;
  for (auto _ : state) {
    model.setStringList(texts[i++ % 2]);
    // A model reset only schedules the layout for later; this call does it at once, so that it is
    // timed.
    list.doItemsLayout();
    list.viewport()->repaint();
  }
}
BENCHMARK(BareListView)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  // Has to come before QApplication, whose constructor picks the platform plugin.
  qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
  QApplication app(argc, argv);
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  // The names must match those that BENCHMARK derives from the function names.
  reporter.add_ratio("peer tab load of 1,000 peers / bare QListView", Measure::time("PeerTabLoad"),
                     Measure::time("BareListView"), Goal::at_most(2.0));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
