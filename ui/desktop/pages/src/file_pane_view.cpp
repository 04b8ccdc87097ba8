#include "velmora/ui/desktop/pages/file_pane_view.hpp"

#include <QContextMenuEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QStyleHints>
#include <QToolTip>
#include <QTransform>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <tuple>
#include <unordered_set>

#include "velmora/ui/common/assets.hpp"
#include "velmora/ui/common/formatters.hpp"
#include "velmora/ui/common/small_controls.hpp"
#include "velmora/ui/common/views/small_control_views.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/desktop/pages/file_columns.hpp"
#include "velmora/ui/desktop/pages/file_name_dialog.hpp"
#include "velmora/ui/desktop/widgets/menu_button.hpp"
#include "velmora/ui/desktop/widgets/velmora_asset_icon.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::desktop::pages {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

FilePaneView::FilePaneView(models::SessionContext& context, models::FileTransferModel& files,
                           bridge::SessionId sessionId, bool isLocal, std::function<bool()> peerIsWindows,
                           QWidget* parent)
    : QWidget(parent),
      context_(context),
      files_(files),
      controller_(std::make_unique<models::FileController>(context, files, std::move(sessionId), isLocal,
                                                           std::move(peerIsWindows))) {
  setObjectName(isLocal ? QStringLiteral("LocalFilePane") : QStringLiteral("RemoteFilePane"));
  doubleClickInterval = [] { return QGuiApplication::styleHints()->mouseDoubleClickInterval(); };
  auto* layout = new QVBoxLayout(this);
  auto* header = new QHBoxLayout();
  // The side's platform picture sits on the blue square of the file manager, so that it shows in either theme.
  platform_icon_ = new QLabel(this);
  platform_icon_->setObjectName(QStringLiteral("FilePanePlatform"));
  platform_icon_->setFixedSize(24, 24);
  platform_icon_->setAlignment(Qt::AlignCenter);
  platform_icon_->setStyleSheet(QStringLiteral("#FilePanePlatform{background:#0071FF;border-radius:5px;}"));
  platform_icon_->hide();
  platform_busy_ = new QProgressBar(this);
  platform_busy_->setObjectName(QStringLiteral("FilePanePlatformBusy"));
  platform_busy_->setRange(0, 0);  // busy: no end known
  platform_busy_->setTextVisible(false);
  platform_busy_->setFixedSize(20, 8);
  header->addWidget(platform_icon_);
  header->addWidget(platform_busy_);
  auto* title = new QLabel(q(tr(isLocal ? "Local Computer" : "Remote Computer")), this);
  title->setObjectName(QStringLiteral("FilePaneTitle"));
  header->addWidget(title, 1);
  layout->addLayout(header);
  FileLocationBar::Hooks bar;
  bar.open = [this](const std::string& path) { open(path); };
  bar.searchText = [this](const std::string& text) { onSearchText(text); };
  bar.readDrives = [this]() -> runtime::Task<models::ListingResult> {
    const models::PaneSide at = side();
    return at.isLocal ? files_.readLocalDir("/", at.showHidden) : files_.readRemoteDir("/", at.isWindows, at.showHidden);
  };
  if (!isLocal) {
    // The remote side's drives may take a while: "Waiting" shows over the session meanwhile.
    bar.showLoading = [this]() -> std::function<void()> {
      if (dialogs_ == nullptr) return {};
      common::OverlayDialogManager* manager = dialogs_;
      const std::string tag =
          manager->showLoading("Waiting", {}, context_.isProduct(), [this](const std::string& t) { return tr(t); });
      // Taken away by its tag, also when the pane went during the read.
      return [manager, alive = manager->aliveToken(), tag] {
        if (!alive.expired()) manager->dismissByTag(tag);
      };
    };
  }
  bar.translate = [this](const std::string& text) { return tr(text); };
  bar.log = [this](const std::string& line) { context_.debug(line); };
  bar.scheduler = &context_.scheduler;
  location_ = new FileLocationBar(std::move(bar), this);
  auto* moving = new QHBoxLayout();
  moving->addWidget(iconButton("FilePaneBack", "Back", [this] { goBack(); }));
  moving->addWidget(iconButton("FilePaneUp", "Parent directory", [this] { goUp(); }));
  moving->addWidget(location_, 1);
  moving->addWidget(iconButton("FilePaneRefresh", "Refresh File", [this] { refresh(); }));
  layout->addLayout(moving);
  // The transfer buttons of the two panes face each other across the page.
  send_ = new QPushButton(q(tr(isLocal ? "Send" : "Receive")), this);
  send_->setObjectName(QStringLiteral("FilePaneSend"));
  send_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  // The local pane's arrow follows its label.
  if (isLocal) send_->setLayoutDirection(Qt::RightToLeft);
  auto* changing = new QHBoxLayout();
  if (!isLocal) {
    changing->addWidget(send_);
    changing->addStretch(1);
  }
  changing->addWidget(iconButton("FilePaneHome", "Home", [this] { controller_->goToHomeDirectory(); }));
  changing->addWidget(iconButton("FilePaneNewFolder", "Create Folder", [this] { askNewFolder(); }));
  delete_ = iconButton("FilePaneDelete", "Delete", [this] { removeSelection(); });
  changing->addWidget(delete_);
  changing->addWidget(iconButton("FilePaneMore", "More", [this] { openMoreMenu(QCursor::pos()); }));
  if (isLocal) {
    changing->addStretch(1);
    changing->addWidget(send_);
  }
  layout->addLayout(changing);
  list_ = new QTreeView(this);
  list_->setObjectName(QStringLiteral("FilePaneList"));
  rows_ = new FileListModel({q(tr("Name")), q(tr("Modified")), q(tr("Size"))}, list_);
  rows_->setRows(&controller_->entries(), &shown_rows_);
  list_->setModel(rows_);
  list_->setItemDelegate(new FileRowDelegate(list_));
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  // Every row is as high as the first: the view sizes the list without asking each row.
  list_->setUniformRowHeights(true);
  // The selection is the controller's (it never takes a drive); the view only draws it.
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setMouseTracking(true);
  // Name and modified have the widths the columns keep; size takes the rest.
  list_->header()->setStretchLastSection(true);
  list_->header()->setSectionResizeMode(0, QHeaderView::Interactive);
  list_->header()->setSectionResizeMode(1, QHeaderView::Interactive);
  list_->header()->setMinimumSectionSize(1);
  list_->header()->setSectionsClickable(true);
  list_->header()->setSectionsMovable(false);
  list_->header()->setSortIndicatorShown(true);
  list_->header()->setSortIndicator(0, Qt::AscendingOrder);
  list_->viewport()->installEventFilter(this);
  layout->addWidget(list_, 1);

  connect(send_, &QPushButton::clicked, this, [this] {
    std::vector<models::SelectedEntry> chosen = selection();
    controller_->selection().clear();
    selectionChanged();
    if (!chosen.empty() && onSend) onSend(std::move(chosen));
  });
  // A divider dragged moves the border between its two columns, neither side narrower than the minimum.
  connect(list_->header(), &QHeaderView::sectionResized, this, [this](int column, int oldSize, int newSize) {
    if (applying_widths_ || column > 1) return;
    dragColumnBorder(column, static_cast<double>(newSize - oldSize));
  });
  // A click on a column sorts by it; a second click on the same column turns the direction.
  connect(list_->header(), &QHeaderView::sectionClicked, this, [this](int column) {
    const models::SortBy by = column == 1 ? models::SortBy::kModified
                              : column == 2 ? models::SortBy::kSize
                                            : models::SortBy::kName;
    const bool ascending = by == controller_->sortBy() ? !controller_->sortAscending() : true;
    controller_->changeSortStyle(by, ascending);
  });
  // Typing the first letters of a name jumps to it; the same letter again steps through the matches.
  new common::views::ListSearchActionListener(
      list_, [this](const std::string& text) { findEntry(text, true); },
      [this](const std::string& text) { findEntry(text, false); });
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               context_.scheduler.now().time_since_epoch()).count();
  last_click_ms_ = now - doubleClickInterval() - 1000;
  paintIcons();
  selectionChanged();
  QPointer<FilePaneView> self(this);
  controller_->addListener([self] {
    if (!self) return;
    ++self->listing_number_;  // new entries: a tap on them begins no double click of the old ones
    self->showListing();
  });
}

