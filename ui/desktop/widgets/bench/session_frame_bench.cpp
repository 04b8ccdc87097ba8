// The session's frame path: BGRA 1920x1080 frames of the stand-in core through a session object (stream, frame
// size, pixels read in place, the image model's decode and install, the slot given back) to the session page's
// frame view, painted offscreen; against a plain memcpy of the same bytes measured in the same run.
//
// The core repeats a frame it rendered once, so the core's own rendering is not in the measurement. The window's
// copier takes the frames off the UI thread (each shown from the core's memory while it is copied, so that its
// paint and its copy overlap). The texture
// path is the same session with the display rendering into its pixel-buffer texture (the core's texture writer
// thread writes each frame into the texture plug-in's object while the view paints it from the core's bytes, or
// paints the one before when its paint came first); the second
// reference is a bare widget painting the same bytes as an image on every frame. The texture path moves every
// frame from the writer's processor to the painter's, which the bare widget never does; its fair reference is the
// least code that does the same: a bare widget painting frames a thread of its own copies into one of two buffers
// while the other is painted. A pair of bare widgets writing a frame and then painting it, by their own thread or by
// another one, shows what a paint of freshly written bytes costs either way.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPainter>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/platform/ui_engine/texture_rgba.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/desktop/widgets/remote_frame_view.hpp"
#include "velmora/ui/desktop/widgets/velmora_mac_text_input.hpp"
#include "velmora/ui/desktop/widgets/velmora_remote_drop.hpp"
#include "velmora/ui/models/frame_copier.hpp"
#include "velmora/ui/models/platform_ffi.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/models/velmora_transfer_model.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"

namespace {

using namespace velmora::ui;

// A frame size of the measurement.
struct Size {
  int width;
  int height;
  std::size_t bytes() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4; }
};

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "session_frame_bench: %s\n", why.c_str());
  std::exit(1);
}

void wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  }
  if (!done()) give_up("the session did not get there");
}

// One pass over the pending events, the caller checking between passes. The overload with a time limit goes on
// handling events for as long as they keep coming: with frames streaming in, several paints then ran inside one
// iteration, and the iterations counted fewer frames than were shown. The pass does not sleep when nothing is
// pending, as the loop before did not: the UI thread of every path and reference stays awake between frames (one
// that sleeps pays a wake-up for each frame notice, which the bare references never wait for).
void handle_events_once() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

