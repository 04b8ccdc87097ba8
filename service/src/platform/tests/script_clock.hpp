#pragma once
// A manual clock for a shell script's waits. The script finds a `sleep` of ours first on its PATH; that `sleep`
// asks this clock over a Unix socket and returns once the clock has been moved on by what it asked for. Before it
// moves the clock, the test lets the machine settle (its predicate: every process the script waits for has done
// what it was going to do), so a wait of the script never passes before the event it waits for could happen, and
// no real time passes for the script's own seconds.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "velmora/testing/setup_error.hpp"

namespace service::platform::testing {

// The `sleep` the script runs: one request ("<seconds>\n") per call, answered once the clock has moved on.
inline constexpr const char* kClockSleepProgram =
    "#!/usr/bin/python3\n"
    "import os, socket, sys\n"
    "s = socket.socket(socket.AF_UNIX)\n"
    "s.connect(os.environ['VELMORA_STATE_DIR'] + '/clock.sock')\n"
    "s.sendall((' '.join(sys.argv[1:]) + '\\n').encode())\n"
    "answer = b''\n"
    "while True:\n"
    "    part = s.recv(64)\n"
    "    if not part:\n"
    "        break\n"
    "    answer += part\n"
    "sys.exit(0 if answer.startswith(b'ok') else 1)\n";

class ScriptClock {
 public:
  // `state_dir` holds the socket and the file "clock" (the reading in whole seconds, for the programs the script
  // starts); `settled` (given the pid of the `sleep` that asks) is asked again (every few milliseconds, up to
  // `settle_limit`) until it holds.
  ScriptClock(const std::filesystem::path& state_dir, std::function<bool(pid_t sleeper)> settled,
              std::chrono::milliseconds settle_limit = std::chrono::seconds(20))
      : state_dir_(state_dir), settled_(std::move(settled)), settle_limit_(settle_limit) {
    const std::string path = (state_dir_ / "clock.sock").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) throw velmora::testing::TestSetupError("clock socket path too long");
    path.copy(address.sun_path, path.size());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 4) != 0) {
      throw velmora::testing::TestSetupError("cannot listen on " + path);
    }
    write_reading(0);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~ScriptClock() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    std::error_code ignored;
    std::filesystem::remove(state_dir_ / "clock.sock", ignored);
  }
  ScriptClock(const ScriptClock&) = delete;
  ScriptClock& operator=(const ScriptClock&) = delete;

  long now() const { return now_.load(); }
  // Waits that moved the clock on without the machine having settled, and requests that were no whole seconds.
  int unsettled_waits() const { return unsettled_.load(); }
  int bad_requests() const { return bad_requests_.load(); }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      answer(peer, stop);
      ::close(peer);
    }
  }

  void answer(int peer, const std::stop_token& stop) {
    std::string request;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (request.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd ready{peer, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      char buffer[64];
      const ssize_t got = ::read(peer, buffer, sizeof(buffer));
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string seconds = request.substr(0, request.find('\n'));
    if (seconds.empty() || seconds.size() > 6 || seconds.find_first_not_of("0123456789") != std::string::npos) {
      ++bad_requests_;
      (void)!::write(peer, "bad\n", 4);
      return;
    }
    ucred peer_id{};
    socklen_t peer_id_size = sizeof(peer_id);
    if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &peer_id, &peer_id_size) != 0) peer_id.pid = 0;
    const auto settle_until = std::chrono::steady_clock::now() + settle_limit_;
    bool settled = settled_(peer_id.pid);
    while (!settled && !stop.stop_requested() && std::chrono::steady_clock::now() < settle_until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      settled = settled_(peer_id.pid);
    }
    if (!settled) ++unsettled_;
    now_ += std::stol(seconds);
    write_reading(now_.load());
    (void)!::write(peer, "ok\n", 3);
  }

  void write_reading(long seconds) {
    const std::filesystem::path file = state_dir_ / "clock";
    const std::filesystem::path next = state_dir_ / "clock.next";
    std::ofstream(next) << seconds << "\n";
    std::filesystem::rename(next, file);
  }

  std::filesystem::path state_dir_;
  std::function<bool(pid_t)> settled_;
  std::chrono::milliseconds settle_limit_;
  int listener_ = -1;
  std::atomic<long> now_{0};
  std::atomic<int> unsettled_{0};
  std::atomic<int> bad_requests_{0};
  std::jthread thread_;
};

}  // namespace service::platform::testing
