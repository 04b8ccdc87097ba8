#pragma once
// Process settings of the node's STUN side: what tests replace to keep every packet inside their own namespaces.
// Set them before the first collector starts; they are read (copied) under a mutex at each use.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnwick/common/error_enums.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::stun_client {

// The text of a domain's TXT record (the node's TXT lookup).
using TxtLookup =
    std::function<boost::asio::awaitable<velmora::Result<std::string, common::CommonError>>(std::string domain)>;

struct StunSettings {
  // The built-in TCP STUN list (it has no configuration key); none: the program's own list.
  std::optional<std::vector<std::string>> tcp_stun_servers;
  // Installed by the node at start; without one a "txt:" entry fails its lookup.
  TxtLookup txt_lookup;
};

StunSettings stun_settings();
void set_stun_settings(StunSettings settings);
// Installs `lookup` unless one is installed already.
void install_default_txt_lookup(TxtLookup lookup);

}  // namespace tarnwick::stun_client
