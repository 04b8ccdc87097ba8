// Opening the product home's settings hub on its overview (the heading with its destinations and the general
// preferences built from the stand-in core's answers, then painted), against a bare QWidget page holding as many
// controls of each kind with the same texts and fonts, in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "bare_page.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/desktop/pages/velmora_settings_hub.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"
#include "velmora/ui/runtime/object_registry.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"

namespace {

using namespace velmora::ui;
namespace fs = std::filesystem;

// Measures how long the settings hub takes to build, show, paint and destroy, relative to a plain
// page with equal contents. Core holds what outlives a single page: the bridge to the core, the
// helpers, the registry and the theme. main opens the hub once untimed, counts its controls and
// hands those counts to the bare page, so the reference follows whatever the hub really contains.
// The benchmark then times both in alternating order, and the reporter callback turns the
// collected milliseconds into medians.
[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "velmora_settings_hub_bench: %s\n", why.c_str());
  std::exit(1);
}

// Member order is part of the design: window is constructed from scheduler, so scheduler must be
// declared above it. common and the pages reach impl through callbacks that capture this, so a
// Core must stay at its address and outlive the pages it opens.
struct Core {
  Core() : window(scheduler) {
    auto created = bridge::ParlaneImpl::create(window, std::make_shared<bridge::ProcessSymbols>());
    if (!created) give_up(created.error().message);
    impl = std::move(created).value();
    common = std::make_unique<common::CommonHelpers>([this] { return impl.get(); }, nullptr, nullptr, nullptr);
    theme = desktop::widgets::VelmoraTheme::of(desktop::widgets::ThemeContext{common::MyTheme::lightTheme()});
  }
  // Returns a page without a parent, which the caller owns and must delete. Each call builds a new
  // one, while the registry and theme are shared between calls.
  QWidget* open() {
    desktop::pages::VelmoraSettingsHub::Deps hub;
    hub.theme = theme;
    // The hub receives a factory rather than a finished widget, so building the preferences counts
    // towards the hub's own time.
    hub.overview_preferences = [this]() -> QWidget* {
      desktop::pages::DesktopSettingPage::Deps d;
      d.core = [this] { return impl.get(); };
      d.common = common.get();
      d.scheduler = &scheduler;
      // The window's registry, as the app passes it (the offered tabs are worked out once per window).
      d.registry = &registry;
      d.product_theme = theme;
      return desktop::pages::make_velmora_preferences(d, desktop::pages::SettingsTabKey::general, true);
    };
    auto* page = new desktop::pages::VelmoraSettingsHub(std::move(hub));
    page->resize(900, 640);
    page->show();
    // Paints immediately. The benchmark does not run an event loop between openings, so a merely
    // scheduled paint could be missed by the timing.
    page->repaint();
    return page;
  }
  runtime::QtScheduler scheduler;
  runtime::ObjectRegistry registry;
  bridge::WindowBinding window;
  std::unique_ptr<bridge::ParlaneImpl> impl;
  std::unique_ptr<common::CommonHelpers> common;
  common::ThemeData theme;
};

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
  const fs::path home = fs::temp_directory_path() / ("velmora_settings_hub_bench-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("PARLANE_APP_NAME", "Velmora", 1);
  // HOME and the app name are set above, so the core already sees them while it loads.
  if (auto loaded = velmora::platform::parlane::load_core_for_bench(); !loaded) give_up(loaded.error());
  QApplication app(argc, argv);
  Core core;
  bench::Counts counts;
  {
    // This opening is not timed. It also takes on the work done once per window, which would
    // otherwise weigh on the first measured run. The page is deleted at the end of the block,
    // after its controls are counted.
    std::unique_ptr<QWidget> first(core.open());
    counts = bench::count_controls(first.get());
  }
  // A hub that failed to build would give a nearly empty bare page as well, and the ratio would
  // compare nothing. At least three buttons and three radios are required.
  if (counts.of["button"].size() < 3 || counts.of["radio"].size() < 3) give_up("the overview did not build");

  // Alternating order within a run, as in the settings page's benchmark.
  std::vector<double> ours, bare, ratios;
  // Divides by the number of calls, so the result is seconds for one opening, whatever times is.
  auto seconds_of = [](const std::function<void()>& open, int times) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < times; ++i) open();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / times;
  };
  // The unique_ptr deletes the page as the lambda returns, so destruction is timed too. open_bare
  // does the same, which keeps the two sides alike.
  auto open_hub = [&] { std::unique_ptr<QWidget> page(core.open()); };
  auto open_bare = [&] { std::unique_ptr<QWidget> page(bench::bare_page(counts)); };
  benchmark::RegisterBenchmark("OpenSettingsHubOverview_vs_BarePage", [&](benchmark::State& state) {
    int n = 0;
    for (auto _ : state) {
      // Odd values of n put the bare page first. Both sides of a pair run back to back, so a slow
      // spell of the machine tends to affect both and largely cancels in their ratio.
      const bool bare_first = n++ % 2 == 1;
      double reference = bare_first ? seconds_of(open_bare, 10) : 0;
      const double hub = seconds_of(open_hub, 10);
      if (!bare_first) reference = seconds_of(open_bare, 10);
      ours.push_back(hub * 1e3);
      bare.push_back(reference * 1e3);
      // A lower value is better: 30 ms for the hub and 20 ms for the bare page give 1.5, within
      // the goal of at most 2.0. The fixed count of seven iterations gives seven pairs, or 70
      // openings per side.
      ratios.push_back(hub / reference);
    }
  })->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

  // Sorts its own copy. One outlier among seven runs hardly moves the result, unlike a mean.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("settings hub overview open / bare page of as many controls (median of 7 runs)",
                     Measure::figure("hub"), Measure::figure("bare"), Goal::at_most(2.0));
  // The callback reads ours, bare and ratios by reference, so it sees what the runs appended after
  // registration. If no run took place, the medians are 0 and the ratio line is left out.
  const int status = velmora::bench_support::run_benchmarks(argc, argv, reporter, [&](velmora::bench_support::RatioReporter& r) {
    r.set_figure("hub", median(ours));
    r.set_figure("bare", median(bare));
    if (!ratios.empty()) {
      std::printf("settings hub overview ratios per run: min %.2f median %.2f max %.2f (hub %.1f ms, bare %.1f ms)\n",
                  *std::min_element(ratios.begin(), ratios.end()), median(ratios),
                  *std::max_element(ratios.begin(), ratios.end()), median(ours), median(bare));
    }
  });
  // Cleaning up is best effort: an error is stored here instead of thrown, and the exit status
  // stays that of the benchmark.
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return status;
}
