#pragma once
// The TCP and UDP port whitelists of the configuration turned into one extra inbound ACL chain,
// "inbound_whitelist", appended to the configured ACL. The configuration itself is never changed.

#include <optional>

#include "tarnwick/common/error.hpp"
#include "tarnwick/config/config_loader.hpp"
#include "tarnwick/proto/messages.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::instance {

// The ACL to load into the filter; none when no ACL is configured and both lists are empty; the port-list error
// of the first invalid entry (TCP list first).
velmora::Result<std::optional<::acl::Acl>, common::Error> build_acl_with_whitelists(config::ConfigLoader& config);

}  // namespace tarnwick::instance
