#include "velmora/ui/desktop/pages/file_location_bar.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include "velmora/ui/common/assets.hpp"
#include "velmora/ui/desktop/widgets/velmora_asset_icon.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"

namespace velmora::ui::desktop::pages {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

FileLocationBar::FileLocationBar(Hooks hooks, QWidget* parent) : QWidget(parent), hooks_(std::move(hooks)) {
  setObjectName(QStringLiteral("FileLocationBar"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(3, 2, 3, 2);
  bread_ = new QWidget(this);
  bread_->setObjectName(QStringLiteral("FileBreadcrumb"));
  auto* bread_row = new QHBoxLayout(bread_);
  bread_row->setContentsMargins(0, 0, 0, 0);
  crumb_scroll_ = new QScrollArea(bread_);
  crumb_scroll_->setFrameShape(QFrame::NoFrame);
  crumb_scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  crumb_scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  crumb_scroll_->setWidgetResizable(true);
  crumb_row_ = new QWidget(crumb_scroll_);
  crumb_layout_ = new QHBoxLayout(crumb_row_);
  crumb_layout_->setContentsMargins(0, 0, 0, 0);
  crumb_layout_->setSpacing(0);
  crumb_layout_->addStretch(1);
  crumb_scroll_->setWidget(crumb_row_);
  // As high as an item of the crumbs (the empty row's own hint is a few pixels).
  crumb_scroll_->setFixedHeight(fontMetrics().height() + 14);
  // The bar's own colour shows through, in either theme.
  crumb_scroll_->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
  crumb_scroll_->viewport()->setAutoFillBackground(false);
  crumb_row_->setAutoFillBackground(false);
  // A tap between the items reaches the bar (the scroll area would keep it).
  crumb_scroll_->viewport()->installEventFilter(this);
  crumb_row_->installEventFilter(this);
  bread_row->addWidget(crumb_scroll_, 1);
  drives_ = new QPushButton(QStringLiteral("\u25BE"), bread_);
  drives_->setObjectName(QStringLiteral("FilePaneDrives"));
  drives_->setFlat(true);
  drives_->setFixedWidth(27);
  bread_row->addWidget(drives_);
  row->addWidget(bread_, 1);
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("FilePanePath"));
  field_->setFrame(false);
  field_->installEventFilter(this);
  field_->hide();
  row->addWidget(field_, 1);
  search_ = new QPushButton(this);
  search_->setObjectName(QStringLiteral("FilePaneSearch"));
  search_->setFlat(true);
  search_->setIconSize(QSize(20, 20));
  search_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  row->addWidget(search_);

  connect(field_, &QLineEdit::returnPressed, this, [this] {
    if (hooks_.open) hooks_.open(field_->text().toStdString());
  });
  connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (status_ != LocationStatus::fileSearchBar) return;
    search_text_ = text.toStdString();
    if (hooks_.searchText) hooks_.searchText(search_text_);
  });
  connect(search_, &QPushButton::clicked, this, [this] { pressSearch(); });
  connect(drives_, &QPushButton::clicked, this, [this] { tasks_.add(openDriveMenu()); });
  setStatus(LocationStatus::bread);
}

FileLocationBar::~FileLocationBar() {
  *alive_ = false;
  if (field_ != nullptr) field_->removeEventFilter(this);
  delete drive_menu_.data();
}

void FileLocationBar::setDirectory(const std::string& path, bool windowsSide) {
  const bool changed = path != path_ || windowsSide != windows_;
  path_ = path;
  windows_ = windowsSide;
  if (status_ == LocationStatus::pathLocation && !field_->hasFocus()) field_->setText(q(path_));
  if (!changed) return;
  rebuildCrumbs();
  scrollCrumbsToEnd();
}

std::vector<QPushButton*> FileLocationBar::crumbs() const {
  std::vector<QPushButton*> out;
  for (int i = 0; i < crumb_layout_->count(); ++i) {
    if (auto* button = qobject_cast<QPushButton*>(crumb_layout_->itemAt(i)->widget())) out.push_back(button);
  }
  return out;
}

