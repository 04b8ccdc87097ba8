#pragma once
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace velmora::testing {

struct ProcessResult {
  int exit_code = -1;       // the child's exit status, or 128 + signal when it was killed
  std::string out;          // everything it wrote to standard output
  std::string err;          // everything it wrote to standard error
  bool timed_out = false;   // true when it was killed because the timeout passed
};

struct ProcessOptions {
  std::string stdin_text;                      // written to the child's standard input, which is then closed
  std::map<std::string, std::string> env;      // added to (or replacing in) the inherited environment
  std::string working_dir;                     // empty: the caller's
  std::chrono::milliseconds timeout{60'000};   // the child is killed (SIGKILL, by pid) after this long
};

// Runs argv[0] (looked up on PATH when it has no slash) without a shell and waits for it.
// Throws TestSetupError when the program cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A child that runs beside the test (a server, a peer). Its output goes to the given files (or /dev/null);
// the destructor ends it with SIGTERM, then SIGKILL after a grace period, by its own pid only.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                    const std::string& stdout_path = "/dev/null", const std::string& stderr_path = "/dev/null");
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True while the child has not exited.
  bool running();
  // Sends SIGTERM and waits up to `grace` before SIGKILL; returns the exit status as run_process reports it.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

}  // namespace velmora::testing