struct SessionFramePath {
  // `productExtras`: the view inside the product's drop target with its transfer overlay, and the text input on it,
  // as a product remote-desktop page shows it.
  SessionFramePath(bool textures, Size frame, bool productExtras = false)
      : textured(textures), size(frame) {
    if (textured) context.messenger = &messenger;
    context.frameCopier = &copier;
    models::PlatformFfiEnvironment platform_env{scheduler, std::make_shared<bridge::ProcessSymbols>(),
                                      std::make_shared<models::SystemPlatformInfo>(), {}, {}, {}};
    platform = std::make_unique<models::PlatformFFI>(std::move(platform_env));
    runtime::Task<void> init = platform->init("remote,1");
    wait_for([&] { return init.is_ready(); });
    if (platform->ffiBind() == nullptr) give_up("the core did not bind");
    env.scheduler = &scheduler;
    env.core = [this] { return platform->ffiBind(); };
    ffi = models::FFI::create(context);
    ffi->frames = platform.get();
    ffi->start("bench");
    view = std::make_unique<desktop::widgets::RemoteFrameView>(ffi->imageModel());
    view->resize(size.width, size.height);
    if (productExtras) {
      transfers = std::make_unique<models::VelmoraTransfers>(
          scheduler, std::make_unique<models::ParlaneTransferCore>([this] { return platform->ffiBind(); }));
      wrapped_view = view.get();
      drop = std::make_unique<desktop::widgets::VelmoraRemoteDrop>(ffi, view.release(), transfers.get());
      drop->resize(size.width, size.height);
      text_input = new desktop::widgets::VelmoraMacTextInput(shown_view(), [] { return true; }, [](const std::string&) {});
      drop->show();
    } else {
      view->show();
    }
    QCoreApplication::processEvents();
    if (backdoor.parlane_test_push_frame == nullptr || backdoor.parlane_test_repeat_frame == nullptr) {
      give_up("the stand-in core lacks its frame exports");
    }
    const nlohmann::json displays = nlohmann::json::array(
        {{{"x", 0}, {"y", 0}, {"width", size.width}, {"height", size.height}, {"velmora_display_id", 1}}});
    const nlohmann::json peer = {{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "bench"},
                                 {"hostname", "bench"},  {"platform", "Linux"}, {"sas_enabled", "false"},
                                 {"current_display", "0"}, {"displays", displays.dump()}, {"features", "{}"},
                                 {"resolutions", "{}"},   {"platform_additions", "{}"}};
    if (!backdoor.parlane_test_push_session_event(ffi->sessionId().text().c_str(), peer.dump().c_str())) {
      give_up("the session has no stream");
    }
    wait_for([&] { return ffi->ffiModel().pi.displays.size() == 1; });
    if (textured) {
      // The display renders into its pixel-buffer texture once the texture model registered it.
      wait_for([&] {
        const models::TextureControl* control = ffi->textureModel().control(0);
        return control != nullptr && control->rgbaTextureId() >= 0 &&
               backdoor.parlane_test_push_texture(ffi->sessionId().text().c_str(), 0, false);
      });
      wait_for([&] { return ffi->textureModel().control(0)->textureId() >= 0; });
      velmora::platform::ui_engine::RgbaTexture* texture = plugin.texture(ffi->textureModel().control(0)->textureId());
      if (texture == nullptr) give_up("no texture");
      view->textureFrame = [texture](const velmora::platform::ui_engine::TextureFrameUse& use) {
        texture->readFrame(use);
      };
      QObject::connect(&plugin, &velmora::platform::ui_engine::TextureRgbaPlugin::frameBegun, view.get(),
                       [this](qint64) { shown_view()->update(); });
      QObject::connect(&plugin, &velmora::platform::ui_engine::TextureRgbaPlugin::frameWritten, view.get(),
                       [this, texture](qint64) {
                         // A frame the view drew while it was written is not drawn again.
                         if (!texture->writtenFrameRead()) shown_view()->update();
                         writing = false;
                         // The core writes the next frame as soon as this one is in, as a core that decodes a
                         // stream does, while this one may still be painted.
                         if (streaming) write_next();
                       });
    }
    std::vector<uint8_t> first(size.bytes());
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7);
    if (!backdoor.parlane_test_push_frame(ffi->sessionId().text().c_str(), 0, size.width, size.height, first.data())) {
      give_up("the core refused the first frame");
    }
    wait_for([&] { return shown_view()->paintedFrames() > 0; });
  }

  desktop::widgets::RemoteFrameView* shown_view() const { return view ? view.get() : wrapped_view; }

  // Runs one frame through the path: the core hands its last frame over again once the view has painted the one
  // before (handing it over as soon as its slot is free lets frame notices crowd out the paints).
  void next_frame() {
    desktop::widgets::RemoteFrameView* shown = shown_view();
    const uint64_t before = shown->paintedFrames();
    const std::string& sid = ffi->sessionId().text();
    if (textured) {
      // The core's texture writer writes the frame again from its own thread; the next one is asked for as soon as
      // this one is in, so that the UI thread only paints.
      streaming = true;
      if (!writing) write_next();
    } else {
      while (!backdoor.parlane_test_repeat_frame(sid.c_str(), 0)) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
      }
    }
    while (shown->paintedFrames() == before) handle_events_once();
  }

  // The end of a measurement: the last write asked for is in and painted, so that nothing of this path runs
  // during the next one.
  void finish() {
    streaming = false;
    while (writing) handle_events_once();
    QCoreApplication::processEvents();
  }

  void write_next() {
    writing = true;
    if (!backdoor.parlane_test_write_texture_frame(ffi->sessionId().text().c_str(), 0)) give_up("no texture write");
  }

  ~SessionFramePath() { finish(); }

  bool textured;
  // The texture path: a write of the core's writer thread was asked for and is not in yet; whether each written
  // frame asks for the next.
  bool writing = false;
  bool streaming = false;
  Size size;
  runtime::QtScheduler scheduler;
  // Outlives the session, whose close waits for its copies.
  models::ThreadFrameCopier copier{scheduler};
  runtime::Messenger messenger{scheduler};
  velmora::platform::ui_engine::TextureRgbaPlugin plugin{messenger};
  std::unique_ptr<models::PlatformFFI> platform;
  common::DialogEnvironment env;
  common::BackNavigation back;
  runtime::ObjectRegistry registry;
  models::StateGlobal stateGlobal;
  models::SessionContext context{scheduler, env, back, registry, stateGlobal, models::WindowRole::kRemoteDesktop, {}, {}};
  std::shared_ptr<models::FFI> ffi;
  std::unique_ptr<desktop::widgets::RemoteFrameView> view;
  std::unique_ptr<models::VelmoraTransfers> transfers;
  std::unique_ptr<desktop::widgets::VelmoraRemoteDrop> drop;
  desktop::widgets::RemoteFrameView* wrapped_view = nullptr;  // inside `drop`
  desktop::widgets::VelmoraMacTextInput* text_input = nullptr;
  velmora::platform::parlane::TestBackdoor backdoor = velmora::platform::parlane::find_test_backdoor();
};

