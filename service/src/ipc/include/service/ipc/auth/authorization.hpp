#pragma once
// The admission of a connection on a protected channel ("_service" and the "_uinput_" postfixes): the peer runs as
// root or as the console user, and runs an executable the channel admits. Refusals are logged as warnings (those
// of the user rule at most once in 5 seconds, with the count of the ones held back); the peer is told nothing.

#include <string_view>

#include "service/ipc/auth/peer_identity.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/log/throttle.hpp"

namespace service::ipc {

bool is_protected_postfix(std::string_view postfix);

// The throttle of the user-rule warnings, shared by every protected channel of the process.
velmora::log::LogThrottle& rejection_throttle();

// True when the connection may be served. `now` is the time of the refusal for the throttle.
bool authorize_connection(const PeerCredentials& peer, std::string_view postfix, velmora::log::LogThrottle& throttle,
                          velmora::async::MonoTime now);

}  // namespace service::ipc
