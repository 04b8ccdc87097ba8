#include "tarnwick/core/signal_listeners.hpp"

#include <csignal>

namespace tarnwick::core {
namespace {

struct SignalError {
  std::string text;
  std::string message() const { return text; }
};

}  // namespace

velmora::Result<void, common::Error> add_signal_listener(boost::asio::signal_set& signals, int number,
                                                         std::string what) {
  boost::system::error_code ec;
  signals.add(number, ec);
  if (ec) return velmora::err(common::Error::wrap_formatted(SignalError{ec.message()}, std::move(what)));
  return {};
}

velmora::Result<void, common::Error> install_signal_listeners(boost::asio::signal_set& signals) {
  VELMORA_TRY_VOID(add_signal_listener(signals, SIGTERM, "failed to install the terminate signal listener"));
  return add_signal_listener(signals, SIGINT, "failed to install the interrupt listener");
}

velmora::Result<void, common::Error> install_signal_listeners(std::optional<boost::asio::signal_set>& signals,
                                                              boost::asio::io_context& io) {
  try {
    signals.emplace(io);
  } catch (const boost::system::system_error& error) {
    return velmora::err(common::Error::wrap_formatted(SignalError{error.code().message()},
                                                      "failed to install the terminate signal listener"));
  }
  return install_signal_listeners(*signals);
}

}  // namespace tarnwick::core