// The reference: a bare widget that paints the same bytes as an image, each frame asked for with update().
class BareBlit final : public QWidget {
 public:
  explicit BareBlit(Size frame)
      : bytes(frame.bytes(), 0x5A), image(bytes.data(), frame.width, frame.height, frame.width * 4, QImage::Format_RGB32) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(frame.width, frame.height);
    show();
  }
  void next_frame() {
    const uint64_t before = painted;
    update();
    while (painted == before) handle_events_once();
  }
  std::vector<uint8_t> bytes;
  QImage image;
  uint64_t painted = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.drawImage(QPointF(0, 0), image);
    ++painted;
  }
};

// The texture path's reference: a bare widget painting frames that a writer thread of its own copies in, into the
// buffer not being painted, the next write asked for as soon as one is in (as the texture path does).
class BareWrittenBlit final : public QWidget {
 public:
  explicit BareWrittenBlit(Size frame)
      : size(frame), source(frame.bytes(), 0x5A), front(frame.bytes(), 0), back(frame.bytes(), 0) {
    image = QImage(front.data(), size.width, size.height, size.width * 4, QImage::Format_RGB32);
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(frame.width, frame.height);
    show();
    writer = std::thread([this] { write_loop(); });
  }
  ~BareWrittenBlit() override {
    finish();
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_one();
    writer.join();
  }
  void next_frame() {
    const uint64_t before = painted;
    streaming = true;
    if (!writing) ask();
    while (painted == before) handle_events_once();
  }
  void finish() {
    streaming = false;
    while (writing) handle_events_once();
    QCoreApplication::processEvents();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.drawImage(QPointF(0, 0), image);
    ++painted;
  }

 private:
  void ask() {
    writing = true;
    {
      std::lock_guard lock(mutex);
      asked = true;
    }
    wake.notify_one();
  }
  void write_loop() {
    for (;;) {
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return asked || stop; });
        if (stop) return;
        asked = false;
      }
      std::memcpy(back.data(), source.data(), source.size());
      QMetaObject::invokeMethod(this, [this] { written(); }, Qt::QueuedConnection);
    }
  }
  // On the UI thread, never during a paint: the written buffer becomes the painted one.
  void written() {
    front.swap(back);
    image = QImage(front.data(), size.width, size.height, size.width * 4, QImage::Format_RGB32);
    writing = false;
    update();
    if (streaming) ask();
  }

  Size size;
  std::vector<uint8_t> source, front, back;
  QImage image;
  uint64_t painted = 0;
  bool writing = false;
  bool streaming = false;
  std::mutex mutex;
  std::condition_variable wake;
  bool asked = false;
  bool stop = false;
  std::thread writer;
};

