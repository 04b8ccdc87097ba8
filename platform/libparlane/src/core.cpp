#include "velmora/platform/parlane/core.hpp"

#include <chrono>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "velmora/platform/parlane/poster.hpp"
#include "velmora/platform/parlane/service_link.hpp"
#include "service/config/app_name.hpp"
#include "service/config/testing.hpp"
#include "velmora/log/log.hpp"
#include "texture_writer.hpp"

namespace velmora::platform::parlane {

namespace {

constexpr std::size_t kCallLogLimit = 20000;

std::string initial_app_name() {
  const char* name = std::getenv("PARLANE_APP_NAME");
  return name != nullptr && *name != '\0' ? std::string(name) : std::string("Velmora");
}

// The call log file of a process test, opened at the first call (PARLANE_CALL_LOG names it).
std::FILE* call_log_file() {
  static std::FILE* file = [] {
    const char* path = std::getenv("PARLANE_CALL_LOG");
    return path != nullptr && *path != '\0' ? std::fopen(path, "a") : nullptr;
  }();
  return file;
}

// Shuts the core down when the thread that made it ends: made on the main thread, that is when the process ends,
// since exit() ends the objects of the thread that calls it (main's, returning) before it destroys any static one.
struct ShutdownAtThreadEnd {
  ~ShutdownAtThreadEnd() { Core::instance().shutdown(); }
};

}  // namespace

Core& Core::instance() {
  static Core core;
  return core;
}

// The core's files are the product's, the ones the service uses: it takes the product's application name for the
// configuration store as the service does at its start. (The name the core reports to the user interface is
// separate: tests change it to see the screens of other builds.) The store's log records are dropped, as in the
// service before its log file is set up: the core keeps no log of its own.
Core::Core() {
  // Made before the core, so destroyed after it: the core's threads post until they are joined.
  (void)poster();
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  service::config::set_product_app_name();
  state.app_name = initial_app_name();
  seed_cm_clients_from_env(state);
  start_test_command_pipe_from_env();
  // By hand (make run) a first connection pairs, its stages following the clock; tests set both themselves.
  const char* pairing = std::getenv("PARLANE_REQUIRE_PAIRING");
  state.product_devices.require_pairing = pairing != nullptr && std::string_view(pairing) == "1";
  state.product_devices.pairing_by_clock = true;
  // Only the main thread's end is the process's; a core made on another thread shuts down with its destruction.
  if (::gettid() == ::getpid()) {
    static thread_local ShutdownAtThreadEnd shutdown_at_exit;
    (void)shutdown_at_exit;
  }
}

Core::~Core() { shutdown(); }

void Core::shutdown() {
  std::call_once(shut_down_, [this] {
    stop_test_command_pipe();  // first: its commands lock the state and wait for saves
    workers.stop_jobs();
    stop_pushing_records();
    {
      std::lock_guard lock(state_mutex);
      // As with their sessions: the shells are hung up and killed (their readers reap them), the forwards stop.
      state.terminals.clear();
      // The mesh node lives no longer than the app that started it.
      state.product_devices.remote_node.stop();
      state.product_devices.downloads->stop_all();
      state.closing_terminals.clear();
      state.persistent_terminals.clear();
      for (auto& [id, session] : state.sessions) session.forwards.clear();
    }
    workers.stop_threads();
  });
}

namespace {

// The arguments that carry a secret the user typed, and where the call log leaves it out. Everywhere: what no test
// needs to read back (it keeps that one was given). On disk only: what the test backdoor reads from memory (typed
// text, the OS password) but no file may hold. An empty function name is every function.
enum class SecretHidden { Everywhere, OnDisk };
struct SecretArgument {
  std::string_view fn, argument;
  SecretHidden hidden;
};
constexpr SecretArgument kSecretArguments[] = {
    {"main_set_socks", "password", SecretHidden::Everywhere},
    {"main_set_unlock_pin", "pin", SecretHidden::Everywhere},
    {"main_set_permanent_password_with_result", "password", SecretHidden::Everywhere},
    {"main_verify2fa", "code", SecretHidden::Everywhere},
    {"main_verify_bot", "token", SecretHidden::Everywhere},
    {"", "password", SecretHidden::OnDisk},
    {"", "osPassword", SecretHidden::OnDisk},
    {"session_input_os_password", "value", SecretHidden::OnDisk},
    {"session_input_string", "value", SecretHidden::OnDisk},
    {"session_handle_ui_key_event", "character", SecretHidden::OnDisk},
};

void hide_secrets(std::string_view fn, nlohmann::ordered_json& args, SecretHidden hidden, const char* mark) {
  if (!args.is_object()) return;
  for (const auto& secret : kSecretArguments) {
    if (secret.hidden != hidden || (!secret.fn.empty() && secret.fn != fn)) continue;
    auto it = args.find(std::string(secret.argument));
    if (it != args.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) *it = mark;
  }
}

// A pasted invitation holds the secret of a network: no log keeps more than its prefix.
void hide_invitation(std::string_view fn, nlohmann::ordered_json& args) {
  if (fn != "main_set_common" || !args.is_object()) return;
  auto key = args.find("key");
  auto value = args.find("value");
  if (key == args.end() || value == args.end() || !key->is_string() || !value->is_string()) return;
  if (key->get_ref<const std::string&>() == "velmora-remote-import") {
    *value = masked_invitation(value->get_ref<const std::string&>());
  }
}

}  // namespace

void Core::log_call(std::string_view fn, nlohmann::ordered_json args) {
  hide_secrets(fn, args, SecretHidden::Everywhere, "<hidden>");
  hide_invitation(fn, args);
  // The steady clock's microseconds (since its own epoch): tests measure the time between calls with it, and
  // benchmarks in the same process the time from an event of theirs to the call.
  const auto since =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
  nlohmann::ordered_json entry{
      {"seq", ++state.call_count}, {"fn", fn}, {"args", std::move(args)}, {"t_us", static_cast<int64_t>(since.count())}};
  if (std::FILE* file = call_log_file()) {
    // The file lies on disk: passwords and the text typed to a peer are written as "***" (the test backdoor's copy
    // in memory keeps them). An argument that is no UTF-8 is logged with replacement characters rather than ending
    // the call.
    nlohmann::ordered_json written = entry;
    hide_secrets(fn, written["args"], SecretHidden::OnDisk, "***");
    std::fprintf(file, "%s\n", written.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    std::fflush(file);
  }
  state.call_log.push_back(std::move(entry));
  if (state.call_log.size() > kCallLogLimit) state.call_log.pop_front();
}

void Core::reset() {
  wait_for_texture_write();  // it may write into a texture of a session dropped here
  state = CoreState{};
  state.product_devices.pairing_by_clock = false;  // tests move the pairing's stages themselves
  service::config::testing::reset_config_store();
  service::config::set_product_app_name();
  state.app_name = initial_app_name();
  frames_changed.notify_all();
}

const HandlerMap& handlers() {
  static const HandlerMap table = [] {
    HandlerMap map;
    add_startup_and_session_handlers(map);
    add_option_handlers(map);
    add_common_handlers(map);
    add_security_handlers(map);
    add_window_handlers(map);
    add_session_handlers(map);
    add_terminal_handlers(map);
    add_http_handlers(map);
    add_cm_handlers(map);
    add_peer_handlers(map);
    add_file_handlers(map);
    add_session_input_handlers(map);
    add_session_service_handlers(map);
    add_session_view_handlers(map);
    add_system_handlers(map);
    add_account_handlers(map);
    add_identity_handlers(map);
    add_port_forward_handlers(map);
    return map;
  }();
  return table;
}

void drop_refused_global_streams(CoreState& state) {
  for (const int64_t port : poster().take_refused()) {
    std::erase_if(state.global_streams, [port](const auto& stream) { return stream.second == port; });
  }
}

void post_global_event(CoreState& state, const nlohmann::json& event, const std::string& except) {
  drop_refused_global_streams(state);
  const std::string text = event.dump();
  for (const auto& [app_type, port] : state.global_streams) {
    if (app_type != except) poster().post(port, reply_success(text));
  }
}

void post_session_message(const Session& session, CoreValue message) {
  if (session.stream_port) poster().post(*session.stream_port, std::move(message));
}

int64_t version_to_number(const std::string& version) {
  // "1.2.4" -> 1002004: up to three numeric parts of at most three digits each; a suffix after '-' is ignored and
  // missing parts count as 0, so versions compare as their numbers do.
  int64_t number = 0;
  std::size_t position = 0;
  const std::string core = version.substr(0, version.find('-'));
  for (int part = 0; part < 3; ++part) {
    int64_t value = 0;
    // A long run of digits (a peer's version is outside input) stops growing once it passes the cap instead of
    // overflowing into a negative part.
    while (position < core.size() && core[position] >= '0' && core[position] <= '9') {
      if (value <= 999) value = value * 10 + (core[position] - '0');
      ++position;
    }
    number = number * 1000 + std::min<int64_t>(value, 999);
    if (position < core.size() && core[position] == '.') ++position;
  }
  return number;
}

}  // namespace velmora::platform::parlane
