#pragma once
// The peer ids a node uses for itself towards foreign networks that have no entry in its foreign network manager
// yet, and the server handshake's hook that picks the own peer id for a client of another network.
//
// An id is drawn uniformly from the 32-bit range when a network's name is first needed, redrawn while it is 0 or
// the node's own id, and kept until released. Two connections of one foreign network at once get the same id.
//
// Threads: any task; a lookup-or-insert or a release locks one shard.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tarnwick/peers/peer_conn.hpp"
#include "velmora/async/sharded_map.hpp"

namespace tarnwick::peers {

class ReservedPeerIds {
 public:
  // `draw` replaces the thread's random generator in tests.
  explicit ReservedPeerIds(std::function<std::uint32_t()> draw = {});

  // The id reserved for `network_name`, reserving one when there is none.
  std::uint32_t get_or_reserve(const std::string& network_name, std::uint32_t own_peer_id);
  std::optional<std::uint32_t> get(const std::string& network_name) const { return ids_.get(network_name); }
  // Drops the reservation; shrinks the table when it has more than 16 free slots.
  void release(const std::string& network_name);
  std::size_t len() const { return ids_.len(); }

 private:
  std::function<std::uint32_t()> draw_;
  velmora::async::ShardedMap<std::string, std::uint32_t> ids_;
};

// The own peer id of the foreign network `name` in the foreign network manager, when it has an entry.
using ForeignEntryLookup = std::function<std::optional<std::uint32_t>(const std::string& name)>;

// The server handshake's hook: nothing for the own network; else the foreign manager's id for the network, or
// its reserved id (the name is then written into `used_reservation`, whose release is the caller's duty).
ForeignNetworkHook choose_foreign_network_peer_id(global_ctx::GlobalCtxPtr ctx, ForeignEntryLookup lookup,
                                                  std::shared_ptr<ReservedPeerIds> reserved,
                                                  std::shared_ptr<std::optional<std::string>> used_reservation);

}  // namespace tarnwick::peers
