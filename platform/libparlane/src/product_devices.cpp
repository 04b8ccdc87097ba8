// The product home's records of the stand-in core (see product_devices.hpp): what the product keys read and
// write, what the backdoor sets, and the loopback peer's system login.

#include "velmora/platform/parlane/product_devices.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "velmora/platform/parlane/core.hpp"
#include "velmora/platform/parlane/poster.hpp"
#include "velmora/platform/parlane/remote_portal.hpp"
#include "velmora/base/uuid.hpp"

namespace velmora::platform::parlane {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ProductDevices& devices() { return Core::instance().state.product_devices; }

std::string text_of(const ordered_json& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool is_text_member(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string();
}

// A record's target (address, else id) and key (id, else address), as the home derives them.
std::string target_of(const ordered_json& record) {
  std::string address = text_of(record, "address");
  if (record.is_object() && record.contains("address") && record["address"].is_string()) return address;
  return text_of(record, "id");
}

// A short code both sides of a pairing show: from this computer's name and the other side's identity (its peer
// key when known, else its target), so the two identities fix it.
std::string pairing_code(const std::string& target) {
  char host[256] = {};
  (void)gethostname(host, sizeof(host) - 1);
  auto key = devices().peer_keys.find(target);
  const std::string text = std::string(host) + "\n" + (key != devices().peer_keys.end() ? key->second : target);
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  const std::string digits = std::to_string(100000 + hash % 900000);
  return digits.substr(0, 3) + " " + digits.substr(3);
}

// The stage of a pairing whose stages follow the clock: contacting for a second, then waiting for two more, then
// the other side has allowed it.
void advance_pairing_by_clock() {
  ProductDevices& d = devices();
  if (!d.pairing_by_clock) return;
  const std::string stage = text_of(d.pairing, "stage");
  if (stage != "contacting" && stage != "waiting") return;
  const int64_t elapsed = product_now_ms() - d.pairing_started_ms;
  d.pairing["stage"] = elapsed < 1000 ? "contacting" : elapsed < 3000 ? "waiting" : "approved";
}

// The pending incoming request, or none once it lapsed (a lapsed one is dropped).
std::optional<IncomingRequest>& live_incoming() {
  auto& pending = devices().incoming;
  if (pending && product_now_ms() >= pending->lapses_ms) pending.reset();
  return pending;
}

bool erase_records(ordered_json& list, const std::function<bool(const ordered_json&)>& matches) {
  bool erased = false;
  for (auto it = list.begin(); it != list.end();) {
    if (matches(*it)) {
      it = list.erase(it);
      erased = true;
    } else {
      ++it;
    }
  }
  return erased;
}

std::string decide_incoming(const std::string& value) {
  const json decision = json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (!decision.is_object() || !is_text_member(decision, "id") || !decision.contains("allow") ||
      !decision["allow"].is_boolean()) {
    return "确认内容无效";
  }
  auto& pending = live_incoming();
  ProductDevices& d = devices();
  if (!pending || text_of(pending->request, "id") != decision["id"].get<std::string>()) return "配对请求已失效";
  d.decisions.push_back(ordered_json::parse(value));
  if (decision["allow"].get<bool>()) {
    // The computer that asked is now a controller of this one: a record of its incoming connection.
    const std::string address = text_of(pending->request, "address");
    ordered_json record{{"address", address},      {"name", address},
                        {"platform", "电脑"},       {"online", true},
                        {"role", "controlled"},    {"incoming", true},
                        {"incoming_address", address},
                        {"controller_key", text_of(pending->request, "controller_key")}};
    erase_records(d.recent, [&address](const ordered_json& r) { return target_of(r) == address; });
    d.recent.insert(d.recent.begin(), std::move(record));
  }
  pending.reset();
  return {};
}

std::string forget_peer(const std::string& target) {
  ProductDevices& d = devices();
  auto named = [&target](const ordered_json& r) { return target_of(r) == target || text_of(r, "id") == target; };
  bool erased = erase_records(d.recent, named);
  erased = erase_records(d.lan, named) || erased;
  // A saved remote device keeps its record: the card's removal that follows the forget takes it away.
  erased = std::any_of(d.remote_peers.begin(), d.remote_peers.end(), named) || erased;
  erased = d.paired.erase(target) > 0 || erased;
  if (!erased) return "没有找到这台设备的记录";
  d.forgotten.push_back(ordered_json{{"key", "velmora-forget-peer"}, {"value", target}});
  return {};
}

std::string forget_controller(const std::string& value) {
  const json request = json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object() || request.size() != 2 || !is_text_member(request, "address") ||
      !is_text_member(request, "key")) {
    return "删除请求无效";
  }
  const std::string address = request["address"].get<std::string>();
  const std::string key = request["key"].get<std::string>();
  ProductDevices& d = devices();
  const bool erased = erase_records(d.recent, [&](const ordered_json& r) {
    const bool controller = (r.contains("incoming") && r["incoming"] == true) || text_of(r, "role") == "controlled";
    const std::string from = text_of(r, "incoming_address").empty() ? target_of(r) : text_of(r, "incoming_address");
    return controller && from == address && text_of(r, "controller_key") == key;
  });
  if (!erased) return "没有找到这台主控电脑的记录";
  d.forgotten.push_back(ordered_json{{"key", "velmora-forget-controller"}, {"value", ordered_json::parse(value)}});
  return {};
}

bool list_command(const json& value, ordered_json& into) {
  if (!value.is_array()) return false;
  into = ordered_json::parse(value.dump());
  return true;
}

void send_login_prompt(Session& s, bool failed) {
  if (!s.stream_port) return;
  ordered_json prompt{{"mode", "password"}};
  if (failed) {
    prompt["failed"] = true;
    prompt["reason"] = "系统账号或密码不正确。";
  }
  const json event = {{"name", "msgbox"},
                      {"type", "velmora-system-login"},
                      {"title", "登录对方电脑"},
                      {"text", "Velmora system login v2:" + prompt.dump()},
                      {"link", ""},
                      {"hasRetry", ""}};
  poster().post_event_text(*s.stream_port, event.dump());
}

}  // namespace

