/*
 * Starts child processes for tests, either to completion with captured output or in the background
 * with output sent to files. Both ways turn argv into a process::Command with argv[0] as the
 * program, and a failed start throws TestSetupError. For a background child, reaped_ and status_
 * keep the result once it has been collected; running() and stop() look there first, because the
 * system may give a reaped pid to another process.
 */
#include "velmora/testing/process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "velmora/process/run.hpp"
#include "velmora/testing/setup_error.hpp"

namespace velmora::testing {

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) throw TestSetupError("run_process: empty command");
  process::Command command;
  command.program = argv[0];
  command.arguments.assign(argv.begin() + 1, argv.end());
  command.input = process::Input::kText;
  command.input_text = options.stdin_text;
  command.err = process::Output::kCapture;
  command.environment = options.env;
  command.working_directory = options.working_dir;
  command.timeout = options.timeout;
  auto ran = process::run(command);
  if (!ran) {
    if (ran.error().kind == process::ErrorKind::kCannotStart) throw TestSetupError("cannot start " + ran.error().message);
    return ProcessResult{};  // exit -1: the status cannot be read
  }
  return ProcessResult{ran->status, std::move(ran->out), std::move(ran->err), ran->timed_out};
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env, const std::string& stdout_path,
                                     const std::string& stderr_path) {
  if (argv.empty()) throw TestSetupError("BackgroundProcess: empty command");
  process::Command command;
  command.program = argv[0];
  command.arguments.assign(argv.begin() + 1, argv.end());
  command.out = process::Output::kFile;
  command.out_file = stdout_path;
  command.err = process::Output::kFile;
  command.err_file = stderr_path;
  command.environment = env;
  auto spawned = process::spawn(command);
  if (!spawned) throw TestSetupError("cannot start " + spawned.error().message);
  pid_ = *spawned;
}

BackgroundProcess::~BackgroundProcess() { stop(); }

bool BackgroundProcess::running() {
  if (reaped_) return false;
  int status = 0;
  // WNOHANG makes this a poll: 0 means the child still runs. Getting the pid back consumes the
  // exit status, so it has to be stored here.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = process::exit_status(status);
    return false;
  }
  return true;
}

int BackgroundProcess::stop(std::chrono::milliseconds grace) {
  // An ended child gets no signal, and a second stop(), such as the destructor's after an explicit
  // one, returns the stored status.
  if (!running()) return status_;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // running() also reaps, so a child that obeys SIGTERM within the grace period leaves this loop
  // with status_ already set.
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // A signal handler can interrupt the blocking wait before status is filled, hence the retry on
    // EINTR.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = process::exit_status(status);
  }
  return status_;
}

}  // namespace velmora::testing
