// The generic key/value commands and the product's "velmora-" keys. The stand-in answers every key the UI passes
// with a result of the shape its callers read; product writes leave their outcome in "velmora-setting-result" (the
// empty text: the write took effect).

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <string_view>

#include "velmora/platform/parlane/agent_link.hpp"
#include "velmora/platform/parlane/core.hpp"
#include "velmora/platform/parlane/option_records.hpp"
#include "velmora/platform/parlane/poster.hpp"
#include "velmora/platform/parlane/session_records.hpp"
#include "readiness_keys.hpp"
#include "velmora_peer_requests.hpp"
#include "service/config/config.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/base/uuid.hpp"

namespace velmora::platform::parlane {

namespace {

using nlohmann::json;

CoreState& state() { return Core::instance().state; }

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return "localhost";
  return name;
}

std::string user_name() {
  const char* user = std::getenv("USER");
  return user != nullptr && *user != '\0' ? user : "user";
}

constexpr const char* kAllowedAccountsOption = "velmora-allowed-accounts";

// This computer's login accounts from the user database (an ordinary uid and a login shell), the running user
// marked current and always listed.
json local_accounts() {
  const uid_t self = ::getuid();
  std::string current;
  if (const passwd* me = ::getpwuid(self); me != nullptr && me->pw_name != nullptr) current = me->pw_name;
  if (current.empty()) current = user_name();
  std::vector<std::string> names;
  ::setpwent();
  while (const passwd* entry = ::getpwent()) {
    const std::string shell = entry->pw_shell != nullptr ? entry->pw_shell : "";
    const bool login = !shell.ends_with("/nologin") && !shell.ends_with("/false") && !shell.empty();
    if (entry->pw_name == nullptr || !login) continue;
    if ((entry->pw_uid >= 1000 && entry->pw_uid < 65534) || entry->pw_uid == self) names.emplace_back(entry->pw_name);
  }
  ::endpwent();
  if (std::find(names.begin(), names.end(), current) == names.end()) names.insert(names.begin(), current);
  json accounts = json::array();
  for (const std::string& name : names) {
    accounts.push_back(json{{"id", name}, {"label", name}, {"current", name == current}, {"missing", false},
                            {"unverified", false}});
  }
  return accounts;
}

// The product settings the service reads too (the display name its neighbours see, the added screen, the
// cross-network switch) are the service's options, kept in its configuration file.
constexpr const char* kServiceProductOptions[] = {"velmora-display-name", "velmora-virtual-display",
                                                  "velmora-remote-enable"};
bool is_service_product_option(const std::string& key) {
  return std::find(std::begin(kServiceProductOptions), std::end(kServiceProductOptions), key) !=
         std::end(kServiceProductOptions);
}
std::string service_option(const std::string& key, const std::string& fallback) {
  const std::string stored = state().options->get(OptionFamily::kMain, {}, key);
  return stored.empty() ? fallback : stored;
}

// The mesh node program: beside the app, or in the folder the backdoor named.
std::optional<std::filesystem::path> remote_component() {
  const auto& dir = state().product_devices.remote_component_dir;
  if (!dir) return remote_component_beside_app();
  std::filesystem::path program = *dir / "tarnwick-core";
  if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
  return program;
}

// The network the node runs: this device's own, made once and kept in the service's options (whose file only
// its owner reads), or the one an imported invitation joined.
constexpr const char* kRemoteNetworkOption = "velmora-remote-network";
constexpr const char* kRemoteSecretOption = "velmora-remote-secret";
constexpr const char* kRemotePeerOption = "velmora-remote-join";
std::optional<RemoteNetwork> remote_network() {
  RemoteNetwork network{service_option(kRemoteNetworkOption, ""), service_option(kRemoteSecretOption, "")};
  if (!network.name.empty() && !network.secret.empty()) return network;
  network = make_remote_network();
  if (network.secret.empty()) return std::nullopt;
  if (!state().options->set(OptionFamily::kMain, {}, kRemoteNetworkOption, network.name) ||
      !state().options->set(OptionFamily::kMain, {}, kRemoteSecretOption, network.secret)) {
    return std::nullopt;
  }
  return network;
}

std::string start_remote_node() {
  auto program = remote_component();
  if (!program) return "跨网组件未就绪，无法开启远程直连";
  auto network = remote_network();
  if (!network) return "无法保存跨网网络";
  std::vector<std::string> peers;
  if (std::string joined = service_option(kRemotePeerOption, ""); !joined.empty()) peers.push_back(joined);
  // The node listens on this computer's own address, the one its invitation gives to the other side: loopback,
  // unless PARLANE_REMOTE_LISTEN names an IPv4 address of this computer (a test's network namespace).
  std::string listen_host = "127.0.0.1";
  if (const char* named = std::getenv("PARLANE_REMOTE_LISTEN"); named != nullptr) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, named, &parsed) == 1) listen_host = named;
  }
  return state().product_devices.remote_node.start(*program, *network, listen_host, peers);
}

