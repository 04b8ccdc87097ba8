#pragma once
// What the remote side reports about its mouse cursor, one model per session object: the cursor images by id with
// their hot spots, the id of the current cursor and its picture, and the cursor position in remote coordinates with
// the origin of the shown display. The session view draws the current picture at that position.
//
// Memory is bounded by id count: at most 64 decoded pictures (1 while the remote cursor is not drawn), and source
// pixels for at most 64 cursors that are not current; a cursor needed again after its pixels went is fetched from
// the core once. UI thread only.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/ui/models/canvas_coords.hpp"
#include "velmora/ui/models/cursor_data.hpp"
#include "velmora/ui/models/cursor_manager.hpp"
#include "velmora/ui/models/image_model.hpp"
#include "velmora/ui/models/peer_info.hpp"
#include "velmora/ui/models/relative_mouse_model.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::models {

class FFI;

// A point of the remote desktop, in its pixels.
struct RemotePoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const RemotePoint&, const RemotePoint&) = default;
};

// The mouse cursor the remote view shows: a custom cursor registered under `key`, or, without one, the deferring
// cursor that leaves the choice to the area around the view.
struct PlatformCursor {
  std::optional<std::string> key;
  friend bool operator==(const PlatformCursor&, const PlatformCursor&) = default;
};

class CursorModel {
 public:
  // Keeps this many decoded pictures while the remote cursor is drawn, and pixels of this many other cursors.
  static constexpr std::size_t kKeptCursors = 64;
  static constexpr double kNoPosition = -10000;

  CursorModel(SessionContext& context, std::weak_ptr<FFI> session);
  CursorModel(const CursorModel&) = delete;
  CursorModel& operator=(const CursorModel&) = delete;

  // A cursor image of the remote side (the session sets the id first). Pixels: RGBA rows, read during the call.
  runtime::Task<void> updateCursorData(std::string id, double hotx, double hoty, int width, int height,
                                       std::span<const uint8_t> pixels);
  // The id of the current cursor; a new one forgets that the last one could not be obtained.
  void setId(const std::string& id);
  const std::string& id() const { return id_; }
  // The current cursor changed ("cursor_id"): its picture, or its pixels fetched from the core.
  void updateCursorId();
  // A position report ("cursor_position": the texts of its "x" and "y"). A report 2 seconds or more after the
  // connection's first one means the remote side moved its cursor: the local user loses the mouse for a while. A
  // text without a number fails the report: nothing changes and nobody is told.
  void updateCursorPosition(std::string_view x, std::string_view y, const std::string& peerId);
  // The shown display's origin changed; with updateCursorPos the cursor is put one pixel inside it and the remote
  // mouse is moved to the origin. The canvas centres the image again.
  void updateDisplayOrigin(double x, double y, bool updateCursorPos = true);

  // Who holds the mouse: the local user until the remote side moves its cursor; the pointer input gives it back.
  bool gotMouseControl = true;
  // For 1000 ms after a remote cursor move the local pointer does not take the mouse back.
  bool isPeerControlProtected() const;

  // --- local coordinates (view points are logical pixels of the remote view) ----------------------------------
  // The canvas's scale (1 without a session) and its device-pixel ratio.
  double scale() const;
  double devicePixelRatio() const;
  // The remote point under a view point, dy being a vertical correction.
  RemotePoint remotePointOf(double vx, double vy, double dy) const;
  // The part of the remote desktop the view shows (left, top, width, height in remote pixels).
  Rect getVisibleRect() const;
  // The remote point under a view point when it lies in the visible part and in the shown displays; none otherwise.
  std::optional<RemotePoint> getRemotePosInRect(double vx, double vy) const;
  bool isInRemoteRect(double vx, double vy) const { return getRemotePosInRect(vx, vy).has_value(); }
  // Nothing blocks moves in this system (no block areas are ever set).
  bool shouldBlock(double, double) const { return false; }
  bool blocked() const { return blocked_; }
  // Moves the cursor to the remote point under a view point and the remote mouse with it; false when the point
  // is outside the visible displays (then nothing is sent).
  runtime::Task<bool> move(double vx, double vy);
  // A pan of (dx, dy) view pixels. In touch mode the cursor moves by it within the shown displays and the visible
  // part; otherwise (like a trackpad) it moves within the visible part, and once it is past the view's centre
  // towards a part of the displays beyond the view, the canvas pans with it. The remote mouse follows. A touch pan
  // whose finger (`position`, view pixels) left this window for another session window of this session moves the
  // remote mouse to the point under it in that window's image.
  runtime::Task<void> updatePan(double dx, double dy, bool touchMode, std::optional<Offset> position = std::nullopt);
  // A touch pan across windows starts: at the next turn of the event loop, the other session windows' coordinates
  // and this window's frame are fetched. Cleared when the pan ends.
  void trySetRemoteWindowCoords();
  void clearRemoteWindowCoords();
  const std::vector<RemoteWindowCoords>& remoteWindowCoords() const { return *remote_window_coords_; }
  const std::optional<EdgeRect>& windowRect() const { return window_rect_; }
  // The cursor at the remote point under the view's top-left corner (the session windows read it for their
  // coordinates).
  void moveLocal();
  // (x, y), the cursor position the session windows report.
  RemotePoint offset() const { return RemotePoint{x_, y_}; }

