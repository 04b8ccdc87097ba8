#pragma once
// The first configuration record, <app>.toml, and the operations of the configuration store that the other
// subsystems call as `Config::...`. Every operation takes the locks it needs itself; none reports a failure to
// its caller: failures end in a log line and a sound record in memory.
//
// Lock order: CONFIG, then CONFIG2, then the trusted-device cache; CONFIG, then the key pair cache (a store under
// CONFIG reaches the key pair when the machine UUID cannot be read), never the other way round: while the key pair
// cache is held no record lock is taken. No lock is taken between processes: every store replaces its file whole by
// a rename.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/base/bytes.hpp"
#include "service/config/config2.hpp"
#include "service/config/skipped_value.hpp"
#include "service/config/trusted_device.hpp"
#include "velmora/base/result.hpp"

namespace service::config {

struct Config {
  std::string id;        // the device id, plain; never written to the file
  std::string enc_id;    // the device id in protected form, kept as stored
  std::string password;  // permanent-password storage: empty, hash storage, or the plain password
  std::string salt;
  std::pair<velmora::Bytes, velmora::Bytes> key_pair;  // secret key, public key; both empty until a pair exists
  bool key_confirmed = false;
  std::map<std::string, bool> keys_confirmed;
  bool operator==(const Config&) const = default;

  // Files and the whole record ----------------------------------------------------------------------------
  // The name joined to the configuration directory; the empty path when there is no home directory.
  static std::filesystem::path path(const std::filesystem::path& name);
  // The configuration file of a suffix: "" <app>.toml, "2", "_local", "_hwcodec". Creates nothing.
  static std::filesystem::path file_path(std::string_view suffix);
  // Reads <app>.toml; the default record when it is missing or damaged. Never fails, writes nothing.
  static Config load();
  // Writes the record (the id only in protected form, the password protected or as hash storage).
  // True when the file was written; a failure is logged.
  static bool store(const Config& record);
  // A copy of the live record `CONFIG` (loaded on first use).
  static Config get();
  // Installs the record and stores it unless it equals the live one and the file already holds it; true when it
  // was installed or stored.
  static bool set(Config record);

  // The reading rules of <app>.toml; a rejection carries its message. The values passed over (of the wrong type
  // for their field) are added to `skipped` when it is given.
  static velmora::Result<Config, std::string> from_toml(std::string_view text, SkippedValues* skipped = nullptr);
  // The file's text in the written layout (`id` is never written).
  std::string to_toml() const;
  // The diagnostic form for the trace log: password, salt and key pair masked.
  std::string diagnostic() const;

  // Device id, key pair and key confirmation -----------------------------------------------------------------
  static std::string get_id();  // made and stored first when there is none; "" when none can be made
  static void set_id(std::string_view id);
  static std::optional<std::string> gen_id();
  static std::optional<std::string> get_auto_id();
  // (secret key, public key); made once (and stored by a background thread) when the file holds none.
  static std::pair<velmora::Bytes, velmora::Bytes> get_key_pair();
  static bool get_key_confirmed();
  static void set_key_confirmed(bool confirmed);

  // Options (override settings, then stored options, then default settings) -----------------------------------
  static std::string get_option(std::string_view key);
  static std::map<std::string, std::string> get_options();
  static void set_option(std::string_view key, std::string_view value);
  // The same, telling its caller whether the change reached the file: an error, with the text of the store's
  // failure line, when the value was refused as unstorable or the record could not be saved (the change then stays
  // in memory, as with set_option). A value the override settings hold back is no failure.
  static velmora::Result<void, std::string> set_option_reported(std::string_view key, std::string_view value);
  static void set_options(std::map<std::string, std::string> options);
  static bool get_bool_option(std::string_view key);
  static bool no_register_device();
  static std::int32_t get_nat_type();
  static std::string get_unlock_pin();
  static void set_unlock_pin(std::string_view pin);

  // Servers, proxy settings and local endpoint paths ---------------------------------------------------------
  static std::string get_rendezvous_server();
  static std::vector<std::string> get_rendezvous_servers();  // never empty
  static std::optional<Socks5Server> get_socks();
  static void set_socks(std::optional<Socks5Server> socks);
  // "<tmp>/<app>-service" for "_service" and postfixes beginning with "_uinput_", else "<tmp>/<app>-<uid>".
  static std::filesystem::path ipc_dir_for_uid(std::uint32_t uid, std::string_view postfix);
  // The socket of a channel for the effective user: the directory above joined with "ipc" + postfix.
  static std::filesystem::path ipc_path(std::string_view postfix);

  // Permanent password and salt -----------------------------------------------------------------------------
  static std::pair<std::string, std::string> get_permanent_password_storage_and_salt();
  static bool has_permanent_password();
  static bool is_permanent_password_preset();
  static bool is_disable_change_permanent_password();
  static bool set_permanent_password(std::string_view password);
  static std::string get_salt();
  static void set_salt(std::string_view salt);

  // Trusted devices ------------------------------------------------------------------------------------------
  static std::vector<TrustedDevice> get_trusted_devices();
  static void set_trusted_devices(std::vector<TrustedDevice> devices);
  static void remove_trusted_devices(const std::vector<velmora::Bytes>& hwids);
  static std::string get_trusted_devices_text();

  // Logging --------------------------------------------------------------------------------------------------
  static std::filesystem::path log_path();
};

// The home directory: HOME when set and not empty, else the real user's in the user database; none when neither.
std::optional<std::filesystem::path> home_directory();

}  // namespace service::config
