// The application object, panels and drag sessions of the stand-in, with the small window server that routes this
// process's delivered mouse events to its panels and ends a drag over the window of the state under the point.
#include "service/display_system/drag_sessions.hpp"

#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "own_windows.hpp"
#include "records.hpp"
#include "service/display_system/dispatch.hpp"
#include "service/display_system/displays.hpp"
#include "service/display_system/state.hpp"

namespace service::display_system {

namespace {

// A panel that exists only as data: its number and content rectangle are fixed at construction,
// and the level, mouse setting, visibility and view can change under the mutex. Setters for
// properties that neither routing nor the window list uses do nothing.
class StandInPanel final : public Panel {
 public:
  StandInPanel(std::int64_t number, Rect content) : number_(number), content_(content) {}

  std::int64_t window_number() const override { return number_; }
  bool can_become_key() const override { return true; }
  void set_level(std::int64_t level) override { with([&] { level_ = level; }); }
  void set_opaque(bool) override {}
  void set_hides_on_deactivate(bool) override {}
  void set_collection_behavior(std::uint64_t) override {}
  void set_white_background() override {}
  void set_ignores_mouse_events(bool ignores) override { with([&] { ignores_mouse_ = ignores; }); }
  void set_content_view(std::shared_ptr<Responder> view) override { with([&] { view_ = std::move(view); }); }
  void order_front_regardless() override { with([&] { visible_ = true; }); }
  void make_key() override {}

  bool visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
  }
  bool ignores_mouse() const {
    std::lock_guard lock(mutex_);
    return ignores_mouse_;
  }
  // Returns a shared pointer, so the view stays alive through a mouse_down call even if
  // set_content_view replaces it meanwhile.
  std::shared_ptr<Responder> view() const {
    std::lock_guard lock(mutex_);
    return view_;
  }
  WindowInfo info() const {
    std::lock_guard lock(mutex_);
    WindowInfo window;
    window.number = number_;
    window.owner_pid = ::getpid();
    window.layer = level_;
    window.alpha = 1.0;
    // The window list is in global coordinates, origin top left of the main display.
    const double main_height = displays().bounds(displays().main_display()).height;
    // The content rectangle has its origin at the bottom left, so y is flipped against the main
    // display's height. With a height of 1080, a panel at y 100 and 200 high has its top at 1080 -
    // 100 - 200 = 780.
    const Rect global{content_.x, main_height - content_.y - content_.height, content_.width, content_.height};
    window.bounds = global;
    // The same numbers in keyed form, so both views of the bounds agree.
    window.bounds_entry = {{"X", global.x}, {"Y", global.y}, {"Width", global.width}, {"Height", global.height}};
    return window;
  }

 private:
  template <class F>
  void with(F change) {
    // The mutex is not recursive, so a change passed in here must not call back into a method of
    // the panel that locks.
    std::lock_guard lock(mutex_);
    change();
  }

  // The number and the content never change, so they are read without the lock.
  const std::int64_t number_;
  const Rect content_;
  mutable std::mutex mutex_;  // guards the members below
  std::int64_t level_ = 0;
  bool ignores_mouse_ = false;
  bool visible_ = false;
  std::shared_ptr<Responder> view_;
};

// What a drag needs between its start and the mouse up that ends it.
struct DragSession {
  std::vector<DraggingItem> items;
  std::shared_ptr<DraggingSource> source;
};

// Owns this process's panels and the one current drag session, and acts as window server for
// delivered events: a left mouse down goes to a panel's view, a left mouse up ends the drag.
class StandInApplication final : public Application {
 public:
  StandInApplication() {
    // The observer captures this, which holds because the one instance is never destroyed. It is
    // created on first use of shared_application or own_windows, and events delivered before that
    // are not routed.
    event_system().add_observer([this](const Event& event) { route(event); });
  }

  std::size_t window_count() override {
    std::lock_guard lock(mutex_);
    return panels_.size();
  }
  void set_activation_policy(int policy) override {
    std::lock_guard lock(mutex_);
    activation_policy_ = policy;
  }
  int activation_policy() override {
    std::lock_guard lock(mutex_);
    return activation_policy_;
  }
  void activate_ignoring_other_apps() override {}
  std::shared_ptr<Panel> create_panel(Rect content, std::uint64_t, int, bool) override {
    std::lock_guard lock(mutex_);
    auto panel = std::make_shared<StandInPanel>(next_window_number_++, content);
    // Lookups walk the list from its start, so the newest panel has to go in first to count as
    // frontmost. It takes no events until order_front_regardless makes it visible.
    panels_.insert(panels_.begin(), panel);
    return panel;
  }
  void begin_dragging_session(std::vector<DraggingItem> items, const Event& event,
                              std::shared_ptr<DraggingSource> source, bool) override {
    {
      std::lock_guard lock(mutex_);
      // A new drag replaces one that has not ended. The source is copied, not moved, because the
      // block queued below needs it too.
      session_ = DragSession{std::move(items), source};
    }
    // Only the point is copied for the queued block, since the event is a reference that may be
    // gone by the time the block runs.
    const Point at = event.location;
    // The session is stored before this is queued, so a mouse up handled after will_begin finds
    // it. The source is called without mutex_ held and may use the application again.
    main_queue().async([source, at] { source->will_begin(at); });
  }
  std::string workspace_icon_for_file(const std::string& path) override { return "icon:" + path; }
  void post_event_at_front(const Event& event, std::int64_t window_number) override {
    std::lock_guard lock(mutex_);
    app_events_.emplace_back(event, window_number);
  }
  void run() override {
    std::unique_lock lock(mutex_);
    running_ = true;
    // The wait releases the mutex while it sleeps, which lets terminate and the other methods in.
    // The predicate keeps a spurious wakeup from ending the loop.
    running_changed_.wait(lock, [&] { return !running_; });
  }
  bool is_running() override {
    std::lock_guard lock(mutex_);
    return running_;
  }
  void terminate() override {
    std::lock_guard lock(mutex_);
    // Changed under the same mutex that run waits with, so the wakeup cannot slip in between its
    // test and its sleep.
    running_ = false;
    running_changed_.notify_all();
  }
  double system_uptime() override {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds and nanoseconds are joined into one number: 12 s and 500000000 ns give 12.5.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }

