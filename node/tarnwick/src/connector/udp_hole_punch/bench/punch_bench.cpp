// Hole punching between tarnwick-core programs in NatLabs, every supported pair of NATs tried in fresh labs (fresh
// rulesets and conntrack tables each time), up to eight labs at once: the share of tries that got a punched direct
// connection within 60 s (cone pairs) or 120 s (pairs with a symmetric NAT), and the time from the programs' start
// to it, against the time from start to a direct connection when B names A's udp:// (or tcp://) listener with no
// NAT between them, tried in the same run. Each pair's line also splits its median into the time until a punch
// task started (NAT discovery and the punch task loop's first round) and the punch itself, and a second table gives
// the medians of each step from the programs' log stamps: both NAT classes known, the first task, the first punch
// request served, the punched tunnel through the handshake, the link seen by the portal check. No punch can start
// before both ends know their class, so a second ratio per pair puts its time against that floor plus the direct
// connection's time: (median time to both classes known in the pair's tries) + (the reference's median).
//
// TARNWICK_PUNCH_BENCH_TRIES (default 20) and TARNWICK_PUNCH_BENCH_LABS (default 8) change the tries per pair and
// the labs at once; TARNWICK_PUNCH_BENCH_PAIRS a substring of the pair names to try only some;
// TARNWICK_PUNCH_BENCH_LOGS a folder that receives each try's program logs (PAIR-TRY-PROGRAM.log), to see which
// step a try spent its time in.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/punch_lab.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"