void FilePaneView::setSession(common::OverlayDialogManager* dialogs, std::function<std::string()> peerVersion) {
  dialogs_ = dialogs;
  peer_version_ = std::move(peerVersion);
}

QAbstractButton* FilePaneView::iconButton(const char* name, const std::string& tooltip, std::function<void()> action) {
  // The box takes the pane's own background; the hover shade shows in either theme.
  auto* made = new widgets::MenuButton(std::move(action), QColor(0, 0, 0, 0), QColor(128, 128, 128, 60), QIcon(),
                                       QSize(20, 20), q(tr(tooltip)), QMargins(2, 2, 2, 2), this);
  made->setObjectName(QString::fromLatin1(name));
  made->setAccessibleName(q(tr(tooltip)));
  return made;
}

void FilePaneView::paintIcons() {
  const QColor ink = palette().color(QPalette::WindowText);
  const common::Argb tint = ink.rgba();
  auto picture = [this, tint](const char* asset, int quarterTurns, int size) {
    widgets::AssetIconRequest request;
    request.assetName = asset;
    // The kit's symbol for the asset, in the pane's ink (the program carries no picture of these assets).
    request.product = true;
    request.colour = tint;
    request.colorFilter = tint;
    request.width = size;
    request.height = size;
    QImage image = widgets::render_asset_icon(request, devicePixelRatioF());
    if (quarterTurns != 0) image = image.transformed(QTransform().rotate(90.0 * quarterTurns));
    return QIcon(QPixmap::fromImage(image));
  };
  const std::vector<std::tuple<const char*, const char*, int>> icons = {
      {"FilePaneBack", "assets/arrow.svg", 2},         {"FilePaneUp", "assets/arrow.svg", 3},
      {"FilePaneRefresh", "assets/refresh.svg", 0},    {"FilePaneHome", "assets/home.svg", 0},
      {"FilePaneNewFolder", "assets/folder_new.svg", 0}, {"FilePaneDelete", "assets/trash.svg", 0},
      {"FilePaneMore", "assets/dots.svg", 0}};
  for (const auto& [name, asset, turns] : icons) {
    if (auto* button = findChild<QAbstractButton*>(QString::fromLatin1(name))) button->setIcon(picture(asset, turns, 20));
  }
  // The drive picture in the ink at 70 %.
  QImage drive = common::icon_hard_drive().scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                     .convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < drive.height(); ++y) {
    for (int x = 0; x < drive.width(); ++x) {
      const QColor at = drive.pixelColor(x, y);
      drive.setPixelColor(x, y, QColor(ink.red(), ink.green(), ink.blue(), static_cast<int>(at.alpha() * 0.7)));
    }
  }
  rows_->setIcons(picture("assets/folder.svg", 0, 16), picture("assets/file.svg", 0, 16),
                  QIcon(QPixmap::fromImage(drive)));
  selectionChanged();
}