std::string switch_remote_access(bool on) {
  ProductDevices& d = state().product_devices;
  if (!on) {
    d.remote_node.stop();
    auto stored = state().options->set(OptionFamily::kMain, {}, "velmora-remote-enable", "N");
    return stored ? std::string() : std::move(stored).error();
  }
  if (!d.remote_node.running()) {
    if (std::string failed = start_remote_node(); !failed.empty()) return failed;
  }
  auto stored = state().options->set(OptionFamily::kMain, {}, "velmora-remote-enable", "Y");
  return stored ? std::string() : std::move(stored).error();
}

// Joins the network of a pasted invitation: its name and secret replace this device's, its listener becomes the
// node's peer, and the node starts again with them.
std::string import_remote_invitation(const std::string& text) {
  auto invitation = read_remote_invitation(text);
  if (!invitation) return "邀请码无效";
  auto& options = *state().options;
  if (!options.set(OptionFamily::kMain, {}, kRemoteNetworkOption, invitation->network.name) ||
      !options.set(OptionFamily::kMain, {}, kRemoteSecretOption, invitation->network.secret) ||
      !options.set(OptionFamily::kMain, {}, kRemotePeerOption, invitation->address)) {
    return "无法保存跨网网络";
  }
  state().product_devices.remote_node.stop();
  return switch_remote_access(true);
}

// A stable pairing or comparison code for a text (FNV-1a), so repeated reads agree.
uint64_t digest(std::string_view text) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// The text under `key` of a JSON object, or the empty text when there is none. A member of another type must not
// throw: the exception would leave the core through its C functions and end the app.
std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The transfer records this core reads from its agent carry this owner; a cancel names it back.
constexpr std::string_view kAgentOwner = "server";
// What a product write that needs the agent leaves as its result when no agent of this user answers.
constexpr std::string_view kNoAgent = "本机服务未运行";
constexpr std::string_view kCancelRefused = "传输任务无法取消";
// A cancel waits for the task's own handler, which may take its time.
constexpr std::uint64_t kCancelLimitMs = 30000;

// The agent's transfer list with each record's owner; "" without an agent or with an answer that is no list.
std::string agent_file_progress() {
  nlohmann::ordered_json drops = velmora_drop_records();
  auto answer = ask_agent_read("velmora-file-progress");
  auto list = answer ? nlohmann::ordered_json::parse(*answer, nullptr, false) : nlohmann::ordered_json();
  if (!list.is_array()) return drops.empty() ? "" : drops.dump();
  for (auto& record : list) {
    if (record.is_object()) record["owner"] = kAgentOwner;
  }
  // This core's own drops come first, then what the agent records.
  for (auto& record : list) drops.push_back(std::move(record));
  return drops.dump();
}

// {"key", "owner"} of a transfer record: the colon read of the agent, "" when it canceled.
std::string cancel_file_transfer(const std::string& value) {
  auto request = json::parse(value, nullptr, false);
  if (auto own = cancel_velmora_drop(request)) return *own;
  if (!request.is_object() || text_member(request, "owner") != kAgentOwner) return std::string(kCancelRefused);
  auto found = request.find("key");
  if (found == request.end() || !found->is_string()) return std::string(kCancelRefused);
  auto answer = ask_agent_read("velmora-file-progress-cancel:" + found->get<std::string>(), kCancelLimitMs);
  if (!answer) return std::string(kNoAgent);
  return *answer == "canceled" ? std::string() : std::string(kCancelRefused);
}

