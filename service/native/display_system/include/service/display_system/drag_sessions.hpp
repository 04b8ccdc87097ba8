#pragma once
// The application object, panels and drag sessions of a process that drags files out to another application.
//
// The stand-in's window server: this process's visible panels are the frontmost windows (window_list.hpp). A
// delivered left-mouse-down on such a panel that accepts mouse events goes to its content view. While a drag
// session runs, the delivered left-mouse-up ends it over the topmost window of the state under the point (the
// panels of this process are passed over): its "drop" member decides: "copy" (the default) records
// {"window", "pid", "files", "operation": 1} in the state's "drops" and ends the session with the copy operation,
// "refuse" ends it with operation 0, "ignore" never ends it. Over no window the session ends with 0.
//
// Threads: panels and views are used on the main queue; the callbacks run there.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/display_system/events.hpp"
#include "service/display_system/types.hpp"

namespace service::display_system {

inline constexpr int kDragOperationNone = 0;
inline constexpr int kDragOperationCopy = 1;

// What receives a panel's mouse events.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual bool accepts_first_mouse() { return false; }
  virtual void mouse_down(const Event& event) = 0;
};

class DraggingSource {
 public:
  virtual ~DraggingSource() = default;
  virtual int operation_mask(int context) = 0;
  virtual bool ignore_modifier_keys() = 0;
  virtual void will_begin(Point at) = 0;
  virtual void ended(Point at, int operation) = 0;
};

struct DraggingItem {
  std::string file_url;  // "file://" followed by the path
  Rect frame;
  std::string icon;      // the workspace icon of the file
};

class Panel {
 public:
  virtual ~Panel() = default;
  virtual std::int64_t window_number() const = 0;
  virtual bool can_become_key() const = 0;
  virtual void set_level(std::int64_t level) = 0;
  virtual void set_opaque(bool opaque) = 0;
  virtual void set_hides_on_deactivate(bool hides) = 0;
  virtual void set_collection_behavior(std::uint64_t behavior) = 0;
  virtual void set_white_background() = 0;
  virtual void set_ignores_mouse_events(bool ignores) = 0;
  virtual void set_content_view(std::shared_ptr<Responder> view) = 0;
  virtual void order_front_regardless() = 0;
  virtual void make_key() = 0;
};

class Application {
 public:
  virtual ~Application() = default;
  virtual std::size_t window_count() = 0;
  virtual void set_activation_policy(int policy) = 0;
  virtual int activation_policy() = 0;
  virtual void activate_ignoring_other_apps() = 0;
  // A panel with the content rectangle in the window system's coordinates (origin bottom left of the main display).
  virtual std::shared_ptr<Panel> create_panel(Rect content, std::uint64_t style_mask, int backing, bool defer) = 0;
  virtual void begin_dragging_session(std::vector<DraggingItem> items, const Event& event,
                                      std::shared_ptr<DraggingSource> source, bool animates_to_start) = 0;
  virtual std::string workspace_icon_for_file(const std::string& path) = 0;
  // Puts an application event at the front of the application's queue for the window.
  virtual void post_event_at_front(const Event& event, std::int64_t window_number) = 0;
  // Runs the application until terminate(); the main queue runs its tasks meanwhile.
  virtual void run() = 0;
  virtual bool is_running() = 0;
  virtual void terminate() = 0;
  // Seconds since the machine started (the application's time stamps).
  virtual double system_uptime() = 0;
};

Application& shared_application();

}  // namespace service::display_system
