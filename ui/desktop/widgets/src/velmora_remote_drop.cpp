/*
 * Takes files dropped on the remote picture, finds the remote screen and pixel under the pointer,
 * and asks the other side to receive the files there. dropUrls checks support, position and paths
 * in that order, registers a job and sends the request without waiting. Answers arrive through the
 * dropState subscription in progress, which updates the file transfer model by job number. job_
 * names the current drop and links both halves; an error status with no job swaps the transfer
 * overlay in the corner for an error notice.
 */
#include "velmora/ui/desktop/widgets/velmora_remote_drop.hpp"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QMimeData>
#include <QVBoxLayout>
#include <cmath>
#include <filesystem>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/desktop/widgets/velmora_screen_menu.hpp"
#include "velmora/ui/desktop/widgets/velmora_transfer_notice.hpp"
#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/file_transfer_model.hpp"
#include "velmora/ui/models/input_model.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/models/velmora_transfer_model.hpp"

namespace velmora::ui::desktop::widgets {

namespace {

using models::Json;

// Support is the integer 1 and nothing else: true, 1.0, the text "1" and a missing key all count
// as no.
bool native_drop(const models::PeerInfo& pi) {
  auto found = pi.platformAdditions.find("velmora_native_drop");
  return found != pi.platformAdditions.end() && found->is_number_integer() && found->get<int64_t>() == 1;
}

std::optional<int64_t> job_of(const Json& reply) {
  auto found = reply.find("job");
  if (found == reply.end() || !found->is_number()) return std::nullopt;
  return models::transferInteger(*found);
}

}  // namespace

// Turns a point in the space shared by all screens into one relative to the screen that holds it.
// With screen 0 at x 0, 1920 wide, and screen 1 at x 1920, y 0, 1280 by 720, the point (1920.5,
// 10.2) fails 1920.5 < 1920 and becomes display 1, x 0, y 10. A point in a gap gives nothing.
std::optional<Json> velmoraDropDestination(const std::vector<models::Display>& displays, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const models::Display& d = displays[i];
    // Left and top edges are inside, right and bottom ones outside, so two screens side by side do
    // not both claim their common edge. Where screens overlap, the first in the list wins.
    if (d.x <= x && x < d.x + static_cast<double>(d.width) && d.y <= y && y < d.y + static_cast<double>(d.height)) {
      Json destination;
      destination["display"] = static_cast<int64_t>(i);
      destination["x"] = static_cast<int64_t>(std::floor(x - d.x));
      destination["y"] = static_cast<int64_t>(std::floor(y - d.y));
      destination["width"] = d.width;
      destination["height"] = d.height;
      return destination;
    }
  }
  return std::nullopt;
}

std::string velmoraDropJobName(const std::vector<std::string>& paths) {
  if (paths.size() == 1) return std::filesystem::path(paths[0]).filename().string();
  return std::to_string(paths.size()) + " 个项目";
}

// Keeps the order and silently leaves out URLs that are not local files, so the result can be
// empty when urls is not.
std::vector<std::string> localDropPaths(const QList<QUrl>& urls) {
  std::vector<std::string> paths;
  for (const QUrl& url : urls) {
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  }
  return paths;
}

