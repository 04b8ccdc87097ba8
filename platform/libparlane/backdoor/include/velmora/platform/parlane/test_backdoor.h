/* Test backdoor of the stand-in native core: extra exports through which tests push events, frames and cursors,
 * script replies, and read the call log and the buffer counters. The real core has none of these; production code
 * never calls them.
 *
 * Texts returned as `char*` are the caller's and are freed with parlane_test_free. JSON arguments are UTF-8 texts.
 */
#ifndef PARLANE_TEST_BACKDOOR_H
#define PARLANE_TEST_BACKDOOR_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets sessions, streams, scripts and the call log (live-buffer counters stay), and the configuration store's
 * loaded records and build settings: the next option read loads the files of the current HOME afresh. Files are
 * never removed. */
void parlane_test_reset(void);
void parlane_test_free(char* text);

/* Waits until every queued message was handed to the UI's post function; false on time-out. */
bool parlane_test_flush(int32_t timeout_ms);
/* While held, the core's answers and events are queued but not posted; releasing posts them in order. */
void parlane_test_hold_posts(bool hold);

/* The call log as a JSON array of {"seq", "fn", "args", "t_us"}; `fn` is the core function without "wire_", `t_us`
 * the monotonic clock's microseconds at the call since the core's first call. */
char* parlane_test_call_log(void);
void parlane_test_clear_call_log(void);
/* {"live_arg_buffers", "live_sync_returns", "bad_sync_frees", "external_releases", "failed_posts", "posts"}. */
char* parlane_test_counters(void);

/* Scripts the replies of one core function (name without "wire_"), used before its handler, in order:
 *   {"result": value}                         success with that payload (a stream: one item, then its end)
 *   {"items": [values], "end": true|false}    a stream's items, then its end unless "end" is false
 *   {"error": {"code", "message", "details"}} failure (a synchronous function: [message, false])
 *   {"never": true}                           no reply at all
 *   {"raw": message}                          this message as is (a stream: a list of messages)
 * plus "times": n (default: every call). Values: JSON, with {"$bytes": [..]}, {"$external": [..]}, {"$i32s": [..]},
 * {"$int32": n}, {"$int64": n} and {"$double": n} for the kinds JSON lacks. Answers false for a bad script: one
 * for a function the core does not have, "items" for a function that is no stream, or "never" for a synchronous
 * function (it must return). */
bool parlane_test_script(const char* fn, const char* script_json);
void parlane_test_clear_scripts(void);

/* Global stream events: to the stream of one application type, or to every stream when app_type is null. */
bool parlane_test_push_global_event(const char* app_type, const char* event_json);
/* The application types whose global streams are open, as a JSON array. */
char* parlane_test_global_streams(void);
/* Ends the global stream of that application type with the end message. */
bool parlane_test_end_global_stream(const char* app_type);

/* Session stream items (session id as its UUID text); false when the session has no stream. */
bool parlane_test_push_session_event(const char* session_id, const char* event_text);
/* A read of this remote path answers these entries (a JSON array, posted as they are) in place of the remote
 * folder's; null entries end the script of the path. False when the entries are not a JSON array. */
bool parlane_test_script_remote_listing(const char* path, const char* entries_json);
/* The transfers write that many more bytes, then the connection drops as they see it: the copy under way keeps its
 * partial file, its job hears nothing more, and the session is offered the interrupted transfer again
 * ("load_last_job") as after a reconnect (negative: never). "copied_bytes" of the counters adds them up. */
void parlane_test_drop_transfers_after(int64_t bytes);
/* The same cut, but the session's connection ends there: the UI is told of the lost connection (a "Connection
 * Error" message box that offers a retry), and the core offers the interrupted transfer again once the UI reconnects. */
void parlane_test_drop_session_after(int64_t bytes);
/* The session's connection is lost now (what parlane_test_drop_session_after does mid-copy): the UI sees a
 * "Connection Error" box with a retry, and its reconnect brings the session back (the remote side's peer
 * information again). Its terminals keep running. */
bool parlane_test_lose_connection(const char* session_id);
bool parlane_test_push_cursor(const char* session_id, const char* cursor_id, int32_t hotx, int32_t hoty,
                              int32_t width, int32_t height, const uint8_t* rgba);