void FilePaneView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange && rows_ != nullptr) paintIcons();
}

void FilePaneView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutColumns();
}

void FilePaneView::layoutColumns() {
  const double width = window() != nullptr ? window()->width() : this->width();
  if (width <= 0) return;
  layout_columns(columns_, width);
  applyColumnWidths();
}

void FilePaneView::applyColumnWidths() {
  applying_widths_ = true;
  list_->header()->resizeSection(0, static_cast<int>(std::lround(columns_.name)));
  list_->header()->resizeSection(1, static_cast<int>(std::lround(columns_.modified)));
  applying_widths_ = false;
}

void FilePaneView::dragColumnBorder(int leftColumn, double dx) {
  if (leftColumn == 0) {
    drag_columns(columns_.name, columns_.modified, dx, columns_.min);
  } else if (leftColumn == 1) {
    drag_columns(columns_.modified, columns_.size, dx, columns_.min);
  }
  // A refused drag puts the header back as the widths stand.
  applyColumnWidths();
}

void FilePaneView::pointerOverCell(const QModelIndex& cell) {
  if (QPersistentModelIndex(cell) == tooltip_cell_) return;  // still on the same cell (or still on none)
  tooltip_cell_ = cell;
  tooltip_timer_.cancel();
  QToolTip::hideText();
  if (!cell.isValid()) return;
  std::weak_ptr<bool> alive = alive_;
  tooltip_timer_ = runtime::ScopedTimer(context_.scheduler.post_after(std::chrono::milliseconds(500), [this, alive] {
    if (!alive.expired()) showCellTooltip();
  }));
}

