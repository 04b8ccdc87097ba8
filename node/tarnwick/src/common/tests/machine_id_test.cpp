#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tarnwick/common/machine_id.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"

extern char** environ;

namespace tarnwick::common {
namespace {

Uuid uuid(const char* text) { return *Uuid::parse(text); }

TEST(MachineId, StateFileReadsTrimmedUuidsAndRefusesOtherText) {
  velmora::testing::TempDir dir;
  const auto path = dir / "machine_id";
  auto missing = read_machine_id_state(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  velmora::testing::write_file(path, "{67E55044-10B1-426F-9247-BB680E5FE0C8}\n");
  auto braces = read_machine_id_state(path);
  ASSERT_TRUE(braces && *braces);
  EXPECT_EQ(to_string(**braces), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  velmora::testing::write_file(path, "hello");
  auto bad = read_machine_id_state(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid machine id in state file " + path.string());
  auto kept = load_or_persist_machine_id(path, Uuid::new_v4());
  ASSERT_FALSE(kept);
  EXPECT_EQ(velmora::testing::read_file(path), "hello") << "a state file that holds no UUID is not replaced";
  velmora::testing::write_file(path, "\xff\xfe");
  auto binary = read_machine_id_state(path);
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().message(), "failed to read " + path.string());
}

TEST(MachineId, FirstUseStoresTheCandidateOnceAndPythonReadsIt) {
  velmora::testing::TempDir dir;
  const auto path = dir / "Library" / "Application Support" / "com.tarnwick" / "machine_id";
  const Uuid first = uuid("0f0e0d0c-0b0a-4908-8706-050403020100");
  auto stored = load_or_persist_machine_id(path, first);
  ASSERT_TRUE(stored) << stored.error().debug_text();
  EXPECT_EQ(*stored, first);
  EXPECT_EQ(velmora::testing::read_file(path), "0f0e0d0c-0b0a-4908-8706-050403020100");
  EXPECT_TRUE(std::filesystem::exists(dir / "Library" / "Application Support" / "com.tarnwick" / "machine_id.lock"));
  auto again = load_or_persist_machine_id(path, Uuid::new_v4());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, first);
  auto python = velmora::testing::run_python("import sys, uuid; print(uuid.UUID(open(sys.argv[1]).read()))",
                                             {path.string()});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out, "0f0e0d0c-0b0a-4908-8706-050403020100\n");
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".machine_id.tmp-", 0), std::string::npos) << entry.path();
  }
}

