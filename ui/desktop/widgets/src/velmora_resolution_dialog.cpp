/*
 * Asks the controlled Mac for an extra screen of a chosen size and switches the view to it, with a
 * modal dialog in front. showVelmoraVirtualResolution first checks that the other side can make
 * this size and opens either a notice or the dialog. The main button runs enableAndSwitch, which
 * awaits enable and then closes the dialog or offers a retry with the error text. pending_id_
 * marks a request that is still open: while it is set, closing the dialog or destroying the
 * request sends a cancel.
 */
#include "velmora/ui/desktop/widgets/velmora_resolution_dialog.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "velmora/base/uuid.hpp"
#include "velmora/ui/common/widgets/resolution_fit.hpp"
#include "velmora/ui/desktop/widgets/velmora_screen_menu.hpp"
#include "velmora/ui/models/display_operation.hpp"
#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/same_tab_display.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/runtime/timeout.hpp"

namespace velmora::ui::desktop::widgets {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

bool still_allowed(models::FFI& ffi) { return !ffi.closed() && ffi.ffiModel().keyboard(); }

std::optional<int64_t> integer(const models::Json& reply, const char* key) {
  auto found = reply.find(key);
  if (found == reply.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<int64_t>();
}

}  // namespace

VelmoraResolutionRequest::VelmoraResolutionRequest(std::shared_ptr<models::FFI> ffi, int64_t width, int64_t height)
    : ffi_(std::move(ffi)), width_(width), height_(height) {}

VelmoraResolutionRequest::~VelmoraResolutionRequest() {
  cancel();
  *alive_ = false;
}

// Returns an error text, or nothing on success. Nothing also comes back when the object was
// destroyed during a wait, so a caller has to check its own lifetime before it takes that as
// success.
runtime::Task<std::optional<std::string>> VelmoraResolutionRequest::enable() {
  if (!still_allowed(*ffi_)) co_return std::string("连接已关闭或控制权限已变化，请重新连接后重试。");
  const std::string id = velmora::uuid_text(velmora::random_uuid_v4());
  pending_id_ = id;
  slot_.emplace(ffi_->context().scheduler);
  runtime::Task<models::Json> reply_task = slot_->task();
  // Listening starts before the request is sent, so a quick reply is not missed. The id check
  // skips replies to other requests, and the completed check ignores a second reply or one that
  // comes after cancel.
  runtime::Subscription listening = ffi_->ffiModel().displayReply.listen([this, id](const models::Json& reply) {
    auto rid = reply.find("request_id");
    if (rid != reply.end() && rid->is_string() && rid->get<std::string>() == id && slot_ && !slot_->is_completed()) {
      slot_->complete(reply);
    }
  });
  const std::weak_ptr<bool> alive = alive_;
  models::Json request;
  request["action"] = "enable";
  request["request_id"] = id;
  request["width"] = width_;
  request["height"] = height_;
  std::optional<std::string> outcome;
  runtime::Task<velmora::Result<void, std::string>> sending = sendVelmoraDisplay(ffi_, std::move(request));
  auto sent = co_await sending;
  // The object may have been destroyed during the wait, so this test comes before any member is
  // read again.
  if (alive.expired()) co_return std::nullopt;
  if (!sent) {
    outcome = "屏幕设置未完成，请检查连接后重试。";
  } else {
    runtime::Task<std::optional<models::Json>> waiting =
        runtime::with_timeout(ffi_->context().scheduler, std::move(reply_task), models::kDisplayReplyTimeout);
    std::optional<models::Json> reply = co_await waiting;
    if (alive.expired()) co_return std::nullopt;
    if (!reply) {
      outcome = "等待被控端创建屏幕超时，原有屏幕继续可用。";
    } else if (pending_id_ != id || !still_allowed(*ffi_)) {
      // cancel empties pending_id_ before it completes the slot, so a canceled request ends here
      // and not in the branch below, and the error text in the slot is not the one returned.
      // Permission is tested again because it can change during the wait.
      outcome = "连接或控制权限已变化，本次操作已取消。";
    } else if (auto ok = reply->find("success"); ok == reply->end() || !ok->is_boolean() || !ok->get<bool>()) {
      auto error = reply->find("error");
      outcome = error != reply->end() && error->is_string() ? error->get<std::string>()
                : error != reply->end() && !error->is_null() ? error->dump()
                                                              : std::string("屏幕未能创建，请重试。");
    } else {
      const models::PeerInfo& pi = ffi_->ffiModel().pi;
      const auto display = integer(*reply, "display");
      // The wanted size, the reply and the display list must agree before the view switches. If
      // the reply names display 2 while the list still counts two screens, 2 < 2 fails and the
      // user is asked to retry. inside is tested first so that displays is not indexed with a
      // missing or negative number.
      const bool inside = display && *display >= 0 && *display < static_cast<int64_t>(pi.displayCount());
      const bool sized = inside && integer(*reply, "width") == width_ && integer(*reply, "height") == height_ &&
                         pi.displays[static_cast<std::size_t>(*display)].width == width_ &&
                         pi.displays[static_cast<std::size_t>(*display)].height == height_;
      if (!sized) {
        outcome = "尚未收到所选尺寸的屏幕信息，请重试。";
      } else {
        models::openMonitorInTheSameTab(static_cast<int>(*display), *ffi_, pi, true);
        // Clearing the id marks the request as finished; otherwise the cancel below would be sent
        // for the screen just opened. After a failure or timeout the id is still set, and that
        // cancel does go out.
        pending_id_.reset();
      }
    }
  }
  listening.reset();
  cancel();
  co_return outcome;
}

// A repeated call does nothing: the id is taken out first, so one request sends at most one
// cancel. Completing the slot wakes an enable that is still waiting, which would otherwise sit
// there until the timeout.
void VelmoraResolutionRequest::cancel() {
  if (!pending_id_) return;
  const std::string id = *std::exchange(pending_id_, std::nullopt);
  runtime::start_detached(sendVelmoraDisplay(ffi_, models::Json{{"action", "cancel"}, {"request_id", id}}));
  if (slot_ && !slot_->is_completed()) slot_->complete(models::Json{{"success", false}, {"error", "本次操作已取消。"}});
}

VelmoraResolutionDialog::VelmoraResolutionDialog(std::shared_ptr<models::FFI> ffi, int64_t width, int64_t height,
                                                 QWidget* parent)
    : QDialog(parent), request_(std::move(ffi), width, height) {
  setObjectName(QStringLiteral("VelmoraResolutionDialog"));
  setWindowTitle(QStringLiteral("切换分辨率"));
  setFixedWidth(kWidth);
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(QStringLiteral("切换分辨率"), this);
  title->setStyleSheet(QStringLiteral("font-weight:600;font-size:16px;"));
  layout->addWidget(title);
  auto* size = new QLabel(q(std::to_string(width) + " × " + std::to_string(height)), this);
  size->setObjectName(QStringLiteral("ResolutionSize"));
  size->setStyleSheet(QStringLiteral("font-size:28px;font-weight:600;"));
  layout->addWidget(size);
  for (const char* line : {"需要在被控 Mac 上增加一块 Velmora 屏幕，并切换到这个尺寸。",
                           "原有屏幕保留。连接结束后会自动回收新增屏幕；若它是唯一可用屏幕，则保留以便远程接入。"}) {
    auto* text = new QLabel(QString::fromUtf8(line), this);
    text->setWordWrap(true);
    text->setMaximumWidth(360);
    layout->addWidget(text);
  }
  progress_ = new QProgressBar(this);
  progress_->setRange(0, 0);
  progress_->setMaximumHeight(4);
  progress_->setTextVisible(false);
  layout->addWidget(progress_);
  progress_text_ = new QLabel(QStringLiteral("正在准备远端屏幕…"), this);
  layout->addWidget(progress_text_);
  error_ = new QLabel(this);
  error_->setObjectName(QStringLiteral("ResolutionError"));
  // The text can come from the other side's reply, so markup in it is shown as plain characters.
  error_->setTextFormat(Qt::PlainText);
  error_->setWordWrap(true);
  error_->setStyleSheet(QStringLiteral("color:#d64545;"));
  layout->addWidget(error_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("取消"), this);
  main_ = new QPushButton(this);
  main_->setObjectName(QStringLiteral("ResolutionEnable"));
  buttons->addWidget(cancel_);
  buttons->addWidget(main_);
  layout->addLayout(buttons);
  connect(cancel_, &QPushButton::clicked, this, [this] {
    request_.cancel();
    busy_ = false;  // the cancel button always closes, also while the request runs
    QDialog::reject();
  });
  connect(main_, &QPushButton::clicked, this, [this] { runtime::start_detached(enableAndSwitch()); });
  refresh();
}

VelmoraResolutionDialog::~VelmoraResolutionDialog() { *alive_ = false; }

// Derives the buttons, the progress bar and the error line from busy_ and error_text_, so it has
// to run after a change to either that the user should see.
void VelmoraResolutionDialog::refresh() {
  main_->setText(busy_ ? QStringLiteral("正在切换…")
                       : error_text_.empty() ? QStringLiteral("启用并切换") : QStringLiteral("重试"));
  main_->setEnabled(!busy_);
  progress_->setVisible(busy_);
  progress_text_->setVisible(busy_);
  error_->setText(q(error_text_));
  error_->setVisible(!error_text_.empty());
}

runtime::Task<void> VelmoraResolutionDialog::enableAndSwitch() {
  if (busy_) co_return;
  busy_ = true;
  error_text_.clear();
  refresh();
  const std::weak_ptr<bool> alive = alive_;
  runtime::Task<std::optional<std::string>> enabling = request_.enable();
  std::optional<std::string> outcome = co_await enabling;
  // The dialog may have been destroyed or closed during the wait, and then there is nobody to show
  // the outcome to. alive is tested first, because result and isVisible read the dialog itself.
  if (alive.expired() || result() != 0 || !isVisible()) co_return;
  busy_ = false;
  if (!outcome) {
    accept();
    co_return;
  }
  error_text_ = *outcome;
  refresh();
}

void VelmoraResolutionDialog::reject() {
  // Escape and the window's back action wait while the request runs; "取消" closes at any time.
  if (busy_) return;
  QDialog::reject();
}

// QDialog's accept and reject both end here, so either way of closing withdraws a request that is
// still open. After a success no id is left and nothing is sent.
void VelmoraResolutionDialog::done(int result) {
  request_.cancel();
  QDialog::done(result);
}

// Returns once the notice or the dialog has been closed, and does not tell the caller how it
// ended.
void showVelmoraVirtualResolution(QWidget* parent, std::shared_ptr<models::FFI> ffi, int64_t width, int64_t height) {
  const models::Resolution size{width, height};
  if (!common::widgets::velmoraCanCreateResolution(size, ffi->ffiModel().pi.platformAdditions)) {
    QDialog notice(parent);
    notice.setWindowTitle(QStringLiteral("请更新被控端"));
    notice.setFixedWidth(520);
    auto* layout = new QVBoxLayout(&notice);
    auto* text = new QLabel(
        QStringLiteral("这台 Mac 尚未提供所选尺寸的远程屏幕能力。请将被控端更新到支持此尺寸的版本，并确认后台服务正常。"),
        &notice);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* ok = new QPushButton(QStringLiteral("知道了"), &notice);
    QObject::connect(ok, &QPushButton::clicked, &notice, &QDialog::accept);
    layout->addWidget(ok, 0, Qt::AlignRight);
    notice.exec();
    return;
  }
  VelmoraResolutionDialog dialog(std::move(ffi), width, height, parent);
  dialog.exec();
}

}  // namespace velmora::ui::desktop::widgets
