// Start-up, sessions, frames and textures, and the general functions of the main window.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "english_texts.hpp"
#include "loopback_picture.hpp"
#include "texture_writer.hpp"
#include "velmora/platform/parlane/core.hpp"
#include "velmora/platform/parlane/poster.hpp"
#include "velmora/base/uuid.hpp"

namespace velmora::platform::parlane {

namespace {

CoreState& state() { return Core::instance().state; }

Reply ok_unit(Call&) { return Reply::ok(); }

// The number of the connection type the UI gives a session with these flags, as the UI's connection-type
// enumeration orders them: the first flag set of file transfer, camera view, port forward and terminal, else remote
// desktop. An RDP connection is a port forward with the RDP flag, and the UI counts its sessions as port forwards.
int32_t conn_type_of(const CallArgs& args) {
  if (args.get_bool("isFileTransfer")) return 1;
  if (args.get_bool("isViewCamera")) return 4;
  if (args.get_bool("isPortForward")) return 2;
  if (args.get_bool("isTerminal")) return 5;
  return 0;
}

Session* find_session(const CallArgs& args) {
  auto found = state().sessions.find(args.get_session("sessionId"));
  return found == state().sessions.end() ? nullptr : &found->second;
}

Reply start_session_stream(Call& call) {
  Session* session = find_session(call.args);
  if (session == nullptr) {
    return Reply::error("SESSION_NOT_FOUND", "session " + call.args.get_session("sessionId") + " was not added");
  }
  if (session->stream_port) poster().post(*session->stream_port, reply_end());
  session->stream_port = call.port;
  // A frame announced on the earlier stream and never released (nobody listened any more, as while a tab moves
  // to another window) would hold its display's slot for good. The new listener hears of it again when it shows
  // that display; a display it does not show gets its slot back.
  const bool some_displays = call.args.fn() == Fn::session_start_with_displays;
  const std::vector<int32_t> shown = call.args.get_i32_list("displays");
  bool released = false;
  for (auto& [display, slot] : session->frames) {
    if (!slot.ready) continue;
    if (!some_displays || std::find(shown.begin(), shown.end(), display) != shown.end()) {
      post_session_message(*session, reply_success(CoreList{int32_t{1}, display}));
    } else {
      slot.ready = false;
      released = true;
    }
  }
  if (released) Core::instance().frames_changed.notify_all();
  // The loopback peer of the product asks for a system login first when the tests gave it an account.
  if (product_login_gate(*session)) loopback_stream_started(*session);
  answer_unreachable_peer(*session);
  return Reply::none();
}

Reply frame_size(Call& call) {
  Session* session = find_session(call.args);
  if (session == nullptr) return Reply::ok(int64_t{0});
  auto slot = session->frames.find(static_cast<int32_t>(call.args.get_int("display")));
  if (slot == session->frames.end() || !slot->second.ready) return Reply::ok(int64_t{0});
  return Reply::ok(static_cast<int64_t>(slot->second.pixels.size()));
}

Reply next_frame(Call& call) {
  Session* session = find_session(call.args);
  if (session != nullptr) {
    auto slot = session->frames.find(static_cast<int32_t>(call.args.get_int("display")));
    if (slot != session->frames.end()) slot->second.ready = false;
    Core::instance().frames_changed.notify_all();
    loopback_frame_released(*session, static_cast<int32_t>(call.args.get_int("display")));
  }
  return Reply::ok();
}

Reply global_stream(Call& call) {
  // Every window listens for its whole life: a second window of the same type adds its stream beside the first.
  // A window that went is noticed at the first event its port refuses.
  drop_refused_global_streams(state());
  state().global_streams.emplace(call.args.get_text("appType"), call.port);
  poster().watch(call.port);
  return Reply::none();
}

Reply stop_global_stream(Call& call) {
  auto [first, last] = state().global_streams.equal_range(call.args.get_text("appType"));
  for (auto it = first; it != last; ++it) {
    poster().post(it->second, reply_end());
    poster().unwatch(it->second);
  }
  state().global_streams.erase(first, last);
  return Reply::ok();
}

Reply close_session(Call& call) {
  auto found = state().sessions.find(call.args.get_session("sessionId"));
  if (found != state().sessions.end()) {
    post_session_message(found->second, reply_success(CoreList{int32_t{0}, std::string("close")}));
    post_session_message(found->second, reply_end());
    keep_or_end_terminals(found->first, found->second);  // their shells end with the session, unless the peer keeps them
    state().closing_terminals.erase(found->first);  // and the ends of those closed before are no longer told
    state().file_jobs.erase(found->first);
    wait_for_texture_write();  // it may write into a texture of the session
    state().sessions.erase(found);
    Core::instance().frames_changed.notify_all();
  }
  return Reply::ok();
}

}  // namespace

void add_startup_and_session_handlers(HandlerMap& h) {
  // Window start-up: the core only has to take these calls in order (the call log records them).
  for (Fn fn : {Fn::main_start_ipc_url_server, Fn::cm_init, Fn::main_device_id, Fn::main_device_name,
                Fn::main_set_home_dir, Fn::main_init, Fn::main_check_connect_status, Fn::main_on_main_window_close,
                Fn::send_url_scheme}) {
    h[fn] = ok_unit;
  }
  // The stand-in renders no GPU textures and has no use for the session the user works in: these calls are only
  // recorded in the call log (pixel-buffer textures are the session view's).
  for (Fn fn : {Fn::set_cur_session_id, Fn::session_register_gpu_texture}) {
    h[fn] = ok_unit;
  }
  h[Fn::start_global_event_stream] = global_stream;
  h[Fn::stop_global_event_stream] = stop_global_stream;

  h[Fn::session_add_sync] = [](Call& call) {
    const std::string id = call.args.get_session("sessionId");
    if (id.empty()) return Reply::error("INVALID_SESSION_ID", "the session id is not a UUID");
    Session& session = state().sessions[id];
    session.peer_id = call.args.get_text("id");
    session.conn_type = conn_type_of(call.args);
    session.rdp = call.args.get_bool("isRdp");
    if (session.conn_session_id.empty()) session.conn_session_id = velmora::uuid_text(velmora::random_uuid_v4());
    remember_recent_peer(session.peer_id);
    start_stored_port_forwards(session);
    return Reply::ok(std::string());
  };
  h[Fn::session_add_existed_sync] = [](Call& call) {
    Session* session = find_session(call.args);
    if (session == nullptr) return Reply::ok("no session " + call.args.get_session("sessionId") + " to take over");
    session->peer_id = call.args.get_text("id");
    return Reply::ok(std::string());
  };
  // The stand-in draws nothing, so the displays a stream is started with change nothing it answers.
  h[Fn::session_start] = start_session_stream;
  h[Fn::session_start_with_displays] = start_session_stream;
  h[Fn::session_close] = close_session;
  h[Fn::will_session_close_close_session] = [](Call&) { return Reply::ok(true); };
  h[Fn::peer_get_sessions_count] = [](Call& call) {
    int64_t count = 0;
    for (const auto& [id, session] : state().sessions) {
      if (session.peer_id == call.args.get_text("id") && session.conn_type == call.args.get_int("connType")) ++count;
    }
    return Reply::ok(count);
  };
  h[Fn::is_support_multi_ui_session] = [](Call& call) {
    return Reply::ok(version_to_number(call.args.get_text("version")) > version_to_number("1.2.4"));
  };
  h[Fn::session_is_multi_ui_session] = [](Call&) { return Reply::ok(false); };

  h[Fn::session_get_rgba_size] = frame_size;
  h[Fn::session_next_rgba] = next_frame;
  h[Fn::get_next_texture_key] = [](Call&) { return Reply::ok(++state().next_texture_key); };
  h[Fn::main_has_gpu_texture_render] = [](Call&) { return Reply::ok(false); };
  h[Fn::main_get_use_texture_render] = [](Call&) {
    return Reply::ok(state().options->get(OptionFamily::kLocal, {}, "use-texture-render") == "Y");
  };

  auto app_name = [](Call&) { return Reply::ok(state().app_name); };
  h[Fn::main_get_app_name_sync] = app_name;
  h[Fn::main_get_app_name] = app_name;
  // The stand-in has no translation tables: an English key comes back unchanged, the others as their English text.
  h[Fn::translate] = [](Call& call) {
    const std::string name = call.args.get_text("name");
    return Reply::ok(detail::english_text(name, state().app_name).value_or(name));
  };
  h[Fn::version_to_number] = [](Call& call) { return Reply::ok(version_to_number(call.args.get_text("v"))); };
  h[Fn::main_get_error] = [](Call&) { return Reply::ok(std::string()); };
  h[Fn::main_get_connect_status] = [](Call&) {
    return Reply::ok(nlohmann::json{{"status_num", 1}, {"video_conn_count", 0}}.dump());
  };
  h[Fn::main_get_env] = [](Call& call) {
    const char* value = std::getenv(call.args.get_text("key").c_str());
    return Reply::ok(std::string(value != nullptr ? value : ""));
  };
  h[Fn::main_set_env] = [](Call& call) {
    const std::string key = call.args.get_text("key");
    if (!key.empty() && key.find('=') == std::string::npos) ::setenv(key.c_str(), call.args.get_text("value").c_str(), 1);
    return Reply::ok();
  };
  h[Fn::main_change_language] = [](Call& call) {
    post_global_event(state(), {{"name", "language"}, {"lang", call.args.get_text("lang")}}, "main");
    return Reply::ok();
  };
  h[Fn::main_get_langs] = [](Call&) {
    return Reply::ok(nlohmann::json::array({{"en", "English"}, {"zh-cn", "简体中文"}}).dump());
  };
  h[Fn::main_change_theme] = [](Call& call) {
    post_global_event(state(), {{"name", "theme"}, {"dark", call.args.get_text("dark")}}, "main");
    return Reply::ok();
  };
}

}  // namespace velmora::platform::parlane

// The frame function the UI binds directly: the display's current frame, read in place until session_next_rgba.
extern "C" __attribute__((visibility("default"))) uint8_t* session_get_rgba(const char* session_uuid_text,
                                                                             int32_t display) {
  if (session_uuid_text == nullptr) return nullptr;
  velmora::platform::parlane::Core& core = velmora::platform::parlane::Core::instance();
  std::lock_guard lock(core.state_mutex);
  auto session = core.state.sessions.find(session_uuid_text);
  if (session == core.state.sessions.end()) return nullptr;
  auto slot = session->second.frames.find(display);
  if (slot == session->second.frames.end() || !slot->second.ready) return nullptr;
  return slot->second.pixels.data();
}
