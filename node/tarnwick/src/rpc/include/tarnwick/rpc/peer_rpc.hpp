#pragma once
// RPC between nodes over the peer network: a BidirectRpcManager on one end of a ring pair, the other end bridged
// to the peer manager through PeerRpcTransport.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "tarnwick/common/error_enums.hpp"
#include "tarnwick/rpc/bidirect.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::rpc {

// Implemented by the peer manager for its network and by every foreign-network entry. send and recv run at the
// same time from two tasks.
class PeerRpcTransport {
 public:
  virtual ~PeerRpcTransport() = default;
  virtual std::uint32_t my_peer_id() const = 0;
  // Delivers one RPC packet (its peer header filled) to `dst_peer_id`.
  virtual boost::asio::awaitable<velmora::Result<void, common::CommonError>> send(tunnel::ZCPacket packet,
                                                                                 std::uint32_t dst_peer_id) = 0;
  // The next RPC packet (type 8 or 9) the peer network delivered for this node.
  virtual boost::asio::awaitable<velmora::Result<tunnel::ZCPacket, common::CommonError>> recv() = 0;
  // True when send only hands the packet on inside this process and never waits on the network: then a call may
  // send its own request pieces in its task and still end at its deadline.
  virtual bool send_never_waits() const { return false; }
};

class PeerRpcManager {
 public:
  PeerRpcManager(std::shared_ptr<PeerRpcTransport> transport, boost::asio::any_io_executor ex,
                 velmora::async::Clock& clock = velmora::async::real_clock());
  // Logs "PeerRpcManager drop, my_peer_id: <id>" and stops every task.
  ~PeerRpcManager();
  PeerRpcManager(const PeerRpcManager&) = delete;
  PeerRpcManager& operator=(const PeerRpcManager&) = delete;

  // Starts the bidirectional manager and the send and receive tasks; once.
  void run();
  RpcClient& client() { return bidirect_.client(); }
  RpcServer& server() { return bidirect_.server(); }
  std::uint32_t my_peer_id() const { return transport_->my_peer_id(); }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<PeerRpcTransport> transport_;
  velmora::async::ReapedTaskSet tasks_;
  BidirectRpcManager bidirect_;
};

}  // namespace tarnwick::rpc
