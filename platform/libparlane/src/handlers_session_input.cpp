// The session input family: the local user's keys, mouse and pointer messages and typed text reach the stand-in's
// remote side, which keeps them in the session's input log for the test backdoor to read; the session's input
// settings (reverse wheel, trackpad speed) live in the peer's options; the process-wide input source and keyboard
// layout type in the local options. This computer's pointer is moved on the X display, when there is one.

#include <chrono>

#include "velmora/platform/parlane/session_records.hpp"
#include "loopback_picture.hpp"
#include "session_common.hpp"
#include "x_pointer.hpp"

namespace velmora::platform::parlane {

namespace {

using namespace session_common;
using nlohmann::json;

// Each available input source as [name, label]; the second takes its key events from the user interface.
const json kInputSources = json::array({json::array({"Input source 1", "Input source 1"}),
                                        json::array({"Input source 2", "Input source 2"})});
constexpr const char* kDefaultInputSource = "Input source 1";

Reply received(Session& s, json entry) {
  loopback_input(s, entry);
  keep_latest(s.input, std::move(entry));
  return Reply::ok();
}

// A mouse or pointer message must be a JSON object: anything else is refused, not passed on.
Reply message_of(Session& s, const CallArgs& args, const char* kind) {
  std::optional<json> message = read_input_message(args.get_text("msg"));
  if (!message) return Reply::error("INVALID_ARGUMENT", std::string(kind) + " message is not a JSON object");
  return received(s, {{"kind", kind}, {"msg", std::move(*message)}});
}

}  // namespace

void add_session_input_handlers(HandlerMap& h) {
  h[Fn::session_handle_ui_key_event] = with_session([](Session& s, const CallArgs& a) {
    return received(s, {{"kind", "key"},
                        {"character", a.get_text("character")},
                        {"usbHid", a.get_int("usbHid")},
                        {"lockModes", a.get_int("lockModes")},
                        {"down", a.get_bool("downOrUp")}});
  });
  h[Fn::session_handle_ui_raw_key_event] = with_session([](Session& s, const CallArgs& a) {
    return received(s, {{"kind", "raw_key"},
                        {"name", a.get_text("name")},
                        {"platformCode", a.get_int("platformCode")},
                        {"positionCode", a.get_int("positionCode")},
                        {"lockModes", a.get_int("lockModes")},
                        {"down", a.get_bool("downOrUp")}});
  });
  h[Fn::session_input_key] = with_session([](Session& s, const CallArgs& a) {
    return received(s, {{"kind", "named_key"},
                        {"name", a.get_text("name")},
                        {"down", a.get_bool("down")},
                        {"press", a.get_bool("press")},
                        {"alt", a.get_bool("alt")},
                        {"ctrl", a.get_bool("ctrl")},
                        {"shift", a.get_bool("shift")},
                        {"command", a.get_bool("command")}});
  });
  h[Fn::session_input_string] = with_session([](Session& s, const CallArgs& a) {
    return received(s, {{"kind", "text"}, {"value", a.get_text("value")}});
  });
  h[Fn::session_send_mouse] = with_session([](Session& s, const CallArgs& a) { return message_of(s, a, "mouse"); });
  h[Fn::session_send_pointer] = with_session([](Session& s, const CallArgs& a) { return message_of(s, a, "pointer"); });

  h[Fn::session_get_reverse_mouse_wheel_sync] = with_session([](Session& s, const CallArgs&) {
    const std::string value = peer_option(s, "reverse_mouse_wheel");
    return value.empty() ? Reply::ok(CoreValue::null()) : Reply::ok(value);
  });
  h[Fn::session_set_reverse_mouse_wheel] = saving(with_session([](Session& s, const CallArgs& a) {
    set_peer_option(s, "reverse_mouse_wheel", a.get_text("value"));
    return Reply::ok();
  }));
  h[Fn::session_get_trackpad_speed] = with_session([](Session& s, const CallArgs&) {
    // A peer without its own speed takes the default speed of new sessions (the settings' "Default trackpad
    // speed").
    std::string value = peer_option(s, "trackpad-speed");
    if (value.empty()) value = options().get(OptionFamily::kUserDefault, "", "trackpad-speed");
    try {
      std::size_t used = 0;
      const int speed = std::stoi(value, &used);
      if (used == value.size()) return Reply::ok(int32_t{speed});
    } catch (const std::exception&) {
    }
    return Reply::ok(CoreValue::null());
  });
  h[Fn::session_set_trackpad_speed] = saving(with_session([](Session& s, const CallArgs& a) {
    set_peer_option(s, "trackpad-speed", std::to_string(a.get_int("value")));
    return Reply::ok();
  }));

  h[Fn::main_init_input_source] = [](Call&) { return Reply::ok(); };
  h[Fn::main_get_input_source] = [](Call&) {
    const std::string value = options().get(OptionFamily::kLocal, "", "input-source");
    return Reply::ok(value.empty() ? std::string(kDefaultInputSource) : value);
  };
  h[Fn::main_set_input_source] = saving([](Call& call) {
    const std::string value = call.args.get_text("value");
    bool known = false;
    for (const auto& pair : kInputSources) known = known || pair[0] == value;
    if (!known) return Reply::error("INVALID_ARGUMENT", "no input source " + value);
    (void)options().set(OptionFamily::kLocal, "", "input-source", value == kDefaultInputSource ? "" : value);
    return Reply::ok();
  });
  h[Fn::main_supported_input_source] = [](Call&) { return Reply::ok(kInputSources.dump()); };
  h[Fn::get_local_kb_layout_type] = [](Call&) {
    return Reply::ok(options().get(OptionFamily::kLocal, "", "kb_layout_type"));
  };
  h[Fn::set_local_kb_layout_type] = saving([](Call& call) {
    const std::string value = call.args.get_text("kbLayoutType");
    if (value != "ISO" && value != "Not ISO") return Reply::error("INVALID_ARGUMENT", "no keyboard layout type " + value);
    (void)options().set(OptionFamily::kLocal, "", "kb_layout_type", value);
    return Reply::ok();
  });
  h[Fn::host_stop_system_key_propagate] = [](Call&) { return Reply::ok(); };
  h[Fn::main_set_cursor_position] = [](Call& call) {
    return Reply::ok(warp_x_pointer(static_cast<int32_t>(call.args.get_int("x")), static_cast<int32_t>(call.args.get_int("y"))));
  };
  h[Fn::main_check_mouse_time] = [](Call&) { return Reply::ok(); };
  // No pointer of this computer is driven through the stand-in: the last such input is at the epoch.
  h[Fn::main_get_mouse_time] = [](Call&) { return Reply::ok(0.0); };
}

}  // namespace velmora::platform::parlane
