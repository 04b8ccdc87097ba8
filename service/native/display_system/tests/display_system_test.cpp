// The display-system stand-in's shared state: Python processes and this one changing it at once under the flock
// (Python's own fcntl and json on the other side), readers never seeing a part of a file, the state read again
// when another process replaced it, what a broken file reads as, the state of a process without a directory,
// and ended processes.
#include "service/display_system/state.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "service/display_system/displays.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::display_system {
namespace {

class SharedState : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(kStateDirVariable, dir_.path().c_str(), 1);
    state_store().write(nlohmann::json{{"counter", 0}, {"displays", nlohmann::json::array()}});
  }
  void TearDown() override { ::unsetenv(kStateDirVariable); }
  velmora::testing::TempDir dir_{"display-state"};
};

// Adds 1 to "counter" `rounds` times under the lock, as a process of another program would, and checks that every
// read of the file in between parses.
const char* const kPythonWriter = R"(
import fcntl, json, os, sys
directory, rounds = sys.argv[1], int(sys.argv[2])
state_path = os.path.join(directory, "display_system.json")
for n in range(rounds):
    with open(os.path.join(directory, "display_system.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(state_path, encoding="utf-8") as f:
            state = json.load(f)
        state["counter"] += 1
        state.setdefault("writers", {})[str(os.getpid())] = n + 1
        temporary = state_path + ".py%d" % os.getpid()
        with open(temporary, "w", encoding="utf-8") as f:
            json.dump(state, f)
        os.rename(temporary, state_path)
        fcntl.flock(lock, fcntl.LOCK_UN)
    with open(state_path, encoding="utf-8") as f:
        json.load(f)  # never a part of a file
print("ok")
)";

TEST_F(SharedState, ConcurrentWritersOfTwoProgramsLoseNoChange) {
  constexpr int kRounds = 150;
  std::vector<std::thread> python;
  std::vector<velmora::testing::OracleResult> results(2);
  for (int i = 0; i < 2; ++i) {
    python.emplace_back([&, i] {
      results[i] = velmora::testing::run_python(kPythonWriter, {dir_.path().string(), std::to_string(kRounds)});
    });
  }
  int parsed_reads = 0;
  for (int n = 0; n < kRounds; ++n) {
    state_store().update([](nlohmann::json& state) { state["counter"] = state["counter"].get<int>() + 1; });
    if (state_store().snapshot()->contains("counter")) ++parsed_reads;
  }
  for (auto& thread : python) thread.join();
  for (const auto& result : results) {
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "ok\n");
  }
  EXPECT_EQ(parsed_reads, kRounds);
  const auto final_state = state_store().snapshot();
  EXPECT_EQ((*final_state)["counter"], 3 * kRounds);
  EXPECT_EQ((*final_state)["writers"].size(), 2u);
}

TEST_F(SharedState, ReadAgainWhenAnotherProcessReplacedIt) {
  const auto before = state_store().snapshot();
  EXPECT_EQ(state_store().snapshot(), before);  // unchanged: the same copy
  auto wrote = velmora::testing::run_python(
      "import json,os,sys\n"
      "p=os.path.join(sys.argv[1],'display_system.json')\n"
      "json.dump({'counter': 41, 'main_display': 9}, open(p+'.t','w'))\n"
      "os.rename(p+'.t', p)\n",
      {dir_.path().string()});
  ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
  const auto after = state_store().snapshot();
  EXPECT_EQ((*after)["counter"], 41);
  EXPECT_EQ((*after)["main_display"], 9);
  EXPECT_EQ((*before)["counter"], 0);  // a snapshot handed out never changes
}

TEST(StateText, WhatABrokenFileReadsAs) {
  const auto machine = default_machine();
  for (const char* text : {"", "[1,2]", "{\"displays\": [", "null", "\"text\"", "\xff\xfe"}) {
    EXPECT_EQ(parse_state(text), machine) << text;
  }
  EXPECT_EQ(parse_state(R"({"displays":[]})"), (nlohmann::json{{"displays", nlohmann::json::array()}}));
  // The default machine: one built-in display of 1512 by 982 points at scale 2, this user at the console.
  ASSERT_EQ(machine["displays"].size(), 1u);
  EXPECT_EQ(machine["displays"][0]["bounds"], (nlohmann::json{0, 0, 1512, 982}));
  EXPECT_EQ(machine["displays"][0]["scale"], 2.0);
  EXPECT_EQ(machine["session"]["user_id"], ::geteuid());
  // Members of the wrong type count as absent.
  const nlohmann::json object = {{"n", "7"}, {"b", 1}, {"a", {{"x", 1}}}, {"f", {"x"}}, {"u", -1}};
  EXPECT_EQ(member_integer(object, "n"), std::nullopt);
  EXPECT_EQ(member_bool(object, "b"), std::nullopt);
  EXPECT_TRUE(member_array(object, "a").empty());
  EXPECT_TRUE(has_fault(object, "x") == false);
  EXPECT_EQ(member_unsigned(object, "u"), std::nullopt);
  EXPECT_TRUE(has_fault(nlohmann::json{{"faults", {"x"}}}, "x"));
}

TEST(StateText, WithoutADirectoryTheStateIsThisProcesssOwn) {
  ::unsetenv(kStateDirVariable);
  state_store().update([](nlohmann::json& state) { state["main_display"] = 1; });
  EXPECT_EQ(displays().main_display(), 1u);
  EXPECT_EQ(displays().pixels_wide(1), 1512u);
  state_store().write(default_machine());
}

TEST(StateText, EndedProcessesAreNotAlive) {
  EXPECT_TRUE(process_alive(::getpid()));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Ended but not reaped yet: not alive.
  bool seen_dead = false;
  for (int i = 0; i < 2000 && !seen_dead; ++i) {
    seen_dead = !process_alive(child);
    if (!seen_dead) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(seen_dead);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(process_alive(child));
}

}  // namespace
}  // namespace service::display_system
