// Frames per second through whole remote-desktop pages of the stand-in core: BGRA 1920x1080 frames through the
// session to the page (its panels, the blocking layer and the quality monitor shown over it, the session lines),
// painted offscreen, against a bare widget painting the same bytes as an image; the scroll layout (a 3840x2160
// picture at "original" with "scrollbar") against a bare widget painting the visible part of the same bytes; and the
// shown tab's rate while four tabs of one window stream, against the one page alone (the hidden pages pass their
// frames over and paint nothing).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPainter>
#include <QStackedWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/pages/remote_page.hpp"
#include "velmora/ui/desktop/widgets/remote_frame_view.hpp"
#include "velmora/ui/models/frame_copier.hpp"
#include "velmora/ui/models/platform_ffi.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"

namespace {

using namespace velmora::ui;

struct Size {
  int width;
  int height;
  std::size_t bytes() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4; }
};
constexpr Size kFullHd{1920, 1080};
constexpr Size kUltraHd{3840, 2160};

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "remote_page_bench: %s\n", why.c_str());
  std::exit(1);
}

void wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  }
  if (!done()) give_up("the session did not get there");
}

// One window's sessions: `tabs` remote-desktop pages in a stack, the first one shown, on displays of `frame`;
// `scrolled`: the picture at its original size with scroll bars.
struct WindowOfPages {
  WindowOfPages(int tabs, Size frame, bool scrolled = false) : size(frame) {
    context.frameCopier = &copier;
    models::PlatformFfiEnvironment platform_env{scheduler, std::make_shared<bridge::ProcessSymbols>(),
                                                std::make_shared<models::SystemPlatformInfo>(), {}, {}, {}};
    platform = std::make_unique<models::PlatformFFI>(std::move(platform_env));
    runtime::Task<void> init = platform->init("remote,1");
    wait_for([&] { return init.is_ready(); });
    if (platform->ffiBind() == nullptr) give_up("the core did not bind");
    env.scheduler = &scheduler;
    env.core = [this] { return platform->ffiBind(); };
    if (backdoor.parlane_test_push_frame == nullptr || backdoor.parlane_test_repeat_frame == nullptr) {
      give_up("the stand-in core lacks its frame exports");
    }
    stack.resize(kFullHd.width, kFullHd.height + 160);
    for (int i = 0; i < tabs; ++i) {
      auto* page = new desktop::pages::RemotePage(
          context, "DesktopRemoteScreen", "bench" + std::to_string(i), models::StartOptions{},
          []() -> common::OverlayTarget* { return nullptr; }, platform.get());
      desktop::pages::SessionPanelsDeps deps;
      deps.theme = []() -> const common::ThemeData& { return common::MyTheme::lightTheme(); };
      deps.translate = [](const std::string& key) { return key; };
      page->enablePanels(std::move(deps));
      stack.addWidget(page);
      pages.push_back(page);
    }
    stack.setCurrentIndex(0);
    stack.show();
    QCoreApplication::processEvents();
    const nlohmann::json displays =
        nlohmann::json::array({{{"x", 0}, {"y", 0}, {"width", size.width}, {"height", size.height}}});
    const nlohmann::json peer = {{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "bench"},
                                 {"hostname", "bench"},  {"platform", "Linux"}, {"sas_enabled", "false"},
                                 {"current_display", "0"}, {"displays", displays.dump()}, {"features", "{}"},
                                 {"resolutions", "{}"},   {"platform_additions", "{}"}};
    std::vector<uint8_t> first(size.bytes());
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7);
    for (desktop::pages::SessionPage* page : pages) {
      const std::string sid = page->session().sessionId().text();
      if (!backdoor.parlane_test_push_session_event(sid.c_str(), peer.dump().c_str())) give_up("no stream");
      wait_for([&] { return page->session().ffiModel().pi.displays.size() == 1; });
      const bridge::SessionId id(sid);
      if (scrolled) {
        auto viewed = platform->ffiBind()->sessionSetViewStyle(id, "original");
        auto scrolling = platform->ffiBind()->sessionSetScrollStyle(id, "scrollbar");
        wait_for([&] { return viewed.is_ready() && scrolling.is_ready(); });
        runtime::Task<void> view_style = page->session().canvasModel().updateViewStyle();
        runtime::Task<void> scroll_style = page->session().canvasModel().updateScrollStyle();
        wait_for([&] { return view_style.is_ready() && scroll_style.is_ready(); });
      }
      // The quality monitor over the picture, as the session's option shows it.
      if (!platform->ffiBind()->sessionGetToggleOptionSync(id, "show-quality-monitor").value_or(false)) {
        auto toggled = platform->ffiBind()->sessionToggleOption(id, "show-quality-monitor");
        wait_for([&] { return toggled.is_ready(); });
      }
      auto checked = page->session().qualityMonitorModel().checkShowQualityMonitor(sid);
      wait_for([&] { return checked.is_ready(); });
      const nlohmann::json quality = {{"name", "update_quality_status"}, {"speed", "1.2MB/s"}, {"fps", R"({"0":30})"},
                                      {"delay", "18"}, {"target_bitrate", "2000"}, {"codec_format", "VP9"},
                                      {"chroma", "4:2:0"}};
      (void)backdoor.parlane_test_push_session_event(sid.c_str(), quality.dump().c_str());
      if (!backdoor.parlane_test_push_frame(sid.c_str(), 0, size.width, size.height, first.data())) {
        give_up("frame refused");
      }
    }
    shown = dynamic_cast<desktop::widgets::RemoteFrameView*>(pages.front()->frameView());
    if (shown == nullptr) give_up("the page shows no remote screen");
    wait_for([&] { return shown->paintedFrames() > 0 && pages.front()->panels()->qualityMonitor()->isVisible(); });
    if (scrolled && !shown->scrollsHorizontally()) give_up("the original-size picture does not scroll");
  }
  ~WindowOfPages() {
    for (desktop::pages::SessionPage* page : pages) delete page;
    // The sessions' closes run on after their pages.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }

  // Every tab's session takes its next frame as soon as its slot is free (the core hands its last one over again);
  // done when each took one and the shown page has painted its own.
  void next_frame() {
    const uint64_t before = shown->paintedFrames();
    std::vector<bool> taken(pages.size(), false);
    std::size_t left = pages.size();
    while (left > 0 || shown->paintedFrames() == before) {
      for (std::size_t i = 0; i < pages.size(); ++i) {
        if (taken[i]) continue;
        if (backdoor.parlane_test_repeat_frame(pages[i]->session().sessionId().text().c_str(), 0)) {
          taken[i] = true;
          --left;
        }
      }
      if (left > 0) {
        // A slot comes free inside a turn of the loop (the page gives it back once the frame is in), and nothing
        // wakes a waiting loop after that turn: waiting for more events here idled up to the time-out per frame.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::yield();
      } else if (shown->paintedFrames() == before) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
      }
    }
  }

  Size size;
  runtime::QtScheduler scheduler;
  models::ThreadFrameCopier copier{scheduler};
  std::unique_ptr<models::PlatformFFI> platform;
  common::DialogEnvironment env;
  common::BackNavigation back;
  runtime::ObjectRegistry registry;
  models::StateGlobal stateGlobal;
  models::SessionContext context{scheduler, env, back, registry, stateGlobal, models::WindowRole::kRemoteDesktop, {}, {}};
  QStackedWidget stack;
  std::vector<desktop::pages::SessionPage*> pages;
  desktop::widgets::RemoteFrameView* shown = nullptr;
  velmora::platform::parlane::TestBackdoor backdoor = velmora::platform::parlane::find_test_backdoor();
};

