#pragma once
// The listener of a URL's scheme: tcp, udp, or unix (which removes its socket file when it is dropped). Any other
// scheme (ring, quic, http, ...) has no listener made from a URL and fails with InvalidUrl holding the URL's text.
// The listener is new and not yet listening; nothing here blocks.

#include <memory>

#include "tarnwick/common/error_enums.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/tunnel/tunnel.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::instance {

velmora::Result<std::unique_ptr<tunnel::TunnelListener>, common::CommonError> create_listener_by_url(
    const tunnel::Url& url, const global_ctx::GlobalCtxPtr& global_ctx);

}  // namespace tarnwick::instance
