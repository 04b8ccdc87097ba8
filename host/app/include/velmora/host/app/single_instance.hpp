#pragma once
// One running app per user and role: a second start hands its arguments to the running one over a local socket and
// ends. On macOS the Dock re-opens a running app; here a second start of the app is that re-open: the running app
// comes forward, and the links or connect arguments it was given open there.
//
// The socket lives in the user's runtime directory ($XDG_RUNTIME_DIR, else the temporary directory;
// VELMORA_INSTANCE_DIR overrides both, for tests), readable by the user only. One line of JSON each way: the
// arguments as a list of texts, then "ok". Messages are bounded (64 KiB); arguments are never logged (they may hold
// a password).

#include <QLocalServer>
#include <chrono>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::host {

class SingleInstance {
 public:
  // The role of a start by its arguments: "cm" ("--cm" first), "install" ("--install" anywhere), else "main";
  // none for the per-user agent ("--server"), which the core runs, and for an engine's internal launch form.
  static std::optional<std::string> role_of(const std::vector<std::string>& args);
  static std::string socket_path(const std::string& role);

  enum class HandOver { kTaken, kNoneRunning, kNoAnswer };
  // Hands `args` to the running app of `role`. kNoneRunning when no app listens; kNoAnswer when one took the
  // connection but did not confirm within `timeout_ms` (a busy app: the caller must not start a second one).
  static HandOver hand_over(const std::string& role, const std::vector<std::string>& args, int timeout_ms = 10000);

  // Holds the start lock of `role` (a file beside the socket) from before the hand-over until this start listens,
  // so that of two starts at once one listens and the other hands its arguments to it: without it both found
  // nobody, both listened (the later one removing the earlier one's socket) and both ran. False when another start
  // held it for `timeout_ms`. A lock file of another user (the shared temporary folder) is not waited for.
  bool lock_start(const std::string& role, int timeout_ms = 10000);

  // Listens for later starts; each one's arguments reach `on_arrival` on the main thread. False when the socket
  // cannot be made (the app then runs without it). The start lock, when held, is given back either way.
  // A connection that has not brought its line within `idle_limit` is closed: a peer that connects and sends
  // nothing, or stops inside its line, does not keep a descriptor of the app for good.
  bool listen(const std::string& role, std::function<void(std::vector<std::string>)> on_arrival,
              std::chrono::milliseconds idle_limit = kIdleLimit);

  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The arguments of one hand-over line (a JSON list of texts); none for anything else.
  static std::optional<std::vector<std::string>> read_message(std::string_view line);

  static constexpr std::size_t kMaxMessage = 64 * 1024;
  // The running app's answer is "ok" and its line end; anything longer is no answer.
  static constexpr qint64 kMaxAnswer = 64;
  static constexpr std::chrono::milliseconds kIdleLimit{10'000};

 private:
  void unlock_start();

  std::unique_ptr<QLocalServer> server_;
  std::function<void(std::vector<std::string>)> on_arrival_;
  int start_lock_ = -1;
};

}  // namespace velmora::host
