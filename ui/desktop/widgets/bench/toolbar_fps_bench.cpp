// Frames per second of a session page showing 1920x1080 frames of the stand-in core, with the session toolbar
// expanded over the picture against the same page with the toolbar hidden, in each look (the product's translucent
// surface drawn over every frame under it). On an X server of its own (Xvfb), which it starts and ends by pid.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <algorithm>
#include <QVBoxLayout>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/testing/x_server.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/desktop/widgets/remote_frame_view.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/remote_toolbar.hpp"
#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/platform_ffi.hpp"
#include "velmora/ui/models/platform_info.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"

namespace {

using namespace velmora::ui;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "toolbar_fps_bench: %s\n", why.c_str());
  std::exit(1);
}

void wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  }
  if (!done()) give_up("the page did not get there");
}

// One session page: the frame view filling it and the toolbar over it.
struct ToolbarPage {
  explicit ToolbarPage(bool product) {
    models::PlatformFfiEnvironment platform_env{scheduler, std::make_shared<bridge::ProcessSymbols>(),
                                                std::make_shared<models::SystemPlatformInfo>(), {}, {}, {}};
    platform = std::make_unique<models::PlatformFFI>(std::move(platform_env));
    runtime::Task<void> init = platform->init("remote,1");
    wait_for([&] { return init.is_ready(); });
    if (platform->ffiBind() == nullptr) give_up("the core did not bind");
    env.scheduler = &scheduler;
    env.core = [this] { return platform->ffiBind(); };
    env.isProduct = [product] { return product; };
    ffi = models::FFI::create(context);
    ffi->frames = platform.get();
    ffi->start(product ? "bench-product" : "bench");
    page = std::make_unique<QWidget>();
    page->setWindowTitle(product ? QStringLiteral("toolbar bench (product)") : QStringLiteral("toolbar bench"));
    auto* layout = new QVBoxLayout(page.get());
    layout->setContentsMargins(0, 0, 0, 0);
    view = new desktop::widgets::RemoteFrameView(ffi->imageModel(), nullptr, nullptr, page.get());
    layout->addWidget(view);
    page->resize(kWidth, kHeight);
    page->show();
    if (backdoor.parlane_test_push_frame == nullptr || backdoor.parlane_test_repeat_frame == nullptr) {
      give_up("the stand-in core lacks its frame exports");
    }
    const nlohmann::json displays = nlohmann::json::array({{{"x", 0}, {"y", 0}, {"width", kWidth}, {"height", kHeight}}});
    const nlohmann::json peer = {{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "bench"},
                                 {"hostname", "bench"},  {"platform", "Linux"}, {"sas_enabled", "false"},
                                 {"current_display", "0"}, {"displays", displays.dump()},
                                 {"features", nlohmann::json{{"privacy_mode", true}}.dump()},
                                 {"resolutions", "{}"}, {"platform_additions", "{}"}};
    if (!backdoor.parlane_test_push_session_event(ffi->sessionId().text().c_str(), peer.dump().c_str())) {
      give_up("the session has no stream");
    }
    wait_for([&] { return ffi->ffiModel().pi.infoReceived; });
    state = std::make_shared<desktop::widgets::ToolbarState>(platform->ffiBind(), nullptr);
    toolbar = new desktop::widgets::RemoteToolbar(ffi, state, view, {}, page.get());
    wait_for([&] { return toolbar->isVisible(); });
    std::vector<uint8_t> first(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7);
    if (!backdoor.parlane_test_push_frame(ffi->sessionId().text().c_str(), 0, kWidth, kHeight, first.data())) {
      give_up("the core refused the first frame");
    }
    wait_for([&] { return view->paintedFrames() > 0; });
  }

  // The toolbar expanded over the picture, or hidden; the product's idle collapse is held off.
  void show_toolbar(bool shown) {
    state->collapse.set(false);
    state->hide.set(!shown);
    toolbar->triggerAutoHide();
    wait_for([&] { return toolbar->isVisible() == shown; });
  }

