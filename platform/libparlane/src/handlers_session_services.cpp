// The services inside a session besides the screen: chat and voice calls, recording and screenshots, print jobs,
// and the connection's audit note. The stand-in's remote side keeps the chat it received; a voice call waits for
// the answer that a test scripts through the backdoor ("on_voice_call_started" or "on_voice_call_closed"); what the
// stand-in cannot do (record the screen, capture a screenshot, print, play sound) it answers
// as a failure or as having none, never as done.

#include "velmora/platform/parlane/identity.hpp"
#include "service/config/config.hpp"
#include "screenshot_png.hpp"
#include "session_common.hpp"

namespace velmora::platform::parlane {

namespace {

using namespace session_common;
using nlohmann::json;

std::string voice_input_key(bool isCm) { return isCm ? "voice-call-input-cm" : "voice-call-input"; }

}  // namespace

void add_session_service_handlers(HandlerMap& h) {
  // Chat and voice calls.
  h[Fn::session_send_chat] = with_session([](Session& s, const CallArgs& a) {
    keep_latest(s.chat, a.get_text("text"));
    return Reply::ok();
  });
  h[Fn::session_request_voice_call] = with_session([](Session& s, const CallArgs&) {
    if (s.voice_call.empty()) s.voice_call = "waiting";
    post_event(s, {{"name", "on_voice_call_waiting"}});
    return Reply::ok();
  });
  h[Fn::session_close_voice_call] = with_session([](Session& s, const CallArgs&) {
    s.voice_call.clear();
    post_event(s, {{"name", "on_voice_call_closed"}, {"reason", ""}});
    return Reply::ok();
  });
  // The stand-in has no audio devices (and so no loopback of its own sound).
  h[Fn::main_get_sound_inputs] = [](Call&) { return Reply::ok(CoreList{}); };
  h[Fn::main_audio_support_loopback] = [](Call&) { return Reply::ok(false); };
  h[Fn::get_voice_call_input_device] = [](Call& call) {
    return Reply::ok(options().get(OptionFamily::kLocal, "", voice_input_key(call.args.get_bool("isCm"))));
  };
  h[Fn::set_voice_call_input_device] = saving([](Call& call) {
    (void)options().set(OptionFamily::kLocal, "", voice_input_key(call.args.get_bool("isCm")), call.args.get_text("device"));
    return Reply::ok();
  });

  // Recording and screenshots: nothing is recorded, so a stop is already done and a start is refused.
  h[Fn::session_record_screen] = with_session([](Session& s, const CallArgs& a) {
    if (a.get_bool("start")) return Reply::error("NOT_SUPPORTED", "the stand-in core cannot record the screen");
    post_event(s, {{"name", "record_status"}, {"start", "false"}});
    return Reply::ok();
  });
  h[Fn::session_get_is_recording] = with_session([](Session&, const CallArgs&) { return Reply::ok(false); });
  h[Fn::main_video_save_directory] = [](Call&) {
    return Reply::ok(service::config::Config::path("recordings").string());
  };
  // The shown display's last frame, kept as a PNG file until the UI saves or discards it; the answer is the
  // "screenshot" event (its "msg" the reason when there is no picture).
  h[Fn::session_take_screenshot] = with_session([](Session& s, const CallArgs& a) {
    const auto display = static_cast<int32_t>(a.get_int("display"));
    const auto slot = s.frames.find(display);
    std::vector<uint8_t> png;
    if (slot != s.frames.end()) png = encode_png_bgra(slot->second.pixels, slot->second.width, slot->second.height);
    if (png.empty()) {
      post_event(s, {{"name", "screenshot"}, {"msg", "display " + std::to_string(display) + " has shown no picture yet"}});
      return Reply::ok();
    }
    s.screenshot_png = std::move(png);
    post_event(s, {{"name", "screenshot"}, {"msg", ""}});
    return Reply::ok();
  });

  // Printing: the stand-in sees no printers, and no print job ever waits for an answer.
  h[Fn::main_get_printer_names] = [](Call&) { return Reply::ok(json::array().dump()); };
  h[Fn::session_printer_response] = with_session([](Session&, const CallArgs& a) {
    return Reply::error("NOT_FOUND", "no print job " + std::to_string(a.get_int("id")) + " waits for an answer");
  });

  // Sharing this computer's RDP sessions: a setting kept in the local options (the check box is hidden here).
  h[Fn::main_is_share_rdp] = [](Call&) { return Reply::ok(options().get(OptionFamily::kLocal, "", "share_rdp") == "Y"); };
  h[Fn::main_set_share_rdp] = saving([](Call& call) {
    (void)options().set(OptionFamily::kLocal, "", "share_rdp", call.args.get_bool("enable") ? "Y" : "");
    return Reply::ok();
  });

  // The audit note: the audit server lives under the configured account server ("<server>/api/audit/<type>"), none
  // without one (or for a type other than the two the UI asks for); the GUID and the last note are kept per session.
  h[Fn::session_get_audit_server_sync] = with_session([](Session&, const CallArgs& a) {
    const std::string type = a.get_text("typ");
    const std::string server = account_server_address();
    if (server.empty() || (type != "conn" && type != "conn/active")) return Reply::ok(std::string());
    return Reply::ok(server + "/api/audit/" + type);
  });
  h[Fn::session_get_conn_session_id] = with_session([](Session& s, const CallArgs&) { return Reply::ok(s.conn_session_id); });
  h[Fn::session_get_audit_guid] = with_session([](Session& s, const CallArgs&) { return Reply::ok(s.audit_guid); });
  h[Fn::session_set_audit_guid] = with_session([](Session& s, const CallArgs& a) {
    s.audit_guid = a.get_text("guid");
    return Reply::ok();
  });
  h[Fn::session_get_last_audit_note] = with_session([](Session& s, const CallArgs&) { return Reply::ok(s.last_note); });
  h[Fn::session_send_note] = with_session([](Session& s, const CallArgs& a) {
    s.last_note = a.get_text("note");
    return Reply::ok();
  });
}

}  // namespace velmora::platform::parlane
