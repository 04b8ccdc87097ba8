// Opening the settings page (every offered tab built from the stand-in core's answers, then painted), against a bare
// QWidget page holding as many controls of each kind (labels, check boxes, radio buttons, buttons, combo boxes,
// text fields) on the same number of stacked pages, in the same run.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "bare_page.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/desktop/pages/desktop_setting_page.hpp"
#include "velmora/ui/runtime/object_registry.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"

namespace {

using namespace velmora::ui;
using velmora::ui::bench::bare_page;
using velmora::ui::bench::count_controls;
using velmora::ui::bench::Counts;
namespace fs = std::filesystem;

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "settings_page_bench: %s\n", why.c_str());
  std::exit(1);
}

struct Core {
  Core() : window(scheduler) {
    auto created = bridge::ParlaneImpl::create(window, std::make_shared<bridge::ProcessSymbols>());
    if (!created) give_up(created.error().message);
    impl = std::move(created).value();
    common = std::make_unique<common::CommonHelpers>([this] { return impl.get(); }, nullptr, nullptr, nullptr);
  }
  desktop::pages::DesktopSettingPage* open() {
    desktop::pages::DesktopSettingPage::Deps d;
    d.core = [this] { return impl.get(); };
    d.common = common.get();
    d.scheduler = &scheduler;
    // The window's registry, as the app passes it (the offered tabs are worked out once per window).
    d.registry = &registry;
    auto* page = new desktop::pages::DesktopSettingPage(std::move(d));
    page->resize(900, 640);
    page->show();
    page->repaint();
    return page;
  }
  runtime::QtScheduler scheduler;
  runtime::ObjectRegistry registry;
  bridge::WindowBinding window;
  std::unique_ptr<bridge::ParlaneImpl> impl;
  std::unique_ptr<common::CommonHelpers> common;
};

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
  const fs::path home = fs::temp_directory_path() / ("settings_page_bench-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  // The standard page with every tab in full (the stand-in core is the product unless told otherwise).
  ::setenv("PARLANE_APP_NAME", "Parlane", 1);
  if (auto loaded = velmora::platform::parlane::load_core_for_bench(); !loaded) give_up(loaded.error());
  QApplication app(argc, argv);
  Core core;
  Counts counts;
  {
    std::unique_ptr<QWidget> first(core.open());
    counts = count_controls(first.get());
  }
  if (counts.pages < 5 || counts.of["check"].size() < 40) give_up("the page did not build its tabs");

  // Each run opens the page and the bare page ten times each, in alternating order (the machine's load moves
  // between runs; a run's own ratio compares like with like).
  std::vector<double> ours, bare, ratios;
  auto seconds_of = [](const std::function<void()>& open, int times) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < times; ++i) open();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / times;
  };
  auto open_page = [&] { std::unique_ptr<QWidget> page(core.open()); };
  auto open_bare = [&] { std::unique_ptr<QWidget> page(bare_page(counts)); };
  benchmark::RegisterBenchmark("OpenSettingsPage_vs_BarePage", [&](benchmark::State& state) {
    int n = 0;
    for (auto _ : state) {
      const bool bare_first = n++ % 2 == 1;
      double reference = bare_first ? seconds_of(open_bare, 10) : 0;
      const double page = seconds_of(open_page, 10);
      if (!bare_first) reference = seconds_of(open_bare, 10);
      ours.push_back(page * 1e3);
      bare.push_back(reference * 1e3);
      ratios.push_back(page / reference);
    }
  })->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("settings page open, every tab / bare page of as many controls (median of 7 runs)",
                     Measure::figure("page"), Measure::figure("bare"), Goal::at_most(2.0));
  const int status = velmora::bench_support::run_benchmarks(argc, argv, reporter, [&](velmora::bench_support::RatioReporter& r) {
    r.set_figure("page", median(ours));
    r.set_figure("bare", median(bare));
    if (!ratios.empty()) {
      std::printf("settings page open ratios per run: min %.2f median %.2f max %.2f (page %.1f ms, bare %.1f ms)\n",
                  *std::min_element(ratios.begin(), ratios.end()), median(ratios),
                  *std::max_element(ratios.begin(), ratios.end()), median(ours), median(bare));
    }
  });
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return status;
}
