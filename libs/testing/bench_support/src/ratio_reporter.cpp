/*
 * Collects figures while Google Benchmark reports its runs and turns them into ratio lines
 * afterwards. ReportRuns fills a map of runs, set_figure fills a second map, and value() reads
 * from either when the ratios are printed. Ratios are therefore only names until then, and may be
 * declared before their figures exist. run_benchmarks fixes the order: parse flags, run, take
 * outside figures, print.
 */
#include "velmora/bench_support/ratio_reporter.hpp"

#include <unistd.h>

namespace velmora::bench_support {

RatioReporter::RatioReporter()
    : ConsoleReporter(static_cast<OutputOptions>(OO_Tabular | (::isatty(STDOUT_FILENO) ? OO_Color : OO_None))) {}

void RatioReporter::add_ratio(std::string label, Measure ours, Measure reference, Goal goal) {
  ratios_.push_back(Ratio{std::move(label), std::move(ours), std::move(reference), goal});
}

void RatioReporter::set_figure(const std::string& name, double value) { figures_[name] = value; }

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    // An errored run stores no figures, but it makes run_benchmarks return 1.
    if (run.error_occurred) {
      had_errors_ = true;
      continue;
    }
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    // Means, deviations and other aggregates are dropped; single repetitions and the median go on.
    if (run.run_type != Run::RT_Iteration && !median) continue;
    Figures figures;
    // The accumulated time covers the whole run, so 0.5 s over 1000 iterations is stored as
    // 0.0005. A run without iterations stores 0, which value() treats as no result.
    figures.seconds_per_iteration =
        run.iterations > 0 ? run.real_accumulated_time / static_cast<double>(run.iterations) : 0;
    for (const auto& [name, counter] : run.counters) figures.counters[name] = counter.value;
    figures.from_median = median;
    // Two keys let a Measure give the full run name or just the function name. Runs with different
    // arguments share the function key, so without medians the last one reported wins there.
    for (const std::string& key : {run.benchmark_name(), run.run_name.function_name}) {
      // A median replaces the repetitions' own figures; a later repetition does not replace a median.
      auto [it, added] = runs_.try_emplace(key, figures);
      if (!added && (median || !it->second.from_median)) it->second = figures;
    }
  }
}

const RatioReporter::Figures* RatioReporter::find(const std::string& name) const {
  auto it = runs_.find(name);
  return it == runs_.end() ? nullptr : &it->second;
}

std::optional<double> RatioReporter::value(const Measure& measure) const {
  switch (measure.kind) {
    case Measure::Kind::Figure: {
      auto it = figures_.find(measure.name);
      if (it == figures_.end()) return std::nullopt;
      return it->second;
    }
    case Measure::Kind::Time: {
      const Figures* figures = find(measure.name);
      if (figures == nullptr || figures->seconds_per_iteration <= 0) return std::nullopt;
      return figures->seconds_per_iteration;
    }
    case Measure::Kind::Counter: {
      const Figures* figures = find(measure.name);
      if (figures == nullptr) return std::nullopt;
      // Unlike a time, a counter of zero is returned as a result.
      auto it = figures->counters.find(measure.counter);
      if (it == figures->counters.end()) return std::nullopt;
      return it->second;
    }
  }
  return std::nullopt;
}

void RatioReporter::print_ratios(std::FILE* out) const {
  for (const Ratio& ratio : ratios_) {
    const auto ours = value(ratio.ours);
    const auto reference = value(ratio.reference);
    // A zero reference is handled like a missing one, which keeps the division finite. If both
    // sides are missing, only ours is named.
    if (!ours || !reference || *reference == 0) {
      const Measure& missing = !ours ? ratio.ours : ratio.reference;
      std::fprintf(out, "ratio %s: not measured (%s has no result)\n", ratio.label.c_str(), missing.name.c_str());
      continue;
    }
    const double r = *ours / *reference;
    std::string goal;
    if (ratio.goal.kind != Goal::Kind::None) {
      const bool at_most = ratio.goal.kind == Goal::Kind::AtMost;
      // The unrounded ratio is compared, so 1.504 against a goal of at most 1.5 prints as 1.50 and
      // still counts as missed.
      const bool met = at_most ? r <= ratio.goal.value : r >= ratio.goal.value;
      char text[64];
      std::snprintf(text, sizeof text, " (goal %s %.2f%s)", at_most ? "<=" : ">=", ratio.goal.value,
                    met ? "" : ", missed");
      goal = text;
    }
    std::fprintf(out, "ratio %s = %.2f%s\n", ratio.label.c_str(), r, goal.c_str());
  }
  std::fflush(out);
}

int run_benchmarks(int argc, char** argv, RatioReporter& reporter,
                   const std::function<void(RatioReporter&)>& after_runs) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv; whatever remains besides the program name
  // ends the program before a benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // This has to come before printing, because the figures it sets are looked up there.
  if (after_runs) after_runs(reporter);
  reporter.print_ratios(stdout);
  benchmark::Shutdown();
  return reporter.had_errors() ? 1 : 0;
}

}  // namespace velmora::bench_support
