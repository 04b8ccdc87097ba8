// Revoking a controller of a 256-device policy (load, change, save with the file's and the directory's sync, read
// back) against the same bytes through a temporary file, fsync, rename and directory fsync, in the same run:
//   revocation rate / plain replace rate >= 0.7 (medians of five repetitions each: the disk is shared and its
//   sync latency varies from one second to the next)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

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

void Revocation(benchmark::State& state) {
  set_up_store();
  if (!save_controller_policy("alice", policy_of_256())) state.SkipWithError("the first save failed");
  const auto path = controller_policy_path("alice");
  const std::string key = policy_of_256().devices.begin()->first;
  for (auto _ : state) {
    auto guard = policy_lock().lock();
    auto policy = load_controller_policy(path);
    if (!policy) {
      state.SkipWithError("load failed");
      break;
    }
    policy->revision += 1;
    policy->strict = true;
    auto& entry = policy->devices[key];
    entry.allowed = false;
    entry.epoch += 1;
    if (!save_controller_policy("alice", *policy)) {
      state.SkipWithError("save failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Revocation)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void PlainReplace(benchmark::State& state) {
  set_up_store();
  const std::string bytes = controller_policy_text(policy_of_256());
  const auto dir = home() / "plain";
  std::filesystem::create_directories(dir);
  const auto target = dir / "policy.json";
  const auto temporary = dir / "policy.json.tmp";
  for (auto _ : state) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      state.SkipWithError("rename failed");
      break;
    }
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PlainReplace)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("policy revocation / plain replace, rate", Measure::counter_of("Revocation", "items_per_second"),
                     Measure::counter_of("PlainReplace", "items_per_second"), Goal::at_least(0.7));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
