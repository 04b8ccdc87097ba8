// The security settings' core functions: the device's ID change and its outcome, the unlock PIN, two-factor
// authentication (a TOTP secret, RFC 6238 with SHA-1, 30-second steps, 6 digits), the Telegram bot, the trusted
// devices, and the server checks of the server settings. What the stand-in cannot do (reach the rendezvous server
// to register a new ID, reach Telegram, resolve a server name) it answers as a failure; tests script the outcomes
// they need through the backdoor.

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "parlane_core/core.hpp"
#include "parlane_core/option_records.hpp"
#include "service/config/config.hpp"
#include "service/config/protection.hpp"
#include "velmora/base/bytes.hpp"

namespace velmora::platform::parlane {

namespace {

using nlohmann::json;
using service::config::Config;

CoreState& state() { return Core::instance().state; }
OptionsStore& options() { return *state().options; }

constexpr std::size_t kMaxEncryptLen = 128;

std::string base32(const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::optional<std::vector<uint8_t>> from_base32(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return std::nullopt;
    }
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

// The 6-digit code of a secret for one 30-second step.
std::string totp(const std::vector<uint8_t>& key, uint64_t step) {
  uint8_t counter[8];
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<uint8_t>(step & 0xff);
    step >>= 8;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter, sizeof(counter), digest, &length);
  const int offset = digest[length - 1] & 0x0f;
  const uint32_t binary = ((digest[offset] & 0x7fu) << 24) | (digest[offset + 1] << 16) | (digest[offset + 2] << 8) |
                          digest[offset + 3];
  std::string code = std::to_string(binary % 1000000);
  return std::string(6 - code.size(), '0') + code;
}

uint64_t current_step() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()) / 30;
}

// The secret kept by the option "2fa" (protected by the configuration store's rules), none when unset.
std::optional<std::string> stored_secret() {
  const std::string stored = options().get(OptionFamily::kMain, {}, "2fa");
  if (stored.empty()) return std::nullopt;
  auto opened = service::config::unprotect_text(stored);
  if (!opened.opened || opened.text.empty()) return std::nullopt;
  return opened.text;
}

bool valid_server_text(std::string_view server) {
  if (server.empty() || server.find_first_of(" \t\r\n/\\") != std::string_view::npos) return false;
  std::string_view host = server;
  std::string_view port;
  if (server.front() == '[') {  // [IPv6]:port
    const std::size_t close = server.find(']');
    if (close == std::string_view::npos) return false;
    host = server.substr(1, close - 1);
    if (close + 1 < server.size()) {
      if (server[close + 1] != ':') return false;
      port = server.substr(close + 2);
      if (port.empty()) return false;
    }
  } else if (const std::size_t colon = server.rfind(':'); colon != std::string_view::npos &&
                                                          server.find(':') == colon) {
    host = server.substr(0, colon);
    port = server.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (host.empty()) return false;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const int value = std::stoi(std::string(port));
    if (value < 1 || value > 65535) return false;
  }
  return true;
}

json trusted_devices_json() {
  json list = json::array();
  for (const auto& device : Config::get_trusted_devices()) {
    list.push_back({{"hwid", device.hwid}, {"time", device.time}, {"id", device.id}, {"name", device.name},
                    {"platform", device.platform}});
  }
  return list;
}

}  // namespace

void add_security_handlers(HandlerMap& h) {
  h[Fn::main_change_id] = [](Call&) {
    // Registering a new ID needs the rendezvous server, which the stand-in does not reach.
    state().async_status = "the stand-in core cannot reach the rendezvous server";
    return Reply::ok();
  };
  h[Fn::main_get_async_status] = [](Call&) { return Reply::ok(state().async_status); };

  h[Fn::main_max_encrypt_len] = [](Call&) { return Reply::ok(static_cast<int64_t>(kMaxEncryptLen)); };
  h[Fn::main_get_unlock_pin] = [](Call&) { return Reply::ok(Config::get_unlock_pin()); };
  h[Fn::main_set_unlock_pin] = [](Call& call) {
    const std::string pin = call.args.get_text("pin");
    if (pin.size() > kMaxEncryptLen) return Reply::ok(std::string("Too long"));
    Config::set_unlock_pin(pin);
    // The store keeps no PIN where the build switched it off, nor a text it cannot write: the dialog is told, rather
    // than shown a PIN as set that the settings lock will never ask for.
    if (Config::get_unlock_pin() != pin) return Reply::ok(std::string("The PIN could not be stored"));
    return Reply::ok(std::string());
  };

  h[Fn::is_preset_password] = [](Call&) { return Reply::ok(Config::is_permanent_password_preset()); };

  h[Fn::main_has_valid_2fa_sync] = [](Call&) { return Reply::ok(stored_secret().has_value()); };
  h[Fn::main_generate2fa] = [](Call&) {
    std::vector<uint8_t> key(20);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      return Reply::error("RANDOM_FAILED", "no random bytes for a two-factor secret");
    }
    state().pending_2fa = base32(key);
    const std::string account = Config::get_id();
    return Reply::ok("otpauth://totp/" + state().app_name + ":" + account + "?secret=" + state().pending_2fa +
                     "&issuer=" + state().app_name);
  };
  h[Fn::main_verify2fa] = saving([](Call& call) {
    const std::string code = call.args.get_text("code");
    const auto key = from_base32(state().pending_2fa);
    if (state().pending_2fa.empty() || !key || code.size() != 6) return Reply::ok(false);
    const uint64_t step = current_step();
    // One step either side, for clocks that differ a little.
    for (uint64_t s : {step - 1, step, step + 1}) {
      if (totp(*key, s) == code) {
        const std::string sealed = service::config::protect_text(state().pending_2fa, kMaxEncryptLen);
        auto stored = options().set(OptionFamily::kMain, {}, "2fa", sealed);
        // A secret its file did not take would be gone at the next start: the set-up is not done and may be tried
        // again.
        if (!stored) return Reply::error("NOT_STORED", std::move(stored).error());
        state().pending_2fa.clear();
        return Reply::ok(true);
      }
    }
    return Reply::ok(false);
  });

  h[Fn::main_has_valid_bot_sync] = [](Call&) { return Reply::ok(!options().get(OptionFamily::kMain, {}, "bot").empty()); };
  h[Fn::main_verify_bot] = [](Call&) { return Reply::ok(std::string("the stand-in core cannot reach Telegram")); };

  h[Fn::main_get_trusted_devices] = [](Call&) { return Reply::ok(trusted_devices_json().dump()); };
  h[Fn::main_remove_trusted_devices] = saving([](Call& call) {
    Config::remove_trusted_devices(read_hardware_ids(call.args.get_text("json")));
    return Reply::ok();
  });
  h[Fn::main_clear_trusted_devices] = saving([](Call&) {
    Config::set_trusted_devices({});
    return Reply::ok();
  });

  h[Fn::main_test_if_valid_server] = [](Call& call) {
    // Only the form can be checked here: the stand-in resolves no names.
    return Reply::ok(valid_server_text(call.args.get_text("server")) ? std::string() : std::string("Invalid server"));
  };
  h[Fn::main_get_api_server] = [](Call&) { return Reply::ok(options().get(OptionFamily::kMain, {}, "api-server")); };
  h[Fn::main_is_using_public_server] = [](Call&) {
    return Reply::ok(options().get(OptionFamily::kMain, {}, "custom-rendezvous-server").empty());
  };
}

}  // namespace velmora::platform::parlane
