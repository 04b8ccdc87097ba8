#include "velmora/ui/desktop/pages/online_status_view.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace velmora::ui::desktop::pages {

StatusStripLook status_strip_look(bool svcStopped, models::SvcStatus status, bool usingPublicServer,
                                  bool incomingOnly) {
  StatusStripLook look;
  if (svcStopped) {
    look.dot = StatusDot::orange;
    look.message = "Service is not running";
    look.startLink = true;
    return look;
  }
  switch (status) {
    case models::SvcStatus::connecting:
      look.dot = StatusDot::orange;
      look.message = "connecting_status";
      break;
    case models::SvcStatus::ready:
      look.dot = StatusDot::green;
      look.message = "Ready";
      look.setupHint = usingPublicServer && !incomingOnly;
      break;
    case models::SvcStatus::notReady:
      look.dot = StatusDot::red;
      look.message = "not_ready_status";
      break;
  }
  return look;
}

namespace {

QLabel* link(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  font.setUnderline(true);
  label->setFont(font);
  label->setCursor(Qt::PointingHandCursor);
  return label;
}

}  // namespace

OnlineStatusView::OnlineStatusView(Deps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  setObjectName(QStringLiteral("onlineStatus"));
  dot_ = new QWidget(this);
  dot_->setFixedSize(8, 8);
  message_ = new QLabel(this);
  message_->setTextFormat(Qt::PlainText);
  QFont font = message_->font();
  font.setPointSizeF(14);
  message_->setFont(font);
  start_ = link(this);
  start_->setText(QString::fromStdString(label_of("Start service")));
  start_->installEventFilter(this);
  setup_ = link(this);
  setup_->setText(QString::fromStdString(", " + label_of("setup_server_tip")));
  setup_->installEventFilter(this);
  if (deps_.incomingOnly) {
    message_->setFixedWidth(226);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 8, 0);
    auto* row = new QHBoxLayout();
    row->addWidget(dot_);
    row->addWidget(message_, 1);
    column->addLayout(row);
    auto* below = new QHBoxLayout();
    below->setContentsMargins(16, 0, 0, 0);
    below->addWidget(start_);
    below->addStretch(1);
    column->addLayout(below);
    setup_->hide();
  } else {
    setFixedHeight(42);
    auto* row = new QHBoxLayout(this);
    row->addWidget(dot_);
    row->addWidget(message_);
    row->addWidget(start_);
    row->addWidget(setup_);
    row->addStretch(1);
  }
  auto again = [this](const auto&) { refresh(); };
  if (deps_.svcStopped != nullptr) stopped_ = deps_.svcStopped->listen(again);
  if (deps_.status != nullptr) status_ = deps_.status->listen(again);
  if (deps_.usingPublicServer != nullptr) public_ = deps_.usingPublicServer->listen(again);
  refresh();
}

void OnlineStatusView::refresh() {
  look_ = status_strip_look(deps_.svcStopped != nullptr && deps_.svcStopped->get(),
                            deps_.status != nullptr ? deps_.status->get() : models::SvcStatus::notReady,
                            deps_.usingPublicServer == nullptr || deps_.usingPublicServer->get(), deps_.incomingOnly);
  const char* colour = look_.dot == StatusDot::orange ? "#FF9800" : look_.dot == StatusDot::green ? "#4CAF50" : "#F44336";
  dot_->setStyleSheet(QStringLiteral("background:%1;border-radius:4px;").arg(QLatin1String(colour)));
  if (deps_.onSvcStatusChanged) deps_.onSvcStatusChanged();
  message_->setText(QString::fromStdString(label_of(look_.message)));
  start_->setVisible(look_.startLink);
  setup_->setVisible(look_.setupHint);
}

bool OnlineStatusView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    if (watched == start_ && deps_.startService) deps_.startService();
    if (watched == setup_ && deps_.openServerPlans) deps_.openServerPlans();
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace velmora::ui::desktop::pages