// The reference: a bare widget that paints the same bytes as an image (its top left part when the widget is
// smaller), each frame asked for with update().
class BareBlit final : public QWidget {
 public:
  BareBlit(Size frame, QSize shown)
      : bytes(frame.bytes(), 0x5A), image(bytes.data(), frame.width, frame.height, frame.width * 4, QImage::Format_RGB32) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(shown);
    show();
  }
  void next_frame() {
    const uint64_t before = painted;
    update();
    while (painted == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  }
  std::vector<uint8_t> bytes;
  QImage image;
  uint64_t painted = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.drawImage(QPointF(0, 0), image, QRectF(0, 0, width(), height()));
    ++painted;
  }
};

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  if (auto loaded = velmora::platform::parlane::load_core_for_bench(); !loaded) give_up(loaded.error());
  QApplication app(argc, argv);
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  auto measure = [](benchmark::State& state, const std::function<void()>& frame) {
    for (auto _ : state) frame();
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  };
  // Each measurement makes its own window and lets it go after, so that no other window's sessions run meanwhile.
  benchmark::RegisterBenchmark("BM_RemotePageScrolled_3840x2160", [=](benchmark::State& state) {
    WindowOfPages scrolled(1, kUltraHd, true);
    measure(state, [&scrolled] { scrolled.next_frame(); });
  })->UseRealTime()->MinTime(1.0);
  benchmark::RegisterBenchmark("BM_BareWidgetBlitVisiblePart_3840x2160_reference", [=](benchmark::State& state) {
    // The visible part: what the scrolled page's picture shows of the frame at this window size.
    static const QSize visible = [] {
      WindowOfPages scrolled(1, kUltraHd, true);
      return scrolled.shown->size();
    }();
    BareBlit part(kUltraHd, visible);
    measure(state, [&part] { part.next_frame(); });
  })->UseRealTime()->MinTime(1.0);
  reporter.add_ratio("scrolled remote page (original, scrollbar) / bare widget painting the visible part, 3840x2160",
                     Measure::counter_of("BM_RemotePageScrolled_3840x2160", "fps"),
                     Measure::counter_of("BM_BareWidgetBlitVisiblePart_3840x2160_reference", "fps"),
                     velmora::bench_support::Goal::at_least(0.75));
  benchmark::RegisterBenchmark("BM_RemotePage_1920x1080", [=](benchmark::State& state) {
    WindowOfPages one(1, kFullHd);
    measure(state, [&one] { one.next_frame(); });
  })->UseRealTime()->MinTime(1.0);
  benchmark::RegisterBenchmark("BM_ShownTabOfFour_1920x1080", [=](benchmark::State& state) {
    WindowOfPages four(4, kFullHd);
    measure(state, [&four] { four.next_frame(); });
  })->UseRealTime()->MinTime(1.0);
  benchmark::RegisterBenchmark("BM_BareWidgetBlit_1920x1080_reference", [=](benchmark::State& state) {
    BareBlit bare(kFullHd, QSize(kFullHd.width, kFullHd.height));
    measure(state, [&bare] { bare.next_frame(); });
  })->UseRealTime()->MinTime(1.0);
  reporter.add_ratio("remote page / bare widget painting the same frames, 1920x1080",
                     Measure::counter_of("BM_RemotePage_1920x1080", "fps"),
                     Measure::counter_of("BM_BareWidgetBlit_1920x1080_reference", "fps"),
                     velmora::bench_support::Goal::at_least(0.75));
  reporter.add_ratio("shown tab of four streaming / one tab alone, 1920x1080",
                     Measure::counter_of("BM_ShownTabOfFour_1920x1080", "fps"),
                     Measure::counter_of("BM_RemotePage_1920x1080", "fps"), velmora::bench_support::Goal::at_least(0.7));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