/* The texture notice of a display; a pixel-buffer one (gpu false) also has the display's frames written into the
 * texture the UI registered for it, when it registered one (a GPU one sends them back to the rgba path). */
bool parlane_test_push_texture(const char* session_id, int32_t display, bool gpu);
/* What the UI asked of a session, as JSON: {"peer_id", "conn_type", "logins", "two_factor_codes", "os_passwords",
 * "remember", "reconnects", "force_relay", "entered", "shown_displays", "display_sizes" ({"0": [w, h]}),
 * "keyboard_mode"}; null when the session was not added. */
char* parlane_test_session_state(const char* session_id);
/* A client connects to this computer: its record (JSON object with at least "id"; other fields default to false or
 * empty) joins the connection manager's list and "add_connection" goes to the "cm" global stream; a record with an
 * id already listed replaces it. False for a record without an integer "id". */
bool parlane_test_add_cm_client(const char* client_json);
/* The connection manager's simulated remote side, one command a call (JSON object with one member):
 *   {"accept": id}          the client logged in by itself: authorised, "add_connection" posted
 *   {"disconnect": id}      its connection ended: listed as disconnected, "on_client_remove" (close "false") posted
 *   {"remove": id}          the core drops it: unlisted, "on_client_remove" (close "true") posted
 *   {"chat": {"id", "text"}}  its chat message: "chat_server_mode" posted
 *   {"voice_request": id}   it asks for a voice call: "update_voice_call_state" posted
 *   {"remote_input_now": true}  its input reaches this computer now: cm_get_click_time answers this time
 *   {"hide_cm": bool}       the connection manager's "hide_cm" setting
 *   {"can_elevate": bool}   what cm_can_elevate answers (false until set)
 * False for an unknown command, a client not listed or a member of the wrong type. */
bool parlane_test_cm(const char* command_json);
/* What main_get_common (and its synchronous form) answers for `key` in place of the stand-in's own answer, for
 * example the readiness reports "velmora-permissions" or "velmora-service-running"; a null value drops it. */
void parlane_test_set_common(const char* key, const char* value);
/* The chat texts sent to a client with cm_send_chat, in order, as a JSON array. */
char* parlane_test_cm_sent_chats(int64_t conn_id);
/* Posts a whole message (JSON, with the value forms above) to a session's stream. */
bool parlane_test_push_session_raw(const char* session_id, const char* message_json);

/* Copies a BGRA frame into the display's slot and posts its rgba item; false when the session has no stream or the
 * previous frame of that display has not been released with session_next_rgba yet. */
bool parlane_test_push_frame(const char* session_id, int32_t display, int32_t width, int32_t height,
                             const uint8_t* bgra);
/* Hands the display's last frame to the UI again without copying it, as a core that renders into the same buffer;
 * false when there is no released frame to repeat. */
bool parlane_test_repeat_frame(const char* session_id, int32_t display);
/* Writes the last frame pushed into the display's registered texture into it again, from the core's texture
 * writer thread as a decoding core does (the call returns at once; the texture tells its listeners when the frame
 * is in); false when the display renders into no texture or none was pushed into it yet. */
bool parlane_test_write_texture_frame(const char* session_id, int32_t display);
/* Waits until the display's last frame was released; false on time-out. */
bool parlane_test_wait_frame_released(const char* session_id, int32_t display, int32_t timeout_ms);
/* Number of frames of the display that were pushed and released so far. */
int64_t parlane_test_frames_released(const char* session_id, int32_t display);

/* Build settings: a built-in option's value, and fixing an option to a value as a build's override settings do
 * (the key's settings class decides whether it is fixed as a main, local or display option). */
void parlane_test_set_buildin_option(const char* key, const char* value);
void parlane_test_fix_option(const char* key, const char* value);
void parlane_test_set_app_name(const char* name);
/* The peers the online queries find online: ids separated by commas (empty ids ignored); replaces the last set. */
void parlane_test_set_online_peers(const char* ids);
/* The discovered peers main_load_lan_peers lists: a JSON array of objects, each with a text "id" and optionally the
 * texts "username", "hostname" and "platform"; replaces the last list. False (nothing changed) for another text. */