void FileLocationBar::rebuildCrumbs() {
  while (QLayoutItem* item = crumb_layout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  bool first = true;
  for (const models::BreadcrumbItem& item : models::pathBreadcrumb(path_, windows_)) {
    if (!first) {
      auto* arrow = new QLabel(QStringLiteral("\u203A"), crumb_row_);
      arrow->setObjectName(QStringLiteral("FileBreadcrumbArrow"));
      crumb_layout_->addWidget(arrow);
    }
    first = false;
    // Names come from the peer: plain text on a flat button.
    auto* button = new QPushButton(q(item.thisPc ? tr("This PC") : item.label), crumb_row_);
    button->setObjectName(QStringLiteral("FileBreadcrumbItem"));
    button->setFlat(true);
    button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    button->setStyleSheet(QStringLiteral("QPushButton{padding:0 4px;}"));
    const std::string target = item.path;
    connect(button, &QPushButton::clicked, this, [this, target] {
      if (hooks_.open) hooks_.open(target);
    });
    crumb_layout_->addWidget(button);
  }
  crumb_layout_->addStretch(1);
}

void FileLocationBar::scrollCrumbsToEnd() {
  if (hooks_.scheduler == nullptr) return;
  // After the new items are laid out, so that the deepest part of the path stays in view.
  std::weak_ptr<bool> alive = alive_;
  tasks_.add([](FileLocationBar* self, std::weak_ptr<bool> living, runtime::Scheduler& scheduler) -> runtime::Task<void> {
    auto pause = runtime::sleep_for(scheduler, std::chrono::milliseconds(200));
    co_await pause;
    if (living.expired()) co_return;
    QScrollBar* bar = self->crumb_scroll_->horizontalScrollBar();
    auto* glide = new QPropertyAnimation(bar, "value", bar);
    glide->setDuration(200);
    glide->setEasingCurve(QEasingCurve::OutCubic);
    glide->setStartValue(bar->value());
    glide->setEndValue(bar->maximum());
    glide->start(QAbstractAnimation::DeleteWhenStopped);
  }(this, alive, *hooks_.scheduler));
}

void FileLocationBar::paintSearchButton() {
  const LocationStatus status = status_;
  // An icon button by the mode: Search, a close sign in the disabled colour while a path is edited, Clear.
  const QColor ink = palette().color(status == LocationStatus::pathLocation ? QPalette::Disabled : QPalette::Normal,
                                     QPalette::WindowText);
  widgets::AssetIconRequest picture;
  picture.assetName = status == LocationStatus::bread ? "assets/search.svg" : "assets/close.svg";
  picture.product = true;
  picture.colour = ink.rgba();
  picture.colorFilter = ink.rgba();
  picture.width = 20;
  picture.height = 20;
  search_->setText(QString());
  search_->setIcon(QIcon(QPixmap::fromImage(widgets::render_asset_icon(picture, devicePixelRatioF()))));
  const std::string tip = status == LocationStatus::bread           ? tr("Search")
                          : status == LocationStatus::fileSearchBar ? tr("Clear")
                                                                    : std::string();
  search_->setToolTip(q(tip));
  search_->setAccessibleName(q(tip));
  search_->setEnabled(status != LocationStatus::pathLocation);
  // In front of the field: a folder while a path is edited, a magnifier while searching.
  if (field_icon_ == nullptr) field_icon_ = field_->addAction(QIcon(), QLineEdit::LeadingPosition);
  widgets::AssetIconRequest front = picture;
  front.assetName = status == LocationStatus::fileSearchBar ? "assets/search.svg" : "assets/folder.svg";
  const QColor normal = palette().color(QPalette::Normal, QPalette::WindowText);
  front.colour = normal.rgba();
  front.colorFilter = normal.rgba();
  front.width = front.height = 16;
  field_icon_->setIcon(QIcon(QPixmap::fromImage(widgets::render_asset_icon(front, devicePixelRatioF()))));
}

void FileLocationBar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange && search_ != nullptr) paintSearchButton();
}