SystemLoginAccount::~SystemLoginAccount() {
  // The secret does not outlive its holder in memory.
  OPENSSL_cleanse(password.data(), password.size());
}

int64_t product_now_ms() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() + devices().clock_offset_ms;
}

std::optional<std::string> read_product_device_key(const std::string& key) {
  ProductDevices& d = devices();
  if (key == "velmora-devices") return d.lan.dump();
  if (key == "velmora-recent-devices") return d.recent.dump();
  if (key.starts_with("velmora-connection-check:")) {
    const std::string target = key.substr(std::string_view("velmora-connection-check:").size());
    return d.require_pairing && d.paired.count(target) == 0 ? std::string("pair-required") : std::string();
  }
  if (key.starts_with("velmora-session-peer-key:")) {
    auto found = d.peer_keys.find(key.substr(std::string_view("velmora-session-peer-key:").size()));
    return found != d.peer_keys.end() ? found->second : std::string();
  }
  if (key == "velmora-pairing-state") {
    advance_pairing_by_clock();
    ordered_json pairing = d.pairing;
    if (!pairing.contains("stage")) pairing["stage"] = "intro";
    pairing.erase("target");
    return pairing.dump();
  }
  if (key == "velmora-incoming-pair") {
    auto& pending = live_incoming();
    if (!pending) return std::nullopt;  // the agent's records answer
    ordered_json request = pending->request;
    request.erase("controller_key");
    const int64_t left = pending->lapses_ms - product_now_ms();
    request["remaining"] = (left + 999) / 1000;
    return request.dump();
  }
  if (key == "velmora-install-info") return d.install_info.dump();
  if (key == "velmora-install-state") return d.install_state.dump();
  return std::nullopt;
}

