#pragma once
// The state of the stand-in core (one per process) and the handlers that answer the core functions.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/platform/parlane/account_state.hpp"
#include "velmora/platform/parlane/call_args.hpp"
#include "velmora/platform/parlane/config_options_store.hpp"
#include "velmora/platform/parlane/core_value.hpp"
#include "velmora/platform/parlane/function_list.hpp"
#include "velmora/platform/parlane/options_store.hpp"
#include "velmora/platform/parlane/port_forward.hpp"
#include "velmora/platform/parlane/product_devices.hpp"
#include "velmora/platform/parlane/velmora_peer.hpp"
#include "velmora/platform/parlane/worker_pool.hpp"

namespace velmora::platform::parlane {

// What a handler answers: a value, a failure, or nothing now (a stream that stays open, a reply that never comes).
struct Reply {
  enum class Kind { kValue, kError, kNone };
  Kind kind = Kind::kNone;
  CoreValue value;
  std::string code;
  std::string message;
  CoreValue details;

  static Reply ok(CoreValue value = {}) { return {Kind::kValue, std::move(value), {}, {}, {}}; }
  static Reply error(std::string code, std::string message) {
    return {Kind::kError, {}, std::move(code), std::move(message), {}};
  }
  static Reply none() { return {}; }
};

struct Call {
  const CallArgs& args;
  int64_t port;  // 0 for synchronous functions
};

// A core function's handler. One that saves to the configuration files (a write and an fsync) is marked: an
// asynchronous call of it runs on the core's ordered lane, never on the calling thread (the UI's).
struct Handler {
  std::function<Reply(Call&)> answer;
  bool saves = false;

