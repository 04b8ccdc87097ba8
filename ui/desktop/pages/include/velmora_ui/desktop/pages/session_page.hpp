#pragma once
// The page of one remote session in a session window: it makes the session object for the peer of its launch, starts
// it with the launch's flags, shows what the session state reports (connection phase, peer, displays) and lets the
// session's dialogs appear over the window. Destroying the page (its tab or window closing) closes the session.

#include <QLabel>
#include <QWidget>
#include <memory>
#include <string>

#include "velmora_ui/models/session_ffi.hpp"
#include "velmora_ui/runtime/value.hpp"

namespace velmora::ui::desktop::pages {

// The start options a launch map holds ("password", "forceRelay", "switch_uuid", "isRDP", "isSharedPassword",
// "connToken", "tab_window_id", "display", "displays"); the kind of window decides the connection flags.
models::StartOptions start_options_of(const runtime::Value& launchMap, bool viewCamera);

class SessionPage final : public QWidget {
 public:
  // `overlay` gives the window's dialog layer (the session's dialogs are drawn there).
  // `screenName` names the page (its object name: the root screen of its window kind).
  SessionPage(models::SessionContext& context, const std::string& screenName, std::string peerId,
              models::StartOptions options,
              std::function<common::OverlayTarget*()> overlay, models::PlatformFFI* frames = nullptr,
              QWidget* parent = nullptr);
  ~SessionPage() override;

  models::FFI& session() { return *ffi_; }
  // The texts shown, for tests.
  QString phaseText() const { return phase_->text(); }
  QString peerText() const { return peer_->text(); }

 private:
  void refresh();

  models::SessionContext& context_;
  std::shared_ptr<models::FFI> ffi_;
  QLabel* phase_ = nullptr;
  QLabel* peer_ = nullptr;
  QLabel* displays_ = nullptr;
  runtime::Subscription changes_;
};

}  // namespace velmora::ui::desktop::pages