std::optional<std::string> write_product_device_key(const std::string& key, const std::string& value) {
  ProductDevices& d = devices();
  if (key == "velmora-pair-request") {
    if (value.empty()) return std::string("请输入要连接的设备");
    d.pairing = ordered_json{{"id", velmora::uuid_text(velmora::random_uuid_v4())}, {"stage", "contacting"}, {"code", pairing_code(value)},
                             {"error", ""}, {"target", value}};
    d.pairing_started_ms = product_now_ms();
    return std::string();
  }
  if (key == "velmora-pair-confirm") {
    advance_pairing_by_clock();
    if (text_of(d.pairing, "id") != value || text_of(d.pairing, "stage") != "approved") {
      return std::string("配对请求已失效");
    }
    d.pairing["stage"] = "paired";
    d.paired.insert(text_of(d.pairing, "target"));
    return std::string();
  }
  if (key == "velmora-pair-cancel") {
    if (text_of(d.pairing, "id") == value) d.pairing["stage"] = "cancelled";
    return std::string();
  }
  if (key == "velmora-pair-decision") {
    if (!live_incoming()) return std::nullopt;  // the agent's pending request
    return decide_incoming(value);
  }
  if (key == "velmora-forget-peer") return forget_peer(value);
  if (key == "velmora-forget-controller") return forget_controller(value);
  if (key == "velmora-remote-remove") {
    const bool erased = erase_records(d.remote_peers, [&value](const ordered_json& r) { return text_of(r, "id") == value; });
    // A removed peer stays away while the node still routes to it.
    if (erased && value.starts_with("vlr-")) d.remote_removed.insert(value);
    return erased ? std::string() : std::string("没有找到这台远程设备");
  }
  if (key == "velmora-install" || key == "velmora-install-open") {
    d.install_writes.push_back(ordered_json{{"key", key}, {"value", value}});
    if (!d.install_state.contains("test_root")) return std::string("此电脑只能在测试目录中安装");
    return std::string();
  }
  return std::nullopt;
}

bool product_backdoor_command(const json& command) {
  if (!command.is_object() || command.size() != 1) return false;
  ProductDevices& d = devices();
  const auto& [name, value] = *command.items().begin();
  if (name == "devices") return list_command(value, d.lan);
  if (name == "recent") return list_command(value, d.recent);
  if (name == "remote_peers") return list_command(value, d.remote_peers);
  if (name == "remote_component") {
    if (!value.is_string()) return false;
    d.remote_component_dir = std::filesystem::path(value.get<std::string>());
    return true;
  }
  if (name == "peer_keys") {
    if (!value.is_object()) return false;
    for (const auto& [id, peer_key] : value.items()) {
      if (!peer_key.is_string()) return false;
      d.peer_keys[id] = peer_key.get<std::string>();
    }
    return true;
  }
  if (name == "require_pairing") {
    if (!value.is_boolean()) return false;
    d.require_pairing = value.get<bool>();
    return true;
  }
  if (name == "pairing_by_clock") {
    if (!value.is_boolean()) return false;
    d.pairing_by_clock = value.get<bool>();
    return true;
  }
  if (name == "pairing_stage") {
    // {"stage", "error"?}: the other side's answer to the pairing under way.
    if (!value.is_object() || !is_text_member(value, "stage") || !d.pairing.contains("id")) return false;
    d.pairing["stage"] = value["stage"];
    d.pairing["error"] = value.contains("error") && value["error"].is_string() ? value["error"] : json("");
    return true;
  }
  if (name == "incoming") {
    // {"id", "address", "code", "kind"?, "legacy"?, "controller_key"?, "seconds"}, or null for none.
    if (value.is_null()) {
      d.incoming.reset();
      return true;
    }
    if (!value.is_object() || !is_text_member(value, "id") || !value.contains("seconds") ||
        !value["seconds"].is_number_integer()) {
      return false;
    }
    IncomingRequest request;
    request.request = ordered_json{{"id", value["id"]},
                                   {"kind", value.value("kind", std::string("pair"))},
                                   {"address", value.value("address", std::string())},
                                   {"code", value.value("code", std::string())},
                                   {"legacy", value.value("legacy", false)},
                                   {"controller_key", value.value("controller_key", std::string())}};
    request.lapses_ms = product_now_ms() + value["seconds"].get<int64_t>() * 1000;
    d.incoming = std::move(request);
    return true;
  }
  if (name == "advance_ms") {
    if (!value.is_number_integer()) return false;
    d.clock_offset_ms += value.get<int64_t>();
    return true;
  }
  if (name == "login") {
    // {"user", "password"}: the account the loopback peer lets in; null for none.
    if (value.is_null()) {
      d.login.reset();
      return true;
    }
    if (!value.is_object() || !is_text_member(value, "user") || !is_text_member(value, "password")) return false;
    d.login.emplace();
    d.login->user = value["user"].get<std::string>();
    d.login->password = value["password"].get<std::string>();
    return true;
  }
  if (name == "install") {
    // {"info": {...}?, "state": {"stage", "message"}?}: the installer's report; setting it makes the core's
    // folder a test root, where an install is taken.
    if (!value.is_object()) return false;
    if (value.contains("info")) {
      if (!value["info"].is_object()) return false;
      d.install_info = ordered_json::parse(value["info"].dump());
    }
    if (value.contains("state")) {
      if (!value["state"].is_object()) return false;
      d.install_state = ordered_json::parse(value["state"].dump());
    }
    d.install_state["test_root"] = true;
    return true;
  }
  return false;
}

