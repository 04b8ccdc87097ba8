// The drag-out owner: a small panel under the drop point, a synthetic click into it, a drag session with the
// files started from it, and synthetic mouse moves that let the window under the point take the drop.
#include "service/macos/drop_owner.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "json_lines.hpp"
#include "service/display_system/dispatch.hpp"
#include "service/display_system/displays.hpp"
#include "service/display_system/drag_sessions.hpp"
#include "service/display_system/events.hpp"
#include "service/display_system/permissions.hpp"
#include "service/display_system/state.hpp"
#include "service/display_system/window_list.hpp"
#include "service/macos/exports.hpp"

namespace service::macos {

namespace {

namespace ds = service::display_system;
using namespace std::chrono_literals;

constexpr const char* kInvalidPoint = "屏幕或落点已失效，请重新拖放。";
constexpr const char* kNoEvents = "屏幕辅助组件无法投递鼠标事件，请检查辅助功能权限。";
constexpr const char* kTargetChangedDuringTransfer = "传输期间落点窗口或屏幕已变化，请重新拖放。";
constexpr const char* kTargetChangedBeforeClick = "落点窗口已变化，请重新拖放。";
constexpr const char* kNoSourceWindow = "无法准备拖放源窗口，未点击目标应用。";
constexpr const char* kAccepted = "已交给落点所在的应用。";
constexpr const char* kRejected = "目标未接收文件，可能不支持此类型，或操作已取消。";
constexpr const char* kTimedOut = "目标未在预期时间内接受拖放。";

double number_or_nan(const nlohmann::json& request, const char* name) {
  return ds::member_number(request, name).value_or(std::nan(""));
}

void print_error(const char* detail) { print_json_line({{"phase", "error"}, {"detail", detail}}); }
void print_phase(const char* phase) { print_json_line({{"phase", phase}}); }

// The process-wide owner state.
struct DropOwner {
  std::mutex mutex;  // guards point and panel
  ds::Point point;
  std::shared_ptr<ds::Panel> panel;
  std::atomic<bool> mouse_down{false};
  nlohmann::json request;
};

DropOwner& owner() {
  static DropOwner* instance = new DropOwner();
  return *instance;
}

ds::Point drop_point() {
  std::lock_guard lock(owner().mutex);
  return owner().point;
}

std::shared_ptr<ds::Panel> drop_panel() {
  std::lock_guard lock(owner().mutex);
  return owner().panel;
}

void post_mouse(ds::EventType type) {
  auto& events = ds::event_system();
  // Synthetic events without a source, at the drop point in global coordinates, flags cleared.
  if (auto event = events.mouse_event(nullptr, type, drop_point(), ds::MouseButton::Left)) {
    event->flags = 0;
    events.post(*event);
  }
}

void release_drop_mouse() {
  if (!owner().mouse_down.exchange(false)) return;
  post_mouse(ds::EventType::LeftMouseUp);
  print_phase("mouse_up");
  auto& app = ds::shared_application();
  auto panel = drop_panel();
  if (panel && app.is_running()) {
    ds::Event up;
    up.type = ds::EventType::LeftMouseUp;
    up.location = ds::Point{2, 2};
    up.flags = 0;
    up.click_count = 1;
    app.post_event_at_front(up, panel->window_number());
  }
}

void release_drop_mouse_at_exit() { release_drop_mouse(); }

void terminate_application() { ds::shared_application().terminate(); }

class VelmoraDropSource final : public ds::Responder,
                                public ds::DraggingSource,
                                public std::enable_shared_from_this<VelmoraDropSource> {
 public:
  explicit VelmoraDropSource(std::vector<std::string> file_urls) : files_(std::move(file_urls)) {}

  bool accepts_first_mouse() override { return true; }
  void mouse_down(const ds::Event& event) override {
    print_phase("drag_started");
    auto& app = ds::shared_application();
    std::vector<ds::DraggingItem> items;
    for (const auto& url : files_) {
      items.push_back(ds::DraggingItem{url, ds::Rect{0, 0, 32, 32}, app.workspace_icon_for_file(url.substr(7))});
    }
    app.begin_dragging_session(std::move(items), event, shared_from_this(), false);
  }
  int operation_mask(int) override { return ds::kDragOperationCopy; }
  bool ignore_modifier_keys() override { return true; }
  void will_begin(ds::Point) override {
    print_phase("drag_ready");
    if (auto panel = drop_panel()) panel->set_ignores_mouse_events(true);
    ds::main_queue().after(100ms, [] {
      post_mouse(ds::EventType::LeftMouseDragged);
      owner().mouse_down = true;
      ds::main_queue().after(250ms, [] {
        post_mouse(ds::EventType::LeftMouseDragged);
        owner().mouse_down = true;
        ds::main_queue().after(100ms, [] { release_drop_mouse(); });
      });
    });
  }
  void ended(ds::Point, int operation) override {
    release_drop_mouse();
    if (operation == ds::kDragOperationCopy) {
      print_json_line({{"phase", "accepted"}, {"detail", kAccepted}});
    } else {
      print_json_line({{"phase", "rejected"}, {"detail", kRejected}});
    }
    terminate_application();
  }

 private:
  std::vector<std::string> files_;
};

bool same_target(const nlohmann::json& target, const nlohmann::json& expected) { return target == expected; }

void check_source_window() {
  auto panel = drop_panel();
  const ds::Point point = drop_point();
  auto& windows = ds::window_list();
  const std::int64_t cursor_level = windows.window_level_for_key(ds::kCursorWindowLevelKey);
  std::optional<ds::WindowInfo> top;
  for (const auto& window : windows.on_screen_windows()) {
    if (window.alpha && *window.alpha <= 0) continue;
    if (window.layer == cursor_level) continue;
    if (!window.bounds || !window.bounds->contains(point)) continue;
    top = window;
    break;
  }
  if (top) {
    print_json_line({{"phase", "source_window_check"},
                     {"source", panel ? panel->window_number() : 0},
                     {"top", top->number},
                     {"layer", top->layer}});
  }
  if (top && panel && top->number == panel->window_number()) {
    print_phase("mouse_down");
    post_mouse(ds::EventType::LeftMouseDown);
    owner().mouse_down = true;
    return;
  }
  print_error(kNoSourceWindow);
  terminate_application();
}

void begin_drop_click() {
  auto panel = drop_panel();
  const nlohmann::json request = [] {
    std::lock_guard lock(owner().mutex);
    return owner().request;
  }();
  const auto target = resolve_drop_target(request, panel ? std::optional(panel->window_number()) : std::nullopt);
  if (!same_target(target, request.contains("target") ? request["target"] : nlohmann::json())) {
    print_error(kTargetChangedBeforeClick);
    terminate_application();
    return;
  }
  post_mouse(ds::EventType::MouseMoved);
  ds::main_queue().after(100ms, check_source_window);
}

bool is_private_staging_root(const std::string& root) {
  // The last component of "/tmp/Velmora-drop-x/" is "Velmora-drop-x"; without its trailing slashes the path is also
  // looked at without following a final symbolic link, which a trailing slash would make the system follow.
  std::string own = root;
  while (own.size() > 1 && own.back() == '/') own.pop_back();
  if (!std::filesystem::path(own).filename().string().starts_with("Velmora-drop-")) return false;
  struct stat info {};
  if (::lstat(own.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

std::optional<std::string> resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

int run_drop(const std::string& text) {
  auto request = nlohmann::json::parse(text, nullptr, false);
  if (!request.is_object() || ::geteuid() == 0 || !VelmoraVirtualDisplaySessionActive() ||
      !ds::permissions().post_event_preflight()) {
    print_error(kNoEvents);
    return 2;
  }
  const auto target = resolve_drop_target(request, std::nullopt);
  const nlohmann::json expected = request.contains("target") ? request["target"] : nlohmann::json();
  if (!same_target(target, expected)) {
    nlohmann::json fields = nlohmann::json::array();
    for (auto it = target.begin(); it != target.end(); ++it) {
      if (!expected.is_object() || !expected.contains(it.key()) || expected[it.key()] != it.value()) {
        fields.push_back(it.key());
      }
    }
    print_json_line({{"phase", "target_changed"}, {"fields", fields}});
    print_error(kTargetChangedDuringTransfer);
    return 2;
  }
  // A point the sender also found off its display names no place to drop at: the target is the error object.
  if (!target.contains("point_x") || !target.contains("point_y")) {
    print_error(kInvalidPoint);
    return 2;
  }
  auto files = checked_drop_files(request);
  if (!files) return 2;

  const ds::Point point{target["point_x"].get<double>(), target["point_y"].get<double>()};
  {
    std::lock_guard lock(owner().mutex);
    owner().point = point;
    owner().request = request;
  }
  auto& app = ds::shared_application();
  if (app.window_count() == 0) app.set_activation_policy(1);  // accessory
  auto& displays = ds::displays();
  const double main_height = displays.bounds(displays.main_display()).height;
  auto panel = app.create_panel(ds::Rect{point.x - 16, main_height - point.y - 16, 32, 32}, 0, 2, false);
  panel->set_level(26);
  panel->set_opaque(true);
  panel->set_hides_on_deactivate(false);
  panel->set_collection_behavior(0x101);
  panel->set_white_background();
  panel->set_ignores_mouse_events(false);
  {
    std::lock_guard lock(owner().mutex);
    owner().panel = panel;
  }
  std::vector<std::string> urls;
  for (const auto& file : *files) urls.push_back("file://" + file);
  auto source = std::make_shared<VelmoraDropSource>(std::move(urls));
  panel->set_content_view(source);
  panel->order_front_regardless();
  app.activate_ignoring_other_apps();
  panel->make_key();
  std::atexit(release_drop_mouse_at_exit);
  ds::main_queue().after(150ms, begin_drop_click);
  ds::main_queue().after(10s, [] {
    release_drop_mouse();
    print_error(kTimedOut);
    terminate_application();
  });
  if (!app.is_running()) app.run();
  if (!app.is_running()) release_drop_mouse();
  return 0;
}

}  // namespace

nlohmann::json resolve_drop_target(const nlohmann::json& request, std::optional<std::int64_t> own_panel) {
  auto display_id = ds::member_unsigned(request, "display_id");
  const double width = number_or_nan(request, "width"), height = number_or_nan(request, "height");
  const double x = number_or_nan(request, "x"), y = number_or_nan(request, "y");
  auto& displays = ds::displays();
  const ds::DisplayId display = display_id && *display_id <= UINT32_MAX ? static_cast<ds::DisplayId>(*display_id) : 0;
  const bool usable = std::isfinite(x) && std::isfinite(y) && width > 0 && height > 0 && x >= 0 && x < width &&
                      y >= 0 && y < height && display_id && *display_id <= UINT32_MAX && displays.is_online(display);
  if (!usable) return {{"error", kInvalidPoint}};
  const ds::Rect bounds = displays.bounds(display);
  const double point_x = x * bounds.width / width + bounds.x;
  const double point_y = y * bounds.height / height + bounds.y;
  const auto mode = displays.current_mode(display);
  nlohmann::json target = {
      {"window", 0},
      {"pid", 0},
      {"point_x", point_x},
      {"point_y", point_y},
      {"display_bounds", {bounds.x, bounds.y, bounds.width, bounds.height}},
      {"pixel_width", mode ? mode->pixel_width : 0},
      {"pixel_height", mode ? mode->pixel_height : 0},
  };
  for (const auto& window : ds::window_list().on_screen_windows()) {
    if (own_panel && window.number == *own_panel) continue;
    if (window.layer != 0 || !window.bounds) continue;
    if (!window.bounds->contains(ds::Point{point_x, point_y})) continue;
    target["window"] = window.number;
    target["pid"] = window.owner_pid;
    target["bounds"] = window.bounds_entry;
    break;
  }
  return target;
}

std::optional<std::vector<std::string>> checked_drop_files(const nlohmann::json& request) {
  auto root = ds::member_string(request, "root");
  if (!root || !is_private_staging_root(*root)) return std::nullopt;
  auto real_root = resolved(*root);
  if (!real_root) return std::nullopt;
  const auto& files = ds::member_array(request, "files");
  if (files.empty() || files.size() > 128) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& entry : files) {
    if (!entry.is_string()) return std::nullopt;
    auto real = resolved(entry.get<std::string>());
    // Only what lies inside the resolved root is ever handed on: the resolved path is what the drag carries.
    if (!real || !real->starts_with(*real_root + "/")) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::exists(*real, ec)) return std::nullopt;
    out.push_back(std::move(*real));
  }
  return out;
}

}  // namespace service::macos

extern "C" std::int32_t VelmoraDropRun(const char* request) {
  try {
    return service::macos::run_drop(request != nullptr ? request : "");
  } catch (...) {
    return 2;
  }
}
