// DisplayCapturer::frame on 1920 × 1080 BGRA frames of the display-system stand-in, against memcmp plus memcpy of
// the same bytes measured in the same run (the work frame() cannot avoid: recognising an unchanged frame and
// copying a changed one out). Frames differ only in their last byte, so the comparison reads all of them.
// Only the frame() call (or the reference's two calls) is timed; delivering the frame into the slot is not.
// The goal's ratio comes from the interleaved loop; the separate runs are printed beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/display_system/backdoor.hpp"
#include "service/display_system/state.hpp"
#include "service/scrap/display_capturer.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace {

namespace ds = service::display_system;
constexpr std::size_t kWidth = 1920, kHeight = 1080, kBytes = kWidth * kHeight * 4;
constexpr ds::DisplayId kDisplay = 1;

std::shared_ptr<ds::IoSurface> surface_ending_in(std::uint8_t last) {
  auto surface = std::make_shared<ds::IoSurface>(kWidth, kHeight, kWidth * 4, kBytes);
  std::memset(surface->base(), 0x5A, kBytes);
  surface->base()[kBytes - 1] = last;
  return surface;
}

void capturer_frame(benchmark::State& state) {
  auto capturer = service::scrap::DisplayCapturer::create(kDisplay);
  if (!capturer) {
    state.SkipWithError("no capture stream");
    return;
  }
  ds::backdoor::drain_streams(kDisplay);
  (void)(*capturer)->frame();  // the stream's own first frame
  std::shared_ptr<ds::IoSurface> surfaces[2] = {surface_ending_in(1), surface_ending_in(2)};
  std::size_t n = 0;
  for (auto _ : state) {
    ds::backdoor::deliver_frame(kDisplay, ds::FrameStatus::Complete, surfaces[n++ % 2]);
    ds::backdoor::drain_streams(kDisplay);
    const auto start = std::chrono::steady_clock::now();
    auto frame = (*capturer)->frame();
    const auto end = std::chrono::steady_clock::now();
    if (!frame) {
      state.SkipWithError("a changed frame was not handed out");
      return;
    }
    benchmark::DoNotOptimize(frame->pixels().data());
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void memcmp_memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> last(kBytes, 0x5A), out(kBytes);
  std::shared_ptr<ds::IoSurface> surfaces[2] = {surface_ending_in(1), surface_ending_in(2)};
  last[kBytes - 1] = 2;
  std::size_t n = 0;
  for (auto _ : state) {
    const std::uint8_t* next = surfaces[n++ % 2]->base();
    const auto start = std::chrono::steady_clock::now();
    const int differs = std::memcmp(last.data(), next, kBytes);
    std::memcpy(last.data(), next, kBytes);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(differs);
    benchmark::DoNotOptimize(last.data());
    benchmark::ClobberMemory();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// Both in one loop, one after the other, so that the load of a shared machine falls on both alike; the medians of
// the per-iteration times become the ratio's figures.
velmora::bench_support::RatioReporter* reporter_of_run = nullptr;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void interleaved(benchmark::State& state) {
  auto capturer = service::scrap::DisplayCapturer::create(kDisplay);
  if (!capturer) {
    state.SkipWithError("no capture stream");
    return;
  }
  ds::backdoor::drain_streams(kDisplay);
  (void)(*capturer)->frame();
  std::shared_ptr<ds::IoSurface> surfaces[2] = {surface_ending_in(1), surface_ending_in(2)};
  std::vector<std::uint8_t> last(kBytes, 0x5A);
  last[kBytes - 1] = 2;
  std::vector<double> ours, reference;
  std::size_t n = 0;
  for (auto _ : state) {
    const auto& surface = surfaces[n++ % 2];
    ds::backdoor::deliver_frame(kDisplay, ds::FrameStatus::Complete, surface);
    ds::backdoor::drain_streams(kDisplay);
    // Whichever runs second finds the frame's bytes warm in the cache: the order alternates.
    auto time_reference = [&] {
      const auto start = std::chrono::steady_clock::now();
      const int differs = std::memcmp(last.data(), surface->base(), kBytes);
      std::memcpy(last.data(), surface->base(), kBytes);
      const auto end = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(differs);
      benchmark::ClobberMemory();
      reference.push_back(std::chrono::duration<double>(end - start).count());
    };
    if (n % 4 >= 2) time_reference();
    const auto start = std::chrono::steady_clock::now();
    auto frame = (*capturer)->frame();
    const auto end = std::chrono::steady_clock::now();
    if (!frame) {
      state.SkipWithError("a changed frame was not handed out");
      return;
    }
    benchmark::DoNotOptimize(frame->pixels().data());
    ours.push_back(std::chrono::duration<double>(end - start).count());
    if (n % 4 < 2) time_reference();
    state.SetIterationTime(ours.back() + reference.back());
  }
  if (reporter_of_run) {
    reporter_of_run->set_figure("capture frame bytes per second", kBytes / median(ours));
    reporter_of_run->set_figure("memcmp+memcpy bytes per second", kBytes / median(reference));
  }
}

BENCHMARK(capturer_frame)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(memcmp_memcpy)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(interleaved)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  velmora::testing::TempDir machine("capture-bench");
  ::setenv(ds::kStateDirVariable, machine.path().c_str(), 1);
  ds::state_store().write(nlohmann::json{
      {"displays",
       {{{"id", kDisplay},
         {"uuid", "00000000-0000-0000-0000-000000000001"},
         {"online", true},
         {"active", true},
         {"bounds", {0, 0, kWidth, kHeight}},
         {"scale", 1.0},
         {"modes", {{{"id", 1}, {"width", kWidth}, {"height", kHeight}, {"pixel_width", kWidth},
                     {"pixel_height", kHeight}, {"refresh", 60.0}, {"usable", true}}}},
         {"current", 1}}}},
      {"session", {{"user_id", 501}, {"on_console", true}}}});
  velmora::bench_support::RatioReporter reporter;
  reporter_of_run = &reporter;
  reporter.add_ratio("capture frame / memcmp+memcpy, medians of one interleaved loop, bytes per second",
                     velmora::bench_support::Measure::figure("capture frame bytes per second"),
                     velmora::bench_support::Measure::figure("memcmp+memcpy bytes per second"),
                     velmora::bench_support::Goal::at_least(0.8));
  reporter.add_ratio("capture frame / memcmp+memcpy, separate runs, bytes per second",
                     velmora::bench_support::Measure::counter_of("capturer_frame", "bytes_per_second"),
                     velmora::bench_support::Measure::counter_of("memcmp_memcpy", "bytes_per_second"),
                     velmora::bench_support::Goal::at_least(0.8));
  return velmora::bench_support::run_benchmarks(argc, argv, reporter);
}
