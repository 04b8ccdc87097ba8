#pragma once
// Switching a product session to a size the remote Mac does not offer: "切换分辨率" asks to add a screen of that
// size and switch the view to it. `VelmoraResolutionRequest` carries the "enable" request on "velmora-display",
// waits up to 22 s for the reply with its request id (published as the session's latest display reply), checks
// that the reply names a screen of exactly that size, shows it, and withdraws the request ({"action": "cancel"})
// after every outcome but success and when the dialog closes while it runs. UI thread only.

#include <QDialog>
#include <memory>
#include <optional>
#include <string>

#include "velmora/ui/models/peer_info.hpp"
#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/task.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace velmora::ui::models {
class FFI;
}

namespace velmora::ui::desktop::widgets {

class VelmoraResolutionRequest {
 public:
  VelmoraResolutionRequest(std::shared_ptr<models::FFI> ffi, int64_t width, int64_t height);
  ~VelmoraResolutionRequest();
  // Sends the request and waits for its end: none on success, else the text to show.
  runtime::Task<std::optional<std::string>> enable();
  // Withdraws the pending request (nothing when none is pending).
  void cancel();
  const std::optional<std::string>& pendingId() const { return pending_id_; }

 private:
  std::shared_ptr<models::FFI> ffi_;
  int64_t width_, height_;
  std::optional<std::string> pending_id_;
  std::optional<runtime::Completer<models::Json>> slot_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class VelmoraResolutionDialog final : public QDialog {
 public:
  static constexpr int kWidth = 520;
  VelmoraResolutionDialog(std::shared_ptr<models::FFI> ffi, int64_t width, int64_t height, QWidget* parent = nullptr);
  ~VelmoraResolutionDialog() override;

  bool busy() const { return busy_; }
  QPushButton* mainButton() const { return main_; }
  QPushButton* cancelButton() const { return cancel_; }
  QLabel* errorLabel() const { return error_; }
  VelmoraResolutionRequest& request() { return request_; }
  // The main button's action; the task ends when the dialog closed or shows the outcome.
  runtime::Task<void> enableAndSwitch();
  // Escape and the window's back action: ignored while the request runs.
  void reject() override;
  void done(int result) override;

 private:
  void refresh();

  VelmoraResolutionRequest request_;
  bool busy_ = false;
  std::string error_text_;
  QLabel* error_ = nullptr;
  QLabel* progress_text_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* main_ = nullptr;
  QPushButton* cancel_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Shows the dialog for W × H when the peer can add that size, else the notice "请更新被控端"; returns when closed.
void showVelmoraVirtualResolution(QWidget* parent, std::shared_ptr<models::FFI> ffi, int64_t width, int64_t height);

}  // namespace velmora::ui::desktop::widgets
