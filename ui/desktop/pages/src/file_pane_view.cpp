#include "velmora/ui/desktop/pages/file_pane_view.hpp"

#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <algorithm>
#include <QHeaderView>
#include <QCheckBox>
#include <QInputDialog>
#include <QLabel>
#include <QVBoxLayout>

#include "velmora/ui/common/formatters.hpp"
#include "velmora/ui/common/small_controls.hpp"
#include "velmora/ui/common/views/small_control_views.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/desktop/pages/file_columns.hpp"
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
  // Two rows of buttons that keep their whole texts: moving about around the location bar, then changing files,
  // with the transfer buttons of the two panes facing each other across the page.
  FileLocationBar::Hooks bar;
  bar.open = [this](const std::string& path) { open(path); };
  bar.searchText = [this](const std::string& text) { onSearchText(text); };
  bar.readDrives = [this]() -> runtime::Task<models::ListingResult> {
    const models::PaneSide at = side();
    return at.isLocal ? files_.readLocalDir("/", at.showHidden) : files_.readRemoteDir("/", at.isWindows, at.showHidden);
  };
  bar.translate = [this](const std::string& text) { return tr(text); };
  bar.log = [this](const std::string& line) { context_.debug(line); };
  bar.scheduler = &context_.scheduler;
  location_ = new FileLocationBar(std::move(bar), this);
  auto* moving = new QHBoxLayout();
  moving->addWidget(button("FilePaneBack", tr("Back")));
  moving->addWidget(button("FilePaneUp", tr("Parent directory")));
  moving->addWidget(location_, 1);
  moving->addWidget(button("FilePaneRefresh", tr("Refresh File")));
  layout->addLayout(moving);
  auto* changing = new QHBoxLayout();
  if (!isLocal) {
    changing->addWidget(button("FilePaneSend", tr("Receive")));
    changing->addStretch(1);
  }
  changing->addWidget(button("FilePaneHome", tr("Home")));
  changing->addWidget(button("FilePaneNewFolder", tr("Create Folder")));
  changing->addWidget(button("FilePaneDelete", tr("Delete")));
  changing->addWidget(button("FilePaneRename", tr("Rename")));
  if (isLocal) {
    changing->addStretch(1);
    changing->addWidget(button("FilePaneSend", tr("Send")));
  }
  layout->addLayout(changing);
  auto* choices = new QHBoxLayout();
  hidden_ = new QCheckBox(q(tr("Show Hidden Files")), this);
  hidden_->setObjectName(QStringLiteral("FilePaneShowHidden"));
  choices->addWidget(hidden_);
  choices->addStretch(1);
  choices->addWidget(button("FilePaneSelectAll", tr("Select All")));
  choices->addWidget(button("FilePaneUnselectAll", tr("Unselect All")));
  layout->addLayout(choices);
  list_ = new QTreeView(this);
  list_->setObjectName(QStringLiteral("FilePaneList"));
  rows_ = new FileListModel({q(tr("Name")), q(tr("Modified")), q(tr("Size"))}, list_);
  rows_->setRows(&controller_->entries(), &shown_rows_);
  list_->setModel(rows_);
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  // Every row is as high as the first: the view sizes the list without asking each row.
  list_->setUniformRowHeights(true);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // The name takes what the dates and sizes leave, which show whole.
  list_->header()->setStretchLastSection(false);
  list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  list_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  list_->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
  list_->header()->setSectionsClickable(true);
  list_->header()->setSortIndicatorShown(true);
  list_->header()->setSortIndicator(0, Qt::AscendingOrder);
  layout->addWidget(list_, 1);

  connect(findChild<QPushButton*>(QStringLiteral("FilePaneBack")), &QPushButton::clicked, this, [this] { goBack(); });
  connect(findChild<QPushButton*>(QStringLiteral("FilePaneUp")), &QPushButton::clicked, this, [this] { goUp(); });
  connect(findChild<QPushButton*>(QStringLiteral("FilePaneRefresh")), &QPushButton::clicked, this,
          [this] { refresh(); });
  connect(findChild<QPushButton*>(QStringLiteral("FilePaneHome")), &QPushButton::clicked, this,
          [this] { controller_->goToHomeDirectory(); });
  // The box follows the side's choice too (a stored one comes when the session is ready).
  connect(hidden_, &QCheckBox::toggled, this, [this](bool shown) {
    if (shown != controller_->options().showHidden) controller_->toggleShowHidden();
  });
  connect(findChild<QPushButton*>(QStringLiteral("FilePaneSelectAll")), &QPushButton::clicked, list_,
          &QTreeView::selectAll);
  connect(findChild<QPushButton*>(QStringLiteral("FilePaneUnselectAll")), &QPushButton::clicked, list_,
          &QTreeView::clearSelection);
  connect(findChild<QPushButton*>(QStringLiteral("FilePaneNewFolder")), &QPushButton::clicked, this,
          [this] { askNewFolder(); });
  connect(findChild<QPushButton*>(QStringLiteral("FilePaneDelete")), &QPushButton::clicked, this,
          [this] { removeSelection(); });
  connect(findChild<QPushButton*>(QStringLiteral("FilePaneRename")), &QPushButton::clicked, this,
          [this] { askRename(); });
  connect(findChild<QPushButton*>(QStringLiteral("FilePaneSend")), &QPushButton::clicked, this, [this] {
    std::vector<models::SelectedEntry> chosen = selection();
    list_->clearSelection();
    if (!chosen.empty() && onSend) onSend(std::move(chosen));
  });
  connect(list_, &QTreeView::doubleClicked, this, [this](const QModelIndex& at) {
    const int index = at.row();
    const std::vector<models::SelectedEntry>& shown = entries();
    if (!at.isValid() || index < 0 || static_cast<std::size_t>(index) >= shown_rows_.size()) return;
    const models::SelectedEntry& chosen = shown[shown_rows_[static_cast<std::size_t>(index)]];
    if (chosen.entry.isDirectory() || chosen.entry.isDrive()) open(chosen.path);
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
  QPointer<FilePaneView> self(this);
  controller_->addListener([self] {
    if (self) self->showListing();
  });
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

QPushButton* FilePaneView::button(const char* name, const std::string& label) {
  auto* made = new QPushButton(q(label), this);
  made->setObjectName(QString::fromLatin1(name));
  // A button is never narrower than its text.
  made->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  made->setToolTip(q(label));
  return made;
}

void FilePaneView::open(const std::string& path) {
  context_.run(runtime::discard_value(controller_->openDirectory(path)));
}

void FilePaneView::onSearchText(const std::string& text) {
  list_->clearSelection();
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
  hidden_->setChecked(controller_->options().showHidden);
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
  rows_->setRows(nullptr, nullptr);
  shown_rows_ = std::move(rows);
  rows_->setRows(&controller_->entries(), &shown_rows_);
}

bool FilePaneView::selectNames(const std::vector<std::string>& names) {
  list_->clearSelection();
  bool all = true;
  for (const std::string& name : names) {
    bool found = false;
    for (std::size_t row = 0; row < shown_rows_.size(); ++row) {
      if (entries()[shown_rows_[row]].entry.name != name) continue;
      list_->selectionModel()->select(rows_->index(static_cast<int>(row), 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
      found = true;
    }
    all = all && found;
  }
  return all;
}

std::vector<models::SelectedEntry> FilePaneView::selection() const {
  std::vector<models::SelectedEntry> chosen;
  const std::vector<models::SelectedEntry>& shown = entries();
  QModelIndexList picked = list_->selectionModel()->selectedRows();
  std::sort(picked.begin(), picked.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  for (const QModelIndex& at : picked) {
    if (at.row() >= 0 && static_cast<std::size_t>(at.row()) < shown_rows_.size()) {
      chosen.push_back(shown[shown_rows_[static_cast<std::size_t>(at.row())]]);
    }
  }
  return chosen;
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
  list_->clearSelection();
  if (!target.index) return;
  // The match is a row only while the search filter shows it.
  const auto row = std::find(shown_rows_.begin(), shown_rows_.end(), *target.index);
  if (row == shown_rows_.end()) return;
  const QModelIndex at = rows_->index(static_cast<int>(row - shown_rows_.begin()), 0);
  list_->selectionModel()->select(at, QItemSelectionModel::Select | QItemSelectionModel::Rows);
  list_->scrollTo(at);
  context_.debug("focused on " + entries()[*target.index].entry.name);
}

void FilePaneView::goUp() {
  list_->clearSelection();
  controller_->goToParentDirectory();
}

void FilePaneView::goBack() {
  list_->clearSelection();
  controller_->goBack();
}

void FilePaneView::removeSelection() {
  std::vector<models::SelectedEntry> chosen = selection();
  if (chosen.empty()) return;
  context_.run([](FilePaneView* self, std::weak_ptr<bool> alive, std::weak_ptr<bool> model,
                  runtime::Task<void> removing) -> runtime::Task<void> {
    co_await std::move(removing);
    if (!alive.expired() && !model.expired()) self->refresh();
  }(this, alive_, files_.aliveToken(), files_.operations().removeEntries(side(), std::move(chosen))));
}

void FilePaneView::askNewFolder() {
  auto* dialog = new QInputDialog(this);
  dialog->setObjectName(QStringLiteral("FilePaneNameDialog"));
  dialog->setWindowTitle(q(tr("Create Folder")));
  dialog->setLabelText(q(tr("Please enter the folder name")));
  // An empty name keeps the dialog; a name the side cannot take keeps it with the reason; Cancel ends it.
  connect(dialog, &QDialog::rejected, dialog, &QObject::deleteLater);
  QPointer<QInputDialog> guard(dialog);
  connect(dialog, &QInputDialog::textValueSelected, this, [this, guard](const QString& text) {
    if (!guard) return;
    const std::string name = text.trimmed().toStdString();
    if (name.empty()) {
      guard->open();
      return;
    }
    const models::PaneSide at = side();
    if (!models::validFileName(name, at.isWindows)) {
      guard->setLabelText(q(tr("Please enter the folder name") + "\n" + tr("Invalid folder name")));
      guard->open();
      return;
    }
    files_.operations().createDir(models::joinPath(at.currentPath, name, at.isWindows), !at.isLocal);
    guard->deleteLater();
  });
  dialog->open();
}

void FilePaneView::askRename() {
  std::vector<models::SelectedEntry> chosen = selection();
  if (chosen.size() != 1) return;
  auto* dialog = new QInputDialog(this);
  dialog->setObjectName(QStringLiteral("FilePaneNameDialog"));
  dialog->setWindowTitle(q(tr("Rename")));
  dialog->setLabelText(q(tr("Rename") + " " + chosen[0].entry.name));
  dialog->setTextValue(q(chosen[0].entry.name));
  // A refused name opens the dialog again with the reason under its title; Cancel or an accepted name ends it.
  connect(dialog, &QDialog::rejected, dialog, &QObject::deleteLater);
  QPointer<QInputDialog> guard(dialog);
  std::vector<std::string> names;
  for (const models::SelectedEntry& listed : entries()) names.push_back(listed.entry.name);
  connect(dialog, &QInputDialog::textValueSelected, this, [this, guard, entry = chosen[0], names](const QString& text) {
    context_.run([](FilePaneView* self, std::weak_ptr<bool> alive, QPointer<QInputDialog> shown,
                    std::string oldName, runtime::Task<std::optional<std::string>> checking) -> runtime::Task<void> {
      std::optional<std::string> refused = co_await std::move(checking);
      if (alive.expired()) co_return;
      if (!shown) co_return;
      if (refused) {
        shown->setLabelText(q(self->tr("Rename") + " " + oldName + "\n" + *refused));
        shown->open();
      } else {
        shown->deleteLater();
      }
    }(this, alive_, guard, entry.entry.name, files_.operations().rename(side(), entry, text.toStdString(), names)));
  });
  dialog->open();
}

}  // namespace velmora::ui::desktop::pages