  // The current cursor's picture (none: the view draws the default one); asks the core for the pixels once when
  // the cursor's record exists but its picture went.
  const ImageHandle& image();
  // The default cursor's picture, drawn while the current cursor has none.
  ImageHandle defaultPicture() const;
  double hotx() const { return hotx_; }
  double hoty() const { return hoty_; }
  double x() const { return x_; }
  double y() const { return y_; }
  double displayOriginX() const { return display_origin_x_; }
  double displayOriginY() const { return display_origin_y_; }
  // The record of the current cursor, none while it has none.
  const CursorData* cache() const { return cache_id_ ? record(*cache_id_) : nullptr; }
  const CursorData* record(const std::string& id) const;
  // Ids with a decoded picture, least recently used first.
  std::vector<std::string> imageIds() const;
  // True when the peer's remote cursor is drawn into the view.
  bool showsRemoteCursor() const;

  // --- the platform cursor ------------------------------------------------------------------------------------
  // The cursor to show for `record` (the current one, a predefined one, or none for the cursor shown last) at
  // `scale`: registers its raster with the plug-in once per key; a record whose pixels went is fetched again and
  // the cursor shown last stays meanwhile. The forbidden cursor never becomes the one shown last.
  PlatformCursor buildCursorOfCache(CursorData* record, double scale);
  // Asks the plug-in to show a registered cursor (nothing for the deferring one).
  void showPlatformCursor(const PlatformCursor& cursor) {
    if (cursor.key) cursor_manager_.setSystemCursor(*cursor.key);
  }
  // The current cursor's record (mutable, for buildCursorOfCache).
  CursorData* cacheRecord() { return cache_id_ ? recordOf(*cache_id_) : nullptr; }
  // The key of `record` at `scale`, made of this model's instance number and the record's key.
  std::string nativeKey(CursorData& record, double scale);
  int64_t instanceNumber() const { return instance_number_; }
  const std::set<std::string>& cachedKeys() const { return cached_keys_; }
  const std::optional<std::string>& shownKey() const { return shown_key_; }
  bool isRegistered(const std::string& id) const { return registered_ids_.count(id) != 0; }

  void setPeerId(std::string peerId) { peer_id_ = std::move(peerId); }
  // Session close: forgets every cursor and the position; work still running stores nothing.
  void clear();
  // Page disposal: lets every decoded picture go.
  void disposeImages();

  [[nodiscard]] runtime::Subscription listen(std::function<void()> listener);

 private:
  struct Picture {
    std::string id;
    ImageHandle image;
    double hotx = 0;
    double hoty = 0;
  };

  std::size_t imageLimit() const { return showsRemoteCursor() ? kKeptCursors : 1; }
  bool updateCurData();
  void evictImages();
  CursorData* recordOf(const std::string& id);
  void registered(CursorData& record);
  void clearCache();
  PlatformCursor shownCursor() const { return PlatformCursor{shown_key_}; }
  void switchedAway(const std::string& id);
  void markUnavailable(uint64_t generation, const std::string& id);
  void restorePixels(const std::string& id);
  runtime::Task<void> fetchAndRestore(std::string id, uint64_t generation);
  std::list<Picture>::iterator findPicture(const std::string& id);
  void notify() { changes_.set(changes_.get() + 1); }
  // The local pointer stays the user's (a product session in control, without relative mouse mode).
  bool keepsLocalPointer() const;
  // True while fewer than 2 s passed since the connection's first position report (the first one starts it).
  bool isConnIn2Secs();
  void moveRemoteMouse(double x, double y);
  void log(const std::string& line) const { context_.debug(line); }

  SessionContext& context_;
  std::weak_ptr<FFI> session_;
  std::string peer_id_;
  std::list<Picture> images_;  // least recently used first
  std::optional<std::string> cache_id_;  // the id of the current cursor's record
  std::map<std::string, CursorData> cache_map_;
  std::list<std::string> kept_pixel_ids_;  // least recently used first
  std::set<std::string> restoring_ids_;
  ImageHandle image_;
  std::string id_ = "-1";
  std::optional<std::string> unavailable_id_;
  double hotx_ = 0;
  double hoty_ = 0;
  double x_ = kNoPosition;
  double y_ = kNoPosition;
  double display_origin_x_ = 0;
  double display_origin_y_ = 0;
  uint64_t generation_ = 0;
  int64_t instance_number_ = 0;
  CursorManager cursor_manager_;
  // A touch pan's other session windows (a new list each time, so a late fetch fills a list no longer read) and
  // this window's frame.
  std::shared_ptr<std::vector<RemoteWindowCoords>> remote_window_coords_ =
      std::make_shared<std::vector<RemoteWindowCoords>>();
  std::optional<EdgeRect> window_rect_;
  runtime::ScopedTimer coords_timer_;
  runtime::TaskSet coords_fetches_;
  std::set<std::string> cached_keys_;
  std::set<std::string> registered_ids_;
  std::optional<std::string> shown_key_;
  std::optional<runtime::TimePoint> first_update_mouse_time_;
  runtime::TimePoint last_peer_mouse_;
  bool blocked_ = false;
  runtime::Observable<uint64_t> changes_{0};
  runtime::TaskSet fetches_;
};

}  // namespace velmora::ui::models
