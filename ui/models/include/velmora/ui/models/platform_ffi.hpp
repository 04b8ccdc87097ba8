#pragma once
// PlatformFFI: the owner of a window's binding to the native core. It binds the core in a fixed order of start-up
// calls, starts the window's global event stream and hands every event to the handlers registered under its name
// (or to one fallback), and offers the frame and texture calls of the session views. One per window; everything
// runs on the window's UI thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/bridge/symbol_lookup.hpp"
#include "velmora/ui/bridge/window_binding.hpp"
#include "velmora/ui/models/platform_info.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/ui/runtime/value.hpp"

namespace velmora::ui::models {

using HandlerResult = velmora::Result<void, std::string>;
// A handler takes one event (its JSON object) and may wait; a failure is its message.
using EventHandler = std::function<runtime::Task<HandlerResult>(const runtime::Value::Map& event)>;

struct PlatformFfiEnvironment {
  runtime::Scheduler& scheduler;
  std::shared_ptr<bridge::SymbolLookup> symbols = std::make_shared<bridge::ProcessSymbols>();
  std::shared_ptr<PlatformInfo> platform = std::make_shared<SystemPlatformInfo>();
  // The window id of a sub-window (the number after "multi_window"), none for the main window.
  std::function<std::optional<int>()> window_id = [] { return std::optional<int>(); };
  // True in the connection manager's window.
  std::function<bool()> is_connection_manager = [] { return false; };
  // Debug log lines.
  std::function<void(const std::string&)> log;
};

class PlatformFFI {
 public:
  explicit PlatformFFI(PlatformFfiEnvironment environment);
  PlatformFFI(const PlatformFFI&) = delete;
  PlatformFFI& operator=(const PlatformFFI&) = delete;
  ~PlatformFFI();

  // Binds the core for this window; completes when the initialisation has ended, also after a failure (which is
  // logged as "initialize failed: ..."). Call once, before the window's first screen.
  runtime::Task<void> init(std::string app_type);

  // The binding; null before init bound it (or when init failed before binding).
  bridge::ParlaneImpl* ffiBind() { return ffi_bind_.get(); }
  const std::string& appType() const { return app_type_; }
  bool isMain() const { return app_type_ == "main"; }
  const std::string& dir() const { return dir_; }

  // True when stored, false when a handler of that name was kept (replace false).
  bool registerEventHandler(const std::string& event_name, const std::string& handler_name, EventHandler handler,
                            bool replace = false);
  void unregisterEventHandler(const std::string& event_name, const std::string& handler_name);
  // Runs the handlers of the event's "name" one after another, in the order their names were first registered;
  // true when at least one ran. A failing handler does not stop the others; the result then fails with their
  // messages joined by "; ".
  runtime::Task<velmora::Result<bool, std::string>> tryHandle(runtime::Value::Map event);
  // The fallback for events no registered handler takes; replaces any earlier one.
  runtime::Task<void> setEventCallback(EventHandler callback);

  // The core's current frame of a display, read in place (no copy) until nextRgba for the same session and display.
  std::optional<std::span<const uint8_t>> getRgba(const bridge::SessionId& session, int32_t display, std::size_t size);
  void nextRgba(const bridge::SessionId& session, int32_t display);
  std::size_t getRgbaSize(const bridge::SessionId& session, int32_t display);
  void registerPixelbufferTexture(const bridge::SessionId& session, int32_t display, std::size_t ptr);
  void registerGpuTexture(const bridge::SessionId& session, int32_t display, std::size_t ptr);
  std::string translate(const std::string& name, const std::string& locale);
  // Serves another platform's native channel: completes with false on the next turn and does nothing.
  runtime::Task<bool> invokeMethod(const std::string& method, runtime::Value arguments = {});

  // The system's locale name, read once.
  const std::string& localeName();

  // Event names that have a registry entry, with the handler names in their order (for tests and diagnostics).
  std::vector<std::pair<std::string, std::vector<std::string>>> registry() const;

 private:
  using RgbaFn = uint8_t* (*)(const char*, int32_t);
  struct Registration {
    std::string name;
    EventHandler handler;
  };

  // The registered handlers of an event name, or null when the name has no entry.
  std::vector<Registration>* handlers_of(const std::string& event_name);
  runtime::Task<velmora::Result<void, std::string>> run_init_steps();
  void start_global_event_stream();
  runtime::Task<void> handle_event_text(std::string text);
  void log(const std::string& line) const;

  PlatformFfiEnvironment env_;
  bridge::WindowBinding binding_;
  std::string app_type_;
  std::unique_ptr<bridge::ParlaneImpl> ffi_bind_;
  std::vector<std::pair<std::string, std::vector<Registration>>> event_handlers_;
  EventHandler event_callback_;
  std::string dir_;
  const std::string home_dir_;  // always the empty text on this platform
  RgbaFn session_get_rgba_ = nullptr;
  std::optional<std::string> locale_name_;
  bridge::CoreStream<std::string> global_events_;
  runtime::TaskSet tasks_;  // event handling and calls that are not awaited; cancelled with the window
};

}  // namespace velmora::ui::models