void FileLocationBar::setStatus(LocationStatus status) {
  status_ = status;
  const bool bread = status == LocationStatus::bread;
  bread_->setVisible(bread);
  field_->setVisible(!bread);
  if (status == LocationStatus::pathLocation) {
    field_->setText(q(path_));
    field_->setPlaceholderText(QString());
  } else if (status == LocationStatus::fileSearchBar) {
    field_->setText(q(search_text_));
    field_->setPlaceholderText(q(tr("Search")));
  }
  field_->setCursorPosition(field_->text().size());
  paintSearchButton();
  if (!bread) {
    // On the next turn, when the mode still holds.
    QPointer<FileLocationBar> self(this);
    const LocationStatus wanted = status;
    QTimer::singleShot(0, this, [self, wanted] {
      if (self && self->status_ == wanted) self->field_->setFocus(Qt::OtherFocusReason);
    });
  }
}

void FileLocationBar::tapBar() {
  setStatus(status_ == LocationStatus::bread ? LocationStatus::pathLocation : LocationStatus::bread);
}

void FileLocationBar::pressSearch() {
  switch (status_) {
    case LocationStatus::bread:
      setStatus(LocationStatus::fileSearchBar);
      break;
    case LocationStatus::pathLocation:
      break;
    case LocationStatus::fileSearchBar:
      search_text_.clear();
      if (hooks_.searchText) hooks_.searchText(search_text_);
      setStatus(LocationStatus::bread);
      break;
  }
}

void FileLocationBar::mousePressEvent(QMouseEvent* event) {
  QWidget::mousePressEvent(event);
  if (event->button() != Qt::LeftButton) return;
  // Not on the field, the search button or a breadcrumb item (those take their own presses).
  tapBar();
}

bool FileLocationBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_ && event->type() == QEvent::FocusOut && status_ == LocationStatus::pathLocation) {
    if (hooks_.log) hooks_.log("focus changed on local");
    setStatus(LocationStatus::bread);
  } else if ((watched == crumb_scroll_->viewport() || watched == crumb_row_) &&
             event->type() == QEvent::MouseButtonPress &&
             static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    tapBar();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

runtime::Task<void> FileLocationBar::openDriveMenu() {
  delete drive_menu_.data();
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("FileDriveMenu"));
  drive_menu_ = menu;
  const QColor ink = palette().color(QPalette::WindowText);
  auto symbol = [&ink](const char* name) { return QIcon(QPixmap::fromImage(widgets::render_symbol(name, 16, ink.rgba()))); };
  auto add = [this, menu](const QString& label, const std::string& path, const QIcon& icon = QIcon()) {
    QAction* action = menu->addAction(icon, label);
    connect(action, &QAction::triggered, this, [this, path] {
      if (hooks_.open) hooks_.open(path);
    });
  };
  add(windows_ ? q(tr("This PC")) : QStringLiteral("/"), "/", windows_ ? symbol("monitor") : QIcon());
  menu->addSeparator();
  if (windows_ && hooks_.readDrives) {
    std::weak_ptr<bool> alive = alive_;
    const std::function<void()> dismiss = hooks_.showLoading ? hooks_.showLoading() : std::function<void()>();
    runtime::Task<models::ListingResult> reading = hooks_.readDrives();
    models::ListingResult drives = co_await std::move(reading);
    if (dismiss) dismiss();
    if (alive.expired() || drive_menu_ != menu) co_return;
    if (drives) {
      QImage disk = common::icon_hard_drive().scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation);
      const QIcon drive_icon(QPixmap::fromImage(disk));
      for (const models::FileEntry& drive : drives->entries) add(q(drive.name), drive.name + "\\", drive_icon);
      menu->addSeparator();
    } else if (hooks_.log) {
      hooks_.log("buildBread fetchDirectory err=" + drives.error());
    }
  }
  // Under the breadcrumb, as wide as it.
  menu->setMinimumWidth(bread_->width());
  menu->popup(bread_->mapToGlobal(QPoint(0, bread_->height() + 1)));
}

}  // namespace velmora::ui::desktop::pages
