#pragma once
// The node's two stop signals: the terminate signal (SIGTERM) and the interrupt (SIGINT, as from ctrl-c).

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <optional>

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

// The same, creating `signals` on `io` first: signal delivery needs descriptors of its own, which the system may
// refuse ("failed to install the terminate signal listener" with the system error as cause).
velmora::Result<void, common::Error> install_signal_listeners(std::optional<boost::asio::signal_set>& signals,
                                                              boost::asio::io_context& io);

}  // namespace tarnwick::core
