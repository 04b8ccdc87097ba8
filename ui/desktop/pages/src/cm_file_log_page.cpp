#include "velmora/ui/desktop/pages/cm_file_log_page.hpp"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QScrollArea>
#include <QTransform>
#include <cmath>

#include "velmora/ui/common/formatters.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"

namespace velmora::ui::desktop::pages {

using models::CmFileAction;
using models::CmFileLog;
using models::CmJobState;

namespace {

constexpr common::Argb kLabelColour = 0xFF8C8C8C;

QLabel* plain(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

QLabel* secondary(const QString& text, QWidget* parent) {
  QLabel* label = plain(text, parent);
  label->setStyleSheet(QStringLiteral("color:grey;font-size:12px;"));
  return label;
}

const char* action_symbol(CmFileAction action) {
  switch (action) {
    case CmFileAction::remoteToLocal:
    case CmFileAction::localToRemote: return "connect";
    case CmFileAction::remove: return "trash";
    case CmFileAction::createDir: return "folder";
    case CmFileAction::rename: return "edit";
    case CmFileAction::none: break;
  }
  return "";
}

}  // namespace

std::string cmFileActionLabel(CmFileAction action) {
  switch (action) {
    case CmFileAction::remoteToLocal: return "Send";
    case CmFileAction::localToRemote: return "Receive";
    case CmFileAction::remove: return "Delete";
    case CmFileAction::createDir: return "Create Folder";
    case CmFileAction::rename: return "Rename";
    case CmFileAction::none: break;
  }
  return {};
}

std::string cmFileProgressText(int64_t finished, int64_t total) {
  if (total <= 0) return "0%";
  const double ratio = std::clamp(static_cast<double>(finished) / static_cast<double>(total), 0.0, 1.0);
  return std::to_string(static_cast<int>(std::lround(ratio * 100))) + "%";
}

CmFileLogPage::CmFileLogPage(models::CmFileModel& files, std::function<std::string(const std::string&)> translate,
                             QWidget* parent)
    : QWidget(parent), files_(files), translate_(std::move(translate)) {
  setObjectName(QStringLiteral("cmFileLogPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);

  empty_ = new QWidget(this);
  empty_->setObjectName(QStringLiteral("cmFileLogEmpty"));
  empty_->setAttribute(Qt::WA_StyledBackground);
  empty_->setStyleSheet(QStringLiteral("#cmFileLogEmpty{border-radius:15px;background:palette(base);}"));
  auto* empty_column = new QVBoxLayout(empty_);
  empty_column->setSpacing(10);
  auto* icon = new QLabel(empty_);
  icon->setPixmap(widgets::symbol_pixmap("connect", 40, kLabelColour));
  icon->setAlignment(Qt::AlignCenter);
  empty_column->addWidget(icon);
  QLabel* text = plain(QString::fromStdString(tr("No transfers in progress")), empty_);
  text->setObjectName(QStringLiteral("cmFileLogEmptyText"));
  text->setAlignment(Qt::AlignCenter);
  QFont larger = text->font();
  larger.setPointSizeF(larger.pointSizeF() * 1.2);
  text->setFont(larger);
  text->setStyleSheet(QStringLiteral("color:%1;").arg(QColor::fromRgba(kLabelColour).name()));
  empty_column->addWidget(text);
  column->addStretch(1);
  column->addWidget(empty_, 0, Qt::AlignCenter);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("cmFileLogList"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  list_ = new QWidget();
  list_column_ = new QVBoxLayout(list_);
  list_column_->setContentsMargins(0, 0, 0, 0);
  list_column_->setSpacing(5);
  scroll->setWidget(list_);
  column->addWidget(scroll, 1);
  column->addStretch(1);
  list_ = scroll;

  shown_changes_ = files_.shownLog.listen([this](const std::shared_ptr<models::CmFileLogList>&) { followShownLog(); });
  followShownLog();
}

CmFileLogPage::~CmFileLogPage() {
  log_changes_.reset();
  shown_changes_.reset();
}

std::string CmFileLogPage::tr(const std::string& key) const { return translate_ ? translate_(key) : key; }

void CmFileLogPage::followShownLog() {
  log_changes_.reset();
  if (const auto& log = files_.shownLog.get()) {
    log_changes_ = log->listen([this](const std::vector<CmFileLog>&) { rebuild(); });
  }
  rebuild();
}

int CmFileLogPage::entryCount() const {
  int count = 0;
  for (int i = 0; i < list_column_->count(); ++i) {
    if (list_column_->itemAt(i)->widget() != nullptr) ++count;
  }
  return count;
}

void CmFileLogPage::rebuild() {
  while (QLayoutItem* item = list_column_->takeAt(0)) {
    // Nothing in a card starts a redraw, so a card can go at once.
    delete item->widget();
    delete item;
  }
  const auto& log = files_.shownLog.get();
  const std::vector<CmFileLog> empty;
  const std::vector<CmFileLog>& entries = log ? log->get() : empty;
  empty_->setVisible(entries.empty());
  list_->setVisible(!entries.empty());
  for (const CmFileLog& entry : entries) list_column_->addWidget(entryCard(entry));
  list_column_->addStretch(1);
}

QWidget* CmFileLogPage::entryCard(const CmFileLog& entry) {
  auto* card = new QWidget();
  card->setObjectName(QStringLiteral("cmFileLogEntry"));
  card->setAttribute(Qt::WA_StyledBackground);
  card->setStyleSheet(QStringLiteral("#cmFileLogEntry{border-radius:10px;background:palette(base);}"));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(15, 10, 10, 10);
  row->setSpacing(16);

  auto* action = new QWidget(card);
  action->setFixedWidth(50);
  auto* action_column = new QVBoxLayout(action);
  action_column->setContentsMargins(0, 0, 0, 0);
  if (entry.action != CmFileAction::none) {
    auto* icon = new QLabel(action);
    QPixmap picture = widgets::symbol_pixmap(action_symbol(entry.action), 24, kLabelColour);
    // The arrow points the other way for what this computer receives.
    if (entry.action == CmFileAction::localToRemote) picture = picture.transformed(QTransform().rotate(180));
    icon->setPixmap(picture);
    icon->setAlignment(Qt::AlignCenter);
    action_column->addWidget(icon);
    QLabel* label = plain(QString::fromStdString(tr(cmFileActionLabel(entry.action))), action);
    label->setObjectName(QStringLiteral("cmFileLogAction"));
    label->setAlignment(Qt::AlignCenter);
    action_column->addWidget(label);
  }
  row->addWidget(action);

  auto* column = new QVBoxLayout();
  column->setSpacing(2);
  QLabel* path = plain(QString::fromStdString(entry.path), card);
  path->setObjectName(QStringLiteral("cmFileLogPath"));
  path->setWordWrap(true);
  column->addWidget(path);
  const bool running = entry.state == CmJobState::inProgress;
  if (entry.totalSize > 0) {
    column->addWidget(secondary(
        QString::fromStdString(tr("Total") + " " + common::readableFileSize(static_cast<double>(entry.totalSize))),
        card));
  }
  if (entry.totalSize > 0 && running) {
    column->addWidget(secondary(QString::fromStdString(tr("Speed") + " " + common::readableFileSize(entry.speed) + "/s"),
                                card));
  }
  const bool transfer =
      entry.action == CmFileAction::remoteToLocal || entry.action == CmFileAction::localToRemote;
  if (transfer && !running) {
    QLabel* status = secondary(QString::fromStdString(tr(entry.display())), card);
    status->setObjectName(QStringLiteral("cmFileLogStatus"));
    column->addWidget(status);
  }
  if (entry.totalSize > 0 && running) {
    auto* bar = new QProgressBar(card);
    bar->setObjectName(QStringLiteral("cmFileLogProgress"));
    bar->setRange(0, 1000);
    bar->setValue(static_cast<int>(std::lround(
        1000.0 * std::clamp(static_cast<double>(entry.finishedSize) / static_cast<double>(entry.totalSize), 0.0, 1.0))));
    bar->setTextVisible(true);
    bar->setAlignment(Qt::AlignCenter);
    bar->setFormat(QString::fromStdString(cmFileProgressText(entry.finishedSize, entry.totalSize)));
    column->addWidget(bar);
  }
  row->addLayout(column, 1);
  return card;
}

}  // namespace velmora::ui::desktop::pages
