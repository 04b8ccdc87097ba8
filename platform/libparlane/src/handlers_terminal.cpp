// The terminal family: each terminal of a session is a shell on a local pseudo-terminal, so what the UI sees is the
// real output of a real program. A reader thread per terminal (a long-lived thread of the core's pool, stopped and
// joined with the core) posts "terminal_response" events to the session's stream: "opened", then "data" (the
// output, Base64), then "closed" with the exit code when the shell ends, whether by itself or after the UI closed the
// terminal. Input is never waited for: what the terminal cannot take at once is written by the reader thread when it
// has room.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <thread>

#include "velmora/platform/parlane/core.hpp"
#include "velmora/platform/parlane/poster.hpp"
#include "velmora/base/base64.hpp"

namespace velmora::platform::parlane {

namespace {

CoreState& state() { return Core::instance().state; }

void post_terminal_event(const std::string& session_id, nlohmann::json event) {
  event["name"] = "terminal_response";
  auto session = state().sessions.find(session_id);
  if (session != state().sessions.end()) post_session_message(session->second, reply_success(CoreList{int32_t{0}, event.dump()}));
}

// The shell the terminals run: $SHELL when it is an absolute path, else /bin/sh.
std::string shell_path() {
  const char* shell = std::getenv("SHELL");
  return shell != nullptr && shell[0] == '/' ? std::string(shell) : std::string("/bin/sh");
}

void set_size(int fd, uint32_t rows, uint32_t cols) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows == 0 ? 24 : std::min<uint32_t>(rows, 0xffff));
  size.ws_col = static_cast<unsigned short>(cols == 0 ? 80 : std::min<uint32_t>(cols, 0xffff));
  ::ioctl(fd, TIOCSWINSZ, &size);
}

// How long a closed terminal's shell has to end after its hang-up before it is killed.
constexpr auto kHangUpGrace = std::chrono::seconds(2);

