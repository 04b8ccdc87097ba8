// The test backdoor: exports that only tests call.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "velmora/platform/parlane/test_backdoor.h"
#include "velmora/platform/parlane/rgba_texture_abi.h"
#include "velmora/platform/parlane/core.hpp"
#include "velmora/platform/parlane/counters.hpp"
#include "velmora/platform/parlane/dispatch.hpp"
#include "velmora/platform/parlane/poster.hpp"
#include "velmora/platform/parlane/session_records.hpp"
#include "texture_writer.hpp"
#include "velmora_peer_requests.hpp"

#define PARLANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace parlane = velmora::platform::parlane;

namespace {

using parlane::Core;
using parlane::CoreList;
using parlane::CoreValue;

// The core's state locked as the calls made so far leave it: the saves still pending on the core's lane are done
// first (waited for before the lock, which they take).
struct SettledState {
  bool settled = (parlane::wait_for_saves(), true);
  std::lock_guard<std::mutex> lock{Core::instance().state_mutex};
};

char* copy_text(const std::string& text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

const parlane::FunctionInfo* function_info(std::string_view fn) {
  for (const auto& info : parlane::kFunctions) {
    if (info.name == fn) return &info;
  }
  return nullptr;
}

parlane::Session* session(const char* id) {
  if (id == nullptr) return nullptr;
  auto found = Core::instance().state.sessions.find(std::string_view(id));
  return found == Core::instance().state.sessions.end() ? nullptr : &found->second;
}

bool post_to_session(const char* id, CoreValue message) {
  parlane::Session* s = session(id);
  if (s == nullptr || !s->stream_port) return false;
  parlane::post_session_message(*s, std::move(message));
  return true;
}

}  // namespace

PARLANE_EXPORT void parlane_test_reset(void) {
  parlane::poster().hold(false);
  parlane::wait_for_saves();
  parlane::poster().flush(std::chrono::seconds(5));
  const SettledState lock;
  Core::instance().reset();
  // From here the tests play every session's remote side (a core no test touched answers as unreachable).
  Core::instance().state.remote_side_scripted = true;
  parlane::counters().reset();
}

PARLANE_EXPORT void parlane_test_free(char* text) { std::free(text); }

PARLANE_EXPORT bool parlane_test_flush(int32_t timeout_ms) {
  // The answers of calls still on the core's lane are queued once their saves are done.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!Core::instance().workers.wait_ordered_idle(std::chrono::milliseconds(timeout_ms))) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return parlane::poster().flush(std::max(left, std::chrono::milliseconds(0)));
}

PARLANE_EXPORT void parlane_test_hold_posts(bool hold) { parlane::poster().hold(hold); }

PARLANE_EXPORT char* parlane_test_call_log(void) {
  const SettledState lock;
  nlohmann::ordered_json log = nlohmann::ordered_json::array();
  for (const auto& entry : Core::instance().state.call_log) log.push_back(entry);
  return copy_text(log.dump());
}

PARLANE_EXPORT void parlane_test_clear_call_log(void) {
  const SettledState lock;
  Core::instance().state.call_log.clear();
}

PARLANE_EXPORT char* parlane_test_counters(void) {
  auto& c = parlane::counters();
  return copy_text(nlohmann::json{{"live_arg_buffers", c.live_arg_buffers.load()},
                                  {"live_sync_returns", c.live_sync_returns.load()},
                                  {"bad_sync_frees", c.bad_sync_frees.load()},
                                  {"external_releases", c.external_releases.load()},
                                  {"failed_posts", c.failed_posts.load()},
                                  {"posts", c.posts.load()},
                                  {"copied_bytes", c.copied_bytes.load()}}
                       .dump());
}

PARLANE_EXPORT bool parlane_test_script(const char* fn, const char* script_json) {
  if (fn == nullptr || script_json == nullptr) return false;
  const parlane::FunctionInfo* info = function_info(fn);
  if (info == nullptr) return false;  // a name no call will ever use
  const auto json = nlohmann::json::parse(script_json, nullptr, false);
  if (!json.is_object()) return false;
  const bool int32_results = info->result == "i32" || info->result == "opt_i32";
  parlane::Script script;
  if (json.contains("result")) {
    script.kind = parlane::Script::Kind::kValue;
    script.value = parlane::core_value_from_json(json["result"], int32_results);
  } else if (json.contains("items") && json["items"].is_array()) {
    script.kind = parlane::Script::Kind::kItems;
    for (const auto& item : json["items"]) script.items.push_back(parlane::core_value_from_json(item, false));
    script.end = json.value("end", true);
  } else if (json.contains("error") && json["error"].is_object()) {
    script.kind = parlane::Script::Kind::kError;
    script.code = json["error"].value("code", "SCRIPTED");
    script.message = json["error"].value("message", "");
    if (json["error"].contains("details")) {
      script.details = parlane::core_value_from_json(json["error"]["details"], false);
    }
  } else if (json.value("never", false)) {
    script.kind = parlane::Script::Kind::kNever;
  } else if (json.contains("raw")) {
    script.kind = parlane::Script::Kind::kRaw;
    script.value = parlane::core_value_from_json(json["raw"], false);
  } else {
    return false;
  }
  // Only a stream sends several items, and a synchronous function must return something.
  if (script.kind == parlane::Script::Kind::kItems && info->mode != parlane::Mode::kStream) return false;
  if (script.kind == parlane::Script::Kind::kNever && info->mode == parlane::Mode::kSync) return false;
  script.remaining = json.value("times", -1);
  if (script.remaining == 0) return false;
  const SettledState lock;
  Core::instance().state.scripts[fn].push_back(std::move(script));
  return true;
}

PARLANE_EXPORT void parlane_test_clear_scripts(void) {
  const SettledState lock;
  Core::instance().state.scripts.clear();
}

PARLANE_EXPORT bool parlane_test_push_global_event(const char* app_type, const char* event_json) {
  if (event_json == nullptr) return false;
  const SettledState lock;
  drop_refused_global_streams(Core::instance().state);
  bool any = false;
  for (const auto& [type, port] : Core::instance().state.global_streams) {
    if (app_type != nullptr && type != app_type) continue;
    parlane::poster().post(port, parlane::reply_success(std::string(event_json)));
    any = true;
  }
  return any;
}

PARLANE_EXPORT char* parlane_test_global_streams(void) {
  const SettledState lock;
  drop_refused_global_streams(Core::instance().state);
  nlohmann::json types = nlohmann::json::array();
  for (const auto& [type, port] : Core::instance().state.global_streams) types.push_back(type);
  return copy_text(types.dump());
}

PARLANE_EXPORT bool parlane_test_end_global_stream(const char* app_type) {
  if (app_type == nullptr) return false;
  const SettledState lock;
  auto& streams = Core::instance().state.global_streams;
  auto [first, last] = streams.equal_range(app_type);
  if (first == last) return false;
  for (auto it = first; it != last; ++it) {
    parlane::poster().post(it->second, parlane::reply_end());
    parlane::poster().unwatch(it->second);
  }
  streams.erase(first, last);
  return true;
}

PARLANE_EXPORT bool parlane_test_push_session_event(const char* session_id, const char* event_text);

PARLANE_EXPORT bool parlane_test_velmora_peer(const char* session_id, const char* command_json) {
  if (command_json == nullptr) return false;
  const nlohmann::json command = nlohmann::json::parse(command_json, nullptr, false);
  std::string event;
  {
    const SettledState lock;
    parlane::Session* s = session(session_id);
    if (s == nullptr || !s->stream_port || !parlane::velmora_peer_command(*s, command)) return false;
    event = parlane::velmora_peer_info_event(*s).dump();
  }
  // Sent as the remote side's own peer information, which the core keeps as it keeps a scripted one.
  return parlane_test_push_session_event(session_id, event.c_str());
}

PARLANE_EXPORT bool parlane_test_push_session_event(const char* session_id, const char* event_text) {
  if (event_text == nullptr) return false;
  const SettledState lock;
  parlane::Session* s = session(session_id);
  if (s == nullptr || !s->stream_port) return false;
  // The scripted remote side's peer information is what a core learns of its peer at login: it keeps it. Only
  // texts that can be one are parsed, so the other events keep their cheap path.
  if (std::string_view(event_text).find("\"peer_info\"") != std::string_view::npos) {
    if (const auto info = parlane::read_peer_info(event_text)) {
      parlane::remember_peer_info(s->peer_id, *info);
      if (const auto platform = info->find("platform"); platform != info->end()) s->peer_platform = platform->second;
      s->peer_info_text = event_text;
    }
  }
  parlane::poster().post_event_text(*s->stream_port, event_text);
  return true;
}

PARLANE_EXPORT bool parlane_test_script_remote_listing(const char* path, const char* entries_json) {
  if (path == nullptr) return false;
  const SettledState lock;
  auto& scripted = Core::instance().state.scripted_listings;
  if (entries_json == nullptr) {
    scripted.erase(path);
    return true;
  }
  nlohmann::json entries = nlohmann::json::parse(entries_json, nullptr, false);
  if (!entries.is_array()) return false;
  scripted[path] = std::move(entries);
  return true;
}

PARLANE_EXPORT void parlane_test_drop_transfers_after(int64_t bytes) {
  const SettledState lock;
  Core::instance().state.cut_copies_after = bytes < 0 ? -1 : bytes;
  Core::instance().state.cut_ends_session = false;
}

PARLANE_EXPORT void parlane_test_drop_session_after(int64_t bytes) {
  const SettledState lock;
  Core::instance().state.cut_copies_after = bytes < 0 ? -1 : bytes;
  Core::instance().state.cut_ends_session = bytes >= 0;
}

PARLANE_EXPORT bool parlane_test_lose_connection(const char* session_id) {
  const SettledState lock;
  parlane::Session* s = session(session_id);
  if (s == nullptr || !s->stream_port) return false;
  parlane::lose_connection(*s);
  return true;
}

PARLANE_EXPORT bool parlane_test_push_cursor(const char* session_id, const char* cursor_id, int32_t hotx, int32_t hoty,
                                             int32_t width, int32_t height, const uint8_t* rgba) {
  if (cursor_id == nullptr || width < 0 || height < 0 || (rgba == nullptr && width * height > 0)) return false;
  parlane::Bytes colors;
  colors.data.assign(rgba, rgba + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  const SettledState lock;
  parlane::Session* s = session(session_id);
  if (s == nullptr || !s->stream_port) return false;
  parlane::keep_cursor(*s, cursor_id, {hotx, hoty, width, height, colors.data});
  return post_to_session(session_id,
                         parlane::reply_success(CoreList{int32_t{3}, std::string(cursor_id), hotx, hoty, width, height,
                                                         std::move(colors)}));
}

PARLANE_EXPORT bool parlane_test_push_texture(const char* session_id, int32_t display, bool gpu) {
  const SettledState lock;
  // The display renders into its pixel-buffer texture from now on (a GPU texture: the stand-in renders none, so
  // its frames go back to the rgba path).
  if (parlane::Session* s = session(session_id)) {
    if (gpu) {
      s->texture_displays.erase(display);
    } else {
      s->texture_displays.insert(display);
    }
  }
  return post_to_session(session_id, parlane::reply_success(CoreList{int32_t{2}, display, gpu}));
}

PARLANE_EXPORT bool parlane_test_push_session_raw(const char* session_id, const char* message_json) {
  if (message_json == nullptr) return false;
  const auto json = nlohmann::json::parse(message_json, nullptr, false);
  if (json.is_discarded()) return false;
  const SettledState lock;
  return post_to_session(session_id, parlane::core_value_from_json(json, false));
}

PARLANE_EXPORT bool parlane_test_push_frame(const char* session_id, int32_t display, int32_t width, int32_t height,
                                            const uint8_t* bgra) {
  if (width <= 0 || height <= 0 || bgra == nullptr) return false;
  const SettledState lock;
  parlane::Session* s = session(session_id);
  if (s == nullptr || !s->stream_port) return false;
  const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  if (auto texture = s->pixelbuffer_textures.find(display);
      texture != s->pixelbuffer_textures.end() && s->texture_displays.count(display) != 0) {
    // A display rendering into its registered texture takes the frame there in place of the rgba notice, written on this thread with the state
    // mutex held (so its unregistering waits for the write).
    auto* object = reinterpret_cast<ParlaneRgbaTexture*>(texture->second);
    if (object->magic != PARLANE_RGBA_TEXTURE_MAGIC || object->write == nullptr) return false;
    const bool written = object->write(object, bgra, size, width, height, width * 4);
    if (written) {
      ++s->frames[display].delivered;
      // Kept for the core's texture writer, which writes it again on request.
      auto kept = std::make_shared<parlane::FrameSlot>();
      kept->pixels.assign(bgra, bgra + size);
      kept->width = width;
      kept->height = height;
      s->texture_frames[display] = std::move(kept);
    }
    return written;
  }
  parlane::FrameSlot& slot = s->frames[display];
  if (slot.ready) return false;  // the UI still reads the previous frame in place
  slot.pixels.resize(size);
  std::memcpy(slot.pixels.data(), bgra, size);
  slot.width = width;
  slot.height = height;
  slot.ready = true;
  ++slot.delivered;
  parlane::post_session_message(*s, parlane::reply_success(CoreList{int32_t{1}, display}));
  return true;
}

PARLANE_EXPORT bool parlane_test_write_texture_frame(const char* session_id, int32_t display) {
  const SettledState lock;
  parlane::Session* s = session(session_id);
  if (s == nullptr || s->texture_frames.count(display) == 0 || s->pixelbuffer_textures.count(display) == 0 ||
      s->texture_displays.count(display) == 0) {
    return false;
  }
  return parlane::queue_texture_write(session_id, display);
}

PARLANE_EXPORT bool parlane_test_repeat_frame(const char* session_id, int32_t display) {
  int64_t port = 0;
  {
    const SettledState lock;
    parlane::Session* s = session(session_id);
    if (s == nullptr || !s->stream_port) return false;
    auto slot = s->frames.find(display);
    if (slot == s->frames.end() || slot->second.ready || slot->second.pixels.empty()) return false;
    slot->second.ready = true;
    ++slot->second.delivered;
    port = *s->stream_port;
  }
  // The frame's notice goes from this thread, as a decoder thread posts its own, after the core's state is let go.
  parlane::poster().post_from_caller(port, parlane::reply_success(CoreList{int32_t{1}, display}));
  return true;
}

PARLANE_EXPORT bool parlane_test_wait_frame_released(const char* session_id, int32_t display, int32_t timeout_ms) {
  parlane::wait_for_saves();
  std::unique_lock lock(Core::instance().state_mutex);
  return Core::instance().frames_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    parlane::Session* s = session(session_id);
    if (s == nullptr) return true;  // a closed session holds no frame
    auto slot = s->frames.find(display);
    return slot == s->frames.end() || !slot->second.ready;
  });
}

