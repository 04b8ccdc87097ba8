// The session view family beyond toggles and displays: the view, scroll and image-quality choices and the user
// interface's own session options, kept in the peer's options as a connection to that peer keeps them (table
// below), and the requests that only the remote side can carry out (refresh, resolution, virtual displays, privacy
// mode, lock screen), which the stand-in's scripted remote side receives in the session's input log; restart and
// elevation it refuses. Codecs and cursors it does not have it reports as absent.

#include <limits>
#include <set>

#include "loopback_picture.hpp"
#include "texture_writer.hpp"
#include "session_common.hpp"

namespace velmora::platform::parlane {

namespace {

using namespace session_common;
using nlohmann::json;

// A text choice kept in a peer option: its reader, its writer and the values the writer takes (empty: any).
struct TextOption {
  Fn get;
  Fn set;
  const char* key;
  std::set<std::string> values;
};

const TextOption kTextOptions[] = {
    {Fn::session_get_view_style, Fn::session_set_view_style, "view_style", {"original", "adaptive", "custom"}},
    {Fn::session_get_scroll_style, Fn::session_set_scroll_style, "scroll_style", {"scrollauto", "scrollbar", "scrolledge"}},
    {Fn::session_get_image_quality, Fn::session_set_image_quality, "image_quality", {"best", "balanced", "low", "custom"}},
    {Fn::session_get_displays_as_individual_windows, Fn::session_set_displays_as_individual_windows,
     "displays_as_individual_windows", {"Y", "N"}},
};

std::optional<int32_t> int_of(const std::string& text) {
  try {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A display index the UI passes unsigned: the all-ones value of a current display of -1 (all displays shown), or
// anything beyond a signed 32-bit index, names no display and is refused rather than taken as an index.
constexpr const char* kDisplayArg = "display";
std::optional<Reply> refuse_no_display(const CallArgs& a) {
  const int64_t display = a.get_int(kDisplayArg);
  if (display >= 0 && display <= std::numeric_limits<int32_t>::max()) return std::nullopt;
  return Reply::error("INVALID_DISPLAY", "no display " + std::to_string(static_cast<uint64_t>(display)));
}

// A request that the remote side carries out: logged with the named arguments (never a password).
Handler remote_request(const char* kind, std::vector<std::string> text_args, std::vector<std::string> int_args,
                       std::vector<std::string> bool_args = {}, bool unsigned_display = false) {
  return with_session([kind, text_args, int_args, bool_args, unsigned_display](Session& s, const CallArgs& a) {
    if (unsigned_display) {
      if (auto refused = refuse_no_display(a)) return *refused;
    }
    json entry{{"kind", kind}};
    for (const auto& name : text_args) entry[name] = a.get_text(name);
    for (const auto& name : int_args) entry[name] = a.get_int(name);
    for (const auto& name : bool_args) entry[name] = a.get_bool(name);
    keep_latest(s.input, std::move(entry));
    return Reply::ok();
  });
}

}  // namespace

void keep_cursor(Session& session, const std::string& id, KeptCursor cursor) {
  if (session.cursors.insert_or_assign(id, std::move(cursor)).second) session.cursor_order.push_back(id);
  while (session.cursor_order.size() > kKeptCursorLimit) {
    session.cursors.erase(session.cursor_order.front());
    session.cursor_order.pop_front();
  }
}

void add_session_view_handlers(HandlerMap& h) {
  for (const TextOption& option : kTextOptions) {
    const std::string key = option.key;
    h[option.get] = with_session([key](Session& s, const CallArgs&) {
      const std::string value = peer_option(s, key);
      return value.empty() ? Reply::ok(CoreValue::null()) : Reply::ok(value);
    });
    const std::set<std::string> values = option.values;
    h[option.set] = saving(with_session([key, values](Session& s, const CallArgs& a) {
      const std::string value = a.get_text("value");
      if (!values.empty() && values.count(value) == 0) return Reply::error("INVALID_ARGUMENT", "no " + key + " " + value);
      set_peer_option(s, key, value);
      return Reply::ok();
    }));
  }
  h[Fn::session_get_edge_scroll_edge_thickness] = with_session([](Session& s, const CallArgs&) {
    auto value = int_of(peer_option(s, "edge-scroll-edge-thickness"));
    return value ? Reply::ok(*value) : Reply::ok(CoreValue::null());
  });
  h[Fn::session_set_edge_scroll_edge_thickness] = saving(with_session([](Session& s, const CallArgs& a) {
    set_peer_option(s, "edge-scroll-edge-thickness", std::to_string(a.get_int("value")));
    return Reply::ok();
  }));
  h[Fn::session_get_custom_image_quality] = with_session([](Session& s, const CallArgs&) {
    auto value = int_of(peer_option(s, "custom_image_quality"));
    return value ? Reply::ok(Int32s{{*value}}) : Reply::ok(CoreValue::null());
  });
  h[Fn::session_set_custom_image_quality] = saving(with_session([](Session& s, const CallArgs& a) {
    set_peer_option(s, "custom_image_quality", std::to_string(a.get_int("value")));
    return Reply::ok();
  }));
  // The frame rate is read back as the session option "custom-fps".
  h[Fn::session_set_custom_fps] = saving(with_session([](Session& s, const CallArgs& a) {
    set_peer_option(s, "custom-fps", std::to_string(a.get_int("fps")));
    return Reply::ok();
  }));
  h[Fn::session_get_ui_option] = with_session([](Session& s, const CallArgs& a) {
    const std::string value = options().get(OptionFamily::kPeerUi, s.peer_id, a.get_text("k"));
    return value.empty() ? Reply::ok(CoreValue::null()) : Reply::ok(value);
  });
  h[Fn::session_set_ui_option] = saving(with_session([](Session& s, const CallArgs& a) {
    (void)options().set(OptionFamily::kPeerUi, s.peer_id, a.get_text("k"), a.get_text("v"));
    return Reply::ok();
  }));
  // The stand-in streams no video: no codec besides the default one, and no cursor kept to rebuild.
  h[Fn::session_alternative_codecs] = with_session([](Session&, const CallArgs&) {
    return Reply::ok(json{{"vp8", false}, {"av1", false}, {"h264", false}, {"h265", false}}.dump());
  });
  // A cursor the remote side sent is answered from the session's copy; one it never sent (or one the core let go)
  // is absent.
  h[Fn::session_get_cursor_shape] = with_session([](Session& s, const CallArgs& a) {
    auto found = s.cursors.find(a.get_text("id"));
    if (found == s.cursors.end()) return Reply::ok(CoreValue::null());
    const KeptCursor& c = found->second;
    return Reply::ok(CoreList{c.hotx, c.hoty, c.width, c.height, Bytes{c.rgba}});
  });

  // A pixel-buffer texture takes the display's frames from now on; address 0 lets go of it. Handlers run with the
  // state mutex held, as every frame write does: the call returns only after a write that was running has ended.
  h[Fn::session_register_pixelbuffer_texture] = with_session([](Session& s, const CallArgs& a) {
    const auto display = static_cast<int32_t>(a.get_int("display"));
    const auto address = static_cast<uintptr_t>(a.get_int("ptr"));
    // A write of the core's texture writer may run into the address let go of here.
    wait_for_texture_write();
    if (address == 0) {
      s.pixelbuffer_textures.erase(display);
    } else {
      s.pixelbuffer_textures[display] = address;
    }
    return Reply::ok();
  });
  // Logged as every remote request; the loopback peer also answers with a whole frame, so that a part the UI brought
  // into view from an older frame is mended without waiting for input.
  h[Fn::session_refresh] = with_session([](Session& s, const CallArgs& a) {
    if (auto refused = refuse_no_display(a)) return *refused;
    const int64_t display = a.get_int(kDisplayArg);
    keep_latest(s.input, json{{"kind", "refresh"}, {kDisplayArg, display}});
    loopback_refresh(s, static_cast<int32_t>(display));
    return Reply::ok();
  });
  h[Fn::session_request_new_display_init_msgs] = remote_request("new_display_init_msgs", {}, {kDisplayArg}, {}, true);
  h[Fn::session_set_size] = with_session([](Session& s, const CallArgs& a) {
    if (auto refused = refuse_no_display(a)) return *refused;
    s.display_sizes[static_cast<int32_t>(a.get_int(kDisplayArg))] = {a.get_int("width"), a.get_int("height")};
    loopback_display_sized(s, static_cast<int32_t>(a.get_int(kDisplayArg)));
    return Reply::ok();
  });
  // Logged as every remote request; the loopback picture's display also takes an offered size.
  h[Fn::session_change_resolution] = with_session([](Session& s, const CallArgs& a) {
    if (loopback_picture_enabled()) {
      const std::string refused = loopback_change_resolution(s, static_cast<int32_t>(a.get_int("display")),
                                                             static_cast<int32_t>(a.get_int("width")),
                                                             static_cast<int32_t>(a.get_int("height")));
      if (!refused.empty()) return Reply::error("INVALID_ARGUMENT", refused);
    }
    keep_latest(s.input, json{{"kind", "change_resolution"}, {"display", a.get_int("display")},
                              {"width", a.get_int("width")}, {"height", a.get_int("height")}});
    return Reply::ok();
  });
  // Logged as every remote request; the loopback peer also plugs the display in or out and reports its list.
  h[Fn::session_toggle_virtual_display] = with_session([](Session& s, const CallArgs& a) {
    const int64_t index = a.get_int("index");
    const bool on = a.get_bool("on");
    if (loopback_picture_enabled()) {
      const std::string refused = loopback_toggle_virtual_display(s, index, on);
      if (!refused.empty()) return Reply::error("INVALID_ARGUMENT", refused);
    }
    keep_latest(s.input, json{{"kind", "toggle_virtual_display"}, {"index", index}, {"on", on}});
    return Reply::ok();
  });
  // Logged as every remote request; the loopback peer also takes the named implementation on or off.
  h[Fn::session_toggle_privacy_mode] = with_session([](Session& s, const CallArgs& a) {
    const bool on = a.get_bool("on");
    keep_latest(s.input, json{{"kind", "toggle_privacy_mode"}, {"implKey", a.get_text("implKey")}, {"on", on}});
    if (loopback_picture_enabled()) {
      set_peer_option(s, "privacy-mode", on ? "Y" : "");
      set_peer_option(s, "privacy-mode-impl-key", on ? a.get_text("implKey") : "");
      loopback_privacy_mode_changed(s);
    }
    return Reply::ok();
  });
  h[Fn::session_send_selected_session_id] = remote_request("selected_session_id", {"sid"}, {});
  h[Fn::session_lock_screen] = remote_request("lock_screen", {}, {});
  h[Fn::session_ctrl_alt_del] = remote_request("ctrl_alt_del", {}, {});
  // The loopback peer is this machine's own picture: restarting it or elevating it would act on the machine the
  // stand-in runs on, so both are refused with a reason the session shows (nothing reaches the input log, and the
  // administrator's password is never read).
  h[Fn::session_restart_remote_device] = with_session([](Session&, const CallArgs&) {
    return Reply::error("NOT_SUPPORTED", "the stand-in core cannot restart the remote device");
  });
  const Handler refuse_elevation = with_session([](Session&, const CallArgs&) {
    return Reply::error("NOT_SUPPORTED", "the stand-in core cannot elevate the remote session");
  });
  h[Fn::session_elevate_direct] = refuse_elevation;
  h[Fn::session_elevate_with_logon] = refuse_elevation;
}

}  // namespace velmora::platform::parlane
