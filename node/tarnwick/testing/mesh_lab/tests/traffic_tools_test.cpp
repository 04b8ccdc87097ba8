// The steal time read from /proc/stat: which lines and which column count.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tarnwick/mesh_lab/traffic_tools.hpp"

namespace tarnwick::mesh_lab {
namespace {

using std::chrono::milliseconds;

// As a 6.x/7.x kernel writes it: user nice system idle iowait irq softirq steal guest guest_nice.
constexpr const char* kStat =
    "cpu  900 10 300 50000 20 0 40 700 0 0\n"
    "cpu0 100 1 30 9000 2 0 4 11 0 0\n"
    "cpu7 200 2 60 8000 4 0 8 250 0 0\n"
    "cpu8 300 3 90 7000 6 0 12 400 0 0\n"
    "cpu10 50 1 20 6000 1 0 2 39 0 0\n"
    "intr 123456 0 0\n"
    "ctxt 99999\n"
    "cpu9 no numbers here\n";

TEST(StolenTime, SumsTheStealColumnOfTheGivenCpusOnly) {
  struct Case {
    const char* name;
    std::vector<int> cpus;
    long ticks_per_second;
    milliseconds expected;
  };
  const Case cases[] = {
      {"one cpu", {7}, 100, milliseconds(2500)},
      {"two cpus", {7, 8}, 100, milliseconds(6500)},
      // "cpu1" must not be read as the start of "cpu10", nor "cpu10" as "cpu1".
      {"a number that prefixes another", {1}, 100, milliseconds(0)},
      {"two digits", {10}, 100, milliseconds(390)},
      {"not the summary line", {}, 100, milliseconds(0)},
      {"a cpu without a line", {3}, 100, milliseconds(0)},
      {"a line without numbers", {9}, 100, milliseconds(0)},
      {"other tick rate", {0}, 1000, milliseconds(11)},
      {"no tick rate", {7}, 0, milliseconds(0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stolen_time_in(kStat, c.cpus, c.ticks_per_second), c.expected) << c.name;
  }
}

TEST(StolenTime, AKernelWithoutTheStealColumnCountsNothing) {
  // Before the steal column a line ends after softirq.
  EXPECT_EQ(stolen_time_in("cpu0 100 1 30 9000 2 0 4\n", {0}, 100), milliseconds(0));
  EXPECT_EQ(stolen_time_in("cpu0 100 1 30 9000 2 0 4 5", {0}, 100), milliseconds(50));
}

TEST(StolenTime, TheLiveReadNeverGoesBack) {
  const auto first = stolen_time_of_own_cpus();
  EXPECT_GE(stolen_time_of_own_cpus(), first);
}

}  // namespace
}  // namespace tarnwick::mesh_lab