void FilePaneView::showCellTooltip() {
  if (!tooltip_cell_.isValid()) return;
  const QString text = tooltip_cell_.data(Qt::ToolTipRole).toString();
  if (text.trimmed().isEmpty()) return;
  const QRect cell = list_->visualRect(tooltip_cell_);
  QToolTip::showText(list_->viewport()->mapToGlobal(cell.center()), text, list_->viewport(), cell);
}

bool FilePaneView::eventFilter(QObject* watched, QEvent* event) {
  if (watched != list_->viewport()) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::Enter:
      // Typing then goes to type-to-find.
      list_->setFocus(Qt::MouseFocusReason);
      break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) {
        const QModelIndex at = list_->indexAt(mouse->position().toPoint());
        if (at.isValid()) tapRow(at.row(), mouse->modifiers());
        list_->setFocus(Qt::MouseFocusReason);
        return true;
      }
      if (mouse->button() == Qt::RightButton) {
        right_press_at_ = mouse->globalPosition().toPoint();
        return true;
      }
      break;
    }
    case QEvent::MouseMove:
      pointerOverCell(list_->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint()));
      break;
    case QEvent::Leave:
      pointerOverCell(QModelIndex());
      break;
    case QEvent::ToolTip:
      return true;  // the cells keep their own delay (pointerOverCell), not the application's
    case QEvent::ContextMenu: {
      auto* menu = static_cast<QContextMenuEvent*>(event);
      const QModelIndex at = list_->indexAt(menu->pos());
      if (at.isValid()) openRowMenu(at.row(), right_press_at_.value_or(menu->globalPos()));
      right_press_at_.reset();
      return true;
    }
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

void FilePaneView::setPlatform(const std::string& platform) {
  if (platform.empty()) return;  // the indicator stays until a name arrives
  platform_ = platform;
  widgets::AssetIconRequest request;
  request.assetName = common::platform_image_asset(platform);
  request.colorFilter = 0xFFFFFFFF;  // white on the pane's blue square
  request.width = 18;
  request.height = 18;
  platform_icon_->setPixmap(QPixmap::fromImage(widgets::render_asset_icon(request, devicePixelRatioF())));
  platform_icon_->setToolTip(common::views::plain_tooltip(q(platform)));  // the peer names its platform
  platform_icon_->show();
  platform_busy_->hide();
}

FilePaneView::~FilePaneView() {
  *alive_ = false;
  controller_->close();
}

void FilePaneView::ready() { context_.run(controller_->onReady()); }

void FilePaneView::refresh() { context_.run(runtime::discard_value(controller_->refresh())); }

void FilePaneView::open(const std::string& path) {
  context_.run(runtime::discard_value(controller_->openDirectory(path)));
}

void FilePaneView::onSearchText(const std::string& text) {
  controller_->selection().clear();
  search_text_ = text;
  showListing();
}

std::vector<models::SelectedEntry> FilePaneView::shownEntries() const {
  std::vector<models::SelectedEntry> out;
  for (std::size_t row : shown_rows_) out.push_back(entries()[row]);
  return out;
}