  std::vector<WindowInfo> visible_panels() {
    std::vector<std::shared_ptr<StandInPanel>> panels;
    {
      std::lock_guard lock(mutex_);
      // The list is copied so that the panels' own locks, and the display lookup inside info, are
      // taken without holding mutex_.
      panels = panels_;
    }
    std::vector<WindowInfo> out;
    for (const auto& panel : panels) {
      if (panel->visible()) out.push_back(panel->info());
    }
    return out;
  }

 private:
  // On the main queue, for every delivered event.
  void route(const Event& event) {
    // A left mouse down ends here whether or not a panel was hit, so it never touches the drag
    // session.
    if (event.type == EventType::LeftMouseDown) {
      if (auto panel = panel_under(event.location)) {
        if (auto view = panel->view()) view->mouse_down(event);
      }
      return;
    }
    if (event.type != EventType::LeftMouseUp) return;
    std::optional<DragSession> session;
    {
      std::lock_guard lock(mutex_);
      if (!session_) return;
      // The session is taken out under the lock, so each one ends at most once and a second mouse
      // up finds none. The reset is needed because a moved-from optional still holds a value.
      session = std::move(session_);
      session_.reset();
    }
    // Runs without mutex_, as does the call to ended below, so the source may start another drag
    // from there without a deadlock.
    const int operation = drop(*session, event.location);
    if (operation < 0) return;  // the target never answers
    session->source->ended(event.location, operation);
  }

  // The frontmost panel of this process that takes mouse events at the point, if it is the top window there.
  std::shared_ptr<StandInPanel> panel_under(Point at) {
    std::vector<std::shared_ptr<StandInPanel>> panels;
    {
      std::lock_guard lock(mutex_);
      panels = panels_;
    }
    for (const auto& panel : panels) {
      if (!panel->visible() || panel->ignores_mouse()) continue;
      // The info is already in global top-left coordinates, the same ones used for the event's
      // location.
      if (panel->info().bounds->contains(at)) return panel;
    }
    return nullptr;
  }

  // The operation the window of the state under the point answers; -1 when it never answers.
  int drop(const DragSession& session, Point at) {
    // This stays the answer when no window lies under the point, or when its policy is neither
    // copy nor ignore.
    int operation = kDragOperationNone;
    // The target is chosen and the drop is recorded in one update, so both work on the same state.
    state_store().update([&](nlohmann::json& state) {
      const nlohmann::json* target = nullptr;
      for (const auto& entry : member_array(state, "windows")) {
        const auto& b = member_object(entry, "bounds");
        auto x = member_number(b, "X"), y = member_number(b, "Y");
        auto w = member_number(b, "Width"), h = member_number(b, "Height");
        // A window that lacks any of the four numbers cannot be hit. The first match wins, so the
        // stored order decides between overlapping windows.
        if (x && y && w && h && Rect{*x, *y, *w, *h}.contains(at)) {
          target = &entry;
          break;
        }
      }
      if (target == nullptr) return;
      // A window without a drop policy accepts the files.
      const std::string policy = member_string(*target, "drop").value_or("copy");
      if (policy == "ignore") {
        operation = -1;
        return;
      }
      if (policy != "copy") return;
      nlohmann::json files = nlohmann::json::array();
      for (const auto& item : session.items) {
        files.push_back(item.file_url.starts_with("file://") ? item.file_url.substr(7) : item.file_url);
      }
      nlohmann::json record = {{"window", member_integer(*target, "number").value_or(0)},
                               {"pid", member_integer(*target, "pid").value_or(0)},
                               {"files", files},
                               {"operation", kDragOperationCopy}};
      // Appending to a string, number or object would throw, so anything but an array is replaced
      // first.
      if (!state.contains("drops") || !state["drops"].is_array()) state["drops"] = nlohmann::json::array();
      state["drops"].push_back(std::move(record));
      operation = kDragOperationCopy;
    });
    return operation;
  }

  std::mutex mutex_;  // guards the members below
  std::condition_variable running_changed_;
  std::vector<std::shared_ptr<StandInPanel>> panels_;  // frontmost first
  std::int64_t next_window_number_ = 1'000'001;
  int activation_policy_ = 0;
  bool running_ = false;
  std::optional<DragSession> session_;
  std::vector<std::pair<Event, std::int64_t>> app_events_;
};

StandInApplication& instance() {
  static StandInApplication* application = new StandInApplication();
  return *application;
}

}  // namespace

Application& shared_application() { return instance(); }

namespace detail {

std::vector<WindowInfo> own_windows() { return instance().visible_panels(); }

}  // namespace detail

}  // namespace service::display_system
