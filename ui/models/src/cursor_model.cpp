/*
 * Keeps a session's remote cursor: its pictures, its position and the platform cursors made from
 * it. updateCursorData stores an arriving shape as a record in cache_map_ and a picture in
 * images_; setId followed by updateCursorId picks one and fetches it when neither is held.
 * buildCursorOfCache turns a record into a platform cursor keyed by model, shape and scale. The
 * session is held weakly and locked where needed, and shape results from before a clear are
 * recognised by generation_. Positions are remote desktop coordinates, converted from the view
 * through the canvas offset and scale.
 */
#include "velmora/ui/models/cursor_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "velmora/ui/models/cursor_position.hpp"
#include "velmora/ui/models/predefined_cursors.hpp"
#include "velmora/ui/models/remote_window_lookup.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/models/shared_states.hpp"

namespace velmora::ui::models {

namespace {

// The window's count of cursor models: each model's platform cursor keys start with its own number.
struct CursorInstanceCounter {
  int64_t next = 0;
};

// The counter is created on first use and stays in the registry, so numbers run 0, 1, 2 and are
// not reused when a model goes away.
int64_t next_instance_number(runtime::ObjectRegistry& registry) {
  auto counter = registry.find<CursorInstanceCounter>();
  if (!counter) counter = registry.put(std::make_shared<CursorInstanceCounter>(), {}, /*permanent=*/true);
  return counter->next++;
}

}  // namespace

// last_peer_mouse_ starts 3000 seconds in the past, so isPeerControlProtected, which looks back
// one second, is false until the peer moves the mouse.
CursorModel::CursorModel(SessionContext& context, std::weak_ptr<FFI> session)
    : context_(context),
      session_(std::move(session)),
      instance_number_(next_instance_number(context.registry)),
      cursor_manager_(context.messenger, context.log),
      last_peer_mouse_(context.scheduler.now() - std::chrono::seconds(3000)) {
  (void)predefinedCursors(context.registry);
}

runtime::Subscription CursorModel::listen(std::function<void()> listener) {
  return changes_.listen([listener = std::move(listener)](const uint64_t&) { listener(); });
}

// A peer without a registered state counts as not showing its cursor.
bool CursorModel::showsRemoteCursor() const {
  auto state = ShowRemoteCursorState::find(context_.registry, peer_id_);
  return state && state->get();
}

ImageHandle CursorModel::defaultPicture() const { return predefinedCursors(context_.registry).defaultCursor().image; }

std::list<CursorModel::Picture>::iterator CursorModel::findPicture(const std::string& id) {
  return std::find_if(images_.begin(), images_.end(), [&](const Picture& p) { return p.id == id; });
}

// The pointer leads into cache_map_ and must not be kept past a clear; null means that no record
// is held.
const CursorData* CursorModel::record(const std::string& id) const {
  auto found = cache_map_.find(id);
  return found == cache_map_.end() ? nullptr : &found->second;
}

CursorData* CursorModel::recordOf(const std::string& id) {
  auto found = cache_map_.find(id);
  return found == cache_map_.end() ? nullptr : &found->second;
}

// Ordered from the least to the most recently used picture, because updateCurData moves the
// current one to the end.
std::vector<std::string> CursorModel::imageIds() const {
  std::vector<std::string> ids;
  for (const Picture& p : images_) ids.push_back(p.id);
  return ids;
}

void CursorModel::setId(const std::string& id) {
  // Another id gets a fresh chance to be fetched. This changes the selection alone; updateCursorId
  // has to follow to show it.
  if (id != id_) unavailable_id_.reset();
  id_ = id;
}

// pixels is a view, so its buffer has to stay alive while the decoding reads it. fetchAndRestore
// ensures this by keeping the fetched shape in its own frame while it waits.
runtime::Task<void> CursorModel::updateCursorData(std::string id, double hotx, double hoty, int width, int height,
                                                  std::span<const uint8_t> pixels) {
  // Taken before the first wait: a clear that runs meanwhile raises generation_, and the
  // comparison below then discards this result.
  const uint64_t generation = generation_;
  if (unavailable_id_ == id) unavailable_id_.reset();
  runtime::Task<ImageHandle> decoding = decodeImageFromPixels(
      pixels, width, height, PixelFormat::rgba8888, [this](const std::string& line) { log(line); });
  ImageHandle decoded = co_await decoding;
  if (decoded == nullptr) {
    markUnavailable(generation, id);
    co_return;
  }
  // The record keeps the source pixels and their PNG for the platform cursor, unless a clear came between.
  std::optional<CursorData> data = makeCursorData(peer_id_, id, decoded, hotx, hoty);
  if (data) {
    auto session = session_.lock();
    // For Linux and Windows peers the PNG is decoded once as a test. A failure drops the whole
    // record, and the id is treated like one that could not be decoded.
    const bool rescaled_later = session && (session->ffiModel().isPeerLinux() || session->ffiModel().isPeerWindows());
    if (rescaled_later && !decodesAsPng(*data->data)) {
      log("Unable to decode cursor " + id + " PNG for resizing");
      data.reset();
    }
  }
  if (!data || generation_ != generation) {
    decoded.reset();
    // After a clear this call does nothing, since the generations differ; otherwise it marks a
    // current id whose record could not be made.
    markUnavailable(generation, id);
    co_return;
  }
  // The record's hot spot, kept on the picture's pixels.
  hotx = data->hotx;
  // Both hot spot values are read before the record is moved into the map.
  hoty = data->hoty;
  cache_map_[id] = std::move(*data);

  auto old = findPicture(id);
  if (old != images_.end()) {
    // If the replaced picture is on show, image_ moves to the new one so that it does not keep
    // pointing at the old pixels.
    if (old->image == image_) image_ = decoded;
    images_.erase(old);
  }
  images_.push_back(Picture{id, decoded, hotx, hoty});
  updateCurData();
  // A shape that arrives while another is selected joins the cursors whose pixels may be released.
  // The map is checked again because updateCurData has run the listeners.
  if (id != id_ && cache_map_.count(id) != 0) switchedAway(id);
}

// Brings cache_id_, image_ and the hot spot in line with id_. While a new id has neither record
// nor picture and is not marked unavailable, the former cursor stays on show. The result is false
// when nothing is held for id_, which makes updateCursorId fetch it.
bool CursorModel::updateCurData() {
  const std::optional<std::string> old = cache_id_;
  auto found = cache_map_.find(id_);
  if (found != cache_map_.end()) {
    cache_id_ = id_;
  } else if (unavailable_id_ == id_) {
    cache_id_.reset();
  }
  // If "5" was on show and "7" now has a record, cache_id_ goes from "5" to "7" and "5" is handed
  // to switchedAway.
  if (old && old != cache_id_) switchedAway(*old);
  auto picture = findPicture(id_);
  if (picture == images_.end()) {
    if (unavailable_id_ == id_) image_.reset();
  } else {
    // Moving the node to the end marks it as most recently used; splice copies nothing and leaves
    // the iterator valid.
    images_.splice(images_.end(), images_, picture);
    image_ = images_.back().image;
    hotx_ = images_.back().hotx;
    hoty_ = images_.back().hoty;
  }
  evictImages();
  notify();
  return picture != images_.end() || found != cache_map_.end();
}

// Drops pictures from the least recently used end. The selected id and the picture on show are
// passed over, so the list may stay above the limit when nothing else is left.
void CursorModel::evictImages() {
  std::size_t limit = imageLimit();
  for (auto it = images_.begin(); images_.size() > limit && it != images_.end();) {
    if (it->id != id_ && it->image != image_) {
      it = images_.erase(it);
    } else {
      ++it;
    }
  }
}

void CursorModel::switchedAway(const std::string& id) {
  // Removing the id first means that it goes to the back of the queue below and is not listed
  // twice.
  kept_pixel_ids_.remove(id);
  if (registered_ids_.count(id) != 0) {
    // The platform holds its raster: the pixels are fetched again should another scale be needed.
    if (CursorData* record = recordOf(id)) record->releasePixels();
    return;
  }
  kept_pixel_ids_.push_back(id);
  // Cursors not yet registered keep their pixels until more than kKeptCursors are waiting; then
  // the oldest gives them up.
  while (kept_pixel_ids_.size() > kKeptCursors) {
    const std::string first = kept_pixel_ids_.front();
    kept_pixel_ids_.pop_front();
    // The selected cursor leaves the queue but keeps its pixels.
    if (first == id_) continue;
    auto found = cache_map_.find(first);
    if (found != cache_map_.end()) found->second.releasePixels();
  }
}

void CursorModel::updateCursorId() {
  if (!updateCurData()) restorePixels(id_);
}

// Reading the image can start a fetch: when the picture was evicted but its record remains, the
// pixels are requested again. Until they arrive, the caller gets whatever image_ holds.
const ImageHandle& CursorModel::image() {
  if (findPicture(id_) == images_.end() && cache_map_.count(id_) != 0) restorePixels(id_);
  return image_;
}

void CursorModel::markUnavailable(uint64_t generation, const std::string& id) {
  // Results for an old generation or a shape no longer selected are ignored, so a late failure
  // cannot blank the cursor now on show.
  if (generation != generation_ || id != id_) return;
  unavailable_id_ = id;
  updateCurData();
}

void CursorModel::restorePixels(const std::string& id) {
  // A fetch starts for the selected id alone, not after it was marked unavailable, and not while
  // one for the same id is running.
  if (id != id_ || unavailable_id_ == id || restoring_ids_.count(id) != 0) return;
  // Entered before the task is created, so that a nested request for the same id already finds it.
  restoring_ids_.insert(id);
  fetches_.add(fetchAndRestore(id, generation_));
}

runtime::Task<void> CursorModel::fetchAndRestore(std::string id, uint64_t generation) {
  auto session = session_.lock();
  bridge::ParlaneImpl* core = context_.core();
  if (!session || core == nullptr) {
    markUnavailable(generation, id);
    restoring_ids_.erase(id);
    co_return;
  }
  const bridge::SessionId sessionId = session->sessionId();
  // Released before the wait so that a slow fetch does not keep the session alive; the copied
  // sessionId is enough for the call.
  session.reset();
  auto fetched = co_await core->sessionGetCursorShape(sessionId, id);
  if (!fetched) {
    markUnavailable(generation, id);
    log("Failed to fetch cursor " + id + ": " + fetched.error().message);
  } else if (generation == generation_) {
    // Two outcomes are told apart: an error above means that the call failed, an empty value here
    // that the core has no such shape. Both mark the id unavailable.
    if (!fetched->has_value()) {
      markUnavailable(generation, id);
      log("Cursor " + id + " is not kept by the core");
    } else {
      const bridge::CursorShape& shape = **fetched;
      runtime::Task<void> updating =
          updateCursorData(id, static_cast<double>(shape.hotx), static_cast<double>(shape.hoty),
                           static_cast<int>(shape.width), static_cast<int>(shape.height), shape.colors);
      co_await updating;
    }
  }
  // Erased after the update has notified its listeners, so a listener that reads image() cannot
  // start a second fetch of this shape.
  restoring_ids_.erase(id);
}

void CursorModel::updateCursorPosition(std::string_view x, std::string_view y, const std::string& peerId) {
  // Positions in the first two seconds are taken as part of connecting and do not count as the
  // peer using its mouse. This is decided before the text is parsed, so a malformed position
  // counts too.
  if (!isConnIn2Secs()) {
    gotMouseControl = false;
    last_peer_mouse_ = context_.scheduler.now();
  }
  const std::optional<CursorPosition> position = read_cursor_position(x, y);
  if (!position) {
    log("cursor_position without a number: (" + std::string(x) + ", " + std::string(y) + ")");
    return;
  }
  // Both coordinates were parsed before either is stored, so a bad y cannot leave a half-updated
  // position.
  x_ = position->x;
  y_ = position->y;
  (void)RemoteCursorMovedState::set(context_.registry, peerId, !keepsLocalPointer());
  notify();
}

bool CursorModel::isConnIn2Secs() {
  const runtime::TimePoint now = context_.scheduler.now();
  // The clock starts at the first call rather than at construction: with a first call at 10.0 s,
  // 11.9 s is still inside and 12.0 s is not.
  if (!first_update_mouse_time_) {
    first_update_mouse_time_ = now;
    return true;
  }
  return now - *first_update_mouse_time_ < std::chrono::seconds(2);
}

bool CursorModel::isPeerControlProtected() const {
  return context_.scheduler.now() - last_peer_mouse_ < std::chrono::milliseconds(1000);
}

void CursorModel::moveRemoteMouse(double x, double y) {
  auto session = session_.lock();
  if (!session) return;
  // The move is handed to the context to run, so callers do not wait for it.
  context_.run(session->inputModel().moveMouse(x, y));
}

double CursorModel::scale() const {
  auto session = session_.lock();
  // Without a session the scale is 1, which keeps the divisions below defined.
  return session ? session->canvasModel().scale() : 1.0;
}

double CursorModel::devicePixelRatio() const {
  auto session = session_.lock();
  return session ? session->canvasModel().devicePixelRatio() : 1.0;
}

RemotePoint CursorModel::remotePointOf(double vx, double vy, double dy) const {
  auto session = session_.lock();
  const double cx = session ? session->canvasModel().x() : 0;
  const double cy = session ? session->canvasModel().y() : 0;
  const double s = scale();
  // With a canvas offset of 100, a scale of 0.5 and a display origin of 1920, view x 300 becomes
  // (300 - 100) / 0.5 + 1920 = 2320.
  return RemotePoint{(vx - cx) / s + display_origin_x_, (vy - cy - dy) / s + display_origin_y_};
}

Rect CursorModel::getVisibleRect() const {
  auto session = session_.lock();
  // Without a session there is no canvas area to read; nothing of the desktop shows.
  const double width = session ? session->canvasModel().width() : 0;
  const double height = session ? session->canvasModel().height() : 0;
  const double cx = session ? session->canvasModel().x() : 0;
  const double cy = session ? session->canvasModel().y() : 0;
  const double s = scale();
  // The view's area in remote coordinates: a canvas shifted by -200 at scale 0.5 in a view 800
  // wide starts 400 right of the display origin and spans 1600.
  return Rect{display_origin_x_ - cx / s, display_origin_y_ - cy / s, width / s, height / s};
}

namespace {

bool contains(const Rect& r, const RemotePoint& p) {
  return p.x >= r.left && p.x <= r.left + r.width && p.y >= r.top && p.y <= r.top + r.height;
}

}  // namespace

std::optional<RemotePoint> CursorModel::getRemotePosInRect(double vx, double vy) const {
  auto session = session_.lock();
  const double dy = session ? session->canvasModel().getAdjustY() : 0;
  const RemotePoint p = remotePointOf(vx, vy, dy);
  if (!contains(getVisibleRect(), p)) return std::nullopt;
  // The point must lie in the visible part and, once the displays are known, on them too; the view
  // can reach beyond the desktop.
  if (session && session->ffiModel().lastDisplaysRect && !contains(*session->ffiModel().lastDisplaysRect, p)) {
    return std::nullopt;
  }
  return p;
}

namespace {

// A point kept inside a rectangle: none when neither coordinate lies within its range (edges included), else each
// clamped into its range.
std::optional<RemotePoint> keep_inside(const Rect& r, RemotePoint p) {
  // On a 1920x1080 rectangle at the origin, (2000, 500) slides to (1920, 500), while (2000, 1200)
  // gives none.
  const double right = r.left + r.width;
  const double bottom = r.top + r.height;
  const bool x_in = p.x >= r.left && p.x <= right;
  const bool y_in = p.y >= r.top && p.y <= bottom;
  if (!x_in && !y_in) return std::nullopt;
  // std::clamp needs its low bound not to exceed the high one; the max keeps that true for a
  // negative extent.
  return RemotePoint{std::clamp(p.x, r.left, std::max(r.left, right)), std::clamp(p.y, r.top, std::max(r.top, bottom))};
}

// The pointer input's rule for a point that must stay on the displays (nothing dropped): a coordinate at most 5 units
// past an edge is put on that edge first; then none when neither coordinate lies in its range, else each clamped.
// The right and bottom limits are one pixel inside, except for a Windows peer.
std::optional<RemotePoint> keep_on_displays(const Rect& r, RemotePoint p, bool windows) {
  constexpr double kSnap = 5;
  const double inset = windows ? 0 : 1;
  const double right = std::max(r.left, r.left + r.width - inset);
  const double bottom = std::max(r.top, r.top + r.height - inset);
  // Snapping matters at the corners. On 1920x1080 at the origin with a non-Windows peer, (1923,
  // 1082) becomes (1919, 1079), while (1930, 1090) is beyond 5 units on both axes and gives none.
  auto snap = [](double v, double low, double high) {
    if (v >= low - kSnap && v < low) return low;
    if (v > high && v <= high + kSnap) return high;
    return v;
  };
  p.x = snap(p.x, r.left, right);
  p.y = snap(p.y, r.top, bottom);
  return keep_inside(Rect{r.left, r.top, right - r.left, bottom - r.top}, p);
}

// How far the cursor at `at` moves along one axis of a trackpad pan by `d` remote pixels, and whether the canvas
// pans with it: towards a part of the displays beyond the view once past the view's centre.
std::pair<double, bool> pan_axis(double d, double at, double origin, double extent, double low, double high,
                                 double centre) {
  if (d > 0) {
    // room is what the displays still have beyond the view's far edge. With displays 0 to 1920, a
    // view of 0 to 960 and the cursor at 470, a step of 20 passes the centre at 480, so both
    // cursor and canvas move 20. From 400 the cursor moves alone.
    const double room = origin + extent - std::round(high);
    const bool pans = at + d > centre && room > 0;
    return {pans ? std::min(d, room) : std::min(d, high - at), pans};
  }
  if (d < 0) {
    // Mirror of the case above: room and d are negative here, so max picks the shorter step.
    const double room = origin - std::round(low);
    const bool pans = at + d < centre && room < 0;
    return {pans ? std::max(d, room) : std::max(d, low - at), pans};
  }
  return {0, false};
}

}  // namespace

void CursorModel::trySetRemoteWindowCoords() {
  // Posted with no delay, so the work runs after the current call returns. The timer is kept so
  // that clearRemoteWindowCoords can drop a pending one.
  coords_timer_ = runtime::ScopedTimer(context_.scheduler.post_after(std::chrono::milliseconds(0), [this] {
    // The lambda is a coroutine and is gone once this callback returns. self and list are
    // therefore parameters, which live in the coroutine's frame, and not captures.
    auto fill = [](CursorModel* self, std::shared_ptr<std::vector<RemoteWindowCoords>> list) -> runtime::Task<void> {
      runtime::Task<std::optional<EdgeRect>> filling =
          fillRemoteCoordsAndGetCurFrame(self->context_.window, list, self->context_.log);
      const std::optional<EdgeRect> frame = co_await filling;
      // A pan that ended meanwhile cleared the list: its frame is not wanted any more.
      if (list == self->remote_window_coords_) self->window_rect_ = frame;
    };
    coords_fetches_.add(fill(this, remote_window_coords_));
  }));
}

void CursorModel::clearRemoteWindowCoords() {
  coords_timer_ = runtime::ScopedTimer();
  window_rect_.reset();
  // A new list replaces the old one instead of emptying it: a fill still running keeps writing to
  // its own list, and its pointer no longer matches.
  remote_window_coords_ = std::make_shared<std::vector<RemoteWindowCoords>>();
}

// Moves the cursor by a drag of dx, dy in view units. Touch mode moves it within the displays and
// the visible part without panning the canvas; otherwise the canvas may pan along.
runtime::Task<void> CursorModel::updatePan(double dx, double dy, bool touchMode, std::optional<Offset> position) {
  auto session = session_.lock();
  if (!session) co_return;
  const std::optional<Rect> displays = session->ffiModel().lastDisplaysRect;
  const double s = scale();
  const Rect visible = getVisibleRect();
  if (touchMode) {
    // The finger went onto another session window of this session: the remote point under it in that image.
    // Window frames are in logical pixels here, as the view's positions are, so neither is divided by the
    // device-pixel ratio.
    if (position && !remote_window_coords_->empty() && window_rect_ &&
        !isInWindowFrame(*window_rect_, position->x, position->y)) {
      if (const RemoteWindowCoords* other = findRemoteCoords(*remote_window_coords_, position->x, position->y)) {
        const double scale_there = other->canvas.scale > 0 ? other->canvas.scale : 1.0;
        // With an offset of 300, a scale of 0.5 and a cursor offset of 1920, position 500 becomes
        // (500 - 300) / 0.5 + 1920 = 2320 in the other window.
        const double rx = (position->x - other->relativeOffsetX) / scale_there + other->cursor.offsetX;
        const double ry = (position->y - other->relativeOffsetY) / scale_there + other->cursor.offsetY;
        runtime::Task<void> moving = session->inputModel().moveMouse(rx, ry);
        // The session is let go before waiting, so the suspended pan does not prolong its life.
        session.reset();
        co_await moving;
        notify();
        co_return;
      }
    }
    if (!displays) co_return;
    // The step is divided by the scale to get remote pixels, then limited to the displays and
    // after that to the visible part. If either limit gives none, the cursor stays where it was.
    std::optional<RemotePoint> p = keep_inside(*displays, RemotePoint{x_ + dx / s, y_ + dy / s});
    if (p) p = keep_inside(visible, *p);
    if (!p) co_return;
    x_ = p->x;
    y_ = p->y;
    runtime::Task<void> moving = session->inputModel().moveMouse(x_, y_);
    session.reset();
    co_await moving;
    notify();
    co_return;
  }
  if (session->imageModel().image() == nullptr) co_return;
  const double width = displays ? displays->width : 1280;
  const double height = displays ? displays->height : 720;
  const auto [mx, pan_x] = pan_axis(dx / s, x_, display_origin_x_, width, visible.left, visible.left + visible.width,
                                    visible.left + visible.width / 2);
  const auto [my, pan_y] = pan_axis(dy / s, y_, display_origin_y_, height, visible.top, visible.top + visible.height,
                                    visible.top + visible.height / 2);
  if ((mx == 0 && my == 0) || !displays) co_return;
  const std::optional<RemotePoint> p =
      keep_on_displays(*displays, RemotePoint{x_ + mx, y_ + my}, session->ffiModel().isPeerWindows());
  if (!p) co_return;
  // The canvas pans by what the cursor really moved after the limits, not by the requested step.
  const RemotePoint old{x_, y_};
  x_ = p->x;
  y_ = p->y;
  // A cursor going from 500 to 520 at scale 0.5 pans the canvas by -10, which keeps the cursor at
  // the same place in the view.
  if (pan_x && x_ != old.x) session->canvasModel().panX(-(x_ - old.x) * s);
  if (pan_y && y_ != old.y) session->canvasModel().panY(-(y_ - old.y) * s);
  moveRemoteMouse(x_, y_);
  notify();
}

// Returns false when the pointer is blocked or not over the remote desktop, leaving the position
// untouched. blocked_ tells the two cases apart.
runtime::Task<bool> CursorModel::move(double vx, double vy) {
  if (shouldBlock(vx, vy)) {
    blocked_ = true;
    co_return false;
  }
  blocked_ = false;
  const std::optional<RemotePoint> p = getRemotePosInRect(vx, vy);
  if (!p) co_return false;
  x_ = p->x;
  y_ = p->y;
  // Listeners hear of the new position before the remote move is awaited, so local drawing does
  // not wait for it.
  notify();
  auto session = session_.lock();
  if (!session) co_return true;
  runtime::Task<void> moving = session->inputModel().moveMouse(x_, y_);
  session.reset();
  co_await moving;
  co_return true;
}

void CursorModel::moveLocal() {
  // Takes the remote point under the view's top left corner. The peer is not told.
  const RemotePoint p = remotePointOf(0, 0, 0);
  x_ = p.x;
  y_ = p.y;
  notify();
}

bool CursorModel::keepsLocalPointer() const {
  auto session = session_.lock();
  if (!session) return false;
  // updateCursorPosition stores the negation of this as the peer's moved state, so a position from
  // the peer sets that state to false while the local pointer is kept.
  return context_.isProduct() && !session->ffiModel().viewOnly && !session->ffiModel().pi.cursorEmbedded() &&
         !session->inputModel().relativeMouseMode.get();
}

void CursorModel::updateDisplayOrigin(double x, double y, bool updateCursorPos) {
  // remotePointOf and getVisibleRect add this origin, so their results follow the new display at
  // once.
  display_origin_x_ = x;
  display_origin_y_ = y;
  if (updateCursorPos) {
    x_ = x + 1;
    y_ = y + 1;
    moveRemoteMouse(x, y);
  }
  if (auto session = session_.lock()) session->canvasModel().resetOffset();
  notify();
}

// Building the key also rescales the record, so its raster and hot spot fit the key afterwards.
// The instance number keeps two models in one window from sharing a platform cursor.
std::string CursorModel::nativeKey(CursorData& record, double scale) {
  const std::string key =
      std::to_string(instance_number_) + "_" + record.updateGetKey(scale, [this](const std::string& l) { log(l); });
  // No platform cursor exists for this scale yet, so the id must not count as registered;
  // otherwise switchedAway would release pixels that are still needed.
  if (cached_keys_.count(key) == 0) registered_ids_.erase(record.id);
  return key;
}

void CursorModel::registered(CursorData& record) {
  registered_ids_.insert(record.id);
  kept_pixel_ids_.remove(record.id);
  // The address check limits the release to this model's own records; one passed in from elsewhere
  // keeps its pixels.
  if (record.id != id_ && recordOf(record.id) == &record) record.releasePixels();
}

PlatformCursor CursorModel::buildCursorOfCache(CursorData* record, double scale) {
  if (record == nullptr) return shownCursor();
  const std::string key = nativeKey(*record, scale);
  if (cached_keys_.count(key) == 0) {
    // Pixels released earlier are requested again, and the caller gets the cursor shown so far in
    // the meantime.
    if (!record->data) {
      restorePixels(record->id);
      return shownCursor();
    }
    log("Register custom cursor with key " + key + " (" + cursorNumberText(record->hotx) + "," +
        cursorNumberText(record->hoty) + ")");
    cursor_manager_.registerCursor(key, *record);
    cached_keys_.insert(key);
    registered(*record);
  }
  // A cursor with the id "-2" is returned but not remembered as the shown one.
  if (record->id != "-2") shown_key_ = key;
  return PlatformCursor{key};
}

void CursorModel::clearCache() {
  // Removes the platform cursors but keeps the records. registered_ids_ is not touched here:
  // nativeKey erases an id once its key is no longer cached.
  const std::set<std::string> keys = cached_keys_;
  for (const std::string& key : keys) {
    log("deleting cursor with key " + key);
    cursor_manager_.deleteCursor(key);
  }
  cached_keys_.clear();
  shown_key_.reset();
}

void CursorModel::clear() {
  clearCache();
  registered_ids_.clear();
  x_ = y_ = kNoPosition;
  first_update_mouse_time_.reset();
  gotMouseControl = true;
  image_.reset();
  disposeImages();
  cache_id_.reset();
  cache_map_.clear();
  kept_pixel_ids_.clear();
  unavailable_id_.reset();
  // Shape decodes and fetches still waiting carry the former number, so they cannot refill the
  // emptied caches. id_ itself is kept.
  ++generation_;
}

void CursorModel::disposeImages() { images_.clear(); }

}  // namespace velmora::ui::models
