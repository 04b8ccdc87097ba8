// The connection manager's family: the clients connected to this computer (simulated through the test backdoor),
// the user's answers to them and their permissions, chats and voice calls, and the click guard's times. Events for
// the connection manager's window go to its global stream ("cm").

#include <chrono>
#include <cstdlib>

#include "velmora/platform/parlane/core.hpp"
#include "velmora/platform/parlane/poster.hpp"

namespace velmora::platform::parlane {

namespace {

using nlohmann::json;

CoreState& state() { return Core::instance().state; }

json* find_client(int64_t id) {
  for (json& client : state().cm_clients) {
    if (client.value("id", int64_t{-1}) == id) return &client;
  }
  return nullptr;
}

Reply no_client(int64_t id) { return Reply::error("CLIENT_NOT_FOUND", "no client with connection id " + std::to_string(id)); }

// A handler on one client, named by the argument `arg`.
template <class F>
Handler with_client(const char* arg, F f) {
  return [arg, f](Call& call) -> Reply {
    const int64_t id = call.args.get_int(arg);
    json* client = find_client(id);
    if (client == nullptr) return no_client(id);
    return f(*client, call.args);
  };
}

const char* const kPermissions[] = {"keyboard", "clipboard", "audio", "file", "restart", "recording", "privacy_mode", "block_input"};

void post_to_cm(const json& event) {
  drop_refused_global_streams(state());
  auto [first, last] = state().global_streams.equal_range("cm");
  for (auto it = first; it != last; ++it) poster().post(it->second, reply_success(event.dump()));
}

void post_voice_call_state(const json& client) {
  post_to_cm({{"name", "update_voice_call_state"}, {"client", client.dump()}});
}

}  // namespace

namespace {
// A client record with every field the UI reads, the given ones over the defaults.
json client_record(const json& client) {
  json record{{"id", 0}, {"authorized", false}, {"is_file_transfer", false}, {"is_view_camera", false},
              {"is_terminal", false}, {"port_forward", ""}, {"name", ""}, {"avatar", ""}, {"peer_id", ""},
              {"keyboard", false}, {"clipboard", false}, {"audio", false}, {"file", false}, {"restart", false},
              {"recording", false}, {"block_input", false}, {"privacy_mode", false}, {"disconnected", false},
              {"from_switch", false}, {"in_voice_call", false}, {"incoming_voice_call", false}};
  for (const auto& [key, value] : client.items()) record[key] = value;
  return record;
}
}  // namespace

void seed_cm_clients_from_env(CoreState& core) {
  // A connection manager started as its own process (a test of the real app) finds these clients connected.
  const char* text = std::getenv("PARLANE_CM_CLIENTS");
  if (text == nullptr) return;
  const json clients = json::parse(text, nullptr, false);
  if (!clients.is_array()) return;
  for (const json& client : clients) {
    if (client.is_object() && client.contains("id") && client["id"].is_number_integer()) {
      core.cm_clients.push_back(client_record(client));
    }
  }
}

void add_cm_client(json client) {
  json record = client_record(client);
  if (json* existing = find_client(record["id"].get<int64_t>())) {
    *existing = record;
  } else {
    state().cm_clients.push_back(record);
  }
  // Like every event the UI reads, the record travels as text: the JSON text of the client.
  post_to_cm({{"name", "add_connection"}, {"client", record.dump()}});
}

void add_cm_handlers(HandlerMap& h) {
  h[Fn::cm_get_config] = [](Call& call) {
    if (call.args.get_text("name") == "hide_cm") {
      return Reply::ok(std::string(state().options->get(OptionFamily::kMain, {}, "hide-cm") == "Y" ? "true" : "false"));
    }
    return Reply::ok(std::string());
  };
  h[Fn::cm_get_clients_state] = [](Call&) { return Reply::ok(json(state().cm_clients).dump()); };
  h[Fn::cm_check_clients_length] = [](Call& call) {
    const auto held = static_cast<int64_t>(state().cm_clients.size());
    if (call.args.get_int("length") == held) return Reply::ok(CoreValue::null());
    return Reply::ok(std::to_string(held));
  };
  h[Fn::cm_get_clients_length] = [](Call&) { return Reply::ok(static_cast<int64_t>(state().cm_clients.size())); };
  h[Fn::cm_remove_disconnected_connection] = with_client("connId", [](json& client, const CallArgs&) {
    if (!client["disconnected"].get<bool>()) return Reply::error("CLIENT_CONNECTED", "the client is still connected");
    const int64_t id = client["id"].get<int64_t>();
    std::erase_if(state().cm_clients, [id](const json& c) { return c["id"] == id; });
    return Reply::ok();
  });
  h[Fn::cm_login_res] = with_client("connId", [](json& client, const CallArgs& args) {
    const int64_t id = client["id"].get<int64_t>();
    if (args.get_bool("res")) {
      client["authorized"] = true;
    } else {
      std::erase_if(state().cm_clients, [id](const json& c) { return c["id"] == id; });
    }
    return Reply::ok();
  });
  h[Fn::cm_close_connection] = with_client("connId", [](json& client, const CallArgs&) {
    client["disconnected"] = true;
    // The ended connection stays listed (disconnected) until its tab is closed, so the UI only marks it.
    post_to_cm({{"name", "on_client_remove"}, {"id", std::to_string(client["id"].get<int64_t>())}, {"close", "false"}});
    return Reply::ok();
  });
  h[Fn::cm_switch_permission] = with_client("connId", [](json& client, const CallArgs& args) {
    const std::string name = args.get_text("name");
    for (const char* known : kPermissions) {
      if (name == known) {
        client[name] = args.get_bool("enabled");
        return Reply::ok();
      }
    }
    return Reply::error("INVALID_PERMISSION", "no permission " + name);
  });
  h[Fn::cm_send_chat] = with_client("connId", [](json& client, const CallArgs& args) {
    state().cm_sent_chats[client["id"].get<int64_t>()].push_back(args.get_text("msg"));
    return Reply::ok();
  });
  h[Fn::cm_handle_incoming_voice_call] = with_client("id", [](json& client, const CallArgs& args) {
    client["incoming_voice_call"] = false;
    client["in_voice_call"] = args.get_bool("accept");
    post_voice_call_state(client);
    return Reply::ok();
  });
  h[Fn::cm_close_voice_call] = with_client("id", [](json& client, const CallArgs&) {
    client["in_voice_call"] = false;
    post_voice_call_state(client);
    return Reply::ok();
  });
  // The stand-in runs no portable service: elevation is offered only when a test says so.
  h[Fn::cm_can_elevate] = [](Call&) { return Reply::ok(state().cm_can_elevate); };
  h[Fn::cm_elevate_portable] = [](Call&) {
    return Reply::error("NOT_SUPPORTED", "the stand-in core runs no portable service to elevate");
  };
  h[Fn::cm_switch_back] = with_client("connId", [](json& client, const CallArgs&) {
    if (!client["from_switch"].get<bool>()) return Reply::error("NOT_SWITCHED", "the client did not come from a side switch");
    return Reply::error("NOT_SUPPORTED", "the stand-in core cannot switch sides");
  });
  // The click time is that of the simulated remote side's last input (0 until the backdoor gives one).
  h[Fn::cm_check_click_time] = [](Call&) { return Reply::ok(); };
  h[Fn::cm_get_click_time] = [](Call&) { return Reply::ok(state().cm_remote_input_ms); };
}

bool cm_backdoor(const json& command) {
  if (!command.is_object() || command.size() != 1) return false;
  const std::string verb = command.begin().key();
  const json& arg = command.begin().value();
  auto client_of = [](const json& id) -> json* { return id.is_number_integer() ? find_client(id.get<int64_t>()) : nullptr; };
  if (verb == "accept") {
    // The remote side logged in by itself (a password): the core accepts it and tells the window.
    json* client = client_of(arg);
    if (client == nullptr) return false;
    (*client)["authorized"] = true;
    post_to_cm({{"name", "add_connection"}, {"client", client->dump()}});
    return true;
  }
  if (verb == "disconnect") {
    // The remote side went away: the client stays listed, disconnected.
    json* client = client_of(arg);
    if (client == nullptr) return false;
    (*client)["disconnected"] = true;
    post_to_cm({{"name", "on_client_remove"}, {"id", std::to_string((*client)["id"].get<int64_t>())}, {"close", "false"}});
    return true;
  }
  if (verb == "remove") {
    // The core drops the client altogether.
    json* client = client_of(arg);
    if (client == nullptr) return false;
    const int64_t id = (*client)["id"].get<int64_t>();
    std::erase_if(state().cm_clients, [id](const json& c) { return c["id"] == id; });
    post_to_cm({{"name", "on_client_remove"}, {"id", std::to_string(id)}, {"close", "true"}});
    return true;
  }
  if (verb == "chat") {
    if (!arg.is_object() || !arg.contains("text") || !arg["text"].is_string()) return false;
    json* client = client_of(arg.value("id", json()));
    if (client == nullptr) return false;
    post_to_cm({{"name", "chat_server_mode"}, {"id", std::to_string((*client)["id"].get<int64_t>())}, {"text", arg["text"]}});
    return true;
  }
  if (verb == "voice_request") {
    json* client = client_of(arg);
    if (client == nullptr) return false;
    (*client)["incoming_voice_call"] = true;
    post_voice_call_state(*client);
    return true;
  }
  if (verb == "remote_input_now") {
    state().cm_remote_input_ms = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    return true;
  }
  if (verb == "hide_cm") {
    if (!arg.is_boolean()) return false;
    return static_cast<bool>(state().options->set(OptionFamily::kMain, {}, "hide-cm", arg.get<bool>() ? "Y" : ""));
  }
  if (verb == "can_elevate") {
    if (!arg.is_boolean()) return false;
    state().cm_can_elevate = arg.get<bool>();
    return true;
  }
  return false;
}

}  // namespace velmora::platform::parlane