  Handler() = default;
  template <class F, class = std::enable_if_t<std::is_invocable_r_v<Reply, F&, Call&>>>
  Handler(F f) : answer(std::move(f)) {}  // NOLINT: every table entry is written as a plain function
};
using HandlerMap = std::unordered_map<Fn, Handler>;

// The handler, marked as one that saves.
inline Handler saving(Handler handler) {
  handler.saves = true;
  return handler;
}

// A reply scripted through the test backdoor for one function; used instead of the handler.
struct Script {
  enum class Kind { kValue, kError, kNever, kRaw, kItems };
  Kind kind = Kind::kValue;
  CoreValue value;          // kValue: the payload; kRaw: the whole message (or, for streams, a list of messages)
  std::vector<CoreValue> items;  // kItems: stream items, followed by the end message when `end` is set
  bool end = true;
  std::string code;
  std::string message;
  CoreValue details;
  int remaining = -1;  // uses left; -1 for every call
};

// One frame slot per display of a session: filled through the test backdoor (the stand-in renders no frames of its
// own), read in place by the UI between session_get_rgba and session_next_rgba.
struct FrameSlot {
  std::vector<uint8_t> pixels;  // 4 bytes per pixel, as pushed
  int32_t width = 0;
  int32_t height = 0;
  bool ready = false;  // handed to the UI and not yet released by session_next_rgba
  uint64_t delivered = 0;
};

// A session the UI added, under its id in CoreState::sessions.
// A cursor image the remote side sent: the core keeps it so that the UI can ask for it again by id.
struct KeptCursor {
  int32_t hotx = 0;
  int32_t hoty = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgba;
};

struct Session {
  std::string peer_id;
  int32_t conn_type = 0;  // the UI's connection type of the session (an RDP connection counts as a port forward)
  bool rdp = false;       // an RDP connection: it forwards the remote RDP port only, none of the peer's rules
  std::optional<int64_t> stream_port;
  std::map<int32_t, FrameSlot> frames;
  // The pixel-buffer textures the UI registered, by display; frames of a display that renders into its texture
  // (texture_displays, switched by the backdoor's texture notice) are written into them.
  std::map<int32_t, uintptr_t> pixelbuffer_textures;
  std::set<int32_t> texture_displays;
  // The last frame pushed into each texture display, which the core's texture writer writes again on request
  // (texture_writer.hpp); shared with a write that runs.
  std::map<int32_t, std::shared_ptr<const FrameSlot>> texture_frames;
  // What the UI asked of the session (the test backdoor reads it; secrets are not kept).
  int64_t logins = 0;
  // The loopback peer's system login (product_devices.hpp): asked for and not yet passed, or passed.
  bool awaiting_system_login = false;
  bool system_login_passed = false;
  int64_t two_factor_codes = 0;
  int64_t os_passwords = 0;
  bool remember = false;
  int64_t reconnects = 0;
  bool force_relay = false;
  bool entered = false;
  std::vector<int32_t> shown_displays;
  std::map<int32_t, std::pair<int64_t, int64_t>> display_sizes;
  std::string keyboard_mode;
  // The loopback peer's plugged-in virtual displays (one-based indices), as its platform additions report them.
  std::set<int64_t> virtual_displays;
  // With the other driver (PARLANE_LOOPBACK_IDD=amyuni) the displays are only counted, plugged one at a time.
  int64_t amyuni_virtual_displays = 0;
  // What the scripted remote side received of the local user's input (keys, mouse and pointer messages, text) and
  // chat, oldest first; only the latest kRemoteLogLimit of each are kept.
  std::deque<nlohmann::json> input;
  std::deque<std::string> chat;
  std::string voice_call;  // "", "waiting" (asked, no answer yet) or "connected" (scripted through the backdoor)
  std::string audit_guid;
  std::string last_note;
  std::string conn_session_id;  // made when the session is added
  std::string peer_platform;    // as the session's latest peer information named it; "" until one names it
  // The cursors the remote side sent, by id; the oldest go first beyond kKeptCursorLimit.
  std::map<std::string, KeptCursor> cursors;
  std::deque<std::string> cursor_order;
  // The forwards a port-forward session listens with, by local port; they stop with the session.
  std::map<int32_t, std::shared_ptr<PortForward>> forwards;
  // The loopback peer's picture (PARLANE_LOOPBACK_PICTURE): the last pointer position and key it received, and
  // whether a frame waits for the UI to release the one it reads.
  std::optional<std::pair<int32_t, int32_t>> loopback_pointer;
  int64_t loopback_key = 0;
  bool loopback_pending = false;
  // The loopback display's size: its first resolution until a resolution change.
  std::pair<int32_t, int32_t> loopback_size{1280, 720};
  // The last screenshot taken (a PNG file), until it is saved or discarded.
  std::vector<uint8_t> screenshot_png;
  // The peer's product side (screens, workspaces); off unless the backdoor or the loopback picture turns it on.
  VelmoraPeerSide velmora;
  // The remote side's latest peer information, sent again when a dropped connection is made anew.
  std::string peer_info_text;
  // A connection the tests dropped: it is made anew by the UI's reconnect, and the transfer it interrupted (if
  // one) is offered again ("load_last_job") then.
  bool connection_lost = false;
  std::optional<nlohmann::json> interrupted_job;
};

inline constexpr std::size_t kRemoteLogLimit = 4096;
inline constexpr std::size_t kKeptCursorLimit = 256;

// Keeps a cursor the remote side sends (replacing one of the same id).
void keep_cursor(Session& session, const std::string& id, KeptCursor cursor);

// The pseudo-terminal of a terminal and its shell, shared with the thread that reads it.
struct TerminalIo {
  int pid = -1;
  int master = -1;
  int wake_read = -1;
  int wake_write = -1;
  std::atomic<bool> stopping{false};  // ended with its session: nothing more is posted
  // Closed by the UI: the shell was hung up, and its end is still posted with its real exit code once it is reaped.
  std::atomic<bool> closing{false};
  bool reaped = false;  // under the core's state mutex
  // Input the terminal has not taken yet: a program that does not read lets its terminal fill up, and the rest
  // waits here, written by the reader thread as the terminal takes it (the master is non-blocking).
  std::mutex input_mutex;
  std::string pending_input;  // under input_mutex
  // Under the core's state mutex: the session its output goes to, empty while the terminal is kept for its peer
  // (its session closed with "terminal-persistent" on); the output of that time waits in `replay`, newest kept.
  std::string session_id;
  std::string peer_id;
  std::string replay;
};

// The most output a kept terminal holds for the next session that attaches to it.
inline constexpr std::size_t kMaxTerminalReplay = 64 * 1024;

// The most input a terminal holds for a program that does not read it; more is refused.
inline constexpr std::size_t kMaxPendingTerminalInput = 16 * 1024 * 1024;

// One terminal of a session; ending it (closing, the session's close, a reset) ends its shell.
struct Terminal {
  std::shared_ptr<TerminalIo> io;
  Terminal() = default;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal();
};

// The terminals of a session that were closed and whose shells may not have ended yet: their end is posted to the
// session once they are reaped, unless the session ends first (then nothing more is posted: a later session of the
// same id would take the old shell's end for its own terminal's).
struct ClosingTerminals {
  std::vector<std::weak_ptr<TerminalIo>> ios;
  ClosingTerminals() = default;
  ClosingTerminals(const ClosingTerminals&) = delete;
  ClosingTerminals& operator=(const ClosingTerminals&) = delete;
  ~ClosingTerminals() {
    for (const auto& weak : ios) {
      if (auto io = weak.lock()) io->stopping.store(true);
    }
  }
};

// A transfer between the two sides of a file-transfer session, under its act id.
struct FileJob {
  int64_t id = 0;
  bool is_remote = false;  // a download: the source is the remote side
  bool include_hidden = false;
  bool single_file = false;
  std::filesystem::path source;  // on this computer
  std::filesystem::path target;
  std::string path_text, to_text;  // the source and target as the UI named them
  std::vector<std::filesystem::path> files;  // relative to source (a single file: its name)
  int64_t file_num = 0;  // the next file
  int64_t finished_size = 0;
  int64_t total_size = 0;
  bool waiting = false;  // for the answer to a conflict
  bool done = false;
  bool failed = false;
  std::optional<bool> override_all;        // the answer given for every conflict of the job
  std::optional<bool> answer_for_current;  // the answer for the conflict it waited on
};

// The answer the UI polls for an address: that of the latest request made for it, under the request's number.
struct HttpAnswer {
  uint64_t request = 0;
  std::string text;
};

struct CoreState {
  std::unique_ptr<OptionsStore> options = std::make_unique<ConfigOptionsStore>();
  std::string app_name;
  std::map<std::string, Session, std::less<>> sessions;  // found by any text form of the id
  // Stream application type -> port of each window's stream. Several windows share a type (two file-transfer
  // windows both listen as "file transfer"), so each keeps its own entry and its stream stays open.
  std::multimap<std::string, int64_t> global_streams;
  std::map<std::string, std::deque<Script>> scripts;
  std::deque<nlohmann::ordered_json> call_log;
  uint64_t call_count = 0;
  int32_t next_texture_key = 0;
  int64_t next_transfer_job = 0;
  std::string setting_result;
  std::map<std::string, std::string> product;  // product values written with main_set_common
  std::string async_status;  // the outcome of the last ID change: " " while it runs, "" when it succeeded
  std::string pending_2fa;   // the two-factor secret shown for set-up, until a code of it is verified
  std::map<std::string, std::map<int32_t, Terminal>> terminals;  // session id -> terminal id -> terminal
  std::map<std::string, ClosingTerminals> closing_terminals;       // session id -> its closed, unreaped shells
  // Peer id -> terminal id -> a terminal whose session closed with the peer's "terminal-persistent" on: it runs on
  // and the peer's next session attaches to it by opening that terminal id.
  std::map<std::string, std::map<int32_t, Terminal>> persistent_terminals;
  // url -> the latest request made for it: " " while it runs, then its answer.
  std::map<std::string, HttpAnswer> http_answers;
  std::vector<nlohmann::json> cm_clients;  // the connection manager's clients, in the order they came
  // The connection manager's simulated remote side: when its input last reached this computer (milliseconds since
  // the Unix epoch; 0 for never), whether elevation can be offered, and the chats sent to each client.
  double cm_remote_input_ms = 0;
  bool cm_can_elevate = false;
  std::map<int64_t, std::vector<std::string>> cm_sent_chats;
  // What main_get_common answers for a key in place of the stand-in's own answer (the backdoor sets them).
  std::map<std::string, std::string> common_overrides;
  std::map<std::string, std::map<int64_t, FileJob>> file_jobs;  // session id -> act id -> job
  // Remote path -> the entries a read of it answers in place of the remote folder's (the backdoor sets them).
  std::map<std::string, nlohmann::json> scripted_listings;
  // Bytes the transfers may still write before the connection drops (the backdoor sets it; -1: never).
  int64_t cut_copies_after = -1;
  // Whether that cut ends the session as a lost connection does (else the core offers the job again at once).
  bool cut_ends_session = false;
  std::vector<std::string> new_stored_peers;  // stored by sessions since main_get_new_stored_peers last answered
  std::set<std::string> online_peers;         // the ids query_onlines reports online (the backdoor sets them)
  // The peers a search of the local network would have found, in their order (the backdoor sets them; the stand-in
  // searches no network): each {"id", "username", "hostname", "platform"}.
  std::vector<nlohmann::json> lan_peers;
  // The tests play the sessions' remote sides (set by the backdoor's reset); otherwise a remote-desktop or camera
  // session that the loopback picture does not answer is told that its peer cannot be reached.
  bool remote_side_scripted = false;
  AccountSignIn sign_in;
  ProductDevices product_devices;  // the product home's records (product_devices.hpp)
  // Files dropped onto a session's remote screen, copied on the worker pool; the newest 64 are kept.
  std::deque<VelmoraDropTask> velmora_drops;
  int64_t next_velmora_drop = 0;
};

class Core {
 public:
  static Core& instance();
  ~Core();

