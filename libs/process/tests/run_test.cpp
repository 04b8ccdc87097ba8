// The runner against real children: /bin/sh, coreutils, Debian's /usr/bin/python3 and the kernel's /proc.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "velmora/process/run.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::process {
namespace {

Command shell(std::string script, std::vector<std::string> arguments = {}) {
  Command command;
  command.program = "/bin/sh";
  command.arguments = {"-c", std::move(script), "tool"};
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  return command;
}

// Ignores a signal for the object's lifetime.
class IgnoredSignal {
 public:
  explicit IgnoredSignal(int signal) : signal_(signal) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(signal_, &ignore, &before_) != 0) throw std::runtime_error("sigaction failed");
  }
  ~IgnoredSignal() { ::sigaction(signal_, &before_, nullptr); }

 private:
  int signal_;
  struct sigaction before_ {};
};

TEST(ProcessRun, StreamsArgumentsAndStatus) {
  constexpr std::size_t kBig = 8 * 1024 * 1024;
  struct Case {
    const char* what;
    Command command;
    int status;
    std::string out;
    std::string err;
  };
  Command discard_err = shell("printf out; printf err >&2");
  discard_err.err = Output::kDiscard;
  Command both = shell("printf out; printf err >&2");
  both.err = Output::kCapture;
  // Both pipes filled at once: a runner that drains one stream before the other deadlocks here.
  Command big_both = shell("head -c 8388608 /dev/zero & head -c 8388608 /dev/zero >&2; wait");
  big_both.err = Output::kCapture;
  Case cases[] = {
      {"the arguments exactly, no shell between", shell("printf '[%s]' \"$@\"", {"a b", "\"c\"", "$HOME", ""}), 0,
       "[a b][\"c\"][$HOME][]", ""},
      {"standard error discarded by default", discard_err, 0, "out", ""},
      {"both streams captured apart", both, 0, "out", "err"},
      {"8 MiB on each stream at once", big_both, 0, std::string(kBig, '\0'), std::string(kBig, '\0')},
      {"the exit status", shell("printf partial; exit 3"), 3, "partial", ""},
      {"killed by a signal", shell("printf partial; kill -9 $$"), 128 + SIGKILL, "partial", ""},
      {"standard input at its end at once", shell("cat; printf read"), 0, "read", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ran = run(c.command);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->status, c.status);
    EXPECT_FALSE(ran->timed_out);
    EXPECT_EQ(ran->success(), c.status == 0);
    EXPECT_TRUE(ran->out == c.out) << ran->out.size() << " bytes";
    EXPECT_TRUE(ran->err == c.err) << ran->err.size() << " bytes";
  }
}

TEST(ProcessRun, InputTextReachesTheChildAndAChildThatReadsNoneEndsNoCaller) {
  // More than a pipe holds, so that the writer has to wait for the reader.
  std::string text(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < text.size(); i += 4097) text[i] = '\n';
  Command cat;
  cat.program = "cat";
  cat.input = Input::kText;
  cat.input_text = text;
  auto echoed = run(cat);
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_TRUE(echoed->out == text);

  // A caller that does not ignore SIGPIPE survives a child that leaves its input unread.
  Command deaf = shell("exit 0");
  deaf.input = Input::kText;
  deaf.input_text = text;
  auto ignored = run(deaf);
  ASSERT_TRUE(ignored) << ignored.error().message;
  EXPECT_EQ(ignored->status, 0);
}

