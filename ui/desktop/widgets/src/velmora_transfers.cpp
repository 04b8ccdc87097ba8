/*
 * Lists the transfers in a dialog and provides the button that opens it. Both listen to the same
 * model and draw themselves anew from it in rebuild(); the texts and flags of a row come from
 * transferRowLook(). Each attach to the model is matched by one detach: the dialog holds its own
 * for its lifetime, the button for as long as it is shown.
 */
#include "velmora/ui/desktop/widgets/velmora_transfers.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QScreen>
#include <QVBoxLayout>

#include "velmora/ui/desktop/widgets/velmora_transfer_notice.hpp"

namespace velmora::ui::desktop::widgets {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Plain text keeps markup in a file or peer name from being rendered.
QLabel* plain(const std::string& text, QWidget* parent) {
  auto* label = new QLabel(q(text), parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

}  // namespace

VelmoraTransferList::VelmoraTransferList(models::VelmoraTransfers& model, QWidget* parent)
    : QDialog(parent), model_(model) {
  setObjectName(QStringLiteral("VelmoraTransferList"));
  setWindowTitle(QStringLiteral("文件传输"));
  setMaximumWidth(kMaxWidth);
  auto* v = new QVBoxLayout(this);
  auto* header = new QHBoxLayout();
  auto* title = new QLabel(QStringLiteral("文件传输"), this);
  title->setStyleSheet(QStringLiteral("font-weight:600;"));
  header->addWidget(title, 1);
  auto* close = new QPushButton(QStringLiteral("×"), this);
  close->setFlat(true);
  close->setToolTip(QStringLiteral("收起列表，传输继续"));
  // Accepting ends the dialog and touches no task.
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  header->addWidget(close);
  v->addLayout(header);
  summary_ = new QLabel(this);
  summary_->setObjectName(QStringLiteral("TransferSummary"));
  v->addWidget(summary_);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  rows_body_ = new QWidget(scroll);
  rows_ = new QVBoxLayout(rows_body_);
  rows_->setContentsMargins(0, 0, 0, 0);
  scroll->setWidget(rows_body_);
  v->addWidget(scroll, 1);
  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("TransferMessage"));
  message_->setTextFormat(Qt::PlainText);
  message_->setStyleSheet(QStringLiteral("color:#d64545;"));
  v->addWidget(message_);
  v->addWidget(new QLabel(QStringLiteral("收起列表后传输继续。不同会话的任务分别显示。"), this));
  // Comes after the labels and the row layout are made, because rebuild() writes to them.
  model_.attach();
  changes_ = model_.listen([this] { rebuild(); });
  rebuild();
}

VelmoraTransferList::~VelmoraTransferList() {
  // Unsubscribed first, so that a change reported during the detach finds no half-destroyed
  // dialog.
  changes_.reset();
  model_.detach();
}

void VelmoraTransferList::rebuild() {
  summary_->setText(QString::number(model_.activeCount()) + QStringLiteral(" 个进行中 · 当前运行期间的最近结果"));
  message_->setText(q(model_.message()));
  message_->setVisible(!model_.message().empty());
  // Empties the layout from the front, including the final stretch, which has no widget. Rows are
  // deleted later because a click on one of their buttons may still be in progress.
  while (QLayoutItem* item = rows_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    // takeAt() gives up ownership of the item, and deleting the item doesn't delete its widget.
    delete item;
  }
  // These point to buttons of the rows just dropped.
  cancels_.clear();
  bool first = true;
  for (const models::VelmoraTransferTask& task : model_.tasks()) {
    if (!first) {
      auto* line = new QFrame(rows_body_);
      line->setFrameShape(QFrame::HLine);
      rows_->addWidget(line);
    }
    first = false;
    const TransferRowLook look = transferRowLook(task);
    auto* row = new QWidget(rows_body_);
    auto* r = new QVBoxLayout(row);
    auto* phase = plain(look.phase, row);
    if (look.phaseIsError) phase->setStyleSheet(QStringLiteral("color:#d64545;"));
    r->addWidget(phase);
    r->addWidget(plain(look.name, row));
    r->addWidget(plain(look.peerLine, row));
    if (!look.bytes.empty()) r->addWidget(plain(look.bytes + "  " + look.percent, row));
    if (look.progressBar) {
      auto* bar = new QProgressBar(row);
      bar->setMaximumHeight(4);
      bar->setTextVisible(false);
      // Without a fraction the bar is drawn busy, as in the notice.
      if (look.fraction) {
        bar->setRange(0, 1000);
        bar->setValue(static_cast<int>(*look.fraction * 1000));
      } else {
        bar->setRange(0, 0);
      }
      r->addWidget(bar);
    }
    if (!look.speed.empty()) r->addWidget(plain(look.speed, row));
    if (!look.detail.empty()) {
      auto* detail = plain(look.detail, row);
      if (look.phaseIsError) detail->setStyleSheet(QStringLiteral("color:#d64545;"));
      r->addWidget(detail);
    }
    QPushButton* cancel = nullptr;
    if (look.cancelButton) {
      cancel = new QPushButton(q(look.cancelLabel), row);
      cancel->setEnabled(look.cancelEnabled);
      models::VelmoraTransfers* model = &model_;
      // The row is the context, so the connection ends with it. The task is copied, since the
      // loop's reference doesn't last until the click.
      connect(cancel, &QPushButton::clicked, row, [model, task] { runtime::start_detached(model->cancel(task)); });
      r->addWidget(cancel, 0, Qt::AlignRight);
    }
    // A row without a button adds a null entry, so that indexes here match the order of the tasks.
    cancels_.push_back(cancel);
    rows_->addWidget(row);
  }
  rows_->addStretch(1);
}

// Blocks in exec() until the dialog is closed; the dialog lives on the stack and detaches from the
// model on return.
void showVelmoraTransfers(QWidget* parent, models::VelmoraTransfers& model) {
  VelmoraTransferList list(model, parent);
  // At the top right of the window, 20 from its edges, and never taller than the screen allows.
  if (parent != nullptr) {
    QWidget* window = parent->window();
    const QRect frame = window->geometry();
    // Without a screen 800 is assumed, and the limit below is at least 100. An available height of
    // 1080 gives 1040.
    const int height = window->screen() != nullptr ? window->screen()->availableGeometry().height() - 40 : 800;
    list.setMaximumHeight(std::max(height, 100));
    // Sized before the move, which needs the final width: with the window's right() at 1099 and a
    // list 400 wide, the left edge lands at 1099 - 20 - 400 = 679.
    list.adjustSize();
    list.move(frame.right() - 20 - list.width(), frame.top() + 20);
  }
  list.exec();
}

// Listens from the start but doesn't attach here; showEvent() does that.
VelmoraTransferEntry::VelmoraTransferEntry(models::VelmoraTransfers& model, QWidget* parent)
    : QPushButton(parent), model_(model) {
  setObjectName(QStringLiteral("VelmoraTransferEntry"));
  changes_ = model_.listen([this] { rebuild(); });
  connect(this, &QPushButton::clicked, this, [this] { showVelmoraTransfers(this, model_); });
  rebuild();
}

VelmoraTransferEntry::~VelmoraTransferEntry() {
  changes_.reset();
  // An entry destroyed while shown still owes its detach: hideEvent() of this class no longer runs
  // once the base classes are being destroyed.
  if (attached_) model_.detach();
}

// The entry polls while it is shown: otherwise a window without another transfer view would never learn of a
// transfer, and the entry would never appear.
void VelmoraTransferEntry::showEvent(QShowEvent* event) {
  QPushButton::showEvent(event);
  // Show events can repeat, for instance when a window is restored, and the flag keeps them from
  // attaching twice.
  if (!attached_) {
    attached_ = true;
    model_.attach();
  }
}

void VelmoraTransferEntry::hideEvent(QHideEvent* event) {
  QPushButton::hideEvent(event);
  if (attached_) {
    attached_ = false;
    model_.detach();
  }
}

void VelmoraTransferEntry::rebuild() {
  const int active = model_.activeCount();
  // Two active transfers add " · 2"; with none active but results left, the label stands alone and
  // can still be clicked.
  setText(QStringLiteral("文件传输") + (active >= 1 ? QStringLiteral(" · %1").arg(active) : QString()));
  // Drawn empty while the list is: the entry stays in place so that it keeps the list polled.
  setFlat(model_.tasks().empty());
  // Disabled while there are no tasks, so a click on the blank button opens no empty list.
  setEnabled(!model_.tasks().empty());
  if (model_.tasks().empty()) setText(QString());
}

}  // namespace velmora::ui::desktop::widgets
