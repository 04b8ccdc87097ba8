#pragma once
// The second configuration record, <app>2.toml: the settings the service exchanges with the other processes of
// the product through configuration synchronisation.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "service/config/skipped_value.hpp"
#include "velmora/base/result.hpp"

namespace service::config {

// The proxy settings.
struct Socks5Server {
  std::string proxy;  // the proxy URL as the user entered it
  std::string username;
  std::string password;  // plain in memory, protected in the file
  bool operator==(const Socks5Server&) const = default;
};

struct Config2 {
  std::string rendezvous_server;
  std::int32_t nat_type = 0;
  std::int32_t serial = 0;
  std::string unlock_pin;       // plain in memory, protected in the file
  std::string trusted_devices;  // the stored (protected) text of the trusted-device list
  std::optional<Socks5Server> socks;
  std::map<std::string, std::string> options;
  bool operator==(const Config2&) const = default;

  // A copy of the live record (`CONFIG2`, loaded on first use). Never fails.
  static Config2 get();
  // Installs the record and stores it, unless it equals the live one; true when it was installed (whether or not
  // the store succeeded).
  static bool set(Config2 record);
  // Reads <app>2.toml: the default record when it is missing, unreadable or damaged (logged). Writes nothing.
  static Config2 load();
  // Writes the record to <app>2.toml; an unchanged PIN or proxy password keeps its stored protected text.
  // The callers that store the live record hold its exclusive lock.
  // True when the file was written; a failure is logged.
  static bool store(const Config2& record);

  // The reading rules of <app>2.toml; a rejection carries its message, the values passed over go to `skipped`.
  static velmora::Result<Config2, std::string> from_toml(std::string_view text, SkippedValues* skipped = nullptr);
  // The file's text, in the written layout.
  std::string to_toml() const;
};

}  // namespace service::config
