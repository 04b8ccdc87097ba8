#pragma once
// How every benchmark of the repository reports its goal: the usual Google Benchmark table, then one line a ratio
// of our figure to a reference measured in the same run:
//
//   ratio mpsc same thread velmora/asio = 1.12 (goal <= 1.50)
//   ratio tcp tunnel / plain socket pair = 0.64 (goal >= 0.70, missed)
//   ratio rpc round trip / ring ping-pong, medians = 3.1
//   ratio encrypt+frame / openssl speed: not measured (openssl speed has no result)
//
// A benchmark main declares its ratios, then hands over to run_benchmarks:
//
//   int main(int argc, char** argv) {
//     velmora::bench_support::RatioReporter reporter;
//     reporter.add_ratio("IPC round trip / plain ping-pong", Measure::time("IpcDataRoundTrip"),
//                        Measure::time("PlainSocketPingPong"), Goal::at_most(2.0));
//     return velmora::bench_support::run_benchmarks(argc, argv, reporter);
//   }

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::bench_support {

// One figure of the run.
struct Measure {
  enum class Kind { Time, Counter, Figure };
  Kind kind = Kind::Time;
  std::string name;     // a benchmark's name as registered (with or without its arguments), or a figure's name
  std::string counter;  // Kind::Counter: the counter, e.g. "bytes_per_second" or one the benchmark set itself

  // Wall time per iteration (lower is better); the median over repetitions when there are several.
  static Measure time(std::string benchmark) { return {Kind::Time, std::move(benchmark), {}}; }
  static Measure counter_of(std::string benchmark, std::string counter) {
    return {Kind::Counter, std::move(benchmark), std::move(counter)};
  }
  // A value the program measured itself and gave with RatioReporter::set_figure.
  static Measure figure(std::string name) { return {Kind::Figure, std::move(name), {}}; }
};

// The goal of a ratio (ours / reference): at most a value for times, at least a value for rates.
struct Goal {
  enum class Kind { None, AtMost, AtLeast };
  Kind kind = Kind::None;
  double value = 0;

  static Goal at_most(double value) { return {Kind::AtMost, value}; }
  static Goal at_least(double value) { return {Kind::AtLeast, value}; }
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The console table as Google Benchmark prints it, in colour on a terminal.
  RatioReporter();

  // A ratio ours / reference to print after the runs, in the order added.
  void add_ratio(std::string label, Measure ours, Measure reference, Goal goal = {});
  // A figure measured outside Google Benchmark's runs (by an outside tool, or from samples a benchmark kept).
  void set_figure(const std::string& name, double value);

  // The figure, when the run produced it.
  std::optional<double> value(const Measure& measure) const;
  // True when a benchmark ended with an error (SkipWithError).
  bool had_errors() const { return had_errors_; }

  // Writes the ratio lines.
  void print_ratios(std::FILE* out) const;

  void ReportRuns(const std::vector<Run>& runs) override;

 private:
  struct Ratio {
    std::string label;
    Measure ours;
    Measure reference;
    Goal goal;
  };
  struct Figures {
    double seconds_per_iteration = 0;
    std::map<std::string, double> counters;
    bool from_median = false;
  };
  const Figures* find(const std::string& name) const;

  std::vector<Ratio> ratios_;
  std::map<std::string, Figures> runs_;  // by full run name and by function name
  std::map<std::string, double> figures_;
  bool had_errors_ = false;
};

// Initializes Google Benchmark from the command line, runs the benchmarks it selects with `reporter`, calls
// `after_runs` (to measure outside figures), prints the ratios to standard output and returns main's exit status:
// 1 for an unknown argument or a benchmark that ended with an error, else 0 (a goal missed is reported, not failed).
int run_benchmarks(int argc, char** argv, RatioReporter& reporter,
                   const std::function<void(RatioReporter&)>& after_runs = {});

}  // namespace velmora::bench_support