void FilePaneView::showListing() {
  location_->setDirectory(controller_->path(), controller_->options().isWindows);
  const int column = controller_->sortBy() == models::SortBy::kModified ? 1
                     : controller_->sortBy() == models::SortBy::kSize   ? 2
                                                                         : 0;
  list_->header()->setSortIndicator(column, controller_->sortAscending() ? Qt::AscendingOrder : Qt::DescendingOrder);
  std::vector<std::size_t> rows;
  for (std::size_t row = 0; row < entries().size(); ++row) {
    const models::SelectedEntry& shown = entries()[row];
    if (!search_text_.empty() && shown.entry.name.find(search_text_) == std::string::npos) continue;
    rows.push_back(row);
  }
  // The view asks for the texts of the rows it draws.
  rows_->setSelected(nullptr);
  rows_->setRows(nullptr, nullptr);
  shown_rows_ = std::move(rows);
  rows_->setRows(&controller_->entries(), &shown_rows_);
  applyColumnWidths();
  selectionChanged();
}

void FilePaneView::selectionChanged() {
  const models::SelectedItems& chosen = controller_->selection();
  std::unordered_set<std::string> paths;
  for (const models::SelectedEntry& held : chosen.items()) paths.insert(held.path);
  selected_.assign(entries().size(), 0);
  for (std::size_t i = 0; i < entries().size() && !paths.empty(); ++i) {
    if (paths.count(entries()[i].path) != 0) selected_[i] = 1;
  }
  rows_->setSelected(&selected_);
  // Only drives (or nothing) chosen: nothing to send or delete.
  const bool valid = chosen.valid();
  const bool any = !chosen.items().empty();
  delete_->setEnabled(valid);
  send_->setEnabled(valid);
  const bool dark = palette().color(QPalette::Window).lightness() < 128;
  const QColor label = any ? QColor(Qt::white) : dark ? QColor(0xFF949494u) : QColor(0xFFEFEFF2u);
  const QString fill = any ? QStringLiteral("#0071FF") : QStringLiteral("rgba(0,113,255,170)");
  const QString sheet = QStringLiteral("QPushButton{background:%1;color:%2;border:none;border-radius:8px;"
                                       "padding:5px 12px;}")
                            .arg(fill, label.name());
  if (send_->styleSheet() != sheet) send_->setStyleSheet(sheet);
  widgets::AssetIconRequest arrow;
  arrow.assetName = "assets/arrow.svg";
  arrow.product = true;
  arrow.colour = label.rgba();
  arrow.colorFilter = label.rgba();
  arrow.width = 16;
  arrow.height = 16;
  QImage picture = widgets::render_asset_icon(arrow, devicePixelRatioF());
  if (!controller_->isLocal()) picture = picture.transformed(QTransform().rotate(180));
  send_->setIcon(QIcon(QPixmap::fromImage(picture)));
}

bool FilePaneView::selectNames(const std::vector<std::string>& names) {
  models::SelectedItems& chosen = controller_->selection();
  chosen.clear();
  // In list order, as a Shift range would take them.
  for (std::size_t row : shown_rows_) {
    if (std::find(names.begin(), names.end(), entries()[row].entry.name) != names.end()) chosen.add(entries()[row]);
  }
  bool all = true;
  for (const std::string& name : names) {
    all = all && std::any_of(shown_rows_.begin(), shown_rows_.end(),
                             [&](std::size_t row) { return entries()[row].entry.name == name; });
  }
  selectionChanged();
  return all;
}

std::vector<models::SelectedEntry> FilePaneView::selection() const { return controller_->selection().items(); }

bool FilePaneView::checkDoubleClick(std::size_t index) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               context_.scheduler.now().time_since_epoch()).count();
  const std::int64_t before = last_click_ms_;
  last_click_ms_ = now;
  const std::pair<std::uint64_t, std::size_t> tapped{listing_number_, index};
  if (last_click_entry_ == tapped) return now - before < doubleClickInterval();
  last_click_entry_ = tapped;
  return false;
}

