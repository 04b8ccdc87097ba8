// The session family: login, reconnect, the session's options and displays, keyboard modes and the requests of the
// session toolbar. The stand-in's remote side is scripted through the test backdoor (events pushed to the session's
// stream); these handlers keep what the UI asks for in the session's record and in the peer's options, and answer
// from there. Secrets handed over with a login are passed on to nobody and kept nowhere.

#include <cstring>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <utility>

#include "velmora/platform/parlane/core.hpp"
#include "velmora/process/run.hpp"
#include "loopback_picture.hpp"
#include "session_common.hpp"

namespace velmora::platform::parlane {

namespace {

// The clipboard of the stand-in's desktop, an X display: Debian's xclip takes the picture as "image/png" and keeps
// offering it, as a clipboard owner does, until another program takes the clipboard. The answer is the failure's
// text, empty once xclip holds the picture.
std::string copy_png_to_clipboard(const std::vector<uint8_t>& png) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return "the stand-in core cannot reach the clipboard: no X display";
  process::Command copy;
  copy.program = "xclip";
  copy.arguments = {"-selection", "clipboard", "-t", "image/png", "-i"};
  copy.input = process::Input::kText;
  copy.input_text.assign(png.begin(), png.end());
  // xclip stays behind to serve the clipboard: no pipe of ours may wait for it.
  copy.out = process::Output::kDiscard;
  copy.err = process::Output::kDiscard;
  copy.timeout = std::chrono::seconds(10);
  auto ran = process::run(copy);
  if (!ran) return "the stand-in core cannot reach the clipboard: " + ran.error().message;
  if (!ran->success()) return "the stand-in core cannot reach the clipboard: xclip ended with " + std::to_string(ran->status);
  return {};
}

CoreState& state() { return Core::instance().state; }
OptionsStore& options() { return *state().options; }

Session* find_session(const CallArgs& args) {
  auto found = state().sessions.find(args.get_session("sessionId"));
  return found == state().sessions.end() ? nullptr : &found->second;
}

Reply no_session(const CallArgs& args) {
  return Reply::error("SESSION_NOT_FOUND", "session " + args.get_session("sessionId") + " was not added");
}

// A handler that needs the session: answers SESSION_NOT_FOUND for one that was never added.
template <class F>
Handler with_session(F f) {
  return [f](Call& call) -> Reply {
    Session* session = find_session(call.args);
    if (session == nullptr) return no_session(call.args);
    return f(*session, call.args);
  };
}

// The session's own options live in the peer's options, as a connection to that peer keeps them.
std::string peer_option(const Session& s, const std::string& key) { return options().get(OptionFamily::kPeer, s.peer_id, key); }
void set_peer_option(const Session& s, const std::string& key, const std::string& value) {
  (void)options().set(OptionFamily::kPeer, s.peer_id, key, value);  // the core's own files report no failure
}

const std::set<std::string> kKeyboardModes = {"map", "translate", "legacy"};

// The keyboard modes the peers support: all three, or those PARLANE_KEYBOARD_MODES lists (comma-separated), as an
// older peer without the map mode answers.
bool keyboard_mode_supported(const std::string& mode) {
  if (kKeyboardModes.count(mode) == 0) return false;
  const char* listed = std::getenv("PARLANE_KEYBOARD_MODES");
  if (listed == nullptr || *listed == '\0') return true;
  const std::string list = std::string(",") + listed + ",";
  return list.find("," + mode + ",") != std::string::npos;
}

// Names the UI toggles that are requests to the remote side rather than flags of the session: never stored, never
// read back, so they go to what the remote side received.
const std::set<std::string> kToggleCommands = {"block-input", "unblock-input", "velmora-request-controller-microphone"};

}  // namespace

