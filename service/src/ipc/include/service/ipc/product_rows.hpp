#pragma once
// The "Config" rows that the device-authorisation records answer on the main channel: pairing, controller and
// device requests, decisions, grants, history and transfer progress. The dispatcher hands them every "Config"
// request it does not answer itself; an implementation says whether a key is one of its rows.
//
// Threads: called on the IPC server's thread; an implementation sends blocking work to a pool and awaits it, so
// that other connections go on meanwhile.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "service/ipc/auth/peer_identity.hpp"
#include "velmora/async/clock.hpp"

namespace service::ipc {

struct RowWrite {
  bool handled = false;               // the key is one of the rows
  std::optional<std::string> answer;  // the value of the answer with the same key; none: no answer
};

class ProductRows {
 public:
  virtual ~ProductRows() = default;
  // The answer of a read, or none when the key is not one of the rows.
  virtual boost::asio::awaitable<std::optional<std::string>> read(const std::string& key, const PeerCredentials& peer,
                                                                  velmora::async::Clock& clock) = 0;
  virtual boost::asio::awaitable<RowWrite> write(const std::string& key, const std::string& value,
                                                 const PeerCredentials& peer, velmora::async::Clock& clock) = 0;
};

}  // namespace service::ipc
