#pragma once
// The remote-desktop page's keyboard context on Qt: the key focus node is the remote screen's focus, the window's
// activation and state changes are its focus, blur, minimise and full-screen events, the application state is the
// lifecycle, and the window's tab list is watched for selection changes.

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "velmora/ui/desktop/pages/keyboard_context.hpp"
#include "velmora/ui/desktop/widgets/remote_frame_view.hpp"
#include "velmora/ui/models/command_route.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/runtime/observable.hpp"

namespace velmora::ui::desktop::pages {

class SessionKeyboardHost final : public QObject, public KeyboardContextHost {
 public:
  // `page` holds `view`; both, `ffi` and `route` outlive the host. `middleBlocked` reads the page's blocking layer
  // (false while it has none).
  SessionKeyboardHost(models::SessionContext& context, models::FFI& ffi, QWidget& page,
                      widgets::RemoteFrameView& view, models::CommandRoute& route, std::string peerId,
                      std::function<bool()> middleBlocked);
  ~SessionKeyboardHost() override;

  KeyboardContext& context() { return *context_; }

  bool windowFocusedFlag() const override;
  void setWindowFocusedFlag(bool focused) override;
  bool fullScreenFlag() const override;
  void setFullScreenFlag(bool on) override;
  bool selectedTab() const override;
  bool pageShown() const override;
  bool middleBlocked() const override;
  bool relativeMouseMode() const override;
  bool keyboardPermitted() const override;
  bool viewOnly() const override;
  bool cameraView() const override { return false; }
  bool peerIsMacOs() const override;
  std::string readInputSource() override;
  bool hasKeyFocus() const override;
  void requestKeyFocus() override;
  void dropKeyFocus() override;
  void enterOrLeave(bool enter) override;
  void forgetHeldKeys() override;
  void tellSessionEntered() override;
  void syncCommandRoute(bool grab) override;
  void inputWindowFocus() override;
  void inputWindowBlur() override;
  void refreshVideo() override;
  void afterFrame(std::function<void()> step) override;
  void soon(std::function<void()> step) override;
  void log(const std::string& line) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watchWindow();

  models::SessionContext& session_context_;
  models::FFI& ffi_;
  QPointer<QWidget> page_;
  QPointer<widgets::RemoteFrameView> view_;
  models::CommandRoute& route_;
  std::string peer_id_;
  std::function<bool()> middle_blocked_;
  QPointer<QWidget> window_;
  Qt::WindowStates window_state_;
  QTimer periodic_;
  runtime::Subscription tabs_;
  std::unique_ptr<KeyboardContext> context_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::pages