  // The core hands its last frame over again once the view painted the one before.
  void next_frame() {
    const uint64_t before = view->paintedFrames();
    const std::string& sid = ffi->sessionId().text();
    while (!backdoor.parlane_test_repeat_frame(sid.c_str(), 0)) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    while (view->paintedFrames() == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  }

  runtime::QtScheduler scheduler;
  std::unique_ptr<models::PlatformFFI> platform;
  common::DialogEnvironment env;
  common::BackNavigation back;
  runtime::ObjectRegistry registry;
  models::StateGlobal stateGlobal;
  models::SessionContext context{scheduler, env, back, registry, stateGlobal, models::WindowRole::kRemoteDesktop, {}, {}};
  std::shared_ptr<models::FFI> ffi;
  std::unique_ptr<QWidget> page;
  desktop::widgets::RemoteFrameView* view = nullptr;
  std::shared_ptr<desktop::widgets::ToolbarState> state;
  desktop::widgets::RemoteToolbar* toolbar = nullptr;
  velmora::platform::parlane::TestBackdoor backdoor = velmora::platform::parlane::find_test_backdoor();
};

void load_core() {
  if (auto loaded = velmora::platform::parlane::load_core_for_bench(); !loaded) give_up(loaded.error());
}

// Frames per second with the toolbar shown or hidden, from the median time of `frames` frames: a frame whose
// thread was preempted by the machine's other work does not count more than any other.
double measure_fps(ToolbarPage& page, bool shown, int frames) {
  page.show_toolbar(shown);
  for (int i = 0; i < 60; ++i) page.next_frame();  // the first frames after a change repaint the whole page
  std::vector<double> took;
  took.reserve(static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    const auto start = std::chrono::steady_clock::now();
    page.next_frame();
    took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(took.begin(), took.begin() + frames / 2, took.end());
  return 1.0 / took[static_cast<std::size_t>(frames / 2)];
}

}  // namespace

int main(int argc, char** argv) {
  velmora::testing::x_server();
  load_core();
  QApplication app(argc, argv);
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.set_figure("one", 1.0);
  std::vector<std::unique_ptr<ToolbarPage>> pages;
  constexpr int kRuns = 9;
  constexpr int kFrames = 500;
  for (const bool product : {false, true}) {
    ToolbarPage* page = pages.emplace_back(std::make_unique<ToolbarPage>(product)).get();
    const std::string look = product ? "product" : "upstream";
    const std::string figure = "toolbar expanded / hidden fps, " + look;
    // Expanded and hidden measured in turns, each pair one run, so that a drift of the machine falls on both.
    benchmark::RegisterBenchmark(("BM_ToolbarExpandedVsHidden_" + look + "_1920x1080").c_str(),
                                 [page, figure, look, &reporter](benchmark::State& state) {
      std::vector<double> ratios;
      double expanded_sum = 0, hidden_sum = 0;
      const int pictures_before = page->toolbar->paintCache().picturesDrawn();
      for (auto _ : state) {
        for (int run = 0; run < kRuns; ++run) {
          // Which goes first alternates, so that what follows a switch weighs on both alike.
          double expanded = 0, hidden = 0;
          if (run % 2 == 0) {
            expanded = measure_fps(*page, true, kFrames);
            hidden = measure_fps(*page, false, kFrames);
          } else {
            hidden = measure_fps(*page, false, kFrames);
            expanded = measure_fps(*page, true, kFrames);
          }
          expanded_sum += expanded;
          hidden_sum += hidden;
          ratios.push_back(expanded / hidden);
        }
      }
      std::sort(ratios.begin(), ratios.end());
      const double median = ratios[ratios.size() / 2];
      state.counters["expanded_fps"] = expanded_sum / static_cast<double>(ratios.size());
      state.counters["hidden_fps"] = hidden_sum / static_cast<double>(ratios.size());
      state.counters["ratio_median"] = median;
      state.counters["ratio_min"] = ratios.front();
      state.counters["ratio_max"] = ratios.back();
      // How often the bar's kept picture was drawn again over all the frames (each show after a hide draws it).
      state.counters["bar_pictures_drawn"] = page->toolbar->paintCache().picturesDrawn() - pictures_before;
      reporter.set_figure(figure, median);
      std::fprintf(stdout, "%s: median %.3f, range %.3f-%.3f over %zu paired runs of %d frames (fps from each run's median frame time)\n", figure.c_str(), median,
                   ratios.front(), ratios.back(), ratios.size(), kFrames);
    })->Iterations(1)->UseRealTime();
    reporter.add_ratio("frames per second with the toolbar expanded / hidden, " + look + " look, 1920x1080, median of " +
                           std::to_string(kRuns) + " paired runs",
                       Measure::figure(figure), Measure::figure("one"), velmora::bench_support::Goal::at_least(0.9));
  }
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
