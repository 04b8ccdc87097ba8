// The "Config" request: one setting by name, read without a value and written with one.
#include "service/common/server_addresses.hpp"
#include "service/config/app_name.hpp"
#include "service/config/config.hpp"
#include "service/config/local_config.hpp"
#include "service/config/permanent_password.hpp"
#include "service/config/settings.hpp"
#include "service/ipc/dispatcher.hpp"
#include "service/ipc/service_hooks.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/log/log.hpp"

namespace service::ipc {

namespace {

constexpr std::string_view kLogTarget = "libparlane::ipc";

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string yes_no(bool flag) { return flag ? "Y" : "N"; }

// The answer of a read; none is "no value" (unknown keys, keys without a value now, and the product rows).
std::optional<std::string> read_value(const std::string& key) {
  using config::Config;
  if (key == "id") return Config::get_id();
  if (key == "temporary-password") return config::get_temporary_password();
  if (key == "permanent-password-set") return yes_no(Config::has_permanent_password());
  if (key == "permanent-password-is-preset") return yes_no(Config::is_permanent_password_preset());
  if (key == "permanent-password-storage-and-salt") {
    auto [storage, salt] = Config::get_permanent_password_storage_and_salt();
    return storage + "\n" + salt;
  }
  if (key == "salt") return Config::get_salt();
  if (key == "unlock-pin") return Config::get_unlock_pin();
  if (key == "trusted-devices") return Config::get_trusted_devices_text();
  if (key == "rendezvous_server") {
    return Config::get_rendezvous_server() + "," + join(Config::get_rendezvous_servers(), ",");
  }
  if (key == "rendezvous_servers") return join(Config::get_rendezvous_servers(), ",");
  if (key == "fingerprint") {
    if (!Config::get_key_confirmed()) return std::nullopt;
    return public_key_fingerprint(Config::get_key_pair().second);
  }
  if (key == "hide_cm") {
    // Nothing in the service sets the server-synchronisation flag, so only a custom name answers.
    if (config::get_app_name() == "Parlane") return std::nullopt;
    return bool_to_text(config::is_hide_cm());
  }
  if (key == "voice-call-input") return get_voice_call_input_device();
  if (key == "allow-display-wakelock") return bool_to_text(Config::get_bool_option("allow-display-wakelock"));
  if (key == "velmora-public-key") return velmora::base64_encode(Config::get_key_pair().second);
  if (key == "velmora-display-name" || key == "velmora-setup-complete" || key == "velmora-allowed-accounts") {
    return Config::get_option(key);
  }
  if (key == "velmora-virtual-display-enabled") return Config::get_option("velmora-virtual-display");
  return std::nullopt;
}

}  // namespace

std::string bool_to_text(bool flag) { return flag ? "true" : "false"; }

std::string public_key_fingerprint(std::span<const std::uint8_t> key) {
  const std::string digits = velmora::to_hex(key);
  std::string out;
  out.reserve(digits.size() + digits.size() / 4);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

bool is_option_overridden(std::string_view key) {
  return config::override_display_settings().contains(key) || config::local_override_settings().contains(key) ||
         config::override_settings().contains(key);
}

std::optional<std::string> set_display_wakelock_option(std::string_view value) {
  constexpr std::string_view kKey = "allow-display-wakelock";
  if (!(value.empty() || value == "Y" || value == "N") || is_option_overridden(kKey)) {
    return std::string(kWakelockLocked);
  }
  config::Config::set_option(kKey, value);
  const bool on = config::Config::get_option(kKey) == "Y";
  if (value.empty() ? on : on != (value == "Y")) return std::string(kWakelockNotSaved);
  return std::nullopt;
}

std::string get_local_option_with_defaults(std::string_view key) {
  std::string value = config::LocalConfig::get_option(key);
  if (key == "lang" && (value == "pt" || value == "br")) return "pt-br";
  if ((key == "enable-udp-punch" || key == "enable-webrtc" || key == "enable-ipv6-punch") && value.empty() &&
      !common::is_official_public_server(config::Config::get_rendezvous_server())) {
    return "N";
  }
  return value;
}

// The reads answered by the platform layer of the main channel; none without one.
boost::asio::awaitable<std::optional<std::string>> RequestDispatcher::platform_read(const std::string& key) {
  MainChannelPlatform* platform = options_.platform;
  if (platform == nullptr) co_return std::nullopt;
  if (key == "velmora-permission-status") co_return platform->permission_status_json();
  if (key == "velmora-virtual-display") co_return platform->virtual_display_state_json();
  if (key == "velmora-capture-check") co_return bool_to_text(co_await platform->capture_check(clock()));
  co_return std::nullopt;
}

boost::asio::awaitable<void> RequestDispatcher::config_request(data::Config request, IpcConnection& connection,
                                                              const PeerCredentials& peer) {
  if (request.value) {
    co_await config_write(std::move(request.name), std::move(*request.value), connection, peer);
    co_return;
  }
  // Every read is answered; unknown keys without a value.
  std::optional<std::string> value = read_value(request.name);
  if (!value) value = co_await platform_read(request.name);
  if (!value && options_.product != nullptr) value = co_await options_.product->read(request.name, peer, clock());
  Data reply(data::Config{std::move(request.name), std::move(value)});
  co_await answer(connection, std::move(reply));
}

boost::asio::awaitable<void> RequestDispatcher::config_write(std::string key, std::string value,
                                                             IpcConnection& connection, const PeerCredentials& peer) {
  using config::Config;
  auto updated = [&] { VELMORA_LOG_INFO(kLogTarget, "{} updated", key); };
  if (key == "allow-display-wakelock") {
    auto refused = set_display_wakelock_option(value);
    // A value that does not read back was written all the same: the records changed and go to the service.
    if (!refused || *refused == kWakelockNotSaved) stored();
    Data reply(data::Config{key, refused ? *refused : value});
    co_await answer(connection, std::move(reply));
  } else if (key == "id") {
    if (value.empty()) {
      VELMORA_LOG_WARN(kLogTarget, "Ignoring empty id write over IPC");
      co_return;
    }
    Config::set_key_confirmed(false);
    Config::set_id(value);
    stored();
    updated();
  } else if (key == "salt") {
    Config::set_salt(value);
    stored();
    updated();
  } else if (key == "unlock-pin") {
    Config::set_unlock_pin(value);
    stored();
    updated();
  } else if (key == "voice-call-input") {
    set_voice_call_input(value, true);
    updated();
  } else if (key == "temporary-password") {
    config::update_temporary_password();
    updated();
  } else if (key == "velmora-virtual-display-stop") {
    // The value is not read. The stop waits for the keeper's turn without holding up the server's thread.
    if (options_.platform == nullptr) co_return;
    auto failure = co_await options_.platform->stop_all_virtual_displays(clock());
    stored();
    Data reply(data::Config{key, failure.value_or("")});
    co_await answer(connection, std::move(reply));
  } else if (key == "permanent-password") {
    bool set = false;
    if (Config::is_disable_change_permanent_password()) {
      VELMORA_LOG_WARN(kLogTarget, "Changing permanent password is disabled");
    } else {
      set = Config::set_permanent_password(value);
    }
    Data reply(data::Config{key, std::string(set ? "Y" : "N")});
    co_await answer(connection, std::move(reply));
    if (set) {
      stored();
      updated();
    }
  } else if (options_.product != nullptr) {
    RowWrite row = co_await options_.product->write(key, value, peer, clock());
    if (row.handled && row.answer) {
      Data reply(data::Config{key, std::move(*row.answer)});
      co_await answer(connection, std::move(reply));
    }
  }
  // Any other key is ignored: no effect, no answer, no log line.
}

}  // namespace service::ipc
