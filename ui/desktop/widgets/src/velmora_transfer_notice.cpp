/*
 * Turns the JSON view of a transfer into texts and flags, and builds the notice and its overlay
 * from them. The look functions decide what is shown and make no widgets; VelmoraTransferNotice
 * lays out one such look. The overlay listens to the model and, on a change, builds a new body for
 * the first task it gets: the full notice or a compact button. The old body is dropped after the
 * new one exists, so that a change of identity can be animated.
 */
#include "velmora/ui/desktop/widgets/velmora_transfer_notice.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace velmora::ui::desktop::widgets {

namespace {

using models::Json;

QString q(const std::string& text) { return QString::fromStdString(text); }

// A missing key and a value of another type both give the fallback, but an empty string is
// returned as it is.
std::string text_or(const Json& v, const char* key, const std::string& fallback) {
  auto found = v.find(key);
  return found != v.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// No value means that the key is absent or that transferInteger() gave none; callers treat both as
// unknown.
std::optional<int64_t> integer_of(const Json& v, const char* key) {
  auto found = v.find(key);
  if (found == v.end()) return std::nullopt;
  return models::transferInteger(*found);
}

std::optional<double> number_of(const Json& v, const char* key) {
  auto found = v.find(key);
  if (found == v.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

// Strict on type: the number 1 or the string "true" counts as false.
bool is_true(const Json& v, const char* key) {
  auto found = v.find(key);
  return found != v.end() && found->is_boolean() && found->get<bool>();
}

// Rounded down, so that 100% appears when the end is reached and not before: 0.999 gives 99%.
// Fractions beyond 1 are held at 100%.
std::string percent_text(double fraction) {
  return std::to_string(static_cast<int64_t>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100))) + "%";
}

// Anything but "receive", a missing direction included, reads as sending.
std::string peer_line(const Json& v) {
  const bool receiving = text_or(v, "direction", "") == "receive";
  return std::string(receiving ? "接收自" : "发送到") + " " + text_or(v, "peer", "已连接电脑");
}

// The direction changes the wording for transferring and saving alone. An unknown or empty phase
// gets the general title at the end.
std::string notice_title(const std::string& phase, bool receiving) {
  if (phase == "preparing") return "正在准备文件";
  if (phase == "waiting") return "等待接收端处理";
  if (phase == "transferring") return receiving ? "正在接收文件" : "正在发送文件";
  if (phase == "saving") return receiving ? "正在保存文件" : "等待接收端完成";
  if (phase == "complete") return "接收完成";
  if (phase == "canceling") return "正在取消传输";
  if (phase == "canceled") return "传输已取消";
  if (phase == "failed" || phase == "error") return "传输未完成";
  if (phase == "unconfirmed") return "数据已提供";
  if (phase == "accepted") return "文件已交给接收端";
  return "文件传输";
}

// Phases not listed, transferring among them, take the last line.
std::string row_phase(const std::string& phase) {
  if (phase == "complete") return "已完成";
  if (phase == "accepted") return "已交给接收端";
  if (phase == "failed") return "未完成";
  if (phase == "canceled") return "已取消";
  if (phase == "canceling") return "取消中";
  if (phase == "saving") return "正在完成";
  if (phase == "unconfirmed") return "未确认保存";
  if (phase == "waiting") return "等待处理";
  if (phase == "preparing") return "准备中";
  return "传输中";
}

}  // namespace

// Works from the view alone, and fields may be missing. With total 200, done 50 and speed 50 while
// transferring, the fraction is 0.25, the percent text 25%, and the remaining time is worked out
// from (200 - 50) / 50 = 3.
TransferNoticeLook transferNoticeLook(const Json& v) {
  TransferNoticeLook look;
  const std::string phase = text_or(v, "phase", "");
  // This flag steers the rest: it picks the corner tip, swaps the collapse button for the done
  // button, and removes the cancel button.
  look.finished = phase == "complete" || phase == "failed" || phase == "canceled" || phase == "unconfirmed" ||
                  phase == "accepted" || phase == "error";
  const bool error = phase == "failed" || phase == "error";
  const bool receiving = text_or(v, "direction", "") == "receive";
  const std::optional<int64_t> total = integer_of(v, "total");
  const int64_t done = integer_of(v, "done").value_or(0);
  if (total) {
    // A total below 1 can't be divided by. Such a transfer counts as full once complete or
    // accepted, and as empty before that.
    look.fraction = *total < 1 ? (phase == "complete" || phase == "accepted" ? 1.0 : 0.0)
                               : std::clamp(static_cast<double>(done) / static_cast<double>(*total), 0.0, 1.0);
  }
  look.title = notice_title(phase, receiving);
  look.accent = error ? TransferNoticeLook::Accent::error
                      : phase == "complete" ? TransferNoticeLook::Accent::success : TransferNoticeLook::Accent::primary;
  // Error comes first, then completion; the direction matters for what is left.
  look.icon = error ? "warning" : phase == "complete" ? "checkCircle" : receiving ? "download" : "upload";
  look.subtitle = peer_line(v);
  look.cornerTip = look.finished ? "关闭" : "收起进度，传输继续";
  look.name = text_or(v, "name", "文件");
  const int64_t items = integer_of(v, "items").value_or(0);
  const int64_t completed = integer_of(v, "completed_items").value_or(0);
  const std::string of = std::to_string(completed) + " / " + std::to_string(items) + " 个项目";
  // The order of these cases matters. With 5 items and none completed the plain count is shown,
  // even for an accepted transfer; with 2 completed, the phase and then the confirmation choose
  // the words before "2 / 5".
  if (items != 0 && completed < 1) {
    look.items = "共 " + std::to_string(items) + " 个项目";
  } else if (items != 0 && phase == "accepted") {
    look.items = "已交给接收端 " + of;
  } else if (items != 0 && text_or(v, "confirmation", "") == "source_read") {
    look.items = "已提供 " + of;
  } else if (items != 0) {
    look.items = "已确认完成 " + of;
  } else {
    look.items = look.finished ? "未确认接收完成" : "正在获取文件清单…";
  }
  if (total) {
    look.bytes = models::velmoraTransferBytes(static_cast<double>(done)) + " / " +
                 models::velmoraTransferBytes(static_cast<double>(*total));
    look.percent = percent_text(*look.fraction);
  }
  // An unfinished transfer of unknown size still gets a bar, but no fraction, which the notice
  // draws as a busy bar. A finished one without a total gets none.
  look.progressBar = !look.finished || total.has_value();
  const std::optional<double> speed = number_of(v, "speed");
  // The check for a speed above 0 also guards the division below. Without a total the speed is
  // still shown, with a text in place of the remaining time.
  if (speed && *speed > 0 && phase == "transferring") {
    look.speed = models::velmoraTransferBytes(*speed) + "/s · " +
                 (total ? models::velmoraTransferEta(static_cast<double>(*total - done) / *speed)
                        : std::string("正在估算剩余时间"));
  }
  look.detail = text_or(v, "detail", "");
  look.collapseButton = !look.finished;
  const bool canceling = phase == "canceling";
  // While canceling, the button stays in view but disabled, whatever the view says about
  // cancelable.
  look.cancelButton = (!look.finished && is_true(v, "cancelable")) || canceling;
  look.cancelEnabled = look.cancelButton && !canceling;
  look.cancelLabel = canceling ? "取消中…" : "取消传输";
  look.doneButton = look.finished;
  return look;
}

// The list's counterpart of transferNoticeLook(), with stricter rules: bytes, percent, bar and
// speed appear just for a running task with a known total. A missing phase is read as preparing.
TransferRowLook transferRowLook(const models::VelmoraTransferTask& task) {
  const Json v = task.view();
  TransferRowLook look;
  const std::string phase = text_or(v, "phase", "preparing");
  look.phase = row_phase(phase);
  look.phaseIsError = phase == "failed";
  look.icon = task.terminal() ? "info" : text_or(v, "direction", "") == "receive" ? "download" : "upload";
  look.name = task.name();
  look.peerLine = peer_line(v);
  const std::optional<int64_t> total = task.total();
  if (total && !task.terminal()) {
    const int64_t done = task.done();
    look.bytes = models::velmoraTransferBytes(static_cast<double>(done)) + " / " +
                 models::velmoraTransferBytes(static_cast<double>(*total));
    look.percent = percent_text(*total > 0 ? static_cast<double>(done) / static_cast<double>(*total) : 0.0);
    look.progressBar = true;
    // A total of 0 leaves the fraction unset, so the row shows 0% as text beside a busy bar.
    if (*total > 0) look.fraction = std::clamp(static_cast<double>(done) / static_cast<double>(*total), 0.0, 1.0);
    if (task.speed && *task.speed > 0) {
      look.speed = models::velmoraTransferBytes(*task.speed) + "/s · " +
                   models::velmoraTransferEta(static_cast<double>(*total - done) / *task.speed);
    }
  }
  look.detail = text_or(v, "detail", "");
  const bool canceling = phase == "canceling";
  look.cancelButton = task.cancelable() || canceling;
  look.cancelEnabled = task.cancelable();
  look.cancelLabel = canceling ? "取消中…" : "取消传输";
  return look;
}

// The look is taken once, in the initializer, and the widgets are built from it. Nothing here
// updates them later, so new progress needs a new notice. Empty callbacks are allowed: the clicks
// then do nothing.
VelmoraTransferNotice::VelmoraTransferNotice(const Json& view, std::function<void()> onCancel,
                                             std::function<void()> onClose, std::function<void()> onCollapse,
                                             QWidget* parent)
    : QFrame(parent), look_(transferNoticeLook(view)) {
  setObjectName(QStringLiteral("VelmoraTransferNotice"));
  setFixedWidth(kWidth);
  setFrameShape(QFrame::StyledPanel);
  const char* accent = look_.accent == TransferNoticeLook::Accent::error     ? "#d64545"
                       : look_.accent == TransferNoticeLook::Accent::success ? "#397d68"
                                                                             : "#1764c5";
  auto* v = new QVBoxLayout(this);
  // Names, peers and details come from the transfer. QLabel would otherwise detect rich text by
  // itself and render a file name such as <b>a</b> in bold instead of showing it literally.
  auto plain = [this](const std::string& text, const char* name) {
    auto* label = new QLabel(q(text), this);
    label->setObjectName(QString::fromUtf8(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
  };
  auto* header = new QHBoxLayout();
  auto* title = plain(look_.title, "NoticeTitle");
  title->setStyleSheet(QStringLiteral("font-weight:600;color:%1;").arg(QString::fromUtf8(accent)));
  header->addWidget(title, 1);
  auto* corner = new QPushButton(look_.finished ? QStringLiteral("×") : QStringLiteral("−"), this);
  corner->setObjectName(QStringLiteral("NoticeCorner"));
  corner->setToolTip(q(look_.cornerTip));
  corner->setFlat(true);
  // Without a collapse handler, collapsing falls back to closing.
  const std::function<void()> collapse = onCollapse ? onCollapse : onClose;
  // One button with two jobs: it closes a finished transfer and collapses a running one. The flag
  // is copied, in step with the sign and tip chosen above.
  connect(corner, &QPushButton::clicked, this, [finished = look_.finished, onClose, collapse] {
    if (finished) {
      if (onClose) onClose();
    } else if (collapse) {
      collapse();
    }
  });
  header->addWidget(corner);
  v->addLayout(header);
  v->addWidget(plain(look_.subtitle, "NoticeSubtitle"));
  v->addWidget(plain(look_.name, "NoticeName"));
  v->addWidget(plain(look_.items, "NoticeItems"));
  // Bytes and percent are both set when the total is known, so testing one is enough.
  if (!look_.bytes.empty()) v->addWidget(plain(look_.bytes + "  " + look_.percent, "NoticeBytes"));
  if (look_.progressBar) {
    auto* bar = new QProgressBar(this);
    bar->setMaximumHeight(4);
    bar->setTextVisible(false);
    if (look_.fraction) {
      // Thousandths move the bar more finely than the percent text: 0.125 sets 125 here, while the
      // text says 12%.
      bar->setRange(0, 1000);
      bar->setValue(static_cast<int>(*look_.fraction * 1000));
    } else {
      // An empty range is how Qt is told to draw a busy bar.
      bar->setRange(0, 0);
    }
    v->addWidget(bar);
  }
  if (!look_.speed.empty()) v->addWidget(plain(look_.speed, "NoticeSpeed"));
  if (!look_.detail.empty()) {
    auto* detail = plain(look_.detail, "NoticeDetail");
    if (look_.accent == TransferNoticeLook::Accent::error) detail->setStyleSheet(QStringLiteral("color:#d64545;"));
    v->addWidget(detail);
  }
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  if (look_.collapseButton) {
    auto* b = new QPushButton(QStringLiteral("收起"), this);
    b->setObjectName(QStringLiteral("NoticeCollapse"));
    b->setFlat(true);
    connect(b, &QPushButton::clicked, this, [collapse] {
      if (collapse) collapse();
    });
    buttons->addWidget(b);
  }
  if (look_.cancelButton) {
    auto* b = new QPushButton(q(look_.cancelLabel), this);
    b->setObjectName(QStringLiteral("NoticeCancel"));
    b->setEnabled(look_.cancelEnabled);
    connect(b, &QPushButton::clicked, this, [onCancel] {
      if (onCancel) onCancel();
    });
    buttons->addWidget(b);
  }
  if (look_.doneButton) {
    auto* b = new QPushButton(QStringLiteral("知道了"), this);
    b->setObjectName(QStringLiteral("NoticeDone"));
    b->setFlat(true);
    connect(b, &QPushButton::clicked, this, [onClose] {
      if (onClose) onClose();
    });
    buttons->addWidget(b);
  }
  v->addLayout(buttons);
}

// The layout and the motion must exist before the first rebuild(), which uses both. That direct
// call fills the overlay without waiting for a change in the model.
VelmoraTransferOverlay::VelmoraTransferOverlay(models::VelmoraTransfers& model, std::string peerKey, QWidget* parent)
    : QWidget(parent), model_(model), peer_key_(std::move(peerKey)) {
  setObjectName(QStringLiteral("VelmoraTransferOverlay"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  motion_ = new VelmoraTransferMotion(this);
  model_.attach();
  changes_ = model_.listen([this] { rebuild(); });
  rebuild();
}

VelmoraTransferOverlay::~VelmoraTransferOverlay() {
  *alive_ = false;
  // The subscription goes before the detach, so that nothing the detach sets off can call
  // rebuild() on an overlay being destroyed.
  changes_.reset();
  model_.detach();
}

void VelmoraTransferOverlay::rebuild() {
  // The old view stays until the new one is made: a change of identity lets it leave in motion.
  QWidget* old = body_;
  const std::string old_identity = identity_;
  // Deletion is deferred because rebuild() can run inside a click on the old body's own compact
  // button. Hiding and unparenting take the body out of the overlay at once all the same.
  auto drop_old = [this, &old] {
    if (old == nullptr) return;
    layout_->removeWidget(old);
    old->hide();
    old->setParent(nullptr);
    old->deleteLater();
    old = nullptr;
  };
  body_ = nullptr;
  notice_ = nullptr;
  compact_ = nullptr;
  const std::vector<models::VelmoraTransferTask> tasks = model_.overlayTasks(peer_key_);
  if (tasks.empty()) {
    identity_ = "empty";
    drop_old();
    // An overlay without tasks takes no room. Fixing the size sets both minimum and maximum to 0,
    // so both are released again below before a body is made.
    setFixedSize(0, 0);
    return;
  }
  setMinimumSize(0, 0);
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  const models::VelmoraTransferTask& task = tasks.front();
  const std::string key = task.key();
  // Collapsing belongs to one transfer: when another key comes to the front, its notice opens in
  // full.
  if (shown_key_ != key) {
    shown_key_ = key;
    collapsed_ = false;
  }
  body_ = new QWidget(this);
  auto* v = new QVBoxLayout(body_);
  v->setContentsMargins(0, 0, 0, 0);
  const std::weak_ptr<bool> alive = alive_;
  if (collapsed_) {
    identity_ = "collapsed:" + key;
    std::string label = "文件传输";
    // The guard keeps a total of 0 out of the division. With 1 of 3 done the label ends in 33%.
    if (auto total = task.total(); total && *total >= 1) {
      label += " · " + std::to_string(static_cast<int64_t>(std::floor(static_cast<double>(task.done()) /
                                                                        static_cast<double>(*total) * 100))) + "%";
    }
    compact_ = new QPushButton(q(label), body_);
    compact_->setObjectName(QStringLiteral("TransferCompact"));
    connect(compact_, &QPushButton::clicked, this, [this, alive] {
      if (alive.expired()) return;
      collapsed_ = false;
      rebuild();
    });
    v->addWidget(compact_);
  } else {
    identity_ = "expanded:" + key;
    // The cancel and dismiss handlers hold the model, a copy of the task and the peer key, but not
    // the overlay. The model has to outlive them.
    models::VelmoraTransfers* model = &model_;
    notice_ = new VelmoraTransferNotice(
        task.view(), [model, task] { runtime::start_detached(model->cancel(task)); },
        [model, peer = peer_key_] { model->dismissFinishedResults(peer); },
        [this, alive, key] {
          // A click from a notice whose task is no longer the one shown is ignored, so it can't
          // collapse its successor.
          if (alive.expired() || shown_key_ != key) return;
          collapsed_ = true;
          // Rebuilt after the click that asked for it has been handled.
          QMetaObject::invokeMethod(this, [this] { rebuild(); }, Qt::QueuedConnection);
        },
        body_);
    v->addWidget(notice_);
  }
  // Progress alone keeps the identity, so those rebuilds swap the body without motion. This must
  // come before drop_old(), since change() takes its picture from the old body while that is still
  // visible in its parent.
  if (identity_ != old_identity) motion_->change(body_, old);
  drop_old();
  layout_->addWidget(body_);
}

}  // namespace velmora::ui::desktop::widgets