PARLANE_EXPORT int64_t parlane_test_frames_released(const char* session_id, int32_t display) {
  const SettledState lock;
  parlane::Session* s = session(session_id);
  if (s == nullptr) return 0;
  auto slot = s->frames.find(display);
  if (slot == s->frames.end()) return 0;
  return static_cast<int64_t>(slot->second.delivered) - (slot->second.ready ? 1 : 0);
}

PARLANE_EXPORT void parlane_test_set_buildin_option(const char* key, const char* value) {
  if (key == nullptr) return;
  const SettledState lock;
  Core::instance().state.options->set_buildin_option(key, value != nullptr ? value : "");
}

PARLANE_EXPORT void parlane_test_fix_option(const char* key, const char* value) {
  if (key == nullptr) return;
  const SettledState lock;
  Core::instance().state.options->fix_option(key, value != nullptr ? value : "");
}

PARLANE_EXPORT void parlane_test_set_app_name(const char* name) {
  const SettledState lock;
  Core::instance().state.app_name = name != nullptr ? name : "";
}

PARLANE_EXPORT void parlane_test_set_online_peers(const char* ids) {
  const SettledState lock;
  std::set<std::string>& online = Core::instance().state.online_peers;
  online.clear();
  const std::string text = ids != nullptr ? ids : "";
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) online.insert(text.substr(start, comma - start));
    start = comma + 1;
  }
}

