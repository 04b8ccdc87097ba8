#pragma once
// Child processes run by argument vector, never through a shell: spawn, feed standard input, capture standard
// output and error, a time-out after which the child is killed (SIGKILL, by its own pid), and its exit status.
//
// Every child starts with SIGPIPE at its default action (a parent that ignores it, as the node and the service do,
// would otherwise hand that on) and with the parent's environment plus `environment`.
//
// Blocking: run() waits for the child; callers on an io_context thread run it on a blocking pool. Any thread.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velmora/base/result.hpp"

namespace velmora::process {

// Where one of the child's output streams goes.
enum class Output {
  kDiscard,  // /dev/null
  kCapture,  // into the Finished record (run() only)
  kInherit,  // the parent's own stream
  kFile,     // the file named beside it, created or truncated (mode 0644)
};

// Where the child's standard input comes from.
enum class Input {
  kNull,     // /dev/null: the child reads its end at once
  kText,     // Command::input_text, then the end
  kInherit,  // the parent's own standard input
};

struct Command {
  // A path is taken as it is; a bare name is looked up on the search path.
  std::string program;
  // The arguments after argument zero (which is `program`).
  std::vector<std::string> arguments;
  Input input = Input::kNull;
  std::string input_text;
  Output out = Output::kCapture;
  Output err = Output::kDiscard;
  std::filesystem::path out_file;
  std::filesystem::path err_file;
  // Added to (or replacing in) the inherited environment.
  std::map<std::string, std::string> environment;
  // Empty: the caller's.
  std::filesystem::path working_directory;
  // A session of its own (the child outlives a terminal or process group of ours).
  bool new_session = false;
  // run() only: the child is killed this long after it started; none waits as long as it runs.
  std::optional<std::chrono::milliseconds> timeout;
};

struct Finished {
  // The exit status; 128 + the signal number when a signal ended it (a time-out: 128 + SIGKILL).
  int status = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
  bool success() const { return status == 0 && !timed_out; }
};

enum class ErrorKind {
  kCannotStart,    // no pipe, or the program could not be executed (not found, not executable)
  kStatusUnknown,  // the child ran but its exit cannot be read (SIGCHLD ignored: the kernel reaped it)
};

struct Error {
  ErrorKind kind = ErrorKind::kCannotStart;
  std::string message;  // "<program>: <reason>"
};

// Runs the command and waits for it to end (or for its time-out).
Result<Finished, Error> run(const Command& command);

// Starts the command and returns its pid; the caller reaps it (waitpid) or hands it to reap_in_background.
// Captured outputs are discarded here.
Result<pid_t, Error> spawn(const Command& command);

// Collects the child's exit on a thread of its own, so that a child nobody waits for leaves no zombie.
void reap_in_background(pid_t pid);

// spawn() then reap_in_background(): a child that is started and not waited for.
Result<void, Error> start_detached(const Command& command);

// The exit status as Finished::status reports it, from a waitpid status.
int exit_status(int wait_status);

}  // namespace velmora::process
