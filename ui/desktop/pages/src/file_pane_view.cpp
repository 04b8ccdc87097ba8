#include "velmora/ui/desktop/pages/file_pane_view.hpp"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QCheckBox>
#include <QInputDialog>
#include <QLabel>
#include <QVBoxLayout>

#include "velmora/ui/common/formatters.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/desktop/pages/file_columns.hpp"
#include "velmora/ui/desktop/widgets/velmora_asset_icon.hpp"

namespace velmora::ui::desktop::pages {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The parent of a path by its side's rules; a root is its own parent.
std::string parent_of(const std::string& path, bool windows) {
  auto is_separator = [windows](char c) { return c == '/' || (windows && c == '\\'); };
  std::string trimmed = path;
  while (trimmed.size() > 1 && is_separator(trimmed.back())) trimmed.pop_back();
  const auto cut = std::find_if(trimmed.rbegin(), trimmed.rend(), is_separator);
  if (cut == trimmed.rend()) return trimmed;
  std::string parent = trimmed.substr(0, static_cast<std::size_t>(trimmed.rend() - cut) - 1);
  if (parent.empty()) return std::string(1, trimmed.front());
  if (windows && parent.size() == 2 && parent[1] == ':') parent += '\\';
  return parent;
}

}  // namespace

FilePaneView::FilePaneView(models::SessionContext& context, models::FileTransferModel& files, bool isLocal,
                           QWidget* parent)
    : QWidget(parent), context_(context), files_(files) {
  side_.isLocal = isLocal;
  setObjectName(isLocal ? QStringLiteral("LocalFilePane") : QStringLiteral("RemoteFilePane"));
  auto* layout = new QVBoxLayout(this);
  auto* header = new QHBoxLayout();
  platform_icon_ = new QLabel(this);
  platform_icon_->setObjectName(QStringLiteral("FilePanePlatform"));
  platform_icon_->setFixedSize(20, 20);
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
  auto* bar = new QHBoxLayout();
  layout->addLayout(bar);
  path_ = new QLineEdit(this);
  path_->setObjectName(QStringLiteral("FilePanePath"));
  bar->addWidget(button("FilePaneUp", tr("Parent directory")));
  bar->addWidget(button("FilePaneRefresh", tr("Refresh File")));
  bar->addWidget(button("FilePaneHome", tr("Home")));
  bar->addWidget(button("FilePaneNewFolder", tr("Create Folder")));
  bar->addWidget(button("FilePaneDelete", tr("Delete")));
  bar->addWidget(button("FilePaneRename", tr("Rename")));
  bar->addWidget(button("FilePaneSend", tr(isLocal ? "Send" : "Receive")));
  auto* choices = new QHBoxLayout();
  auto* hidden = new QCheckBox(q(tr("Show Hidden Files")), this);
  hidden->setObjectName(QStringLiteral("FilePaneShowHidden"));
  choices->addWidget(hidden);
  choices->addWidget(button("FilePaneSelectAll", tr("Select All")));
  choices->addWidget(button("FilePaneUnselectAll", tr("Unselect All")));
  layout->addLayout(choices);
  layout->addWidget(path_);
  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("FilePaneList"));
  list_->setColumnCount(3);
  list_->setHeaderLabels({q(tr("Name")), q(tr("Modified")), q(tr("Size"))});
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  layout->addWidget(list_, 1);

  connect(path_, &QLineEdit::returnPressed, this, [this] { open(path_->text().toStdString()); });
  connect(findChild<QPushButton*>(QStringLiteral("FilePaneUp")), &QPushButton::clicked, this, [this] { goUp(); });
  connect(findChild<QPushButton*>(QStringLiteral("FilePaneRefresh")), &QPushButton::clicked, this,
          [this] { refresh(); });
  connect(findChild<QPushButton*>(QStringLiteral("FilePaneHome")), &QPushButton::clicked, this, [this] { open(""); });
  connect(hidden, &QCheckBox::toggled, this, [this](bool shown) {
    side_.showHidden = shown;
    refresh();
  });
  connect(findChild<QPushButton*>(QStringLiteral("FilePaneSelectAll")), &QPushButton::clicked, list_,
          &QTreeWidget::selectAll);
  connect(findChild<QPushButton*>(QStringLiteral("FilePaneUnselectAll")), &QPushButton::clicked, list_,
          &QTreeWidget::clearSelection);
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
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) {
    const int index = list_->indexOfTopLevelItem(item);
    if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return;
    const models::SelectedEntry& chosen = entries_[static_cast<std::size_t>(index)];
    if (chosen.entry.isDirectory() || chosen.entry.isDrive()) open(chosen.path);
  });
}