VelmoraRemoteDrop::VelmoraRemoteDrop(std::shared_ptr<models::FFI> ffi, QWidget* child, models::VelmoraTransfers* transfers,
                                     QWidget* parent)
    : QWidget(parent), ffi_(std::move(ffi)), child_(child), transfers_(transfers) {
  setObjectName(QStringLiteral("VelmoraRemoteDrop"));
  setAcceptDrops(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (child_) layout->addWidget(child_);
  std::weak_ptr<models::FFI> weak = ffi_;
  mapPoint = [this, weak](QPointF position) -> std::optional<models::RemotePoint> {
    auto session = weak.lock();
    if (!session) return std::nullopt;
    // Drop positions are relative to this widget, but the input model is given window coordinates;
    // without this step the widget's offset in the window would shift the target.
    const QPointF in_window = mapTo(window(), position);
    return session->inputModel().handlePointerDevicePos(models::PointerKind::mouse, true, "", in_window.x(),
                                                        in_window.y(), 0, false, false);
  };
  // The frame over the picture while files hover over it; the drag's events pass through it.
  highlight_ = new QFrame(this);
  highlight_->setObjectName(QStringLiteral("DropHighlight"));
  highlight_->setAttribute(Qt::WA_TransparentForMouseEvents);
  highlight_->setStyleSheet(
      QStringLiteral("#DropHighlight{border:2px solid #1764c5;border-radius:8px;background:rgba(23,100,197,16);}"));
  highlight_->hide();
  replies_ = ffi_->ffiModel().dropState.listen([this](const Json& reply) { progress(reply); });
  rebuildCorner();
}

VelmoraRemoteDrop::~VelmoraRemoteDrop() { *alive_ = false; }

void VelmoraRemoteDrop::dragEnterEvent(QDragEnterEvent* event) {
  // Keys and buttons held here are released on the remote side before the drag goes on.
  ffi_->inputModel().enterOrLeave(false);
  dragging_ = true;
  showHighlight();
  event->acceptProposedAction();
}

void VelmoraRemoteDrop::dragMoveEvent(QDragMoveEvent* event) { event->acceptProposedAction(); }

void VelmoraRemoteDrop::dragLeaveEvent(QDragLeaveEvent*) {
  dragging_ = false;
  showHighlight();
}

void VelmoraRemoteDrop::showHighlight() {
  // The frame is not in the layout, so it is placed by hand, 4 pixels in on each side: 800 by 600
  // gives 792 by 592.
  highlight_->setGeometry(rect().adjusted(4, 4, -4, -4));
  highlight_->setVisible(dragging_);
  if (dragging_) highlight_->raise();
}

void VelmoraRemoteDrop::dropEvent(QDropEvent* event) {
  const QList<QUrl> urls = event->mimeData() != nullptr ? event->mimeData()->urls() : QList<QUrl>();
  event->acceptProposedAction();
  dropUrls(urls, event->position());
}

// The hover look is ended here because Qt sends no leave event after a drop. Missing support or a
// missing remote point shows an error; a point on no screen, or a list without local files, ends
// the drop quietly and leaves the status as it was.
void VelmoraRemoteDrop::dropUrls(const QList<QUrl>& urls, QPointF position) {
  dragging_ = false;
  showHighlight();
  const models::PeerInfo& pi = ffi_->ffiModel().pi;
  if (!native_drop(pi)) {
    // The notice needs job_ to be empty, because rebuildCorner does not show it for a numbered
    // job. Clearing it also keeps numbered replies to an earlier drop from replacing this error.
    job_.reset();
    setStatus(Json{{"phase", "error"}, {"detail", kDropUnsupported}});
    return;
  }
  const std::optional<models::RemotePoint> point = mapPoint ? mapPoint(position) : std::nullopt;
  if (!point) {
    job_.reset();
    setStatus(Json{{"phase", "error"}, {"detail", kDropOutside}});
    return;
  }
  std::optional<Json> destination = velmoraDropDestination(pi.displays, point->x, point->y);
  if (!destination) return;
  const std::vector<std::string> paths = localDropPaths(urls);
  if (paths.empty()) return;
  const std::string name = velmoraDropJobName(paths);
  int64_t id = 0;
  // The job is registered and job_ set before the request goes out, so that the first reply finds
  // its entry in jobs() and matches the current drop. With no file model, a local counter supplies
  // the number.
  if (models::FileTransferModel* files = ffi_->fileModel()) {
    id = files->addTransferJob(name, 0, false);
  } else {
    id = ++local_job_;
  }
  job_ = id;
  setStatus(Json{{"job", id}, {"phase", "preparing"}, {"detail", "正在准备拖放文件…"}});
  Json request;
  request["action"] = "drop";
  request["job"] = id;
  request["paths"] = paths;
  for (const char* key : {"display", "x", "y", "width", "height"}) request[key] = (*destination)[key];
  // Not waited for: the replies say how it goes.
  runtime::start_detached(sendVelmoraCommand(ffi_, "velmora-drop", std::move(request)));
}

// A reply goes to the transfer model if that knows the job, and to the corner status if it belongs
// to the current drop. An older job thus keeps its progress after a newer drop has taken over
// job_.
void VelmoraRemoteDrop::progress(const Json& reply) {
  const std::optional<int64_t> job = job_of(reply);
  if (job) {
    if (models::FileTransferModel* files = ffi_->fileModel(); files != nullptr && files->jobs().count(static_cast<int32_t>(*job))) {
      const std::string id = std::to_string(*job);
      auto done = reply.find("done");
      if (done != reply.end() && done->is_number()) {
        files->handleJobProgress(id, "0", std::to_string(models::transferInteger(*done).value_or(0)));
      }
      const std::string phase = reply.value("phase", std::string());
      if (phase == "accepted") {
        files->handleJobDone(id, std::nullopt);
      } else if (phase == "error" || phase == "canceled") {
        auto detail = reply.find("detail");
        files->handleJobError(id, detail != reply.end() && detail->is_string() ? detail->get<std::string>()
                                                                                : std::string("文件拖放失败"));
      }
    }
  }
  // Two empty optionals are equal, so a reply without a job number becomes the status while no
  // drop has a job.
  if (job == job_) setStatus(reply);
}

void VelmoraRemoteDrop::setStatus(Json status) {
  status_ = std::move(status);
  rebuildCorner();
}

void VelmoraRemoteDrop::rebuildCorner() {
  const bool error = !job_ && status_.is_object() && status_.value("phase", std::string()) == "error";
  // The overlay follows the transfer model by itself: only a change between it and the notice rebuilds.
  if (!error && error_notice_ == nullptr && (overlay_ != nullptr || transfers_ == nullptr)) return;
  corner_ = nullptr;  // the dock lets the old panel go when it takes the new one
  error_notice_ = nullptr;
  overlay_ = nullptr;
  if (error) {
    Json shown = status_;
    shown["name"] = "文件";
    shown["direction"] = "send";
    const std::weak_ptr<bool> alive = alive_;
    error_notice_ = new VelmoraTransferNotice(
        shown, [] {},
        [this, alive] {
          if (alive.expired()) return;
          // Queued because setStatus replaces the very notice whose callback is running, so the
          // swap has to wait until that callback has returned. The empty object has no phase,
          // which brings back the overlay, or an empty corner if transfers_ is null.
          QMetaObject::invokeMethod(this, [this] { setStatus(Json::object()); }, Qt::QueuedConnection);
        },
        nullptr, this);
    corner_ = error_notice_;
  } else if (transfers_ != nullptr) {
    overlay_ = new VelmoraTransferOverlay(*transfers_, ffi_->id(), this);
    corner_ = overlay_;
  }
  if (dock_ == nullptr) dock_ = new VelmoraTransferDock(this);
  dock_->setPanel(corner_);
}

void VelmoraRemoteDrop::placeCorner() {
  if (dock_ != nullptr) dock_->place();
}

void VelmoraRemoteDrop::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (dragging_) showHighlight();
  placeCorner();
}

}  // namespace velmora::ui::desktop::widgets
