/*
 * Runs real child processes and checks what comes back: output, exit status, timeouts and failures
 * to start. Exit codes follow the shell's convention, 128 plus the signal number for a child ended
 * by a signal. The oracle tests use the same result type for Python and JavaScript helpers, and
 * the last test covers a child that runs beside the test until stopped.
 */
#include "velmora/testing/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/setup_error.hpp"

namespace velmora::testing {
namespace {

TEST(RunProcess, CapturesOutputStatusAndInput) {
  ProcessOptions options;
  options.stdin_text = std::string(200000, 'x');  // larger than a pipe buffer: input and output must interleave
  auto r = run_process({"sh", "-c", "wc -c; echo oops >&2; exit 3"}, options);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "200000\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, KillsAChildThatOutlivesItsTimeout) {
  ProcessOptions options;
  options.timeout = std::chrono::milliseconds(200);
  auto r = run_process({"sleep", "30"}, options);
  EXPECT_TRUE(r.timed_out);
  // Signal 9 is SIGKILL, which the child cannot catch or ignore, so the code is 137.
  EXPECT_EQ(r.exit_code, 128 + 9);
}

TEST(RunProcess, MissingProgramIsASetupError) {
  EXPECT_THROW(run_process({"/nonexistent/program"}), TestSetupError);
}

TEST(RunProcess, AnExitThatCannotBeReadIsNoPass) {
  // With SIGCHLD ignored the kernel reaps the child itself; a failing program must not read as exit 0.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  // The signal disposition belongs to the whole test process, so the old one is saved here and put
  // back right after the run.
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  const auto result = run_process({"/bin/sh", "-c", "exit 3"});
  ::sigaction(SIGCHLD, &before, nullptr);
  EXPECT_EQ(result.exit_code, -1);
}

TEST(Oracle, DebianPythonSeesTheDebianModules) {
  auto r = run_python("import nacl, cryptography, google.protobuf, toml, sys; print(sys.argv[1])", {"ok"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

TEST(Oracle, RunsScriptsOfTheComponentWithTheirInterpreter) {
  auto py = run_oracle("echo.py", {"a", "b"}, "input");
  EXPECT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out, "a b input\n");
  auto js = run_oracle("echo.mjs", {"a", "b"}, "input");
  EXPECT_EQ(js.exit_code, 0) << js.err;
  EXPECT_EQ(js.out, "a b input\n");
  EXPECT_THROW(run_oracle("missing.py"), TestSetupError);
}

TEST(BackgroundProcess, IsStoppedByItsOwnPid) {
  BackgroundProcess sleeper({"sleep", "30"});
  EXPECT_TRUE(sleeper.running());
  // Signal 15 is SIGTERM, giving 143; sleep does not handle it and so dies of it.
  EXPECT_EQ(sleeper.stop(), 128 + 15);
  EXPECT_FALSE(sleeper.running());
}

}  // namespace
}  // namespace velmora::testing