// The exit code reported for a shell's wait status: its own, or 128 plus the signal that ended it, as shells report
// a command ended by a signal.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Whether the shell ends within `grace`, leaving it unreaped; false at once when the terminal is stopped (the core
// shuts down), which ends the grace.
bool shell_ends_within(const TerminalIo& io, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(io.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == io.pid) {
      return true;
    }
    if (io.stopping.load() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Writes what the terminal takes of the pending input without waiting; false when the terminal takes no input at all
// (its shell and every program on it are gone), the pending input then dropped. Called under the input's mutex.
bool write_pending_input(TerminalIo& io) {
  while (!io.pending_input.empty()) {
    const ssize_t n = ::write(io.master, io.pending_input.data(), io.pending_input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // full: the reader writes on later
    if (n <= 0) {
      io.pending_input.clear();
      return false;
    }
    io.pending_input.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

// Wakes the reader thread, to stop or to write pending input. A full pipe holds a wake already.
void wake_reader(const TerminalIo& io) {
  const char wake = 1;
  (void)::write(io.wake_write, &wake, 1);
}

// Reads the terminal until its shell ends (or the terminal is closed), posting the output as it comes, and writes
// the input the terminal could not take at once as soon as it has room.
void read_terminal(std::shared_ptr<TerminalIo> io, int32_t terminal_id) {
  uint8_t buffer[16384];
  while (!io->stopping.load()) {
    bool input_waits = false;
    {
      std::lock_guard input_lock(io->input_mutex);
      input_waits = !io->pending_input.empty();
    }
    pollfd fds[2] = {{io->master, static_cast<short>(POLLIN | (input_waits ? POLLOUT : 0)), 0},
                     {io->wake_read, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      char wakes[64];
      (void)::read(io->wake_read, wakes, sizeof wakes);
      if (io->stopping.load() || io->closing.load()) break;
    }
    if ((fds[0].revents & POLLOUT) != 0) {
      std::lock_guard input_lock(io->input_mutex);
      (void)write_pending_input(*io);
    }
    if ((fds[0].revents & ~POLLOUT) == 0) continue;
    const ssize_t n = ::read(io->master, buffer, sizeof(buffer));
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;  // EIO once the shell and every process on the terminal are gone
    std::lock_guard lock(Core::instance().state_mutex);
    if (io->stopping.load()) break;
    if (io->session_id.empty()) {
      // Kept for its peer: the output waits for the next session, the newest of it kept.
      io->replay.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
      if (io->replay.size() > kMaxTerminalReplay) io->replay.erase(0, io->replay.size() - kMaxTerminalReplay);
      continue;
    }
    const std::string data = velmora::base64_encode(std::span<const uint8_t>(buffer, static_cast<std::size_t>(n)));
    post_terminal_event(io->session_id, {{"type", "data"}, {"terminal_id", terminal_id}, {"data", data}});
  }
  // A closed terminal's shell was hung up; one that ignores that is killed after a grace, or at once when the core
  // stops meanwhile. (Not reaped yet: only this thread reaps it, so the pid is still the shell's.)
  if (io->closing.load() && !shell_ends_within(*io, kHangUpGrace)) ::kill(io->pid, SIGKILL);
  // Wait for the shell's end without reaping it, so that its pid cannot be reused while a close may still signal it;
  // it is reaped under the state's lock, where the closes run.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(io->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(Core::instance().state_mutex);
    int status = 0;
    int exit_code = -1;
    if (::waitpid(io->pid, &status, 0) == io->pid) exit_code = exit_code_of(status);
    io->reaped = true;
    if (!io->stopping.load() && io->session_id.empty()) {
      // A kept terminal's shell ended with no session attached: it leaves the peer's kept terminals untold.
      auto peer = state().persistent_terminals.find(io->peer_id);
      if (peer != state().persistent_terminals.end()) {
        auto terminal = peer->second.find(terminal_id);
        if (terminal != peer->second.end() && terminal->second.io == io) peer->second.erase(terminal);
      }
    } else if (!io->stopping.load()) {
      const std::string& session_id = io->session_id;
      // A closed terminal left the list already, and its id may name a newer terminal by now: the old shell's end
      // is then not told, since the window would take it for the newer terminal's (its close was answered already).
      bool superseded = false;
      auto session = state().terminals.find(session_id);
      if (session != state().terminals.end()) {
        auto terminal = session->second.find(terminal_id);
        if (terminal != session->second.end()) {
          if (terminal->second.io == io) {
            session->second.erase(terminal);
          } else {
            superseded = true;
          }
        }
      }
      if (!superseded) {
        post_terminal_event(session_id, {{"type", "closed"}, {"terminal_id", terminal_id}, {"exit_code", exit_code}});
      }
    }
  }
  ::close(io->master);
  ::close(io->wake_read);
}

// The peer's kept terminal of that id, taken out of the kept ones; null when the peer keeps none of that id.
std::shared_ptr<TerminalIo> take_kept_terminal(const std::string& peer_id, int32_t terminal_id) {
  auto peer = state().persistent_terminals.find(peer_id);
  if (peer == state().persistent_terminals.end()) return nullptr;
  auto terminal = peer->second.find(terminal_id);
  if (terminal == peer->second.end()) return nullptr;
  std::shared_ptr<TerminalIo> io = std::move(terminal->second.io);
  peer->second.erase(terminal);
  if (peer->second.empty()) state().persistent_terminals.erase(peer);
  return io;
}

// A successful "opened": with the terminals of the peer that outlive the session ("persistent_sessions": the kept
// ones and this session's) while the peer keeps them.
nlohmann::json opened_event(const std::string& peer_id, const std::string& session_id, int32_t terminal_id,
                            const std::string& message) {
  nlohmann::json event{{"type", "opened"}, {"terminal_id", terminal_id}, {"success", true}, {"message", message}};
  if (state().options->get(OptionFamily::kPeer, peer_id, "terminal-persistent") != "Y") return event;
  std::set<int32_t> ids;
  if (auto kept = state().persistent_terminals.find(peer_id); kept != state().persistent_terminals.end()) {
    for (const auto& [id, terminal] : kept->second) ids.insert(id);
  }
  if (auto own = state().terminals.find(session_id); own != state().terminals.end()) {
    for (const auto& [id, terminal] : own->second) ids.insert(id);
  }
  ids.insert(terminal_id);
  event["persistent_sessions"] = ids;
  return event;
}

Terminal* find_terminal(const CallArgs& args) {
  auto session = state().terminals.find(args.get_session("sessionId"));
  if (session == state().terminals.end()) return nullptr;
  auto terminal = session->second.find(static_cast<int32_t>(args.get_int("terminalId")));
  return terminal == session->second.end() ? nullptr : &terminal->second;
}

}  // namespace

Terminal::~Terminal() {
  if (!io) return;
  io->stopping.store(true);
  wake_reader(*io);
  ::close(io->wake_write);
  // The shell and its terminal end with the session; the reader thread reaps it and closes the terminal. (Closes run
  // under the state's lock, as the reaping does: a reaped pid is never signalled.)
  if (!io->reaped) {
    ::kill(io->pid, SIGHUP);
    ::kill(io->pid, SIGKILL);
  }
}

void keep_or_end_terminals(const std::string& session_id, const Session& session) {
  auto found = state().terminals.find(session_id);
  if (found == state().terminals.end()) return;
  if (state().options->get(OptionFamily::kPeer, session.peer_id, "terminal-persistent") == "Y") {
    // The shells run on for the peer's next session; their output waits for it.
    auto& kept = state().persistent_terminals[session.peer_id];
    for (auto& [id, terminal] : found->second) {
      if (!terminal.io) continue;
      terminal.io->session_id.clear();
      // A shell kept earlier under this id (a second session of the peer) is hung up, not left running unreachable.
      kept.erase(id);
      kept[id].io = std::move(terminal.io);
    }
  }
  state().terminals.erase(found);
}

void add_terminal_handlers(HandlerMap& h) {
  h[Fn::session_open_terminal] = [](Call& call) {
    const std::string session_id = call.args.get_session("sessionId");
    auto session = state().sessions.find(session_id);
    if (session == state().sessions.end()) {
      return Reply::error("SESSION_NOT_FOUND", "session " + session_id + " was not added");
    }
    const auto terminal_id = static_cast<int32_t>(call.args.get_int("terminalId"));
    auto& terminals = state().terminals[session_id];
    const std::string& peer_id = session->second.peer_id;
    if (terminals.count(terminal_id) != 0) {
      post_terminal_event(session_id, opened_event(peer_id, session_id, terminal_id, "Reconnected to existing terminal"));
      return Reply::ok();
    }
    if (auto kept = take_kept_terminal(peer_id, terminal_id)) {
      // A terminal the peer kept since its last session: this session takes it over with what it wrote meanwhile.
      kept->session_id = session_id;
      const std::string replay = std::move(kept->replay);
      kept->replay.clear();
      set_size(kept->master, static_cast<uint32_t>(call.args.get_int("rows")),
               static_cast<uint32_t>(call.args.get_int("cols")));
      terminals[terminal_id].io = std::move(kept);
      nlohmann::json opened = opened_event(
          peer_id, session_id, terminal_id,
          replay.empty() ? "Reconnected to existing terminal" : "Reconnected to existing terminal with pending output");
      opened["replay_terminal_output"] = !replay.empty();
      post_terminal_event(session_id, std::move(opened));
      if (!replay.empty()) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(replay.data());
        post_terminal_event(session_id, {{"type", "data"}, {"terminal_id", terminal_id},
                                         {"data", velmora::base64_encode(std::span<const uint8_t>(bytes, replay.size()))}});
      }
      return Reply::ok();
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Reply::error("TERMINAL_FAILED", "no pipe for the terminal");
    int master = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    const std::string shell = shell_path();
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
      ::close(wake[0]);
      ::close(wake[1]);
      post_terminal_event(session_id, {{"type", "opened"}, {"terminal_id", terminal_id}, {"success", false},
                                       {"message", "no pseudo-terminal for the shell"}});
      return Reply::ok();
    }
    if (pid == 0) {
      ::setenv("TERM", "xterm-256color", 1);
      ::execl(shell.c_str(), shell.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    // Never waited on: input a program does not read waits in the terminal's pending input, not in this call.
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    set_size(master, static_cast<uint32_t>(call.args.get_int("rows")), static_cast<uint32_t>(call.args.get_int("cols")));
    auto io = std::make_shared<TerminalIo>();
    io->pid = pid;
    io->master = master;
    io->wake_read = wake[0];
    io->wake_write = wake[1];
    io->session_id = session_id;
    io->peer_id = session->second.peer_id;
    // The reader only posts with the state's lock, which this call holds: "opened" still comes first.
    const bool reading = Core::instance().workers.start_thread(
        "parlane-term", [io, terminal_id] { read_terminal(io, terminal_id); },
        [io] { io->stopping.store(true); });
    if (!reading) {
      // The core is shutting down: the shell goes at once, as the terminal would.
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      for (int fd : {master, wake[0], wake[1]}) ::close(fd);
      post_terminal_event(session_id, {{"type", "opened"}, {"terminal_id", terminal_id}, {"success", false},
                                       {"message", "the core is shutting down"}});
      return Reply::ok();
    }
    terminals[terminal_id].io = io;
    post_terminal_event(session_id, opened_event(peer_id, session_id, terminal_id, ""));
    return Reply::ok();
  };
  h[Fn::session_send_terminal_input] = [](Call& call) {
    Terminal* terminal = find_terminal(call.args);
    if (terminal == nullptr) return Reply::error("TERMINAL_NOT_FOUND", "no open terminal " + std::to_string(call.args.get_int("terminalId")));
    const std::string data = call.args.get_text("data");
    TerminalIo& io = *terminal->io;
    std::lock_guard input_lock(io.input_mutex);
    if (data.size() > kMaxPendingTerminalInput - io.pending_input.size()) {
      return Reply::error("TERMINAL_FAILED", "the terminal holds too much input its program has not read");
    }
    const bool was_waiting = !io.pending_input.empty();
    io.pending_input.append(data);
    if (was_waiting) return Reply::ok();  // behind input that waits already; the reader writes it in order
    if (!write_pending_input(io)) return Reply::error("TERMINAL_FAILED", "the terminal takes no input");
    if (!io.pending_input.empty()) wake_reader(io);
    return Reply::ok();
  };
  h[Fn::session_resize_terminal] = [](Call& call) {
    Terminal* terminal = find_terminal(call.args);
    if (terminal == nullptr) return Reply::error("TERMINAL_NOT_FOUND", "no open terminal " + std::to_string(call.args.get_int("terminalId")));
    set_size(terminal->io->master, static_cast<uint32_t>(call.args.get_int("rows")), static_cast<uint32_t>(call.args.get_int("cols")));
    return Reply::ok();
  };
  h[Fn::session_close_terminal] = [](Call& call) {
    const auto terminal_id = static_cast<int32_t>(call.args.get_int("terminalId"));
    Terminal* terminal = find_terminal(call.args);
    if (terminal == nullptr) return Reply::error("TERMINAL_NOT_FOUND", "no open terminal " + std::to_string(terminal_id));
    // The shell is hung up, as a closed terminal's shell is; its reader posts "closed" with the code it really ends
    // with once it is reaped. (Not reaped yet: reaping runs under the state's lock, as this does.)
    std::shared_ptr<TerminalIo> io = std::move(terminal->io);
    state().terminals[call.args.get_session("sessionId")].erase(terminal_id);
    io->closing.store(true);
    auto& closing = state().closing_terminals[call.args.get_session("sessionId")].ios;
    std::erase_if(closing, [](const std::weak_ptr<TerminalIo>& weak) { return weak.expired(); });
    closing.push_back(io);
    if (!io->reaped) ::kill(io->pid, SIGHUP);
    wake_reader(*io);
    ::close(io->wake_write);
    return Reply::ok();
  };
}

}  // namespace velmora::platform::parlane
