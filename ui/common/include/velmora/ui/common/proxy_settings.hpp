#pragma once
// The proxy the core's own connections go through: what the proxy dialog opens with and how it stores what was
// typed. The address may carry a scheme ("socks5://host:port"); only the host and port are checked, and the address
// is stored as typed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::common {

struct ProxySettings {
  std::string address;
  std::string username;
  std::string password;
  bool operator==(const ProxySettings&) const = default;
};

// The core's answer as settings: only a list of exactly three texts names a proxy.
std::optional<ProxySettings> proxy_settings_from(const std::vector<std::string>& answer);
// What the server check is given for an address: the text after "://" when it has a scheme, else the address.
std::string_view proxy_check_target(std::string_view address);

// The stored proxy, none when the core keeps none.
runtime::Task<bridge::CoreResult<std::optional<ProxySettings>>> loadProxySettings(bridge::ParlaneImpl& core);
// Trims the address and user name (the password is stored as typed); a non-empty address must pass the core's server check (without the proxy), an empty one
// is stored without a check and removes the proxy. Answers the empty text when stored, else the check's error text
// (a translation key), and stores nothing then.
runtime::Task<bridge::CoreResult<std::string>> storeProxySettings(bridge::ParlaneImpl& core, ProxySettings typed);

}  // namespace velmora::ui::common
