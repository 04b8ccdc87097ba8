/*
 * Runs small real benchmarks through a RatioReporter and checks the figures it keeps and the text
 * it prints. Benchmarks are registered globally, so each test passes a filter that selects only
 * its own. The console table goes to a string stream, which keeps the test output short and lets a
 * test look into it. Counters carry the exact checks, since measured times vary from run to run.
 */
#include "velmora/bench_support/ratio_reporter.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace velmora::bench_support {
namespace {

// The static initializer runs on the first call only, so each test can call this and still work
// when run alone or in another order.
void initialize_once() {
  static const bool initialized = [] {
    static char name[] = "velmora_bench_support_tests";
    static char* argv[] = {name, nullptr};
    int argc = 1;
    benchmark::Initialize(&argc, argv);
    return true;
  }();
  (void)initialized;
}

std::string printed(const RatioReporter& reporter) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&buffer, &size);
  reporter.print_ratios(out);
  // Closing the stream settles buffer and size, so the string is built only afterwards. The buffer
  // then belongs to the caller and is freed here.
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// Counters with fixed values make the ratios exact; times are only checked to be there.
TEST(RatioReporter, RatiosOfCountersTimesAndOutsideFigures) {
  initialize_once();
  benchmark::RegisterBenchmark("ours_fixed", [](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
    state.counters["items"] = 6;
  })->Iterations(20);
  benchmark::RegisterBenchmark("reference_fixed", [](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
    state.counters["items"] = 3;
  })->Iterations(20);
  RatioReporter reporter;
  std::ostringstream table;
  reporter.SetOutputStream(&table);
  reporter.SetErrorStream(&table);
  // The counters 6 and 3 give 6 / 3 = 2.00, which misses a goal of at most 1.5, and 3 / 6 = 0.50,
  // which meets it. The outside figure 4 gives 6 / 4 = 1.50, which meets at least 1.0.
  reporter.add_ratio("items ours / reference", Measure::counter_of("ours_fixed", "items"),
                     Measure::counter_of("reference_fixed", "items"), Goal::at_most(1.5));
  reporter.add_ratio("items reference / ours", Measure::counter_of("reference_fixed", "items"),
                     Measure::counter_of("ours_fixed", "items"), Goal::at_most(1.5));
  reporter.add_ratio("items / outside", Measure::counter_of("ours_fixed", "items"), Measure::figure("outside"),
                     Goal::at_least(1.0));
  // No benchmark has the name "absent", so this ratio must print as not measured.
  reporter.add_ratio("absent / reference", Measure::time("absent"), Measure::time("reference_fixed"));
  // The fixed iteration count is part of the run name, as in "ours_fixed/iterations:20", hence the
  // slash in the filter. The measures still find the run by its function name.
  benchmark::RunSpecifiedBenchmarks(&reporter, "^(ours|reference)_fixed/");
  // Setting the figure after add_ratio is enough, because it is looked up at printing.
  reporter.set_figure("outside", 4);
  EXPECT_FALSE(reporter.had_errors());
  ASSERT_TRUE(reporter.value(Measure::time("ours_fixed")));
  EXPECT_GT(*reporter.value(Measure::time("ours_fixed")), 0);
  EXPECT_NE(table.str().find("ours_fixed"), std::string::npos) << "the usual table is written too";
  EXPECT_EQ(printed(reporter),
            "ratio items ours / reference = 2.00 (goal <= 1.50, missed)\n"
            "ratio items reference / ours = 0.50 (goal <= 1.50)\n"
            "ratio items / outside = 1.50 (goal >= 1.00)\n"
            "ratio absent / reference: not measured (absent has no result)\n");
}

TEST(RatioReporter, RepetitionsCountByTheirMedianAndErrorsAreKept) {
  initialize_once();
  static int repetition = 0;
  benchmark::RegisterBenchmark("repeated",
                               [](benchmark::State& state) {
                                 for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
                                 // The median of 1, 2 and 9 is 2, while the mean is 4 and the last
                                 // repetition gives 9, so a reporter that kept either of those
                                 // would fail.
                                 static const double values[] = {1, 2, 9};
                                 state.counters["v"] = values[repetition++ % 3];
                               })
      ->Iterations(5)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("broken", [](benchmark::State& state) {
    // Skipping before the loop means that the loop runs no iterations and the run is reported as
    // an error.
    state.SkipWithError("broken on purpose");
    for (auto _ : state) {
    }
  });
  RatioReporter reporter;
  std::ostringstream table;
  reporter.SetOutputStream(&table);
  reporter.SetErrorStream(&table);
  // "repeated" gets a suffix for its iterations and repetitions while "broken" has none, so the
  // filter accepts a slash or the end of the name.
  benchmark::RunSpecifiedBenchmarks(&reporter, "^(repeated|broken)(/|$)");
  ASSERT_TRUE(reporter.value(Measure::counter_of("repeated", "v")));
  EXPECT_EQ(*reporter.value(Measure::counter_of("repeated", "v")), 2);
  EXPECT_TRUE(reporter.had_errors());
  EXPECT_FALSE(reporter.value(Measure::time("broken")));
}

}  // namespace
}  // namespace velmora::bench_support
