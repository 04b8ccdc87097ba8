// Revoking a controller of a 256-device policy (load, change, save with the file's and the directory's sync, read
// back) against the same bytes through a temporary file, fsync, rename and directory fsync:
//   revocation rate / plain replace rate >= 0.7, from the medians of one loop that runs both in turn (the disk is
//   shared and its sync latency varies from one second to the next, so separate runs meet different disks); the
//   separate runs are printed beside it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "service/config/config.hpp"
#include "service/device_auth/controller_policy.hpp"
#include "service/system_facts/fake_system_facts.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace {

using namespace service::device_auth;

velmora::testing::TempDir& home() {
  static velmora::testing::TempDir dir("revocation-bench");
  return dir;
}

void set_up_store() {
  static bool done = [] {
    auto facts = std::make_shared<service::system_facts::FakeSystemFacts>();
    facts->home_env = home().path().string();
    service::system_facts::set_system_facts(facts);
    velmora::paths::PlatformPaths::set_current(std::make_shared<const velmora::paths::PlatformPaths>(home() / "root"));
    return true;
  }();
  (void)done;
}

Policy policy_of_256() {
  Policy policy;
  for (int i = 0; i < 256; ++i) {
    char key[64];
    std::snprintf(key, sizeof key, "controller-key-%03d-%040d", i, i);
    policy.devices[key] = PolicyEntry{true, static_cast<std::uint64_t>(i)};
  }
  return policy;
}

// One revocation as the revocation row makes it: under the policy lock, load, change, save (which reads back).
bool revoke(const std::filesystem::path& path, const std::string& key) {
  auto guard = policy_lock().lock();
  auto policy = load_controller_policy(path);
  if (!policy) return false;
  policy->revision += 1;
  policy->strict = true;
  auto& entry = policy->devices[key];
  entry.allowed = false;
  entry.epoch += 1;
  return static_cast<bool>(save_controller_policy("alice", *policy));
}

// The same bytes replaced with nothing but the system calls a crash-safe replace needs.
bool replace(const std::string& bytes, const std::filesystem::path& dir) {
  const auto target = dir / "policy.json";
  const auto temporary = dir / "policy.json.tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) return false;
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  const bool synced = ::fsync(dir_fd) == 0;
  ::close(dir_fd);
  return synced;
}

struct Fixture {
  std::filesystem::path policy_path;
  std::string key;
  std::string bytes;
  std::filesystem::path plain_dir;
};

std::optional<Fixture> fixture() {
  set_up_store();
  if (!save_controller_policy("alice", policy_of_256())) return std::nullopt;
  Fixture f{controller_policy_path("alice"), policy_of_256().devices.begin()->first,
            controller_policy_text(policy_of_256()), home() / "plain"};
  std::filesystem::create_directories(f.plain_dir);
  return f;
}

void Revocation(benchmark::State& state) {
  const auto f = fixture();
  if (!f) {
    state.SkipWithError("the first save failed");
    return;
  }
  for (auto _ : state) {
    if (!revoke(f->policy_path, f->key)) {
      state.SkipWithError("revocation failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Revocation)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void PlainReplace(benchmark::State& state) {
  const auto f = fixture();
  if (!f) {
    state.SkipWithError("the first save failed");
    return;
  }
  for (auto _ : state) {
    if (!replace(f->bytes, f->plain_dir)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PlainReplace)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Both in one loop, in turns (the order alternates, so neither always meets the disk right after the other's sync),
// so that the disk's slow and fast seconds fall on both alike; the medians of the single times give the figures.
velmora::bench_support::RatioReporter* reporter_of_run = nullptr;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void Interleaved(benchmark::State& state) {
  const auto f = fixture();
  if (!f) {
    state.SkipWithError("the first save failed");
    return;
  }
  std::vector<double> ours, reference;
  auto timed = [](std::vector<double>& into, auto&& step) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = step();
    into.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return ok;
  };
  std::size_t n = 0;
  for (auto _ : state) {
    const bool plain_first = n++ % 2 == 1;
    bool ok = true;
    if (plain_first) ok = timed(reference, [&] { return replace(f->bytes, f->plain_dir); });
    ok = ok && timed(ours, [&] { return revoke(f->policy_path, f->key); });
    if (!plain_first) ok = ok && timed(reference, [&] { return replace(f->bytes, f->plain_dir); });
    if (!ok) {
      state.SkipWithError("revocation or replace failed");
      return;
    }
    state.SetIterationTime(ours.back() + reference.back());
  }
  if (reporter_of_run) {
    reporter_of_run->set_figure("revocations per second", 1 / median(ours));
    reporter_of_run->set_figure("plain replaces per second", 1 / median(reference));
  }
}
BENCHMARK(Interleaved)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter_of_run = &reporter;
  reporter.add_ratio("policy revocation / plain replace, medians of one loop in turns, rate",
                     Measure::figure("revocations per second"), Measure::figure("plain replaces per second"),
                     Goal::at_least(0.7));
  reporter.add_ratio("policy revocation / plain replace, separate runs, rate",
                     Measure::counter_of("Revocation", "items_per_second"),
                     Measure::counter_of("PlainReplace", "items_per_second"));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