void add_session_handlers(HandlerMap& h) {
  h[Fn::session_login] = with_session([](Session& s, const CallArgs& args) {
    ++s.logins;
    s.remember = args.get_bool("remember");
    // A system login the loopback peer asked for: once it passes, the session's stream goes on.
    if (product_login_answer(s, args.get_text("osUsername"), args.get_text("osPassword")) && s.system_login_passed) {
      loopback_stream_started(s);
    }
    return Reply::ok();
  });
  h[Fn::session_send2fa] = with_session([](Session& s, const CallArgs&) {
    ++s.two_factor_codes;
    return Reply::ok();
  });
  h[Fn::session_get_remember] = with_session([](Session& s, const CallArgs&) {
    return s.remember ? Reply::ok(true) : Reply::ok(CoreValue::null());
  });
  h[Fn::session_get_enable_trusted_devices] = with_session([](Session&, const CallArgs&) { return Reply::ok(false); });
  h[Fn::session_input_os_password] = with_session([](Session& s, const CallArgs&) {
    ++s.os_passwords;
    return Reply::ok();
  });
  h[Fn::session_reconnect] = with_session([](Session& s, const CallArgs& args) {
    ++s.reconnects;
    s.force_relay = args.get_bool("forceRelay");
    answer_unreachable_peer(s);
    if (std::exchange(s.connection_lost, false) && s.stream_port) {
      // Back on the line: the remote side introduces itself again, and the core offers the transfer the lost
      // connection interrupted.
      if (!s.peer_info_text.empty()) poster().post_event_text(*s.stream_port, s.peer_info_text);
      if (s.interrupted_job) {
        const nlohmann::json value = *std::exchange(s.interrupted_job, std::nullopt);
        poster().post_event_text(*s.stream_port,
                                 nlohmann::json{{"name", "load_last_job"}, {"value", value.dump()}}.dump());
      }
    }
    return Reply::ok();
  });
  h[Fn::session_on_waiting_for_image_dialog_show] = with_session([](Session&, const CallArgs&) { return Reply::ok(); });
  h[Fn::session_get_conn_token] = with_session([](Session&, const CallArgs&) { return Reply::ok(CoreValue::null()); });

  h[Fn::session_toggle_option] = saving(with_session([](Session& s, const CallArgs& args) {
    const std::string key = args.get_text("value");
    if (key.empty()) return Reply::error("INVALID_ARGUMENT", "no toggle option named");
    if (kToggleCommands.count(key) != 0) {
      session_common::keep_latest(s.input, nlohmann::json{{"kind", "toggle_command"}, {"name", key}});
      return Reply::ok();
    }
    set_peer_option(s, key, peer_option(s, key) == "Y" ? "" : "Y");
    if (key == "privacy-mode") loopback_privacy_mode_changed(s);
    return Reply::ok();
  }));
  auto toggle = [](Session& s, const CallArgs& args) { return Reply::ok(peer_option(s, args.get_text("arg")) == "Y"); };
  h[Fn::session_get_toggle_option] = with_session(toggle);
  h[Fn::session_get_toggle_option_sync] = with_session(toggle);
  // A session option that was never set is absent, as the UI's defaults expect.
  h[Fn::session_get_option] = with_session([](Session& s, const CallArgs& args) {
    const std::string value = peer_option(s, args.get_text("arg"));
    return value.empty() ? Reply::ok(CoreValue::null()) : Reply::ok(value);
  });
  h[Fn::session_peer_option] = saving(with_session([](Session& s, const CallArgs& args) {
    set_peer_option(s, args.get_text("name"), args.get_text("value"));
    return Reply::ok();
  }));
  h[Fn::session_get_peer_option] = with_session([](Session& s, const CallArgs& args) {
    return Reply::ok(peer_option(s, args.get_text("name")));
  });
  h[Fn::session_get_use_all_my_displays_for_the_remote_session] = with_session([](Session& s, const CallArgs&) {
    return Reply::ok(peer_option(s, "use-all-my-displays-for-the-remote-session"));
  });
  h[Fn::session_set_use_all_my_displays_for_the_remote_session] = saving(with_session([](Session& s, const CallArgs& args) {
    set_peer_option(s, "use-all-my-displays-for-the-remote-session", args.get_text("value"));
    return Reply::ok();
  }));

  h[Fn::session_switch_display] = with_session([](Session& s, const CallArgs& args) {
    s.shown_displays = args.get_i32_list("value");
    return Reply::ok();
  });
  h[Fn::session_change_prefer_codec] = with_session([](Session&, const CallArgs&) { return Reply::ok(); });
  h[Fn::session_enter_or_leave] = with_session([](Session& s, const CallArgs& args) {
    s.entered = args.get_bool("enter");
    return Reply::ok();
  });

  h[Fn::session_is_keyboard_mode_supported] = with_session([](Session&, const CallArgs& args) {
    return Reply::ok(keyboard_mode_supported(args.get_text("mode")));
  });
  h[Fn::session_get_keyboard_mode] = with_session([](Session& s, const CallArgs&) {
    return s.keyboard_mode.empty() ? Reply::ok(CoreValue::null()) : Reply::ok(s.keyboard_mode);
  });
  h[Fn::session_set_keyboard_mode] = with_session([](Session& s, const CallArgs& args) {
    const std::string mode = args.get_text("value");
    if (kKeyboardModes.count(mode) == 0) return Reply::error("INVALID_KEYBOARD_MODE", "no keyboard mode " + mode);
    s.keyboard_mode = mode;
    return Reply::ok();
  });

  // "0:<path>" writes the kept screenshot there, "1" copies it to the clipboard, "2" discards it. The answer is the
  // failure's text, empty on success; the picture is let go in every case.
  h[Fn::session_handle_screenshot] = with_session([](Session& s, const CallArgs& args) {
    const std::string action = args.get_text("action");
    std::vector<uint8_t> png = std::move(s.screenshot_png);
    s.screenshot_png.clear();
    if (action == "2") return Reply::ok(std::string());
    if (png.empty()) return Reply::ok(std::string("the stand-in core has no screenshot to ") + (action == "1" ? "copy" : "save"));
    if (action == "1") return Reply::ok(copy_png_to_clipboard(png));
    if (!action.starts_with("0:") || action.size() == 2) return Reply::ok(std::string("no file named to save the screenshot to"));
    const std::string path = action.substr(2);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return Reply::ok("cannot write " + path + ": " + std::strerror(errno));
    const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) return Reply::ok("cannot write " + path + ": " + std::strerror(errno));
    return Reply::ok(std::string());
  });
  h[Fn::session_switch_sides] = with_session([](Session&, const CallArgs&) {
    return Reply::error("NOT_SUPPORTED", "the stand-in core cannot switch sides");
  });
}

void lose_connection(Session& session) {
  session.connection_lost = true;
  if (!session.stream_port) return;
  const nlohmann::json event = {{"name", "msgbox"}, {"type", "error"}, {"title", "Connection Error"},
                                {"text", "Connection reset by peer"}, {"link", ""}, {"hasRetry", "true"}};
  poster().post_event_text(*session.stream_port, event.dump());
}

}  // namespace velmora::platform::parlane
