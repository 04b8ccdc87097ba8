// The test backdoor for a core in a process of its own (the real app driven from outside): a test that starts the
// app names a FIFO in PARLANE_TEST_COMMANDS and writes one JSON command a line into it, the same commands the
// backdoor functions take:
//   {"cm": {...}}                        as parlane_test_cm (a client's chat, a voice request, remote input now, ...)
//   {"add_cm_client": {...}}             as parlane_test_add_cm_client
//   {"script": ["fn", {...}]}            as parlane_test_script
// Each command's outcome is appended, in order, to the file "<FIFO>.answers" as one line {"seq":N,"ok":bool}, so the
// test knows it was done before it goes on. Without the variable nothing is read.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "velmora/platform/parlane/core.hpp"

extern "C" {
bool parlane_test_cm(const char* command_json);
bool parlane_test_add_cm_client(const char* client_json);
bool parlane_test_script(const char* fn, const char* script_json);
}

namespace velmora::platform::parlane {

namespace {

bool run_command(const std::string& line) {
  const nlohmann::json command = nlohmann::json::parse(line, nullptr, false);
  if (!command.is_object() || command.size() != 1) return false;
  const std::string verb = command.begin().key();
  const nlohmann::json& arg = command.begin().value();
  if (verb == "cm") return parlane_test_cm(arg.dump().c_str());
  if (verb == "add_cm_client") return parlane_test_add_cm_client(arg.dump().c_str());
  if (verb == "script") {
    if (!arg.is_array() || arg.size() != 2 || !arg[0].is_string()) return false;
    return parlane_test_script(arg[0].get_ref<const std::string&>().c_str(), arg[1].dump().c_str());
  }
  return false;
}

class CommandPipe {
 public:
  ~CommandPipe() { stop(); }
  void start(const char* path) {
    // Opened for writing too, so the pipe never reads as ended between one writer and the next.
    fd_ = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    answers_ = std::fopen((std::string(path) + ".answers").c_str(), "a");
    reader_ = std::thread([this] { read_commands(); });
  }
  void stop() {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
    if (answers_ != nullptr) std::fclose(answers_);
    answers_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void read_commands() {
    std::string pending;
    char chunk[4096];
    while (!stopping_) {
      pollfd ready{fd_, POLLIN, 0};
      // Woken a few times a second to see whether the core is shutting down.
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got <= 0) continue;
      pending.append(chunk, static_cast<std::size_t>(got));
      for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.empty()) continue;
        const bool ok = run_command(line);
        if (answers_ != nullptr) {
          std::fprintf(answers_, "%s\n", nlohmann::json{{"seq", ++done_}, {"ok", ok}}.dump().c_str());
          std::fflush(answers_);
        }
      }
    }
  }

  int fd_ = -1;
  std::FILE* answers_ = nullptr;
  int64_t done_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

CommandPipe& pipe() {
  static CommandPipe instance;
  return instance;
}

std::once_flag started;

}  // namespace

void start_test_command_pipe_from_env() {
  const char* path = std::getenv("PARLANE_TEST_COMMANDS");
  if (path == nullptr || *path == '\0') return;
  std::call_once(started, [path] { pipe().start(path); });
}

void stop_test_command_pipe() { pipe().stop(); }

}  // namespace velmora::platform::parlane