TEST(ProcessRun, ATimeOutKillsTheChildByItsPid) {
  Command sleeper = shell("printf started; exec sleep 60");
  sleeper.timeout = std::chrono::milliseconds(300);
  const auto before = std::chrono::steady_clock::now();
  auto ran = run(sleeper);
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_TRUE(ran->timed_out);
  EXPECT_EQ(ran->status, 128 + SIGKILL);
  EXPECT_FALSE(ran->success());
  EXPECT_EQ(ran->out, "started");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(30));

  // Also a child whose output is not captured, or that closed its streams, is killed in time.
  Command quiet = shell("exec sleep 60");
  quiet.out = Output::kDiscard;
  quiet.timeout = std::chrono::milliseconds(300);
  Command closed = shell("exec >&- 2>&-; exec sleep 60");
  closed.err = Output::kCapture;
  closed.timeout = std::chrono::milliseconds(300);
  for (const Command& command : {quiet, closed}) {
    const auto start = std::chrono::steady_clock::now();
    auto killed = run(command);
    ASSERT_TRUE(killed) << killed.error().message;
    EXPECT_TRUE(killed->timed_out);
    EXPECT_EQ(killed->status, 128 + SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }

  // A child that ends in time is not marked.
  Command quick = shell("printf done");
  quick.timeout = std::chrono::seconds(60);
  auto done = run(quick);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_FALSE(done->timed_out);
  EXPECT_EQ(done->out, "done");
}

TEST(ProcessRun, ProgramsThatCannotStartAndExitsThatCannotBeRead) {
  velmora::testing::TempDir dir;
  velmora::testing::write_file(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    const char* what;
    std::string program;
    std::string reason;
  } cases[] = {
      {"a missing path", (dir / "missing").string(), "No such file or directory"},
      {"a bare name not on the search path", "velmora-no-such-tool", "No such file or directory"},
      {"a file that is not executable", (dir / "not-executable").string(), "Permission denied"},
      {"a directory", dir.path().string(), "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Command command;
    command.program = c.program;
    auto ran = run(command);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, ErrorKind::kCannotStart);
    EXPECT_EQ(ran.error().message, c.program + ": " + c.reason);
    auto spawned = spawn(command);
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().message, c.program + ": " + c.reason);
    EXPECT_FALSE(start_detached(command));
  }

  // With SIGCHLD ignored the kernel reaps the child itself: its status is unknown, never a pass.
  IgnoredSignal ignored(SIGCHLD);
  auto refused = run(shell("exit 1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::kStatusUnknown);
}

TEST(ProcessRun, EnvironmentFolderSessionFilesAndSignals) {
  velmora::testing::TempDir dir;
  Command command;
  command.program = "/usr/bin/python3";
  command.arguments = {"-c",
                       "import os, sys\n"
                       "print(os.getcwd(), os.environ.get('VELMORA_PROCESS_TEST'), os.environ.get('HOME') is not None,\n"
                       "      os.getsid(0) == os.getpid())\n"
                       "print('to the file', file=sys.stderr)\n"};
  command.environment = {{"VELMORA_PROCESS_TEST", "a value"}};
  command.working_directory = dir.path();
  command.new_session = true;
  command.err = Output::kFile;
  command.err_file = dir / "err.txt";
  auto ran = run(command);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->out, std::filesystem::canonical(dir.path()).string() + " a value True True\n");
  EXPECT_EQ(velmora::testing::read_file(dir / "err.txt"), "to the file\n");

  // The child starts with SIGPIPE at its default even when the parent ignores it (the kernel's own account).
  IgnoredSignal ignored(SIGPIPE);
  Command status;
  status.program = "grep";
  status.arguments = {"^SigIgn:", "/proc/self/status"};
  auto seen = run(status);
  ASSERT_TRUE(seen) << seen.error().message;
  ASSERT_EQ(seen->out.rfind("SigIgn:", 0), 0u) << seen->out;
  const unsigned long long mask = std::stoull(seen->out.substr(7), nullptr, 16);
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << seen->out;
}

TEST(ProcessRun, AChildStartedDetachedLeavesNoZombie) {
  auto pid = spawn(shell("exit 0"));
  ASSERT_TRUE(pid) << pid.error().message;
  reap_in_background(*pid);
  // Reaped: the pid leaves the process table (a zombie stays in it until it is waited for).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::filesystem::exists("/proc/" + std::to_string(*pid)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(*pid)));
}

}  // namespace
}  // namespace velmora::process
