#pragma once
// Who owns the console session, as the system reports it: the owner of the platform's "/dev/console" and the
// account name of that uid. The rules about which names count (the login window, root, reserved names) are the
// service's, not this layer's.
//
// Threads: every method may be called from any thread; it may block briefly on the user database.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "velmora/base/result.hpp"

namespace service::console_session {

struct ConsoleOwner {
  std::uint32_t uid = 0;
  std::string name;  // the account's name bytes, as the user database holds them (not checked for UTF-8)
};

enum class ConsoleErrorKind {
  NoConsole,  // the console device cannot be read
  NoAccount,  // no account has the owner's uid
};
struct ConsoleError {
  ConsoleErrorKind kind = ConsoleErrorKind::NoConsole;
  std::string message;
};

class ConsoleSession {
 public:
  virtual ~ConsoleSession() = default;
  // The owner of the console now.
  virtual velmora::Result<ConsoleOwner, ConsoleError> console_owner() = 0;
};

// The owner of PlatformPaths' "/dev/console" (links followed), named by getpwuid_r.
class LinuxConsoleSession final : public ConsoleSession {
 public:
  velmora::Result<ConsoleOwner, ConsoleError> console_owner() override;
};

// A console whose owner a test sets.
class FakeConsoleSession final : public ConsoleSession {
 public:
  velmora::Result<ConsoleOwner, ConsoleError> console_owner() override;
  void set(velmora::Result<ConsoleOwner, ConsoleError> owner);

 private:
  std::shared_ptr<const velmora::Result<ConsoleOwner, ConsoleError>> owner_ =
      std::make_shared<const velmora::Result<ConsoleOwner, ConsoleError>>(
          velmora::err(ConsoleError{ConsoleErrorKind::NoConsole, "no console set"}));
};

// The session the process asks: the Linux one unless a test installed another (none restores the Linux one). The
// reference stays valid while the installed object lives.
ConsoleSession& console_session();
void set_console_session(std::shared_ptr<ConsoleSession> session);

}  // namespace service::console_session