namespace {

using namespace std::chrono_literals;
using tarnwick::testing::PunchLab;
using velmora::testing::NatKind;

enum class Family { Cone, Easy, HardToCone, Tcp, Reference };

struct Pair {
  std::string name;
  PunchLab::End a;
  PunchLab::End b;
  PunchLab::Mode mode;
  Family family;
  std::chrono::seconds limit;
};

struct Try {
  bool met = false;
  double seconds = 0;
  std::optional<double> task_started;
  PunchLab::Steps steps;
  std::string failure;
};

std::string kind_name(const PunchLab::End& end) {
  if (!end) return "public";
  switch (*end) {
    case NatKind::FullCone: return "nopat";
    case NatKind::FullConeTranslating: return "full";
    case NatKind::Restricted: return "restricted";
    case NatKind::PortRestricted: return "port-restricted";
    case NatKind::SymmetricEasyInc: return "easy-up";
    case NatKind::SymmetricEasyDec: return "easy-down";
    case NatKind::Symmetric: return "hard";
  }
  return "?";
}

std::vector<Pair> pairs() {
  // The cone kinds: no port translation, full cone, restricted, port-restricted.
  const std::vector<NatKind> cones = {NatKind::FullCone, NatKind::FullConeTranslating, NatKind::Restricted,
                                      NatKind::PortRestricted};
  std::vector<Pair> out;
  auto add = [&](PunchLab::End a, PunchLab::End b, PunchLab::Mode mode, Family family, std::chrono::seconds limit) {
    const std::string prefix = mode == PunchLab::Mode::Tcp ? "tcp " : "";
    out.push_back(Pair{prefix + kind_name(a) + " x " + kind_name(b), a, b, mode, family, limit});
  };
  for (std::size_t i = 0; i < cones.size(); ++i) {
    for (std::size_t j = i; j < cones.size(); ++j) add(cones[i], cones[j], PunchLab::Mode::Udp, Family::Cone, 60s);
  }
  for (const NatKind sym : {NatKind::SymmetricEasyInc, NatKind::SymmetricEasyDec}) {
    for (const NatKind cone : cones) add(sym, cone, PunchLab::Mode::Udp, Family::Easy, 120s);
  }
  for (const NatKind cone : cones) add(NatKind::Symmetric, cone, PunchLab::Mode::Udp, Family::HardToCone, 120s);
  add(NatKind::SymmetricEasyInc, NatKind::SymmetricEasyInc, PunchLab::Mode::Udp, Family::Easy, 120s);
  add(NatKind::SymmetricEasyInc, NatKind::SymmetricEasyDec, PunchLab::Mode::Udp, Family::Easy, 120s);
  add(NatKind::SymmetricEasyDec, NatKind::SymmetricEasyDec, PunchLab::Mode::Udp, Family::Easy, 120s);
  add(NatKind::PortRestricted, NatKind::PortRestricted, PunchLab::Mode::Tcp, Family::Tcp, 90s);
  out.push_back(Pair{"reference udp://", std::nullopt, std::nullopt, PunchLab::Mode::DirectUdp, Family::Reference, 60s});
  out.push_back(Pair{"reference tcp://", std::nullopt, std::nullopt, PunchLab::Mode::DirectTcp, Family::Reference, 60s});
  return out;
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

std::string file_name_of(std::string name) {
  for (char& c : name) {
    if (c == ' ' || c == '/' || c == ':') c = '_';
  }
  return name;
}

void keep_logs(const PunchLab& lab, const Pair& pair, int try_index) {
  const char* folder = std::getenv("TARNWICK_PUNCH_BENCH_LOGS");
  if (folder == nullptr || *folder == '\0') return;
  for (const std::string program : {"p", "a", "b"}) {
    const std::string path = std::string(folder) + "/" + file_name_of(pair.name) + "-" + std::to_string(try_index) +
                             "-" + program + ".log";
    if (std::FILE* out = std::fopen(path.c_str(), "w")) {
      const std::string text = lab.log_of(program);
      std::fwrite(text.data(), 1, text.size(), out);
      std::fclose(out);
    }
  }
}

Try run_try(const Pair& pair, const tarnwick::testing::PunchPrograms& programs, int index, int try_index) {
  Try t;
  try {
    PunchLab lab("hb" + std::to_string(index % 100), pair.a, pair.b, pair.mode, programs);
    lab.set_step_logging(true);
    lab.start();
    const auto outcome = lab.wait_direct(pair.limit);
    t.met = outcome.met;
    t.seconds = outcome.seconds;
    t.task_started = outcome.task_started;
    if (!outcome.met) t.failure = "no direct link within " + std::to_string(pair.limit.count()) + " s";
    // A program that ends its run with anything but 0 (a crash on the way out, say) is a fault to see.
    const auto codes = lab.stop();
    t.steps = lab.steps();
    if (std::any_of(codes.begin(), codes.end(), [](int code) { return code != 0; })) {
      std::string text;
      for (int code : codes) text += " " + std::to_string(code);
      std::fprintf(stderr, "%s try %d: exit statuses of p, a, b:%s\n", pair.name.c_str(), try_index, text.c_str());
    }
    keep_logs(lab, pair, try_index);
  } catch (const std::exception& e) {
    t.failure = e.what();
  }
  return t;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Tries interleaved pair by pair, so that the references share the machine's load with the pairs.
std::vector<std::vector<Try>> run_matrix(const std::vector<Pair>& chosen, const tarnwick::testing::PunchPrograms& programs,
                                         int tries, int labs) {
  std::vector<std::pair<std::size_t, int>> queue;
  for (int t = 0; t < tries; ++t) {
    for (std::size_t p = 0; p < chosen.size(); ++p) queue.emplace_back(p, t);
  }
  std::vector<std::vector<Try>> results(chosen.size());
  std::mutex lock;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < labs; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < queue.size(); i = next++) {
        const auto [p, t] = queue[i];
        Try result = run_try(chosen[p], programs, static_cast<int>(i), t);
        std::lock_guard<std::mutex> guard(lock);
        if (!result.met) std::fprintf(stderr, "%s try %d: %s\n", chosen[p].name.c_str(), t, result.failure.c_str());
        results[p].push_back(std::move(result));
      }
    });
  }
  for (auto& w : workers) w.join();
  return results;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("TARNWICK_CORE", TARNWICK_HP_CORE, 0);
  ::setenv("TARNWICK_PORTAL_PROBE", TARNWICK_HP_PROBE, 0);
  const auto programs = tarnwick::testing::PunchPrograms::from_env(TARNWICK_HP_ORACLES);
  const int tries = env_int("TARNWICK_PUNCH_BENCH_TRIES", 20);
  const int labs = env_int("TARNWICK_PUNCH_BENCH_LABS", 8);
  const char* only = std::getenv("TARNWICK_PUNCH_BENCH_PAIRS");
  std::vector<Pair> chosen;
  for (auto& p : pairs()) {
    if (p.family == Family::Reference || only == nullptr || p.name.find(only) != std::string::npos) chosen.push_back(p);
  }

  velmora::bench_support::RatioReporter reporter;
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  for (const auto& p : chosen) {
    if (p.family == Family::Reference) continue;
    const double goal = p.family == Family::Cone ? 8 : p.family == Family::Easy ? 12 : p.family == Family::Tcp ? 8 : 30;
    const std::string reference = p.family == Family::Tcp ? "reference tcp://" : "reference udp://";
    reporter.add_ratio(p.name + " punched / direct " + (p.family == Family::Tcp ? "tcp://" : "udp://") +
                           ", medians of time to a direct link",
                       Measure::figure(p.name), Measure::figure(reference), Goal::at_most(goal));
    reporter.add_ratio(p.name + " punched / (both classes known + direct " +
                           (p.family == Family::Tcp ? "tcp://" : "udp://") + "), medians",
                       Measure::figure(p.name), Measure::figure(p.name + " fair reference"), Goal::at_most(goal));
    reporter.add_ratio(p.name + " tries with a punched link", Measure::figure(p.name + " rate"),
                       Measure::figure("one"), Goal::at_least(0.95));
  }

  // One run of the whole matrix, timed as one benchmark; the figures come from its tries.
  std::vector<std::vector<Try>> results(chosen.size());
  benchmark::RegisterBenchmark("HolePunchMatrix", [&](benchmark::State& state) {
    for (auto _ : state) results = run_matrix(chosen, programs, tries, labs);
  })->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

  return velmora::bench_support::run_benchmarks(argc, argv, reporter, [&](velmora::bench_support::RatioReporter& r) {
    r.set_figure("one", 1);
    std::printf("%-40s %6s %9s %19s %12s %12s\n", "pair", "rate", "median s", "range s", "to task s", "punch s");
    for (std::size_t p = 0; p < chosen.size(); ++p) {
      std::vector<double> times, starts, punches;
      for (const auto& t : results[p]) {
        if (!t.met) continue;
        times.push_back(t.seconds);
        if (t.task_started) {
          starts.push_back(*t.task_started);
          punches.push_back(t.seconds - *t.task_started);
        }
      }
      const double rate = results[p].empty() ? 0 : static_cast<double>(times.size()) / results[p].size();
      r.set_figure(chosen[p].name + " rate", rate);
      if (times.empty()) {
        std::printf("%-40s %6.2f %9s\n", chosen[p].name.c_str(), rate, "-");
        continue;
      }
      r.set_figure(chosen[p].name, median(times));
      const auto [lo, hi] = std::minmax_element(times.begin(), times.end());
      char range[40];
      std::snprintf(range, sizeof range, "%.1f-%.1f", *lo, *hi);
      std::printf("%-40s %6.2f %9.1f %19s %12s %12s\n", chosen[p].name.c_str(), rate, median(times), range,
                  starts.empty() ? "-" : std::to_string(median(starts)).substr(0, 5).c_str(),
                  punches.empty() ? "-" : std::to_string(median(punches)).substr(0, 5).c_str());
    }
    // The steps, medians over the tries that got a link, in seconds from the start.
    std::printf("%-40s %9s %9s %9s %9s %9s %9s %11s\n", "steps (medians s)", "A class", "B class", "task",
                "1st punch", "tunnel", "link", "fair ref s");
    auto cell = [](const std::vector<double>& v) {
      return v.empty() ? std::string("-") : std::to_string(median(v)).substr(0, 5);
    };
    std::map<std::string, double> reference_median;
    for (std::size_t p = 0; p < chosen.size(); ++p) {
      std::vector<double> times;
      for (const auto& t : results[p]) {
        if (t.met) times.push_back(t.seconds);
      }
      if (chosen[p].family == Family::Reference && !times.empty()) reference_median[chosen[p].name] = median(times);
    }
    for (std::size_t p = 0; p < chosen.size(); ++p) {
      std::vector<double> a, b, both, task, punch, tunnel, link;
      for (const auto& t : results[p]) {
        if (!t.met) continue;
        const auto& s = t.steps;
        if (s.a_class) a.push_back(*s.a_class);
        if (s.b_class) b.push_back(*s.b_class);
        if (auto x = s.both_classes()) both.push_back(*x);
        if (s.task) task.push_back(*s.task);
        if (s.first_punch) punch.push_back(*s.first_punch);
        if (s.handshake) tunnel.push_back(*s.handshake);
        link.push_back(t.seconds);
      }
      std::string fair = "-";
      const std::string reference = chosen[p].family == Family::Tcp ? "reference tcp://" : "reference udp://";
      if (chosen[p].family != Family::Reference && !both.empty() && reference_median.count(reference) != 0) {
        const double value = median(both) + reference_median[reference];
        r.set_figure(chosen[p].name + " fair reference", value);
        fair = std::to_string(value).substr(0, 5);
      }
      std::printf("%-40s %9s %9s %9s %9s %9s %9s %11s\n", chosen[p].name.c_str(), cell(a).c_str(), cell(b).c_str(),
                  cell(task).c_str(), cell(punch).c_str(), cell(tunnel).c_str(), cell(link).c_str(), fair.c_str());
    }
    std::fflush(stdout);
  });
}
