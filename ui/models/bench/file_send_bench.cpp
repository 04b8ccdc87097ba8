// A 1 GB file sent through the file-transfer session's model to the stand-in core's remote folder, from the request
// until its job is done, against `cp --reflink=never` of it into the same folder, in the same run and in
// alternating order (warm cache, written back before each run): the ratio of the two rates (median and range over the runs).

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
#include <set>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/models/file_operations.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"

namespace {

using namespace velmora::ui;
namespace fs = std::filesystem;

// 1,073,741,824 bytes, an exact multiple of the 1 MiB block in write_file, which therefore writes
// 1,024 whole blocks and does not overshoot.
constexpr std::size_t kFileBytes = 1u << 30;
constexpr int kGiveUpMs = 300000;

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "file_send_bench: %s\n", why.c_str());
  std::exit(1);
}

void write_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  for (std::size_t written = 0; written < kFileBytes; written += block.size()) {
    block[0] = static_cast<char>(written >> 20);  // no two blocks alike
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // A failed write leaves the stream in a failed state, so one test after the loop covers the
  // writes before it.
  if (!out) give_up("could not write the file");
}

// Dirty pages of the run before are written back first: each run then starts from a warm, clean cache instead of
// paying for the other's writeback.
void settle_disk() { ::sync(); }