void FilePaneView::tapRow(int row, Qt::KeyboardModifiers modifiers) {
  if (row < 0 || static_cast<std::size_t>(row) >= shown_rows_.size()) return;
  const std::size_t index = shown_rows_[static_cast<std::size_t>(row)];
  models::SelectedItems& chosen = controller_->selection();
  if (checkDoubleClick(index)) {
    // Opened as a folder whatever its type: a file fails to open and the pane stays as it was.
    const std::string path = entries()[index].path;
    open(path);
    controller_->selection().clear();
    selectionChanged();
    return;
  }
  const models::SelectedEntry& tapped = entries()[index];
  if (modifiers.testFlag(Qt::ControlModifier)) {
    const bool held = std::any_of(chosen.items().begin(), chosen.items().end(),
                                  [&](const models::SelectedEntry& e) { return e.path == tapped.path; });
    if (held) {
      chosen.remove(tapped.path);
    } else {
      chosen.add(tapped);
    }
  } else if (modifiers.testFlag(Qt::ShiftModifier)) {
    std::unordered_set<std::string> paths;
    for (const models::SelectedEntry& held : chosen.items()) paths.insert(held.path);
    std::size_t first = static_cast<std::size_t>(row), last = static_cast<std::size_t>(row);
    for (std::size_t r = 0; r < shown_rows_.size(); ++r) {
      if (paths.count(entries()[shown_rows_[r]].path) == 0) continue;
      first = std::min(first, r);
      last = std::max(last, r);
    }
    chosen.clear();
    for (std::size_t r = first; r <= last; ++r) chosen.add(entries()[shown_rows_[r]]);
  } else {
    chosen.clear();
    chosen.add(tapped);
  }
  selectionChanged();
}

QMenu* FilePaneView::openRowMenu(int row, QPoint global) {
  if (row < 0 || static_cast<std::size_t>(row) >= shown_rows_.size()) return nullptr;
  const models::SelectedEntry entry = entries()[shown_rows_[static_cast<std::size_t>(row)]];
  bool renames = false;
  if (!entry.entry.isDrive() && peer_version_) {
    bridge::ParlaneImpl* core = context_.core();
    if (core != nullptr) {
      auto peer = core->versionToNumber(peer_version_());
      auto needed = core->versionToNumber("1.3.0");
      renames = peer && needed && *peer >= *needed;
    }
  }
  if (!renames) return nullptr;
  delete row_menu_.data();
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("FilePaneRowMenu"));
  row_menu_ = menu;
  QAction* rename = menu->addAction(q(tr("Rename")));
  connect(rename, &QAction::triggered, this, [this, entry] { renameEntry(entry); });
  right_click_name_ = entry.entry.name;
  rows_->setOutlined(shown_rows_[static_cast<std::size_t>(row)]);
  QPointer<FilePaneView> self(this);
  connect(menu, &QMenu::aboutToHide, this, [self, menu] {
    if (!self) return;
    self->right_click_name_.reset();
    self->rows_->setOutlined(std::nullopt);
    menu->deleteLater();
  });
  menu->popup(global);
  return menu;
}

QMenu* FilePaneView::openMoreMenu(QPoint global) {
  delete more_menu_.data();
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("FilePaneMoreMenu"));
  more_menu_ = menu;
  QAction* hidden = menu->addAction(q(tr("Show Hidden Files")));
  hidden->setObjectName(QStringLiteral("FilePaneShowHidden"));
  hidden->setCheckable(true);
  hidden->setChecked(controller_->options().showHidden);
  connect(hidden, &QAction::triggered, this, [this] { controller_->toggleShowHidden(); });
  QAction* all = menu->addAction(q(tr("Select All")));
  all->setObjectName(QStringLiteral("FilePaneSelectAll"));
  // Every entry of the listing, drives and rows the search hides too.
  connect(all, &QAction::triggered, this, [this] {
    controller_->selection().selectAll(entries());
    selectionChanged();
  });
  QAction* none = menu->addAction(q(tr("Unselect All")));
  none->setObjectName(QStringLiteral("FilePaneUnselectAll"));
  connect(none, &QAction::triggered, this, [this] {
    controller_->selection().clear();
    selectionChanged();
  });
  connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
  menu->popup(global);
  return menu;
}