PARLANE_EXPORT bool parlane_test_set_lan_peers(const char* json_list) {
  const nlohmann::json list = nlohmann::json::parse(json_list != nullptr ? json_list : "", nullptr, false);
  if (!list.is_array()) return false;
  std::vector<nlohmann::json> peers;
  for (const nlohmann::json& entry : list) {
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) return false;
    nlohmann::json peer{{"id", entry["id"]}, {"username", ""}, {"hostname", ""}, {"platform", ""}};
    for (const char* key : {"username", "hostname", "platform"}) {
      if (!entry.contains(key)) continue;
      if (!entry[key].is_string()) return false;
      peer[key] = entry[key];
    }
    peers.push_back(std::move(peer));
  }
  const SettledState lock;
  Core::instance().state.lan_peers = std::move(peers);
  return true;
}

PARLANE_EXPORT void parlane_test_script_remote_side(bool scripted) {
  const SettledState lock;
  Core::instance().state.remote_side_scripted = scripted;
}

PARLANE_EXPORT char* parlane_test_session_state(const char* session_id) {
  const SettledState lock;
  const parlane::Session* s = session(session_id);
  if (s == nullptr) return copy_text("null");
  nlohmann::json sizes = nlohmann::json::object();
  for (const auto& [display, size] : s->display_sizes) sizes[std::to_string(display)] = {size.first, size.second};
  return copy_text(nlohmann::json{{"peer_id", s->peer_id},
                                  {"conn_type", s->conn_type},
                                  {"logins", s->logins},
                                  {"two_factor_codes", s->two_factor_codes},
                                  {"os_passwords", s->os_passwords},
                                  {"remember", s->remember},
                                  {"reconnects", s->reconnects},
                                  {"force_relay", s->force_relay},
                                  {"entered", s->entered},
                                  {"shown_displays", s->shown_displays},
                                  {"display_sizes", sizes},
                                  {"keyboard_mode", s->keyboard_mode},
                                  {"input", s->input},
                                  {"chat", s->chat},
                                  {"voice_call", s->voice_call},
                                  {"audit_guid", s->audit_guid},
                                  {"last_note", s->last_note}}
                       .dump());
}

