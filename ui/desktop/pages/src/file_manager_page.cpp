#include "velmora/ui/desktop/pages/file_manager_page.hpp"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPointer>
#include <QUrl>
#include <filesystem>

namespace velmora::ui::desktop::pages {

namespace {

// A pane's header learns the platform of its side; a failed read leaves its busy indicator.
runtime::Task<void> read_platform(models::SessionContext* context, bridge::SessionId sessionId, bool isRemote,
                                  QPointer<FilePaneView> pane) {
  bridge::ParlaneImpl* core = context->core();
  if (core == nullptr) co_return;
  bridge::CoreResult<std::string> platform = co_await core->sessionGetPlatform(sessionId, isRemote);
  if (!pane) co_return;
  if (platform) {
    pane->setPlatform(*platform);
  } else {
    context->debug("the platform of the " + std::string(isRemote ? "remote" : "local") +
                   " side was not read: " + platform.error().message);
  }
}

}  // namespace

FileManagerPage::FileManagerPage(models::SessionContext& context, models::FFI& session, QWidget* parent)
    : QWidget(parent), context_(context), session_(session), files_(*session.fileModel()) {
  setObjectName(QStringLiteral("FileManagerPage"));
  auto* row = new QHBoxLayout(this);
  models::FFI* owner = &session_;
  auto peerIsWindows = [owner] { return owner->ffiModel().isPeerWindows(); };
  local_ = new FilePaneView(context_, files_, session_.sessionId(), true, peerIsWindows, this);
  remote_ = new FilePaneView(context_, files_, session_.sessionId(), false, peerIsWindows, this);
  for (FilePaneView* pane : {local_, remote_}) {
    pane->setSession(&session_.dialogManager(), [owner] { return owner->ffiModel().pi.version; });
  }
  jobs_ = new JobListView(context_, files_, this);
  row->addWidget(local_, 3);
  row->addWidget(remote_, 3);
  row->addWidget(jobs_, 2);
  local_->onSend = [this](std::vector<models::SelectedEntry> chosen) { send(*local_, std::move(chosen), *remote_); };
  remote_->onSend = [this](std::vector<models::SelectedEntry> chosen) { send(*remote_, std::move(chosen), *local_); };
  QPointer<FileManagerPage> self(this);
  files_.addRefreshListener([self] {
    if (!self) return;
    self->local_->refresh();
    self->remote_->refresh();
  });
  setAcceptDrops(true);
  local_->ready();
  context_.run(read_platform(&context_, session_.sessionId(), false, QPointer<FilePaneView>(local_)));
}

void FileManagerPage::peerReady() {
  remote_->ready();
  if (remote_->platform().empty()) {
    context_.run(read_platform(&context_, session_.sessionId(), true, QPointer<FilePaneView>(remote_)));
  }
}

void FileManagerPage::send(const FilePaneView& from, std::vector<models::SelectedEntry> selection,
                           const FilePaneView& to) {
  context_.run(files_.operations().sendFiles(from.side(), std::move(selection), to.side(),
                                             session_.ffiModel().pi.version));
}

void FileManagerPage::handleDrop(const std::vector<std::string>& paths, bool ontoLocal) {
  if (ontoLocal || paths.empty()) return;
  std::vector<models::SelectedEntry> dropped;
  for (const std::string& path : paths) {
    std::error_code ec;
    const bool dir = std::filesystem::is_directory(path, ec);
    const auto size = dir ? 0 : std::filesystem::file_size(path, ec);
    if (ec) {
      context_.debug("Failed to read the dropped file " + path + ": " + ec.message());
      return;
    }
    models::SelectedEntry entry;
    // A dropped folder is sent as a folder (its files and empty folders), a file with the size read here.
    entry.entry.entryType = dir ? 1 : 4;
    entry.entry.name = std::filesystem::path(path).filename().string();
    entry.entry.size = static_cast<int64_t>(size);
    entry.path = path;
    dropped.push_back(std::move(entry));
  }
  models::PaneSide from = local_->side();
  context_.run(files_.operations().sendFiles(from, std::move(dropped), remote_->side(),
                                             session_.ffiModel().pi.version));
}

void FileManagerPage::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

std::vector<std::string> droppedLocalPaths(const QList<QUrl>& urls) {
  std::vector<std::string> paths;
  for (const QUrl& url : urls) {
    if (!url.isLocalFile()) continue;
    const QString path = url.path(QUrl::FullyDecoded);
    if (path.startsWith(QLatin1Char('/'))) paths.push_back(path.toStdString());
  }
  return paths;
}

void FileManagerPage::dropEvent(QDropEvent* event) {
  const std::vector<std::string> paths = droppedLocalPaths(event->mimeData()->urls());
  const bool ontoLocal = local_->geometry().contains(event->position().toPoint());
  handleDrop(paths, ontoLocal);
  event->acceptProposedAction();
}

}  // namespace velmora::ui::desktop::pages