void FilePaneView::setPlatform(const std::string& platform) {
  if (platform.empty()) return;  // the indicator stays until a name arrives
  platform_ = platform;
  widgets::AssetIconRequest request;
  request.assetName = common::platform_image_asset(platform);
  request.width = 20;
  request.height = 20;
  platform_icon_->setPixmap(QPixmap::fromImage(widgets::render_asset_icon(request, devicePixelRatioF())));
  platform_icon_->setToolTip(common::views::plain_tooltip(q(platform)));  // the peer names its platform
  platform_icon_->show();
  platform_busy_->hide();
}

FilePaneView::~FilePaneView() { *alive_ = false; }

QPushButton* FilePaneView::button(const char* name, const std::string& label) {
  auto* made = new QPushButton(q(label), this);
  made->setObjectName(QString::fromLatin1(name));
  // The panes keep their share of the page's width; a narrow pane cuts its button texts instead.
  made->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  made->setToolTip(q(label));
  return made;
}

void FilePaneView::open(const std::string& path) {
  const uint64_t asked = ++generation_;
  runtime::Task<models::ListingResult> reading =
      side_.isLocal ? files_.readLocalDir(path, side_.showHidden)
                    : files_.readRemoteDir(path, side_.isWindows, side_.showHidden);
  context_.run([](FilePaneView* self, std::weak_ptr<bool> alive, uint64_t generation,
                  runtime::Task<models::ListingResult> listing) -> runtime::Task<void> {
    models::ListingResult result = co_await std::move(listing);
    if (alive.expired() || generation != self->generation_) co_return;
    if (!result) {
      self->last_error_ = result.error();
      self->context_.debug("file pane: " + result.error());
      co_return;
    }
    self->last_error_.clear();
    self->show(*result);
  }(this, alive_, asked, std::move(reading)));
}

void FilePaneView::show(const models::DirectoryListing& listing) {
  side_.currentPath = listing.path;
  path_->setText(q(listing.path));
  entries_.clear();
  list_->clear();
  std::vector<models::FileEntry> sorted = listing.entries;
  // Directories first, then by name.
  std::stable_sort(sorted.begin(), sorted.end(), [](const models::FileEntry& a, const models::FileEntry& b) {
    if (a.isDirectory() != b.isDirectory()) return a.isDirectory();
    return a.name < b.name;
  });
  for (const models::FileEntry& entry : sorted) {
    entries_.push_back(models::SelectedEntry{entry, models::joinPath(listing.path, entry.name, side_.isWindows)});
    auto* item = new QTreeWidgetItem(list_);
    item->setText(0, q(entry.name));
    item->setText(1, q(modified_cell_text(entry)));
    item->setText(2, q(size_cell_text(entry)));
  }
}

std::vector<models::SelectedEntry> FilePaneView::selection() const {
  std::vector<models::SelectedEntry> chosen;
  for (int i = 0; i < list_->topLevelItemCount() && static_cast<std::size_t>(i) < entries_.size(); ++i) {
    if (list_->topLevelItem(i)->isSelected()) chosen.push_back(entries_[static_cast<std::size_t>(i)]);
  }
  return chosen;
}

void FilePaneView::goUp() { open(parent_of(side_.currentPath, side_.isWindows)); }

void FilePaneView::removeSelection() {
  std::vector<models::SelectedEntry> chosen = selection();
  if (chosen.empty()) return;
  context_.run([](FilePaneView* self, std::weak_ptr<bool> alive, std::weak_ptr<bool> model,
                  runtime::Task<void> removing) -> runtime::Task<void> {
    co_await std::move(removing);
    if (!alive.expired() && !model.expired()) self->refresh();
  }(this, alive_, files_.aliveToken(), files_.operations().removeEntries(side_, std::move(chosen))));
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
    if (!models::validFileName(name, side_.isWindows)) {
      guard->setLabelText(q(tr("Please enter the folder name") + "\n" + tr("Invalid folder name")));
      guard->open();
      return;
    }
    files_.operations().createDir(models::joinPath(side_.currentPath, name, side_.isWindows), !side_.isLocal);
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
  for (const models::SelectedEntry& listed : entries_) names.push_back(listed.entry.name);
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
    }(this, alive_, guard, entry.entry.name, files_.operations().rename(side_, entry, text.toStdString(), names)));
  });
  dialog->open();
}

}  // namespace velmora::ui::desktop::pages