  // Guards `state`; handlers run with it held.
  std::mutex state_mutex;
  std::condition_variable frames_changed;  // waited on with state_mutex
  CoreState state;
  // Every thread of the core but the poster's; see shutdown().
  WorkerPool workers{"parlane", kMaxJobThreads};

  // Appends one entry to the call log (and to the file named by PARLANE_CALL_LOG). Needs state_mutex.
  void log_call(std::string_view fn, nlohmann::ordered_json args);
  // Clears everything but the counters of live buffers, and returns the configuration store's records and build
  // settings to their start state, so that the next read loads the files afresh (test backdoor). Needs state_mutex.
  void reset();

  // Ends the core's work when its process ends: the queued jobs run (a request waiting on a server gives up), the
  // terminals' shells and the port forwards end as with their sessions, the long-lived threads are stopped, and
  // every thread of the pool is joined. Runs at the end of the main thread (the first thing exit() does when main
  // returns, before any static object goes, so every job still finds the core and the configuration store); for a
  // core made on another thread, when the core is destroyed. Runs once; never on a thread of the core. Takes
  // state_mutex itself.
  void shutdown();

  // Job threads the pool starts at most: requests to servers each wait up to 30 s, and the UI polls several at once.
  static constexpr std::size_t kMaxJobThreads = 16;

