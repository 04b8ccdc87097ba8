#include "tarnwick/peers/reserved_peer_ids.hpp"

#include <random>

#include "velmora/log/log.hpp"

namespace tarnwick::peers {

namespace {

constexpr std::string_view kLogTarget = "tarnwick::peers::peer_conn";

std::uint32_t thread_draw() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>()(generator);
}

}  // namespace

ReservedPeerIds::ReservedPeerIds(std::function<std::uint32_t()> draw)
    : draw_(draw ? std::move(draw) : std::function<std::uint32_t()>(thread_draw)) {}

std::uint32_t ReservedPeerIds::get_or_reserve(const std::string& network_name, std::uint32_t own_peer_id) {
  return ids_.get_or_insert_with(network_name, [&] {
    std::uint32_t id = draw_();
    // 0 means "unknown" on the wire and the own id would make every packet look like our own.
    while (id == 0 || id == own_peer_id) id = draw_();
    return id;
  });
}

void ReservedPeerIds::release(const std::string& network_name) {
  ids_.remove(network_name);
  auto room = ids_.room();
  if (room.buckets > room.entries + 16) ids_.shrink();
}

ForeignNetworkHook choose_foreign_network_peer_id(global_ctx::GlobalCtxPtr ctx, ForeignEntryLookup lookup,
                                                  std::shared_ptr<ReservedPeerIds> reserved,
                                                  std::shared_ptr<std::optional<std::string>> used_reservation) {
  return [ctx = std::move(ctx), lookup = std::move(lookup), reserved = std::move(reserved),
          used = std::move(used_reservation)](PeerConn& conn, const std::string& name) {
    if (name == ctx->config().get_network_identity().network_name) return;
    std::optional<std::uint32_t> in_foreign_manager = lookup ? lookup(name) : std::nullopt;
    std::uint32_t chosen = 0;
    if (in_foreign_manager) {
      chosen = *in_foreign_manager;
    } else {
      chosen = reserved->get_or_reserve(name, conn.my_peer_id());
      if (used) *used = name;
    }
    conn.set_peer_id(chosen);
    VELMORA_LOG_INFO(kLogTarget, "handshake as server with foreign network, new peer id: {}, peer id in foreign manager: {}",
                     chosen, in_foreign_manager ? "Some(" + std::to_string(*in_foreign_manager) + ")" : "None");
  };
}

}  // namespace tarnwick::peers