std::string comparison_code(std::string_view nonce) {
  const uint64_t hash = digest(nonce);
  std::string code;
  for (int group = 0; group < 3; ++group) {
    if (group > 0) code += " \u00b7 ";
    for (int digit = 0; digit < 4; ++digit) {
      const auto nibble = static_cast<unsigned>(hash >> ((group * 4 + digit) * 4));
      code.push_back(velmora::hex_digit(nibble, velmora::HexCase::Upper));
    }
  }
  return code;
}

std::string read_key(const std::string& key) {
  if (auto overridden = state().common_overrides.find(key); overridden != state().common_overrides.end()) {
    return overridden->second;
  }
  if (key == "velmora-setting-result") return state().setting_result;
  if (key == "velmora-enabled") return state().app_name == "Velmora" ? "true" : "false";
  if (auto kept = read_product_device_key(key)) return *kept;
  if (key == "velmora-incoming-pair") {
    // Nothing pending is JSON null: the empty text is a failed read, which the approval dialog shows as an error.
    std::string answer = ask_agent_read(key).value_or("");
    return answer.empty() ? std::string("null") : answer;
  }
  if (key.starts_with("velmora-device-comparison:")) return comparison_code(key.substr(26));
  if (key == "velmora-pair-code") return std::to_string(100000 + digest(host_name()) % 900000);
  if (key == "velmora-file-progress") return agent_file_progress();
  if (key == "velmora-this-computer") {
    const std::string name = host_name();
    return json{{"name", name},
                {"display_name", service_option("velmora-display-name", "")},
                {"system_name", name},
                {"name_available", true},
                {"addresses", json::array({"127.0.0.1"})}}
        .dump();
  }
  if (key == "velmora-virtual-display") {
    return json{{"available", false}, {"enabled", service_option("velmora-virtual-display", "N") == "Y"},
                {"pending", false},   {"running", false},
                {"error", ""},        {"message", ""}}
        .dump();
  }
  if (key == "velmora-remote-state") {
    refresh_remote_peers();
    return json{{"available", true},
                {"component_ready", remote_component().has_value()},
                {"enabled", service_option("velmora-remote-enable", "N") == "Y"},
                {"peers", state().product_devices.remote_peers}}
        .dump();
  }
  if (key == "velmora-remote-invitation") {
    ProductDevices& d = state().product_devices;
    if (service_option("velmora-remote-enable", "N") != "Y" || !d.remote_node.running()) return "";
    auto network = remote_network();
    if (!network) return "";
    return remote_invitation_text(RemoteInvitation{*network, d.remote_node.listener()});
  }
  if (key == "velmora-local-accounts") return json{{"accounts", local_accounts()}, {"error", ""}}.dump();
  if (key == "velmora-accounts-value") {
    const std::string stored = state().options->get(OptionFamily::kMain, {}, kAllowedAccountsOption);
    return stored.empty() ? std::string("[]") : stored;
  }
  // Readiness: the grants of the display-system stand-in, the service's socket, the Applications folder.
  if (key == "velmora-permissions") return readiness_permissions(state().app_name);
  if (key == "velmora-permission-diagnose") return json{{"legacy", json::array()}}.dump();
  if (key == "velmora-service-running") return service_socket_running() ? "true" : "false";
  if (key == "velmora-capture-check") return "true";

  // Upstream keys.
  if (key == "is-remote-modify-enabled-by-control-permissions") return "";
  if (key == "allow-display-wakelock") {
    return state().options->get(OptionFamily::kMain, {}, "allow-display-wakelock") == "Y" ? "true" : "false";
  }
  if (key == "local-permanent-password-set" || key == "permanent-password-set") {
    return service::config::Config::has_permanent_password() ? "true" : "false";
  }
  if (key == "gnome-monitor-layout-mode") return "";
  if (key == "transfer-job-id") return std::to_string(++state().next_transfer_job);
  if (key == "is-support-printer-driver" || key == "is-printer-installed") return "false";
  if (key.starts_with("download-file-")) {
    auto name = UpdateDownloads::file_name(key.substr(std::string_view("download-file-").size()));
    return name ? *name : "error:" + name.error();
  }
  if (key.starts_with("download-data-")) {
    return state().product_devices.downloads->data(key.substr(std::string_view("download-data-").size()));
  }
  return "";
}

