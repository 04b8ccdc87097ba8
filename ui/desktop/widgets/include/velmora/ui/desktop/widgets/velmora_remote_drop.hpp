#pragma once
// Files dropped onto the remote picture of a product session: `VelmoraRemoteDrop` wraps the session's remote view,
// takes drops of local files (other URLs are left out; a drop with none left is a drop without files), finds the
// remote display and the point on it, enters a transfer job in the session's job table, sends "velmora-drop" and
// follows the "velmora_drop" replies. It hosts the session's transfer overlay in its bottom-right corner, or the
// error notice of a drop that could not start. Dropped paths are never logged. UI thread only.

#include <QPointF>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/models/cursor_model.hpp"
#include "velmora/ui/models/peer_info.hpp"
#include "velmora/ui/runtime/observable.hpp"

namespace velmora::ui::models {
class FFI;
class VelmoraTransfers;
}  // namespace velmora::ui::models

namespace velmora::ui::desktop::widgets {

class VelmoraTransferNotice;
class VelmoraTransferOverlay;
class VelmoraTransferDock;

inline constexpr const char* kDropUnsupported = "对方版本尚不支持原生文件拖放，请先更新被控端。";
inline constexpr const char* kDropOutside = "请将文件拖到远端画面中的接收位置。";

// {"display", "x", "y", "width", "height"} of the first display holding the remote point; none off every display
// or for a point that is not finite.
std::optional<models::Json> velmoraDropDestination(const std::vector<models::Display>& displays, double x, double y);
// The base name of one path, else the number of items and " 个项目".
std::string velmoraDropJobName(const std::vector<std::string>& paths);
// The local paths of the dropped URLs, in drop order; remote URLs and other items are left out.
std::vector<std::string> localDropPaths(const QList<QUrl>& urls);

class VelmoraRemoteDrop final : public QWidget {
 public:
  // `transfers` is the window's transfer model (null: no overlay).
  VelmoraRemoteDrop(std::shared_ptr<models::FFI> ffi, QWidget* child, models::VelmoraTransfers* transfers,
                    QWidget* parent = nullptr);
  ~VelmoraRemoteDrop() override;

  // Maps a position in this view to a remote point; by default the session's pointer mapping.
  std::function<std::optional<models::RemotePoint>(QPointF)> mapPoint;

  bool dragging() const { return dragging_; }
  QWidget* highlight() const { return highlight_; }
  const std::optional<int64_t>& job() const { return job_; }
  const models::Json& status() const { return status_; }
  VelmoraTransferNotice* errorNotice() const { return error_notice_; }
  VelmoraTransferOverlay* overlay() const { return overlay_; }
  VelmoraTransferDock* dock() const { return dock_; }
  // What a drop of `urls` at `position` does (the drop event's handler).
  void dropUrls(const QList<QUrl>& urls, QPointF position);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void progress(const models::Json& reply);
  void setStatus(models::Json status);
  void rebuildCorner();
  void placeCorner();
  void showHighlight();

  std::shared_ptr<models::FFI> ffi_;
  QPointer<QWidget> child_;
  models::VelmoraTransfers* transfers_;
  bool dragging_ = false;
  std::optional<int64_t> job_;
  models::Json status_ = models::Json::object();
  int64_t local_job_ = 0;  // job ids when the session has no file model
  QWidget* corner_ = nullptr;
  VelmoraTransferDock* dock_ = nullptr;  // the corner's place, made with the first panel
  QWidget* highlight_ = nullptr;
  VelmoraTransferNotice* error_notice_ = nullptr;
  VelmoraTransferOverlay* overlay_ = nullptr;
  runtime::Subscription replies_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::widgets