// Times a whole cp process, from fork to exit. The disk is settled before the clock starts, so
// earlier writeback is not charged to cp.
double cp_seconds(const fs::path& from, const fs::path& to) {
  settle_disk();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) give_up("fork failed");
  // The child either becomes cp or leaves through _exit, which skips the exit handlers and stdio
  // buffers copied from the parent. The 127 then reaches the parent as a failed cp.
  if (pid == 0) {
    ::execl("/bin/cp", "cp", "--reflink=never", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit code has meaning only after a normal exit, so that is tested first; a cp killed by a
  // signal counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) give_up("cp failed");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Holds one file-transfer session for all runs. The constructor opens it and hooks a listener onto
// its jobs; send starts a transfer and sleeps in a local event loop, which that listener ends
// through waiting. The listener captures this, so the object must stay where it was built.
struct SendPath {
  SendPath() : window(scheduler) {
    auto created = bridge::ParlaneImpl::create(window, std::make_shared<bridge::ProcessSymbols>());
    if (!created) give_up(created.error().message);
    impl = std::move(created).value();
    env.scheduler = &scheduler;
    env.core = [this] { return impl.get(); };
    ffi = models::FFI::create(context);
    models::StartOptions options;
    // Set before start; the check after it confirms that the session did get a file model.
    options.isFileTransfer = true;
    ffi->start("bench", options);
    if (ffi->fileModel() == nullptr) give_up("the session has no file model");
    if (backdoor.parlane_test_push_session_event == nullptr) give_up("the stand-in core lacks its backdoor");
    // Every value is a string, the display list too: "[]" is text here, not a JSON array.
    const nlohmann::json info = {{"name", "peer_info"}, {"version", "1.3.3"}, {"username", "u"}, {"hostname", "h"},
                                 {"platform", "Linux"}, {"displays", "[]"}, {"current_display", "0"}};
    // The event is addressed by session id, so the session has to be started first.
    if (!backdoor.parlane_test_push_session_event(ffi->sessionId().text().c_str(), info.dump().c_str())) {
      give_up("the session has no stream");
    }
    // waiting is tested first: outside the wait in send it is null, and finished, which may end
    // the program, is then not called.
    ffi->fileModel()->addJobsListener([this] {
      if (waiting != nullptr && finished()) waiting->quit();
    });
    QCoreApplication::processEvents();
  }
  // A job not in the list yet counts as unfinished. An error or a cancel ends the whole program,
  // so a broken send never enters the figures as a time.
  bool finished() const {
    const auto& jobs = ffi->fileModel()->jobs();
    auto job = jobs.find(job_id);
    if (job == jobs.end()) return false;
    if (job->second.state == models::JobState::kError || job->second.state == models::JobState::kCancelled) {
      give_up("the send failed");
    }
    return job->second.state == models::JobState::kDone;
  }
  // Sends the file into the remote folder's root; the seconds until its job is done.
  double send(const fs::path& file) {
    // Jobs of earlier runs can still be listed, so the new one is recognised as the id missing
    // from this set: with 1 and 2 noted before, a 3 seen later is this run's job.
    std::set<int32_t> before;
    for (const auto& [id, job] : ffi->fileModel()->jobs()) before.insert(id);
    models::SelectedEntry entry;
    entry.entry.name = file.filename().string();
    entry.entry.entryType = 4;
    entry.entry.size = static_cast<int64_t>(fs::file_size(file));
    entry.path = file.string();
    settle_disk();
    const auto start = std::chrono::steady_clock::now();
    // Kept in a named local so that the task object lives until send returns, not just to the end
    // of this statement.
    runtime::Task<void> sending = ffi->fileModel()->operations().sendFiles(
        models::PaneSide{true, false, false, file.parent_path().string()}, {entry},
        models::PaneSide{false, false, false, "/"}, "1.3.3");
    job_id = 0;
    // The job may already be listed when sendFiles returns; if not, job_id stays 0 and the loop
    // below looks again.
    for (const auto& [id, job] : ffi->fileModel()->jobs()) {
      if (before.count(id) == 0) job_id = id;
    }
    // Two kinds of wait share this loop. Without an id it wakes after 1 ms to search the jobs
    // again; with one it sleeps until the listener sees the job done, or gives up after 300 s.
    while (job_id == 0 || !finished()) {
      QEventLoop loop;
      waiting = &loop;
      // The loop is the timer's context object, so the callback is dropped with it: the long timer
      // of a finished wait cannot fire into a later run.
      QTimer::singleShot(job_id == 0 ? 1 : kGiveUpMs, &loop, [this] {
        if (job_id != 0) give_up("the job did not end");
        waiting->quit();
      });
      loop.exec();
      waiting = nullptr;
      if (job_id == 0) {
        for (const auto& [id, job] : ffi->fileModel()->jobs()) {
          if (before.count(id) == 0) job_id = id;
        }
      }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // The order matters: context is built from the scheduler, env, back, registry and stateGlobal
  // above it, and ffi comes after them all, so it is destroyed before them.
  runtime::QtScheduler scheduler;
  bridge::WindowBinding window;
  std::unique_ptr<bridge::ParlaneImpl> impl;
  common::DialogEnvironment env;
  common::BackNavigation back;
  runtime::ObjectRegistry registry;
  models::StateGlobal stateGlobal;
  models::SessionContext context{scheduler, env, back, registry, stateGlobal, models::WindowRole::kOther, {}, {}};
  std::shared_ptr<models::FFI> ffi;
  int32_t job_id = 0;
  QEventLoop* waiting = nullptr;
  // Filled by its initializer before the constructor's body runs, which already calls through it.
  velmora::platform::parlane::TestBackdoor backdoor = velmora::platform::parlane::find_test_backdoor();
};

// Sorts its own copy, so the caller's runs keep their order. Five values give the third; an even
// count gives the upper of the middle two; none gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The platform is read when the QApplication is built, so it has to be set before that;
  // offscreen needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // The process id keeps two runs at the same time out of each other's folders.
  const fs::path dir = fs::temp_directory_path() / ("file_send_bench-" + std::to_string(::getpid()));
  const fs::path local = dir / "local";
  const fs::path remote = dir / "remote";
  fs::create_directories(local);
  fs::create_directories(remote);
  ::setenv("PARLANE_REMOTE_FILES", remote.c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);
  // The remote folder and the home directory are put in the environment first, so the core cannot
  // pick up other values while loading.
  if (auto loaded = velmora::platform::parlane::load_core_for_bench(); !loaded) give_up(loaded.error());
  QApplication app(argc, argv);
  const fs::path file = local / "big.bin";
  write_file(file);
  const double megabytes = static_cast<double>(fs::file_size(file)) / 1e6;
  SendPath path;
  std::vector<double> ours, reference, ratios;

  benchmark::RegisterBenchmark("BM_SendThroughTheModel_vs_Cp", [&](benchmark::State& state) {
    // Over five runs the send goes first in runs 0, 2 and 4, and cp in runs 1 and 3.
    int n = 0;
    for (auto _ : state) {
      // Whichever runs second finds the file warm in the cache: the order alternates.
      const bool referenceFirst = n++ % 2 == 1;
      const fs::path copy = local / "copy.bin";
      double cp = referenceFirst ? cp_seconds(file, copy) : 0;
      const double sent = path.send(file);
      if (!referenceFirst) cp = cp_seconds(file, copy);
      // Both results are removed, so each run creates its files anew instead of overwriting, and
      // the disk holds no more with every run. This falls outside the two measured times.
      fs::remove(copy);
      fs::remove(remote / "big.bin");
      ours.push_back(megabytes / sent);
      reference.push_back(megabytes / cp);
      // Time over time equals rate over rate, as the size cancels out: cp in 0.7 s against a send
      // in 1.0 s gives 0.7.
      ratios.push_back(cp / sent);
    }
    state.counters["send_MB_per_s"] = median(ours);
    state.counters["cp_MB_per_s"] = median(reference);
  })->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

  velmora::bench_support::RatioReporter reporter;
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  reporter.add_ratio("send 1 GB: file model and core / cp --reflink=never, MB/s (median of 5)", Measure::figure("send"),
                     Measure::figure("cp"), Goal::at_least(0.7));
  // The figures exist only after the runs, so this callback hands them over under the names given
  // to add_ratio. They are the two medians; the ratios of single runs are just printed, and the
  // empty check guards the dereferenced minimum and maximum.
  const int rc = velmora::bench_support::run_benchmarks(argc, argv, reporter, [&](velmora::bench_support::RatioReporter& r) {
    r.set_figure("send", median(ours));
    r.set_figure("cp", median(reference));
    if (!ratios.empty()) {
      std::printf("send 1 GB ratios per run: min %.2f median %.2f max %.2f\n",
                  *std::min_element(ratios.begin(), ratios.end()), median(ratios),
                  *std::max_element(ratios.begin(), ratios.end()));
    }
  });
  // Lets go of the session while the application still exists and before its folders are removed;
  // path itself lives until main returns.
  path.ffi.reset();
  fs::remove_all(dir);
  return rc;
}
