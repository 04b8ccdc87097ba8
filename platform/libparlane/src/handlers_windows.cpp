// What the windows and links of the UI ask of the core: the prefix of the app's links, the relay form of a remote
// id, the local displays, the desktop session kind and the double-click interval. The stand-in answers what it can
// know on Linux and leaves unknown values empty, as the callers read an unknown.

#include <cstdlib>
#include <string>

#include "parlane_core/core.hpp"

namespace velmora::platform::parlane {

namespace {

// A remote id asks for the relay path with the suffix "/r" or "\r"; the core answers the id without it.
std::string without_relay_suffix(const std::string& id) {
  if (id.size() > 2 && (id.ends_with("/r") || id.ends_with("\\r"))) return id.substr(0, id.size() - 2);
  return id;
}

bool env_is(const char* name, const char* value) {
  const char* set = std::getenv(name);
  return set != nullptr && std::string(set) == value;
}

}  // namespace

void add_window_handlers(HandlerMap& h) {
  h[Fn::main_uri_prefix_sync] = [](Call&) { return Reply::ok(std::string("velmora://")); };
  h[Fn::main_handle_relay_id] = [](Call& call) { return Reply::ok(without_relay_suffix(call.args.get_text("id"))); };
  // The stand-in captures no screen, so it knows no displays: the UI then asks its window system.
  h[Fn::main_get_displays] = [](Call&) { return Reply::ok(std::string()); };
  h[Fn::main_current_is_wayland] = [](Call&) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return Reply::ok(env_is("XDG_SESSION_TYPE", "wayland") && wayland != nullptr && *wayland != '\0');
  };
  // The X toolkits' default interval.
  h[Fn::get_double_click_time] = [](Call&) { return Reply::ok(int32_t{400}); };
  // There is no Dock on Linux: nothing is hidden.
  h[Fn::main_hide_dock] = [](Call&) { return Reply::ok(false); };
}

}  // namespace velmora::platform::parlane