void refresh_remote_peers() {
  ProductDevices& d = devices();
  if (!d.remote_node.running()) {
    for (auto& record : d.remote_peers) {
      if (text_of(record, "id").starts_with("vlr-")) record["online"] = false;
    }
    return;
  }
  auto routes = ask_remote_routes(d.remote_node.portal());
  if (!routes) return;  // the portal did not answer this time: the records stay as they were
  std::set<std::string> online;
  for (const RemoteRoute& route : *routes) {
    const std::string id =
        "vlr-" + (route.instance_id.empty() ? std::to_string(route.peer_id) : route.instance_id);
    if (d.remote_removed.contains(id)) continue;
    online.insert(id);
    auto found = std::find_if(d.remote_peers.begin(), d.remote_peers.end(),
                              [&id](const ordered_json& r) { return text_of(r, "id") == id; });
    if (found == d.remote_peers.end()) {
      d.remote_peers.push_back(ordered_json{{"id", id}, {"name", route.hostname}, {"platform", ""},
                                            {"address", ""}, {"online", true}});
    } else if (!route.hostname.empty()) {
      (*found)["name"] = route.hostname;
    }
  }
  for (auto& record : d.remote_peers) {
    const std::string id = text_of(record, "id");
    if (id.starts_with("vlr-")) record["online"] = online.contains(id);
  }
}

ordered_json product_backdoor_state() {
  ProductDevices& d = devices();
  advance_pairing_by_clock();
  return ordered_json{{"decisions", d.decisions},
                      {"forgotten", d.forgotten},
                      {"login_attempts", d.login_attempts},
                      {"install_writes", d.install_writes},
                      {"pairing", d.pairing},
                      {"paired", d.paired},
                      {"recent", d.recent},
                      {"remote_peers", d.remote_peers},
                      {"remote_node_pid", d.remote_node.running() ? d.remote_node.pid() : 0},
                      {"remote_node_portal", d.remote_node.running() ? d.remote_node.portal() : std::string()},
                      {"downloads", d.downloads->files()}};
}

bool product_login_gate(Session& s) {
  constexpr int32_t kRemoteDesktop = 0;
  if (!devices().login || s.conn_type != kRemoteDesktop || s.system_login_passed) return true;
  s.awaiting_system_login = true;
  send_login_prompt(s, false);
  return false;
}

bool product_login_answer(Session& s, const std::string& user, const std::string& password) {
  ProductDevices& d = devices();
  if (!s.awaiting_system_login || !d.login) return false;
  // The peer's current desktop account answers a bare prefix; a chosen account follows the prefix.
  const bool account = user == "@Velmora-v2:" || user == "@Velmora-v2:" + d.login->user;
  const bool accepted = account && password == d.login->password;
  d.login_attempts.push_back(ordered_json{{"user", user}, {"accepted", accepted}});
  if (!accepted) {
    send_login_prompt(s, true);
    return true;
  }
  s.awaiting_system_login = false;
  s.system_login_passed = true;
  return true;
}

}  // namespace velmora::platform::parlane
