#pragma once
// The views of the transfer list: the notice card of one task (`transferNoticeLook` says what it shows for a
// display record, `VelmoraTransferNotice` draws it), the row of the full list (`transferRowLook`), and the
// session's corner overlay (`VelmoraTransferOverlay`), which shows the first task of its peer that is not
// dismissed, collapses to a compact button and attaches the window's transfer model while it is shown. Names,
// peers and details come from outside and are drawn as plain text.

#include <QFrame>
#include <functional>
#include <optional>
#include <string>

#include "velmora/ui/desktop/widgets/velmora_transfer_motion.hpp"
#include "velmora/ui/models/velmora_transfer_model.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace velmora::ui::desktop::widgets {

struct TransferNoticeLook {
  std::string title;
  enum class Accent { primary, error, success } accent = Accent::primary;
  std::string icon;        // "warning", "checkCircle", "download" or "upload"
  std::string subtitle;    // "接收自 …" / "发送到 …"
  bool finished = false;
  std::string cornerTip;   // "关闭" when finished, else "收起进度，传输继续"
  std::string name;
  std::string items;
  std::string bytes;       // "done / total", empty without a total
  std::string percent;     // "42%", empty without a total
  bool progressBar = false;
  std::optional<double> fraction;  // none: indeterminate
  std::string speed;       // "1.5 MB/s · 预计剩余约 …", empty when not transferring with a speed
  std::string detail;
  bool collapseButton = false;
  bool cancelButton = false;
  bool cancelEnabled = false;
  std::string cancelLabel;  // "取消传输" or "取消中…"
  bool doneButton = false;  // "知道了"
};
TransferNoticeLook transferNoticeLook(const models::Json& view);

struct TransferRowLook {
  std::string phase;  // the label of the display phase
  bool phaseIsError = false;
  std::string icon;   // "info", "download" or "upload"
  std::string name;
  std::string peerLine;
  std::string bytes, percent;  // empty unless the total is known and the task runs
  std::optional<double> fraction;
  bool progressBar = false;
  std::string speed;
  std::string detail;
  bool cancelButton = false, cancelEnabled = false;
  std::string cancelLabel;
};
TransferRowLook transferRowLook(const models::VelmoraTransferTask& task);

class VelmoraTransferNotice final : public QFrame {
 public:
  static constexpr int kWidth = 380;
  VelmoraTransferNotice(const models::Json& view, std::function<void()> onCancel, std::function<void()> onClose,
                        std::function<void()> onCollapse, QWidget* parent = nullptr);
  const TransferNoticeLook& look() const { return look_; }

 private:
  TransferNoticeLook look_;
};

class VelmoraTransferOverlay final : public QWidget {
 public:
  VelmoraTransferOverlay(models::VelmoraTransfers& model, std::string peerKey, QWidget* parent = nullptr);
  ~VelmoraTransferOverlay() override;
  // "empty", "collapsed:<identity>" or "expanded:<identity>".
  const std::string& identity() const { return identity_; }
  VelmoraTransferNotice* notice() const { return notice_; }
  QPushButton* compactButton() const { return compact_; }
  // A change of identity animates (none when the platform asks for reduced motion).
  VelmoraTransferMotion& motion() { return *motion_; }

 private:
  void rebuild();

  models::VelmoraTransfers& model_;
  std::string peer_key_;
  bool collapsed_ = false;
  std::optional<std::string> shown_key_;
  std::string identity_ = "empty";
  QVBoxLayout* layout_ = nullptr;
  QWidget* body_ = nullptr;
  VelmoraTransferNotice* notice_ = nullptr;
  QPushButton* compact_ = nullptr;
  runtime::Subscription changes_;
  VelmoraTransferMotion* motion_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::widgets
