#pragma once
// The product's Command-key route of one remote session: while the session holds the keyboard (and may type: the
// keyboard permitted, not view-only, not a camera view) the app host passes the window's Command shortcuts to the
// session instead of the menus. Sent only when what it says changes; a refused or failed call lets the next sync
// send again.

#include <memory>
#include <string>

#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/method_channel.hpp"

namespace velmora::ui::models {

class FFI;

class CommandRoute {
 public:
  // Does nothing outside the product or without a messenger. `ffi` outlives the route.
  CommandRoute(SessionContext& context, FFI& ffi);
  ~CommandRoute();
  CommandRoute(const CommandRoute&) = delete;
  CommandRoute& operator=(const CommandRoute&) = delete;

  // `grab`: the session's page holds the keyboard now.
  void sync(bool grab);
  // "<enabled>:<voiceEnabled>:<voice>" as last sent, empty when nothing was (or the last call failed).
  const std::string& lastSignature() const { return last_signature_; }

 private:
  SessionContext& context_;
  FFI& ffi_;
  std::unique_ptr<runtime::MethodChannel> host_;
  std::string last_signature_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::models