// A product write: stores what later reads report and leaves the outcome in the setting result.
void write_product_key(const std::string& key, const std::string& value) {
  std::string result;
  if (!velmora::is_valid_utf8(value)) {
    // Every value is a text; bytes that are none are refused before anything keeps them.
    result = "输入的内容不是有效的文字";
  } else if (auto kept = write_product_device_key(key, value)) {
    result = std::move(*kept);
  } else if (key == "velmora-pair-decision") {
    result = ask_agent_write(key, value).value_or(std::string(kNoAgent));
  } else if (key == "velmora-file-progress-cancel") {
    result = cancel_file_transfer(value);
  } else if (key == "velmora-pair") {
    if (!is_complete_pair_request(value)) result = "请输入对方的地址和配对码";
  } else if (key == "velmora-accounts") {
    // Kept as the service's option, so the service that checks incoming sessions reads the same list.
    if (auto accounts = read_account_list(value)) {
      if (auto stored = state().options->set(OptionFamily::kMain, {}, kAllowedAccountsOption, *accounts); !stored) {
        result = std::move(stored).error();
      }
    } else {
      result = "账户列表无效";
    }
  } else if (key == "velmora-permission-restart") {
    // No window or background process of this computer can be restarted by the stand-in.
    result = "此电脑暂时无法重新启动后台进程";
  } else if (key == "velmora-virtual-display" && value == "Y") {
    // An added screen is a display of the window system; the stand-in has none to create.
    result = "此电脑无法添加虚拟屏幕";
  } else if (key == "velmora-remote-enable") {
    result = switch_remote_access(value == "Y");
  } else if (key == "velmora-remote-import") {
    result = import_remote_invitation(value);
  } else if (is_service_product_option(key)) {
    if (auto stored = state().options->set(OptionFamily::kMain, {}, key, value); !stored) {
      result = std::move(stored).error();
    }
  } else if (key == "velmora-setup-complete") {
    if (auto stored = state().options->set(OptionFamily::kMain, {}, key, value == "Y" ? "Y" : ""); !stored) {
      result = std::move(stored).error();
    }
  } else {
    state().product[key] = value;
  }
  state().setting_result = result;
}

void write_upstream_key(const std::string& key, const std::string& value) {
  if (key == "download-new-version") {
    auto started = state().product_devices.downloads->start(value);
    post_global_event(state(),
                      started ? nlohmann::json{{"name", "download-new-version"}, {"id", *started}}
                              : nlohmann::json{{"name", "download-new-version"}, {"error", started.error()}},
                      "");
  } else if (key == "cancel-downloader" || key == "remove-downloader") {
    state().product_devices.downloads->drop(value);
  } else if (key == "extract-update-dmg") {
    post_global_event(state(), {{"name", "extract-update-dmg"}, {"err", "the stand-in core installs nothing"}}, "");
  } else {
    state().product[key] = value;
  }
}

}  // namespace

void add_common_handlers(HandlerMap& h) {
  auto get = [](Call& call) { return Reply::ok(read_key(call.args.get_text("key"))); };
  h[Fn::main_get_common] = get;
  h[Fn::main_get_common_sync] = get;
  h[Fn::main_set_common] = saving([](Call& call) {
    const std::string key = call.args.get_text("key");
    if (key.starts_with("velmora-")) {
      write_product_key(key, call.args.get_text("value"));
    } else {
      write_upstream_key(key, call.args.get_text("value"));
    }
    return Reply::ok();
  });
  h[Fn::session_get_common_sync] = [](Call& call) {
    // The shown display's last frame is what a screenshot takes.
    if (call.args.get_text("key") == "is_screenshot_supported") return Reply::ok(std::string("true"));
    return Reply::ok(CoreValue::null());  // the core has no answer for other keys
  };
  h[Fn::session_set_common] = [](Call& call) {
    auto session = state().sessions.find(call.args.get_session("sessionId"));
    if (session == state().sessions.end()) return Reply::ok();
    const std::string key = call.args.get_text("key");
    const std::string value = call.args.get_text("value");
    // Product session requests are answered by a session event of the same name with an underscore.
    if (key.starts_with("velmora-")) velmora_session_request(session->second, session->first, key, value);
    return Reply::ok();
  };
}

}  // namespace velmora::platform::parlane
