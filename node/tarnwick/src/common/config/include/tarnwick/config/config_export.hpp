#pragma once
// The running configuration of an instance as the management message NetworkConfig (the answer of the config
// service's get_config). Each value is read with its own ConfigLoader operation; there is no lock over the
// whole conversion, so a change made meanwhile can show in some fields and not in others.

#include <memory>

#include "tarnwick/common/error.hpp"
#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/config/config_loader.hpp"
#include "tarnwick/proto/messages.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::config {

// Builds the message from a configuration. Never fails; reading the id makes and stores one when none was set.
::api::manage::NetworkConfig config_to_network_config(ConfigLoader& config);

// The same through the instance context: `Ctx` is the instance's context type, whose member `config` holds the
// shared ConfigLoader handle. Fails with "tarnwick::common::global_ctx::GlobalCtx not available" once the
// instance is gone. The context is held strongly for the whole conversion.
template <class Ctx>
velmora::Result<::api::manage::NetworkConfig, common::Error> config_to_network_config(
    const std::weak_ptr<Ctx>& context) {
  std::shared_ptr<Ctx> strong = context.lock();
  if (!strong) return velmora::err(common::global_ctx_unavailable_error());
  return config_to_network_config(*strong->config);
}

}  // namespace tarnwick::config
