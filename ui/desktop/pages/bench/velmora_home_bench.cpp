// One refresh tick of the product home with 200 recent records, 50 cross-network peers and 20 open tabs (each
// record and tab with a peer key), through the bridge to the stand-in core and into the home's view, against
// nlohmann parsing the same replies plus a QListWidget filled with the same rows, in the same run.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/pages/velmora_home.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"

namespace {

using namespace velmora::ui;
using nlohmann::json;
namespace fs = std::filesystem;

// Times a home refresh against parsing and listing in one process. main points HOME at a temporary
// directory, loads the core, fills it through the test backdoor and stores favourites before the
// home is built, so the home's first refresh already finds them. One untimed tick then proves that
// the records arrive. The benchmark body times both sides in pairs and appends to vectors owned by
// main, which the reporter callback reads for its medians. A failed setup step goes to give_up,
// which ends the process with status 1.
[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "velmora_home_bench: %s\n", why.c_str());
  std::exit(1);
}

constexpr int kRecent = 200;
constexpr int kPeers = 50;
constexpr int kTabs = 20;

// Even tabs are connecting and odd ones open, so tab-0 connects and tab-19 is open. The names are
// those under which fill_core stores the tab keys.
std::map<std::string, std::string> tab_states() {
  std::map<std::string, std::string> tabs;
  for (int i = 0; i < kTabs; ++i) tabs["tab-" + std::to_string(i)] = i % 2 ? "open" : "connecting";
  return tabs;
}

