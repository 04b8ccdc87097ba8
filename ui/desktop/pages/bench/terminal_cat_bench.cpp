// `cat` of a 50 MB text file with colours and UTF-8 in the stand-in core's bash until the terminal page's emulator
// holds its last line (the view shown offscreen), against `cat` of it into a bare pseudo-terminal reader, in the
// same run and in alternating order: the ratio of the two rates (median and range over the runs).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/desktop/pages/terminal_page.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"

namespace {

using namespace velmora::ui;
namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 50u << 20;
constexpr int kGiveUpMs = 120000;
const char* const kLastLine = "the last line of the file";

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "terminal_cat_bench: %s\n", why.c_str());
  std::exit(1);
}

fs::path write_file(const fs::path& dir) {
  const fs::path path = dir / "colours.txt";
  std::ofstream out(path, std::ios::binary);
  std::size_t written = 0;
  for (int i = 0; written < kFileBytes; ++i) {
    const std::string line = "\x1b[1;3" + std::to_string(i % 8) + "m" + std::to_string(i) +
                             "\x1b[0m h\xc3\xa9llo w\xc3\xb6rld \xe4\xb8\xad\xe6\x96\x87 \x1b[38;5;" +
                             std::to_string(16 + i % 200) + "mcolour\x1b[m text to fill the line up a little\n";
    out << line;
    written += line.size();
  }
  out << kLastLine << "\n";
  return path;
}

// cat into a pty whose master end only reads.
double bare_reader_seconds(const fs::path& file) {
  int master = -1;
  winsize size{24, 80, 0, 0};
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) give_up("forkpty failed");
  if (pid == 0) {
    ::execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<char> buffer(1 << 16);
  while (true) {
    const ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n <= 0) break;  // EIO once cat has ended and the slave side closed
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct TerminalPath {
  TerminalPath() : window(scheduler) {
    auto created = bridge::ParlaneImpl::create(window, std::make_shared<bridge::ProcessSymbols>());
    if (!created) give_up(created.error().message);
    impl = std::move(created).value();
    env.scheduler = &scheduler;
    env.core = [this] { return impl.get(); };
    ffi = models::FFI::create(context);
    models::StartOptions options;
    options.isTerminal = true;
    ffi->start("bench", options);
    page = std::make_unique<desktop::pages::TerminalPage>(context, *ffi, 1);
    page->resize(900, 420);
    page->show();
    QCoreApplication::processEvents();
    if (backdoor.parlane_test_push_session_event == nullptr) give_up("the stand-in core lacks its backdoor");
    // The written output goes on to the page's emulator; the wait ends once its screen holds the marker. The
    // screen is read only once the marker has gone by in the output (kept across writes, which may split it):
    // reading every row after every write would time this bench's own watching, not the page.
    auto write = page->model().hooks.write;
    page->model().hooks.write = [this, write](std::string_view bytes) {
      write(bytes);
      if (waiting == nullptr) return;
      // Only the bytes that could end a marker begun in the last write are kept between writes.
      tail.append(bytes);
      if (tail.find(marker) != std::string::npos && holds(marker)) waiting->quit();
      if (tail.size() > marker.size()) tail.erase(0, tail.size() - marker.size());
    };
    const nlohmann::json info = {{"name", "peer_info"}, {"version", "1.3.0"}, {"username", "u"}, {"hostname", "h"},
                                 {"platform", "Linux"}, {"displays", "[]"}, {"current_display", "0"}};
    if (!backdoor.parlane_test_push_session_event(ffi->sessionId().text().c_str(), info.dump().c_str())) {
      give_up("the session has no stream");
    }
    run("echo ready-$((40+2))", "ready-42");
  }
  bool holds(const std::string& text) const {
    const auto& t = page->terminal();
    for (std::size_t y = 0; y < t.rows(); ++y) {
      std::string row;
      for (char32_t ch : t.buffer().row(y).text(0, t.cols(), true)) velmora::append_utf8(row, ch);
      if (row == text) return true;
    }
    return false;
  }
  // Types the command and waits until a row of the screen is `until`; the seconds it took.
  double run(const std::string& command, const std::string& until) {
    marker = until;
    tail.clear();
    const auto start = std::chrono::steady_clock::now();
    page->model().sendInput(command + "\r");
    if (!holds(marker)) {
      QEventLoop loop;
      waiting = &loop;
      QTimer::singleShot(kGiveUpMs, &loop, [] { give_up("the output did not all arrive"); });
      loop.exec();
      waiting = nullptr;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  runtime::QtScheduler scheduler;
  bridge::WindowBinding window;
  std::unique_ptr<bridge::ParlaneImpl> impl;
  common::DialogEnvironment env;
  common::BackNavigation back;
  runtime::ObjectRegistry registry;
  models::StateGlobal stateGlobal;
  models::SessionContext context{scheduler, env, back, registry, stateGlobal, models::WindowRole::kRemoteDesktop, {}, {}};
  std::shared_ptr<models::FFI> ffi;
  std::unique_ptr<desktop::pages::TerminalPage> page;
  std::string marker;
  std::string tail;  // the last bytes written, as long as the marker
  QEventLoop* waiting = nullptr;
  velmora::platform::parlane::TestBackdoor backdoor = velmora::platform::parlane::find_test_backdoor();
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ::setenv("SHELL", "/bin/bash", 1);
  ::setenv("HISTFILE", "/dev/null", 1);
  const fs::path dir = fs::temp_directory_path() / ("terminal_cat_bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("HOME", dir.c_str(), 1);
  if (auto loaded = velmora::platform::parlane::load_core_for_bench(); !loaded) give_up(loaded.error());
  QApplication app(argc, argv);
  const fs::path file = write_file(dir);
  const double megabytes = static_cast<double>(fs::file_size(file)) / 1e6;
  TerminalPath path;
  std::vector<double> ours, reference, ratios;

  benchmark::RegisterBenchmark("BM_CatIntoTerminalPage_vs_BarePtyReader", [&](benchmark::State& state) {
    int n = 0;
    for (auto _ : state) {
      // Whichever runs second finds the file warm in the cache: the order alternates.
      const bool referenceFirst = n++ % 2 == 1;
      double bare = referenceFirst ? bare_reader_seconds(file) : 0;
      const double page = path.run("cat " + file.string(), kLastLine);
      path.run("clear; echo done-$((" + std::to_string(n) + "+0))", "done-" + std::to_string(n));
      if (!referenceFirst) bare = bare_reader_seconds(file);
      ours.push_back(megabytes / page);
      reference.push_back(megabytes / bare);
      ratios.push_back(bare / page);
    }
    state.counters["page_MB_per_s"] = median(ours);
    state.counters["bare_pty_MB_per_s"] = median(reference);
  })->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

  velmora::bench_support::RatioReporter reporter;
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  reporter.add_ratio("cat 50 MB: terminal page / bare pty reader, MB/s (median of 5)", Measure::figure("page"),
                     Measure::figure("bare"), Goal::at_least(0.5));
  const int rc = velmora::bench_support::run_benchmarks(argc, argv, reporter, [&](velmora::bench_support::RatioReporter& r) {
    r.set_figure("page", median(ours));
    r.set_figure("bare", median(reference));
    if (!ratios.empty()) {
      std::printf("cat 50 MB ratios per run: min %.2f median %.2f max %.2f\n",
                  *std::min_element(ratios.begin(), ratios.end()), median(ratios),
                  *std::max_element(ratios.begin(), ratios.end()));
    }
  });
  path.page.reset();
  fs::remove_all(dir);
  return rc;
}
