#pragma once
// The terminal window's connections: all terminal tabs of one peer share one terminal session. The first tab of a
// peer makes and starts it, later tabs take it with its count raised, and the last one to let go closes it (which
// closes the session in the core and disposes the terminal models still registered with it). Each live connection
// is also in the window's registry under "terminal_" + peer id, where the tab menu finds it.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/runtime/object_registry.hpp"

namespace velmora::ui::models {

// What a new connection is started with; used only when a connection has to be made.
struct TerminalConnectParams {
  std::optional<std::string> password = std::nullopt;
  std::optional<bool> isSharedPassword = std::nullopt;
  std::optional<bool> forceRelay = std::nullopt;
  std::optional<std::string> connToken = std::nullopt;
};

// The registry tag of a peer's terminal connection.
std::string terminalConnectionTag(const std::string& peerId);

class TerminalConnectionManager {
 public:
  struct Hooks {
    // Makes the peer's terminal session object and starts it.
    std::function<std::shared_ptr<FFI>(const std::string& peerId, const TerminalConnectParams& params)> open;
    // Ends a connection nothing uses any more (the session closes in the core too).
    std::function<void(std::shared_ptr<FFI> connection)> close;
    std::function<void(const std::string& line)> log;
  };

  TerminalConnectionManager(runtime::ObjectRegistry& registry, Hooks hooks);
  TerminalConnectionManager(const TerminalConnectionManager&) = delete;
  TerminalConnectionManager& operator=(const TerminalConnectionManager&) = delete;
  // Connections still held end with the window.
  ~TerminalConnectionManager();

  // The peer's connection, counted for the caller: a new one (count 1) when there is none or it closed, else the
  // live one with its count raised.
  std::shared_ptr<FFI> getConnection(const std::string& peerId, const TerminalConnectParams& params = {});
  // The peer's connection without counting; null when there is none.
  std::shared_ptr<FFI> getExistingConnection(const std::string& peerId) const;
  bool hasConnection(const std::string& peerId) const;
  int getTerminalCount(const std::string& peerId) const;
  // Drops one reference; the last one closes the connection and takes it out of the registry.
  void releaseConnection(const std::string& peerId);

 private:
  void log(const std::string& line) const {
    if (hooks_.log) hooks_.log("[TerminalConnectionManager] " + line);
  }

  runtime::ObjectRegistry& registry_;
  Hooks hooks_;
  std::map<std::string, std::shared_ptr<FFI>> connections_;
  std::map<std::string, int> counts_;
};

}  // namespace velmora::ui::models
