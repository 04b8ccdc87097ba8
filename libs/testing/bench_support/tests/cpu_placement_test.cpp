/*
 * Checks the placement helpers against the affinity mask of the running test process instead of
 * fixed CPU numbers. Both tests take their expected CPUs from one list of allowed CPUs. The
 * environment test sets or unsets its own variable for each row and clears it at the end, so later
 * tests do not see it.
 */
#include "velmora/bench_support/cpu_placement.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace velmora::bench_support {
namespace {

constexpr const char* kVariable = "VELMORA_TEST_BENCH_CORES";

std::vector<int> allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  std::vector<int> cpus;
  // Counting upwards leaves the list ascending; the tests rely on this when they index it.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

TEST(CpuPlacement, TheEnvironmentNamesAPairOnlyWhenBothAreDistinctUsableCpus) {
  const std::vector<int> cpus = allowed();
  ASSERT_GE(cpus.size(), 2u) << "this check needs two CPUs";
  // The higher CPU is written first to show that the pair keeps its written order: with CPUs 0 and
  // 1 allowed, "1,0" must give first 1 and second 0.
  const std::string good = std::to_string(cpus[1]) + "," + std::to_string(cpus[0]);
  struct Row {
    const char* value;  // nullptr: unset
    CpuPairSetting setting;
  };
  const std::string same = std::to_string(cpus[0]) + "," + std::to_string(cpus[0]);
  const std::string trailing = good + "x";
  // The rows hold pointers into the strings above, which must outlive them.
  const Row rows[] = {
      {nullptr, CpuPairSetting::Unset},          {"none", CpuPairSetting::Declined},
      {good.c_str(), CpuPairSetting::Given},     {same.c_str(), CpuPairSetting::Unset},
      {trailing.c_str(), CpuPairSetting::Unset}, {"-1,0", CpuPairSetting::Unset},
      {"0,99999", CpuPairSetting::Unset},        {"a,b", CpuPairSetting::Unset},
      {"", CpuPairSetting::Unset},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    if (row.value) {
      setenv(kVariable, row.value, 1);
    } else {
      unsetenv(kVariable);
    }
    const CpuPairChoice choice = cpu_pair_from_environment(kVariable);
    EXPECT_EQ(choice.setting, row.setting);
    if (row.setting == CpuPairSetting::Given) {
      EXPECT_EQ(choice.pair.first, cpus[1]);
      EXPECT_EQ(choice.pair.second, cpus[0]);
    }
  }
  unsetenv(kVariable);
}

TEST(CpuPlacement, TheHighestPairIsTheTwoHighestAllowedCpus) {
  const std::vector<int> cpus = allowed();
  const auto pair = highest_cpu_pair();
  // With a single allowed CPU the right answer is no pair, so this case is checked and not
  // skipped.
  if (cpus.size() < 2) {
    EXPECT_FALSE(pair.has_value());
    return;
  }
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->first, cpus[cpus.size() - 1]);
  EXPECT_EQ(pair->second, cpus[cpus.size() - 2]);
}

}  // namespace
}  // namespace velmora::bench_support
