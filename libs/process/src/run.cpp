#include "velmora/process/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace velmora::process {
namespace {

// A pipe whose two ends are closed on every path.
class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  bool open() { return ::pipe2(ends_, O_CLOEXEC) == 0; }
  int read_end() const { return ends_[0]; }
  int write_end() const { return ends_[1]; }
  void close_read() { close_end(0); }
  void close_write() { close_end(1); }

 private:
  void close_end(int which) {
    if (ends_[which] >= 0) ::close(ends_[which]);
    ends_[which] = -1;
  }
  int ends_[2] = {-1, -1};
};

// The inherited environment with the overrides applied, as owned strings plus the pointer array spawn wants.
struct Environment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;

  explicit Environment(const std::map<std::string, std::string>& overrides) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string text(*entry);
      if (overrides.count(text.substr(0, text.find('='))) == 0) entries.push_back(std::move(text));
    }
    for (const auto& [key, value] : overrides) entries.push_back(key + "=" + value);
    for (auto& text : entries) pointers.push_back(text.data());
    pointers.push_back(nullptr);
  }
};

struct Arguments {
  std::vector<std::string> owned;
  std::vector<char*> pointers;

  explicit Arguments(const Command& command) {
    owned.push_back(command.program);
    owned.insert(owned.end(), command.arguments.begin(), command.arguments.end());
    for (auto& text : owned) pointers.push_back(text.data());
    pointers.push_back(nullptr);
  }
};

Error failure(ErrorKind kind, const Command& command, int error) {
  return Error{kind, command.program + ": " + std::strerror(error)};
}

// The file actions for one output stream (`fd` 1 or 2); `capture` is the pipe's write end when it is captured.
void add_output(posix_spawn_file_actions_t& actions, int fd, Output output, const std::filesystem::path& file,
                int capture) {
  switch (output) {
    case Output::kDiscard: posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0); break;
    case Output::kCapture:
      if (capture >= 0) {
        posix_spawn_file_actions_adddup2(&actions, capture, fd);
      } else {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
      }
      break;
    case Output::kInherit: break;
    case Output::kFile:
      posix_spawn_file_actions_addopen(&actions, fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      break;
  }
}

// Spawns with the given pipe ends in the child's place (-1: none); the error number of a failed spawn, else 0.
int spawn_with(const Command& command, int input_read, int out_write, int err_write, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (command.input) {
    case Input::kNull: posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0); break;
    case Input::kText:
      if (input_read >= 0) {
        posix_spawn_file_actions_adddup2(&actions, input_read, 0);
      } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      }
      break;
    case Input::kInherit: break;
  }
  add_output(actions, 1, command.out, command.out_file, out_write);
  add_output(actions, 2, command.err, command.err_file, err_write);
  if (!command.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, command.working_directory.c_str());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (command.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);

  Arguments arguments(command);
  std::optional<Environment> environment;
  if (!command.environment.empty()) environment.emplace(command.environment);
  char** envp = environment ? environment->pointers.data() : environ;
  // A bare name is looked up on the search path; a path is taken as it is. glibc reports a program that cannot be
  // executed as the spawn's own failure.
  const int rc = command.program.find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, command.program.c_str(), &actions, &attributes, arguments.pointers.data(), envp)
                     : ::posix_spawn(&pid, command.program.c_str(), &actions, &attributes, arguments.pointers.data(), envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// write() to a pipe whose reader may be gone: the broken pipe comes back as EPIPE instead of a SIGPIPE that would
// end a caller that does not ignore it.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = saved;
  return n;
}

// A pidfd of a child whose end is waited for with a time-out; none when not asked for or the kernel has none.
class ChildWatch {
 public:
  explicit ChildWatch(pid_t pid) {
    if (pid > 0) fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd_ >= 0) ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  }
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;
  ~ChildWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool waiting() const { return fd_ >= 0 && !exited_; }
  int fd() const { return waiting() ? fd_ : -1; }
  void exited() { exited_ = true; }

 private:
  int fd_ = -1;
  bool exited_ = false;
};

// waitpid without EINTR; false when the exit cannot be read.
bool wait_for(pid_t pid, int& status) {
  pid_t waited = -1;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return waited == pid;
}

}  // namespace

int exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

Result<Finished, Error> run(const Command& command) {
  Pipe input;
  Pipe out;
  Pipe err;
  const bool feed = command.input == Input::kText && !command.input_text.empty();
  if ((feed && !input.open()) || (command.out == Output::kCapture && !out.open()) ||
      (command.err == Output::kCapture && !err.open())) {
    return velmora::err(failure(ErrorKind::kCannotStart, command, errno));
  }
  pid_t pid = -1;
  const int spawned = spawn_with(command, input.read_end(), out.write_end(), err.write_end(), pid);
  input.close_read();
  out.close_write();
  err.close_write();
  if (spawned != 0) return velmora::err(failure(ErrorKind::kCannotStart, command, spawned));

  Finished finished;
  std::size_t fed = 0;
  if (feed) ::fcntl(input.write_end(), F_SETFL, O_NONBLOCK);
  const auto deadline = command.timeout ? std::optional(std::chrono::steady_clock::now() + *command.timeout) : std::nullopt;
  // With a time-out the child's end is watched too (a pidfd is readable once it has exited), so that a child that
  // closed its streams, or was given none, is still killed in time.
  ChildWatch watch(deadline ? pid : -1);
  // Both streams are read as they come, so that a child that fills one pipe never blocks while we wait on the other.
  while (out.read_end() >= 0 || err.read_end() >= 0 || input.write_end() >= 0 || watch.waiting()) {
    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    if (out.read_end() >= 0) fds[count++] = {out.read_end(), POLLIN, 0};
    if (err.read_end() >= 0) fds[count++] = {err.read_end(), POLLIN, 0};
    if (input.write_end() >= 0) fds[count++] = {input.write_end(), POLLOUT, 0};
    if (watch.waiting()) fds[count++] = {watch.fd(), POLLIN, 0};
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        finished.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    const int ready = ::poll(fds.data(), count, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == watch.fd()) {
        watch.exited();
        continue;
      }
      if (fds[i].fd == input.write_end()) {
        const ssize_t n =
            write_without_sigpipe(input.write_end(), command.input_text.data() + fed, command.input_text.size() - fed);
        if (n > 0) fed += static_cast<std::size_t>(n);
        // A child that closed its input (or never reads it) takes no more: the rest is dropped.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || fed == command.input_text.size()) input.close_write();
        continue;
      }
      const bool is_out = fds[i].fd == out.read_end();
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (is_out ? finished.out : finished.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        (is_out ? out : err).close_read();
      }
    }
  }
  input.close_write();
  out.close_read();
  err.close_read();
  int status = 0;
  if (!wait_for(pid, status)) {
    return velmora::err(Error{ErrorKind::kStatusUnknown, command.program + ": its exit status cannot be read"});
  }
  finished.status = exit_status(status);
  return finished;
}

Result<pid_t, Error> spawn(const Command& command) {
  pid_t pid = -1;
  const int spawned = spawn_with(command, -1, -1, -1, pid);
  if (spawned != 0) return velmora::err(failure(ErrorKind::kCannotStart, command, spawned));
  return pid;
}

void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    (void)wait_for(pid, status);
  }).detach();
}

Result<void, Error> start_detached(const Command& command) {
  auto pid = spawn(command);
  if (!pid) return velmora::err(std::move(pid).error());
  reap_in_background(*pid);
  return {};
}

}  // namespace velmora::process