// A pair of references for the texture path's reference: the bare widget painting a frame just written into its
// buffer, one step after the other (write, then paint), by its own thread or by another one. Same bytes, same copy,
// same paint: the pair shows what the paint pays for bytes another processor wrote (which every frame of the texture
// path and of the writer-thread reference is) against bytes in its own processor's caches (which the bare widget
// paints every frame). Each reports its paint's mean time beside the frame rate.
class BareFreshlyWrittenBlit final : public QWidget {
 public:
  BareFreshlyWrittenBlit(Size frame, bool otherThread)
      : other_thread(otherThread), source(frame.bytes(), 0x5A), target(frame.bytes(), 0),
        image(target.data(), frame.width, frame.height, frame.width * 4, QImage::Format_RGB32) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(frame.width, frame.height);
    show();
    if (other_thread) writer = std::thread([this] { write_loop(); });
  }
  ~BareFreshlyWrittenBlit() override {
    if (!other_thread) return;
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_one();
    writer.join();
  }
  void next_frame() {
    if (other_thread) {
      {
        std::lock_guard lock(mutex);
        asked = true;
        written = false;
      }
      wake.notify_one();
      std::unique_lock lock(mutex);
      wake.wait(lock, [this] { return written; });
    } else {
      std::memcpy(target.data(), source.data(), source.size());
    }
    const uint64_t before = painted;
    update();
    while (painted == before) handle_events_once();
  }
  // The mean paint since the last call, in microseconds.
  double take_mean_paint_us() {
    const double mean = painted_since == 0 ? 0.0 : static_cast<double>(paint_ns) / 1e3 / static_cast<double>(painted_since);
    paint_ns = 0;
    painted_since = 0;
    return mean;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto start = std::chrono::steady_clock::now();
    {
      QPainter painter(this);
      painter.drawImage(QPointF(0, 0), image);
    }
    paint_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    ++painted_since;
    ++painted;
  }

 private:
  void write_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return asked || stop; });
      if (stop) return;
      asked = false;
      lock.unlock();
      std::memcpy(target.data(), source.data(), source.size());
      lock.lock();
      written = true;
      wake.notify_all();
    }
  }

  const bool other_thread;
  std::vector<uint8_t> source, target;
  QImage image;
  uint64_t painted = 0;
  uint64_t painted_since = 0;
  int64_t paint_ns = 0;
  std::mutex mutex;
  std::condition_variable wake;
  bool asked = false;
  bool written = false;
  bool stop = false;
  std::thread writer;
};

