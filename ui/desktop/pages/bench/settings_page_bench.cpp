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

#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/desktop/pages/desktop_setting_page.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"

namespace {

using namespace velmora::ui;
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
    auto* page = new desktop::pages::DesktopSettingPage(std::move(d));
    page->resize(900, 640);
    page->show();
    page->repaint();
    return page;
  }
  runtime::QtScheduler scheduler;
  bridge::WindowBinding window;
  std::unique_ptr<bridge::ParlaneImpl> impl;
  std::unique_ptr<common::CommonHelpers> common;
};

// The page's controls of each kind with the texts they show in their fonts, so that the reference draws the same.
struct Shown {
  QString text;
  QFont font;
};
struct Counts {
  int pages = 0;
  std::map<std::string, std::vector<Shown>> of;
};

Counts count_controls(QWidget* page) {
  Counts c;
  if (auto* stack = page->findChild<QStackedWidget*>()) c.pages = stack->count();
  for (auto* w : page->findChildren<QLabel*>()) c.of["label"].push_back({w->text(), w->font()});
  for (auto* w : page->findChildren<QCheckBox*>()) c.of["check"].push_back({w->text(), w->font()});
  for (auto* w : page->findChildren<QRadioButton*>()) c.of["radio"].push_back({w->text(), w->font()});
  for (auto* w : page->findChildren<QPushButton*>()) c.of["button"].push_back({w->text(), w->font()});
  for (auto* w : page->findChildren<QComboBox*>()) c.of["combo"].push_back({w->currentText(), w->font()});
  for (auto* w : page->findChildren<QLineEdit*>()) c.of["field"].push_back({w->text(), w->font()});
  return c;
}

QWidget* bare_page(const Counts& counts) {
  auto* root = new QWidget();
  auto* row = new QHBoxLayout(root);
  auto* list = new QWidget(root);
  list->setFixedWidth(200);
  row->addWidget(list);
  auto* stack = new QStackedWidget(root);
  row->addWidget(stack, 1);
  const int pages = std::max(1, counts.pages);
  std::vector<QVBoxLayout*> columns;
  for (int p = 0; p < pages; ++p) {
    auto* scroll = new QScrollArea();
    scroll->setWidgetResizable(true);
    auto* content = new QWidget();
    columns.push_back(new QVBoxLayout(content));
    scroll->setWidget(content);
    stack->addWidget(scroll);
  }
  int at = 0;
  auto next = [&]() -> QVBoxLayout* { return columns[static_cast<std::size_t>(at++ % pages)]; };
  for (const auto& [kind, texts] : counts.of) {
    for (const Shown& shown : texts) {
      const QString& text = shown.text;
      QWidget* w = nullptr;
      if (kind == "label") w = new QLabel(text);
      if (kind == "check") w = new QCheckBox(text);
      if (kind == "radio") w = new QRadioButton(text);
      if (kind == "button") w = new QPushButton(text);
      if (kind == "combo") {
        auto* box = new QComboBox();
        box->addItems({text, QStringLiteral("Full Access"), QStringLiteral("Screen Share")});
        w = box;
      }
      if (kind == "field") w = new QLineEdit(text);
      w->setFont(shown.font);
      next()->addWidget(w);
    }
  }
  root->resize(900, 640);
  root->show();
  root->repaint();
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
  const fs::path home = fs::temp_directory_path() / ("settings_page_bench-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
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