TEST(MachineId, ProcessesStartingTogetherAgreeOnOneId) {
  velmora::testing::TempDir dir;
  const auto path = dir / "state" / "machine_id";
  constexpr int kProcesses = 6;
  int pipes[kProcesses][2];
  pid_t children[kProcesses];
  for (int i = 0; i < kProcesses; ++i) {
    ASSERT_EQ(::pipe(pipes[i]), 0);
    children[i] = ::fork();
    ASSERT_GE(children[i], 0);
    if (children[i] == 0) {
      auto id = load_or_persist_machine_id(path, Uuid::new_v4());
      const std::string text = id ? to_string(*id) : "error: " + id.error().message();
      (void)!::write(pipes[i][1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(pipes[i][1]);
  }
  std::set<std::string> seen;
  for (int i = 0; i < kProcesses; ++i) {
    int status = 0;
    ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
    char buffer[128] = {};
    const ssize_t n = ::read(pipes[i][0], buffer, sizeof buffer - 1);
    ::close(pipes[i][0]);
    ASSERT_GT(n, 0);
    seen.insert(std::string(buffer, static_cast<std::size_t>(n)));
  }
  ASSERT_EQ(seen.size(), 1u) << *seen.begin();
  EXPECT_EQ(*seen.begin(), velmora::testing::read_file(path));
}

TEST(MachineId, LockHeldByFlockTimesOut) {
  velmora::testing::TempDir dir;
  const auto path = dir / "machine_id";
  const std::string lock = (dir / "machine_id.lock").string();
  // flock(1) holds the lock while `cat` runs; closing cat's input ends both.
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&actions, input[1]);
  const char* argv[] = {"flock", lock.c_str(), "cat", nullptr};
  pid_t holder = 0;
  const int spawned = ::posix_spawnp(&holder, "flock", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ASSERT_EQ(spawned, 0) << "flock(1) from util-linux is needed";
  // Wait until the holder has the lock: our own non-blocking attempt starts failing.
  bool held = false;
  for (int i = 0; i < 500 && !held; ++i) {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd >= 0) {
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        held = true;
      } else {
        ::flock(fd, LOCK_UN);
      }
      ::close(fd);
    }
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(held);
  auto timed_out = load_or_persist_machine_id(path, Uuid::new_v4(), {std::chrono::milliseconds(300),
                                                                    std::chrono::milliseconds(50)});
  ::close(input[1]);
  int status = 0;
  ::waitpid(holder, &status, 0);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "timed out waiting for machine id lock " + lock);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(MachineId, StartUpChoiceOptionStateLegacyPlatform) {
  velmora::testing::TempDir dir;
  // The option: a UUID in any case, else the digest of the untrimmed text, the same every time.
  MachineIdSources option;
  option.machine_id_option = " 67E55044-10B1-426F-9247-BB680E5FE0C8 ";
  EXPECT_EQ(to_string(*resolve_machine_id(option)), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  option.machine_id_option = "host-a";
  const Uuid derived = *resolve_machine_id(option);
  EXPECT_EQ(derived, machine_id_from_text("host-a"));
  EXPECT_NE(derived, machine_id_from_text(" host-a"));
  EXPECT_FALSE(std::filesystem::exists(dir / "Library"));

  MachineIdSources no_home;
  auto failed = resolve_machine_id(no_home);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "HOME is not set, cannot resolve machine id state directory");

  const std::string home = (dir / "home").string();
  velmora::testing::write_file(dir / "root" / "etc" / "machine-id", "4c4c4544003957108052b4c04f384833\n");
  velmora::testing::write_file(dir / "bin" / "tw_machine_id", "not a uuid");
  MachineIdSources sources;
  sources.home = home.c_str();
  sources.executable = dir / "bin" / "tarnwick-core";
  sources.platform_root = dir / "root";
  velmora::log::ScopedLogCapture capture;
  auto platform = resolve_machine_id(sources);
  ASSERT_TRUE(platform) << platform.error().debug_text();
  EXPECT_EQ(*platform, machine_id_from_text("4c4c4544003957108052b4c04f384833\n"));
  EXPECT_EQ(capture.count(velmora::log::Level::Warn, "ignoring invalid legacy machine id file"), 1u);

  // A stored id wins over everything after it; a valid legacy file is copied on first use and left in place.
  const std::string other_home = (dir / "home2").string();
  velmora::testing::write_file(dir / "bin" / "tw_machine_id", " 00112233-4455-6677-8899-aabbccddeeff\n");
  sources.home = other_home.c_str();
  auto legacy = resolve_machine_id(sources);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(to_string(*legacy), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_TRUE(std::filesystem::exists(dir / "bin" / "tw_machine_id"));
  sources.home = home.c_str();
  EXPECT_EQ(*resolve_machine_id(sources), *platform);
}

TEST(MachineId, LegacyFileThatCannotServeWarnsOnceAndFallsBackToThePlatformId) {
  // (content of tw_machine_id, the one warning it gives)
  const std::pair<std::string, const char*> cases[] = {
      {"not a uuid", "ignoring invalid legacy machine id file"},
      {"", "ignoring invalid legacy machine id file"},
      {"\xff\xfe" "00112233-4455-6677-8899-aabbccddeeff", "ignoring unreadable legacy machine id file"},
      {"00112233-4455-6677-8899-aabbccdd\xc3", "ignoring unreadable legacy machine id file"},
  };
  for (const auto& [content, warning] : cases) {
    SCOPED_TRACE(content);
    velmora::testing::TempDir dir;
    const std::string home = (dir / "home").string();
    velmora::testing::write_file(dir / "root" / "etc" / "machine-id", "4c4c4544003957108052b4c04f384833\n");
    velmora::testing::write_file(dir / "bin" / "tw_machine_id", content);
    MachineIdSources sources;
    sources.home = home.c_str();
    sources.executable = dir / "bin" / "tarnwick-core";
    sources.platform_root = dir / "root";
    velmora::log::ScopedLogCapture capture;
    auto resolved = resolve_machine_id(sources);
    ASSERT_TRUE(resolved) << resolved.error().debug_text();
    EXPECT_EQ(*resolved, machine_id_from_text("4c4c4544003957108052b4c04f384833\n"));
    EXPECT_EQ(capture.count(velmora::log::Level::Warn, warning), 1u);
    EXPECT_EQ(capture.records().size(), 1u);
  }
}

}  // namespace
}  // namespace tarnwick::common