// Recent records have their keys filed by address, peers and tabs by id. All of them share one
// flat object, so a new kind of name must not collide with these.
void fill_core(const velmora::platform::parlane::TestBackdoor& backdoor) {
  json recent = json::array(), peers = json::array(), keys = json::object();
  for (int i = 0; i < kRecent; ++i) {
    const std::string address = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    recent.push_back({{"id", "r-" + std::to_string(i)}, {"address", address}, {"name", "Desk " + std::to_string(i)},
                      {"platform", "Mac"}, {"online", i % 3 == 0}, {"role", i % 2 ? "controller" : "controlled"}});
    keys[address] = "K-" + std::to_string(i);
  }
  for (int i = 0; i < kPeers; ++i) {
    const std::string id = "vlr-" + std::to_string(i);
    peers.push_back({{"id", id}, {"name", "Far " + std::to_string(i)}, {"platform", "Linux"}, {"online", true}});
    keys[id] = "P-" + std::to_string(i);
  }
  for (int i = 0; i < kTabs; ++i) keys["tab-" + std::to_string(i)] = "K-" + std::to_string(i * 7);
  for (const json& c : {json{{"recent", recent}}, json{{"remote_peers", peers}}, json{{"peer_keys", keys}}}) {
    if (!backdoor.parlane_test_product(c.dump().c_str())) give_up("the core refused the records");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Qt picks its platform plugin when QApplication is constructed, so this has to come first.
  qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
  const fs::path home_dir = fs::temp_directory_path() / ("velmora_home_bench-" + std::to_string(::getpid()));
  fs::create_directories(home_dir);
  ::setenv("HOME", home_dir.c_str(), 1);
  if (auto loaded = velmora::platform::parlane::load_core_for_bench(); !loaded) give_up(loaded.error());
  QApplication app(argc, argv);
  const auto backdoor = velmora::platform::parlane::find_test_backdoor();
  // Checked before fill_core, which calls through the backdoor's function pointer.
  if (!backdoor.missing.empty()) give_up("the core has no test backdoor");
  // Declaration order matters: the window refers to the scheduler, and the home's callback refers
  // to impl. Destruction in reverse takes the home down before what it uses.
  runtime::QtScheduler scheduler;
  bridge::WindowBinding window(scheduler);
  auto created = bridge::ParlaneImpl::create(window, std::make_shared<bridge::ProcessSymbols>());
  if (!created) give_up(created.error().message);
  std::unique_ptr<bridge::ParlaneImpl> impl = std::move(created).value();
  fill_core(backdoor);
  // A fifth of the recent records are favourites, so the favourites card has rows too.
  {
    std::vector<std::string> favs;
    // Steps of five give r-0 to r-195, 40 favourites.
    for (int i = 0; i < kRecent; i += 5) favs.push_back("r-" + std::to_string(i));
    auto stored = impl->mainStoreFav(favs);
    while (!stored.is_ready()) app.processEvents(QEventLoop::AllEvents, 5);
  }

  desktop::pages::VelmoraHomeViewDeps deps;
  deps.state.core = [&impl] { return impl.get(); };
  deps.state.scheduler = nullptr;  // no timer: the bench runs each tick itself
  deps.state.connectionStates = []() -> runtime::Task<std::map<std::string, std::string>> { co_return tab_states(); };
  deps.theme = common::MyTheme::lightTheme();
  desktop::pages::VelmoraHome home(std::move(deps));
  home.resize(1100, 800);
  home.show();
  // Waits by running the event loop, so work the refresh posts to this thread can finish. repaint
  // paints at once, which puts the painting inside the measured time.
  auto run_tick = [&] {
    auto tick = home.state().refresh();
    while (!tick.is_ready()) app.processEvents(QEventLoop::AllEvents, 1);
    home.repaint();
  };
  // The home's own first refresh runs from its start; the ticks begin once it is over.
  while (home.state().refreshing) app.processEvents(QEventLoop::AllEvents, 1);
  run_tick();
  if (!home.state().message.empty()) give_up("the tick failed: " + home.state().message);
  // An empty home would refresh quickly and make the ratio meaningless, so the counts have to
  // match what fill_core sent.
  if (home.state().recent.size() != kRecent || home.state().remotePeers.size() != kPeers) give_up("the tick read no records");

  // The reference: the same replies parsed, and a list widget of the rows the home shows.
  std::vector<std::string> replies;
  for (const char* key : {"velmora-devices", "velmora-recent-devices", "velmora-remote-state", "velmora-this-computer"}) {
    replies.push_back(impl->mainGetCommonSync(key).value_or(""));
  }
  // One short key text per recent record, peer and tab, 270 in all, added to the four larger
  // replies.
  for (int i = 0; i < kRecent + kPeers + kTabs; ++i) replies.push_back("K-" + std::to_string(i));
  // The list grows with the favourites the home resolves: if it finds all 40, there are 50 rows.
  const int rows = 10 + static_cast<int>(home.state().favoriteRecords().size());
  QListWidget list;
  list.resize(1100, 800);
  list.show();
  auto run_reference = [&] {
    std::size_t parsed = 0;
    // With exceptions turned off, text that is not JSON, such as K-0, yields a discarded value
    // instead of a throw that would end the run. The sum exists so that the parsing cannot be
    // optimised away.
    for (const std::string& reply : replies) parsed += json::parse(reply, nullptr, false).size();
    benchmark::DoNotOptimize(parsed);
    list.clear();
    // arg replaces both %1 places, so row 7 shows Desk 7 and 10.1.0.7.
    for (int i = 0; i < rows; ++i) list.addItem(QStringLiteral("Desk %1\n10.1.0.%1 · Mac · 被控").arg(i));
    list.repaint();
  };

  std::vector<double> ours, reference, ratios;
  // Returns the mean seconds per call, which evens out single slow calls within a run.
  auto seconds_of = [](const std::function<void()>& f, int times) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < times; ++i) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / times;
  };
  benchmark::RegisterBenchmark("HomeRefreshTick_vs_ParseAndList", [&](benchmark::State& state) {
    int n = 0;
    for (auto _ : state) {
      // n is 0 in the first run, so the home goes first there and the reference in the second.
      // Over seven runs the home leads four times, and neither side always profits from what the
      // other warmed up.
      const bool reference_first = n++ % 2 == 1;
      double ref = reference_first ? seconds_of(run_reference, 10) : 0;
      const double tick = seconds_of(run_tick, 10);
      if (!reference_first) ref = seconds_of(run_reference, 10);
      ours.push_back(tick * 1e3);
      reference.push_back(ref * 1e3);
      ratios.push_back(tick / ref);
    }
  })->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

  // Takes a copy, so sorting leaves the run order intact. Seven values give the one at index 3; an
  // even count gives the upper of the middle two, and an empty list gives 0.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("product home refresh tick / parse of the same replies and a list of the same rows (median of 7 runs)",
                     Measure::figure("tick"), Measure::figure("reference"), Goal::at_most(2.0));
  // The reporter gets the two medians, while the printed line is about the ratios of the single
  // runs, so the two results can differ slightly. The empty check guards the dereferenced minimum
  // and maximum when a filter skipped the benchmark.
  const int status = velmora::bench_support::run_benchmarks(argc, argv, reporter, [&](velmora::bench_support::RatioReporter& r) {
    r.set_figure("tick", median(ours));
    r.set_figure("reference", median(reference));
    if (!ratios.empty()) {
      std::printf("home refresh tick ratios per run: min %.2f median %.2f max %.2f (tick %.2f ms, reference %.2f ms)\n",
                  *std::min_element(ratios.begin(), ratios.end()), median(ratios),
                  *std::max_element(ratios.begin(), ratios.end()), median(ours), median(reference));
    }
  });
  // With an error code, a failed removal does not throw and the benchmark's status is still
  // returned.
  std::error_code ignored;
  fs::remove_all(home_dir, ignored);
  return status;
}