void FilePaneView::findEntry(const std::string& text, bool next) {
  std::vector<std::string> names;
  for (const models::SelectedEntry& listed : entries()) names.push_back(listed.entry.name);
  std::optional<std::size_t> selected;
  const std::vector<models::SelectedEntry> chosen = selection();
  if (!chosen.empty()) {
    for (std::size_t i = 0; i < entries().size(); ++i) {
      if (entries()[i].path == chosen.front().path) {
        selected = i;
        break;
      }
    }
  }
  context_.debug((next ? "searching next for " : "searching for ") + text);
  const common::ListSearchTarget target =
      common::list_search_target(names, selected, text, next ? common::ListSearchAction::next : common::ListSearchAction::search);
  if (target.unchanged) return;
  controller_->selection().clear();
  if (target.index) {
    controller_->selection().add(entries()[*target.index]);
    // The match is scrolled to while the search filter shows it.
    const auto row = std::find(shown_rows_.begin(), shown_rows_.end(), *target.index);
    if (row != shown_rows_.end()) list_->scrollTo(rows_->index(static_cast<int>(row - shown_rows_.begin()), 0));
    context_.debug("focused on " + entries()[*target.index].entry.name);
  }
  selectionChanged();
}

void FilePaneView::goUp() {
  controller_->selection().clear();
  selectionChanged();
  controller_->goToParentDirectory();
}

void FilePaneView::goBack() {
  controller_->selection().clear();
  selectionChanged();
  controller_->goBack();
}

void FilePaneView::removeSelection() {
  if (!controller_->selection().valid()) return;
  std::vector<models::SelectedEntry> chosen = selection();
  context_.run([](FilePaneView* self, std::weak_ptr<bool> alive, std::weak_ptr<bool> model,
                  runtime::Task<void> removing) -> runtime::Task<void> {
    co_await std::move(removing);
    if (alive.expired() || model.expired()) co_return;
    self->controller_->selection().clear();
    self->selectionChanged();
    self->refresh();
  }(this, alive_, files_.aliveToken(), files_.operations().removeEntries(side(), std::move(chosen))));
}

namespace {

runtime::Task<std::optional<std::string>> answered(std::optional<std::string> refusal) { co_return refusal; }

}  // namespace

void FilePaneView::askNewFolder() {
  if (dialogs_ == nullptr) {
    context_.debug("no dialog stack for Create Folder");
    return;
  }
  NameDialogRequest request;
  request.tag = "file-pane-create-folder";
  request.titleSymbol = "folderNew";
  request.title = tr("Create Folder");
  request.fieldLabel = tr("Please enter the folder name");
  QPointer<FilePaneView> self(this);
  request.submit = [self](std::string text) {
    // An empty name keeps the dialog as it is.
    if (!self) return answered(std::nullopt);
    if (text.empty()) return answered(std::string());
    const models::PaneSide at = self->side();
    if (!models::validFileName(text, at.isWindows)) return answered(self->tr("Invalid folder name"));
    self->files_.operations().createDir(models::joinPath(at.currentPath, text, at.isWindows), !at.isLocal);
    return answered(std::nullopt);
  };
  context_.run(showNameDialog(context_.dialogs, *dialogs_, std::move(request)));
}

void FilePaneView::renameEntry(const models::SelectedEntry& entry) {
  if (dialogs_ == nullptr) {
    context_.debug("no dialog stack for Rename");
    return;
  }
  std::vector<std::string> names;
  for (const models::SelectedEntry& listed : entries()) names.push_back(listed.entry.name);
  NameDialogRequest request;
  request.tag = "file-pane-rename";
  request.fieldLabel = tr("Rename") + " " + entry.entry.name;
  request.initialText = entry.entry.name;
  QPointer<FilePaneView> self(this);
  const models::PaneSide at = side();
  request.submit = [self, entry, names, at](std::string text) {
    if (!self) return answered(std::nullopt);
    return self->files_.operations().rename(at, entry, std::move(text), names);
  };
  context_.run(showNameDialog(context_.dialogs, *dialogs_, std::move(request)));
}

}  // namespace velmora::ui::desktop::pages