 private:
  Core();
  std::once_flag shut_down_;
};

// Handler tables of each family of core functions.
void add_startup_and_session_handlers(HandlerMap& handlers);
void add_option_handlers(HandlerMap& handlers);
void add_common_handlers(HandlerMap& handlers);
void add_security_handlers(HandlerMap& handlers);
void add_window_handlers(HandlerMap& handlers);
void add_session_handlers(HandlerMap& handlers);
void add_terminal_handlers(HandlerMap& handlers);
void add_http_handlers(HandlerMap& handlers);
void add_cm_handlers(HandlerMap& handlers);
void add_peer_handlers(HandlerMap& handlers);
void add_file_handlers(HandlerMap& handlers);
void add_session_input_handlers(HandlerMap& handlers);
void add_session_service_handlers(HandlerMap& handlers);
void add_session_view_handlers(HandlerMap& handlers);
void add_system_handlers(HandlerMap& handlers);
void add_account_handlers(HandlerMap& handlers);
void add_identity_handlers(HandlerMap& handlers);
void add_port_forward_handlers(HandlerMap& handlers);
// A port-forward session listens with the rules stored for its peer; a rule that cannot listen is logged.
void start_stored_port_forwards(Session& session);
// A session to a peer makes it a recent peer (its file in the peers folder).
void remember_recent_peer(const std::string& id);
// The peer's description of itself in a session's peer information ("username", "hostname", "platform", as
// read_peer_info reads them), kept in its file for the peer lists and the tab labels.
void remember_peer_info(const std::string& id, const std::map<std::string, std::string>& info);
// The session's connection is lost: the UI is told as by a lost connection (a "Connection Error" box that offers
// a retry); its reconnect makes it anew (session_reconnect).
void lose_connection(Session& session);
// A client connecting to this computer (test backdoor): its record, announced to the connection manager.
void add_cm_client(nlohmann::json client);
// The clients named by the environment variable PARLANE_CM_CLIENTS (a JSON array of records), listed at the start.
void seed_cm_clients_from_env(CoreState& core);
// The backdoor's commands read from the FIFO PARLANE_TEST_COMMANDS names (a test driving the app from outside);
// stopped when the core shuts down.
void start_test_command_pipe_from_env();
void stop_test_command_pipe();
// One command of the connection manager's backdoor (parlane_test_cm); false for an unknown command or client.
bool cm_backdoor(const nlohmann::json& command);
const HandlerMap& handlers();

// Posts an event item to every global stream whose application type is not `except`.
void post_global_event(CoreState& state, const nlohmann::json& event, const std::string& except);
// Takes out the global streams whose window went (the UI refused a post to their port).
void drop_refused_global_streams(CoreState& state);
// Posts one message to a session's stream, if it was started.
void post_session_message(const Session& session, CoreValue message);
// A closing session's terminals: kept for its peer while the peer's "terminal-persistent" is on, else ended.
void keep_or_end_terminals(const std::string& session_id, const Session& session);

int64_t version_to_number(const std::string& version);

}  // namespace velmora::platform::parlane
