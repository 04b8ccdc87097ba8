#pragma once
// The node's two stop signals: the terminate signal (SIGTERM) and the interrupt (SIGINT, as from ctrl-c).

#include <boost/asio/signal_set.hpp>

#include "tarnwick/common/error.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::core {

// Adds `number` to `signals`; fails with `what` and the system error as its cause.
velmora::Result<void, common::Error> add_signal_listener(boost::asio::signal_set& signals, int number,
                                                         std::string what);

// The terminate listener ("failed to install the terminate signal listener"), then the interrupt listener
// ("failed to install the interrupt listener"). A node that could not listen for ctrl-c could not be stopped
// the usual way, so that failure ends the start instead of being taken for an interrupt.
velmora::Result<void, common::Error> install_signal_listeners(boost::asio::signal_set& signals);

}  // namespace tarnwick::core