PARLANE_EXPORT void parlane_test_set_common(const char* key, const char* value) {
  if (key == nullptr) return;
  const SettledState lock;
  auto& overrides = Core::instance().state.common_overrides;
  if (value == nullptr) {
    overrides.erase(key);
  } else {
    overrides[key] = value;
  }
}

PARLANE_EXPORT bool parlane_test_product(const char* command_json) {
  if (command_json == nullptr) return false;
  const nlohmann::json command = nlohmann::json::parse(command_json, nullptr, false);
  const SettledState lock;
  return parlane::product_backdoor_command(command);
}

PARLANE_EXPORT char* parlane_test_product_state(void) {
  const SettledState lock;
  return copy_text(parlane::product_backdoor_state().dump());
}

PARLANE_EXPORT bool parlane_test_cm(const char* command_json) {
  if (command_json == nullptr) return false;
  const nlohmann::json command = nlohmann::json::parse(command_json, nullptr, false);
  const SettledState lock;
  return parlane::cm_backdoor(command);
}

PARLANE_EXPORT char* parlane_test_cm_sent_chats(int64_t conn_id) {
  const SettledState lock;
  const auto& sent = Core::instance().state.cm_sent_chats;
  auto found = sent.find(conn_id);
  return copy_text(nlohmann::json(found == sent.end() ? std::vector<std::string>{} : found->second).dump());
}

PARLANE_EXPORT bool parlane_test_add_cm_client(const char* client_json) {
  if (client_json == nullptr) return false;
  nlohmann::json client = nlohmann::json::parse(client_json, nullptr, false);
  if (!client.is_object() || !client.contains("id") || !client["id"].is_number_integer()) return false;
  const SettledState lock;
  parlane::add_cm_client(std::move(client));
  return true;
}