bool parlane_test_set_lan_peers(const char* json_list);
/* Whether the tests play the remote side of every session (on after parlane_test_reset): off, a remote-desktop or
 * camera session that the loopback picture does not answer gets the unreachable peer's error, as without tests. */
void parlane_test_script_remote_side(bool scripted);
/* Makes a session's peer a product Mac and sends its peer information: a JSON object with any of "platform" (text,
 * "Mac OS" by default), "additions" (capability flags merged into the platform additions), "displays" (a list of
 * {"width", "height", "owned"}: the peer's screens, replacing the list; one 1280 x 720 screen when none is given),
 * "display_replies" ("answer" or "silent": screen requests are never answered) and "workspace_moves" ("move",
 * "stay": moves are answered but do not happen, "silent": never answered). False for an unknown session, a
 * session without a stream or a malformed command. */
bool parlane_test_velmora_peer(const char* session_id, const char* command_json);

/* The product home's records of this core (the product keys read and write them). One command per call, a JSON
 * object with one member:
 *   {"devices": [record, ...]}        the LAN devices ("velmora-devices")
 *   {"recent": [record, ...]}         the recent connection records ("velmora-recent-devices")
 *   {"remote_peers": [record, ...]}   the saved cross-network peers (the "peers" of "velmora-remote-state")
 *   {"peer_keys": {id: key, ...}}     what "velmora-session-peer-key:" answers for an address or id
 *   {"require_pairing": bool}         an unpaired target's connection check answers "pair-required"
 *   {"pairing_by_clock": bool}        the pairing's stages follow the clock (1 s contacting, 2 s waiting, then
 *                                     approved) instead of waiting for "pairing_stage"
 *   {"pairing_stage": {"stage", "error"?}}  the other side's answer to the pairing under way
 *   {"incoming": {"id", "address", "code", "kind"?, "legacy"?, "controller_key"?, "seconds"} | null}  the pending
 *                                     incoming request, lapsing `seconds` from now on the core's clock
 *   {"advance_ms": n}                 moves the core's clock forward
 *   {"login": {"user", "password"} | null}  the account the loopback peer's system login lets in (memory only)
 *   {"install": {"info"?, "state"?}}  the installer's report; the core's folder then counts as a test root
 * False for an unknown command or a member of the wrong type. */
bool parlane_test_product(const char* command_json);
/* What the UI did with those records: {"decisions", "forgotten", "login_attempts" (user and outcome, never the
 * password), "install_writes", "pairing", "paired", "recent", "remote_peers"}. */
char* parlane_test_product_state(void);

/* The device-authorisation records of this process, filled as the core's connection handling would fill them for
 * the agent (`Velmora --server`) to answer. One command per call, a JSON object with one member:
 *   {"pairing": {"id", "address", "code", "seconds"}}  the pending pairing, answerable for `seconds` from now
 *   {"controller": {"id", "account", "controller_key", "address", "age_ms"}}  the re-approval request, made
 *                                    `age_ms` ago, carrying the revision of the account's policy file now
 *   {"device": {"id", "name", "account", "code", "age_ms"}}  a device request added to the table
 *   {"progress": [snapshot, ...]}    replaces the transfer snapshots (members as the report names them; "total"
 *                                    null or absent for none) and, with "cancel": "accept" | "refuse" | a number of
 *                                    milliseconds to block before accepting, gives a snapshot its own cancel action
 *   {"handler": {"conn", "enabled"}}  a connection's cancel handler, which records what it is handed
 *   {"grants": text}                 the grant store option
 *   {"history": {"account", "toml"}}  the account's history file, written whole
 * False for an unknown command or a member of the wrong type. */
bool parlane_test_device_auth(const char* command_json);
/* The decisions and cancels so far: {"pairing", "controller", "devices": {id: decision}, "cancels": [{"conn",
 * "task_id", "tag"}], "actions": n}, decisions "awaiting", "allowed" or "refused" ("none" when nothing is there). */
char* parlane_test_device_auth_state(void);

#ifdef __cplusplus
}
#endif

#endif /* PARLANE_TEST_BACKDOOR_H */