void load_core() {
  if (auto loaded = velmora::platform::parlane::load_core_for_bench(); !loaded) give_up(loaded.error());
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  load_core();
  QApplication app(argc, argv);
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  // Each size's paths, made one after the other (a 3840 x 2160 session holds four frames of 33 MB).
  std::vector<std::unique_ptr<SessionFramePath>> paths;
  std::vector<std::unique_ptr<BareBlit>> bares;
  std::vector<std::unique_ptr<BareWrittenBlit>> written_bares;
  std::vector<std::unique_ptr<BareFreshlyWrittenBlit>> fresh_bares;
  for (const Size size : {Size{1920, 1080}, Size{3840, 2160}}) {
    const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
    auto* path = paths.emplace_back(std::make_unique<SessionFramePath>(false, size)).get();
    auto* textured = paths.emplace_back(std::make_unique<SessionFramePath>(true, size)).get();
    auto* bare = bares.emplace_back(std::make_unique<BareBlit>(size)).get();
    auto* written_bare = written_bares.emplace_back(std::make_unique<BareWrittenBlit>(size)).get();
    auto* own_written = fresh_bares.emplace_back(std::make_unique<BareFreshlyWrittenBlit>(size, false)).get();
    auto* other_written = fresh_bares.emplace_back(std::make_unique<BareFreshlyWrittenBlit>(size, true)).get();
    const auto bytes = static_cast<int64_t>(size.bytes());
    auto measure = [bytes](benchmark::State& state, const std::function<void()>& frame,
                           const std::function<void()>& finish = {}) {
      for (auto _ : state) frame();
      if (finish) finish();
      state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
    };
    const std::string pixels_bm = "BM_SessionFramePath_" + name + "_BGRA";
    const std::string texture_bm = "BM_SessionTexturePath_" + name + "_BGRA";
    const std::string bare_bm = "BM_BareWidgetBlit_" + name + "_reference";
    const std::string memcpy_bm = "BM_Memcpy_" + name + "_BGRA_reference";
    const std::string written_bm = "BM_BareWidgetThreadWritten_" + name + "_reference";
    const std::string own_written_bm = "BM_BareWidgetWrittenByItsThread_" + name + "_reference";
    const std::string other_written_bm = "BM_BareWidgetWrittenByAnotherThread_" + name + "_reference";
    benchmark::RegisterBenchmark(pixels_bm.c_str(), [=](benchmark::State& state) {
      measure(state, [path] { path->next_frame(); });
    })->UseRealTime()->MinTime(1.0);
    benchmark::RegisterBenchmark(texture_bm.c_str(), [=](benchmark::State& state) {
      measure(state, [textured] { textured->next_frame(); }, [textured] { textured->finish(); });
    })->UseRealTime()->MinTime(1.0);
    benchmark::RegisterBenchmark(bare_bm.c_str(), [=](benchmark::State& state) {
      measure(state, [bare] { bare->next_frame(); });
    })->UseRealTime()->MinTime(1.0);
    benchmark::RegisterBenchmark(written_bm.c_str(), [=](benchmark::State& state) {
      measure(state, [written_bare] { written_bare->next_frame(); }, [written_bare] { written_bare->finish(); });
    })->UseRealTime()->MinTime(1.0);
    for (auto [bm, blit] : {std::pair{own_written_bm, own_written}, std::pair{other_written_bm, other_written}}) {
      benchmark::RegisterBenchmark(bm.c_str(), [=](benchmark::State& state) {
        blit->take_mean_paint_us();
        measure(state, [blit] { blit->next_frame(); });
        state.counters["paint_us"] = blit->take_mean_paint_us();
      })->UseRealTime()->MinTime(1.0);
    }
    benchmark::RegisterBenchmark(memcpy_bm.c_str(), [=](benchmark::State& state) {
      std::vector<uint8_t> from(size.bytes(), 1), to(size.bytes());
      measure(state, [&] {
        std::memcpy(to.data(), from.data(), to.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
      });
    })->UseRealTime()->MinTime(1.0);
    if (size.width == 1920) {
      // The product's page: the same view inside the drop target, its transfer overlay and the text input.
      auto* product = paths.emplace_back(std::make_unique<SessionFramePath>(false, size, true)).get();
      const std::string product_bm = "BM_SessionFramePathProduct_" + name + "_BGRA";
      benchmark::RegisterBenchmark(product_bm.c_str(), [=](benchmark::State& state) {
        measure(state, [product] { product->next_frame(); });
      })->UseRealTime()->MinTime(1.0);
      reporter.add_ratio("product session view (drop target, overlay, text input) / bare session view, " + name,
                         Measure::counter_of(product_bm, "fps"), Measure::counter_of(pixels_bm, "fps"),
                         velmora::bench_support::Goal::at_least(0.95));
    }
    reporter.add_ratio("session frame path / memcpy of the same bytes, " + name, Measure::counter_of(pixels_bm, "fps"),
                       Measure::counter_of(memcpy_bm, "fps"), velmora::bench_support::Goal::at_least(0.5));
    reporter.add_ratio("session frame path / bare widget painting the same bytes, " + name,
                       Measure::counter_of(pixels_bm, "fps"), Measure::counter_of(bare_bm, "fps"),
                       velmora::bench_support::Goal::at_least(0.8));
    // The bare widget's bytes are its own for good; the session's frame lies in the core's slot, which goes back
    // before the next frame comes, so the picture kept for later paints is a copy. The least code that shows a frame
    // it must give back copies it out and then paints it (no goal: a reference for the copy's share).
    reporter.add_ratio("session frame path / bare widget copying each frame out, then painting it, " + name,
                       Measure::counter_of(pixels_bm, "fps"), Measure::counter_of(own_written_bm, "fps"));
    reporter.add_ratio("session texture path / bare widget painting the same bytes, " + name,
                       Measure::counter_of(texture_bm, "fps"), Measure::counter_of(bare_bm, "fps"),
                       velmora::bench_support::Goal::at_least(0.8));
    reporter.add_ratio("session texture path / bare widget painting what a writer thread copies in, " + name,
                       Measure::counter_of(texture_bm, "fps"), Measure::counter_of(written_bm, "fps"),
                       velmora::bench_support::Goal::at_least(0.8));
    // What a frame written by another processor costs the paint (no goal: the machine's, not the product's).
    reporter.add_ratio("bare widget paint of a frame another thread just wrote / one its own thread just wrote, " + name,
                       Measure::counter_of(other_written_bm, "paint_us"), Measure::counter_of(own_written_bm, "paint_us"));
    reporter.add_ratio("bare widget, frame written then painted: by another thread / by its own thread, " + name,
                       Measure::counter_of(other_written_bm, "fps"), Measure::counter_of(own_written_bm, "fps"));
  }
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
