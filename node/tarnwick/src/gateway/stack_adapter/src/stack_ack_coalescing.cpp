/*
 * Removes from a batch of IPv4 packets the data-free TCP acknowledgements that a later packet of
 * the same flow and direction overtakes. A first pass walks the batch backwards, parsing each
 * packet and holding per flow the furthest acknowledgement number met so far. A second pass moves
 * the marked packets to the caller's other list and closes the gaps. Packets that do not parse are
 * kept, and the kept ones stay in order.
 */
#include "tarnwick/gateway/stack_ack_coalescing.hpp"

#include <array>
#include <optional>

namespace tarnwick::gateway {
namespace {

constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

struct TcpView {
  std::array<std::uint8_t, 12> flow{};  // source and destination address, source and destination port
  std::uint32_t ack = 0;
  bool has_ack = false;
  bool bare_ack = false;  // ACK alone (PSH and URG aside), no data
};

std::uint32_t load32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::optional<TcpView> tcp_view(const std::vector<std::uint8_t>& packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4 || packet[9] != kProtocolTcp) return std::nullopt;
  const std::size_t ihl = std::size_t{packet[0] & 0x0Fu} * 4;
  const std::size_t total = (std::size_t{packet[2]} << 8) | packet[3];
  if (ihl < 20 || total > packet.size() || total < ihl + 20) return std::nullopt;
  // The mask covers the more-fragments bit and the 13-bit offset but not don't-fragment, so 0x4000
  // passes.
  if ((((std::uint32_t{packet[6]} << 8) | packet[7]) & 0x3FFFu) != 0) return std::nullopt;  // a fragment
  const std::uint8_t* tcp = packet.data() + ihl;
  const std::size_t header = std::size_t{tcp[12]} / 16 * 4;
  if (header < 20 || ihl + header > total) return std::nullopt;
  TcpView view;
  for (std::size_t i = 0; i < 8; ++i) view.flow[i] = packet[12 + i];
  for (std::size_t i = 0; i < 4; ++i) view.flow[8 + i] = tcp[i];
  const std::uint8_t flags = tcp[13];
  view.has_ack = (flags & kAck) != 0;
  view.ack = load32(tcp + 8);
  // Measured against the IP total length, not the vector's size, so bytes past the datagram do not
  // count as data.
  view.bare_ack = view.has_ack && (flags & (kFin | kSyn | kRst)) == 0 && ihl + header == total;
  return view;
}

struct LaterAck {
  std::array<std::uint8_t, 12> flow;
  std::uint32_t ack;
};

// Whether `later` lies after `earlier` in sequence space.
bool after(std::uint32_t later, std::uint32_t earlier) { return static_cast<std::int32_t>(later - earlier) > 0; }

}  // namespace

std::size_t drop_superseded_acks(std::vector<std::vector<std::uint8_t>>& batch,
                                 std::vector<std::vector<std::uint8_t>>& dropped) {
  if (batch.size() < 2) return 0;
  // From the last packet back: per connection, the furthest acknowledgement sent after the packet at hand.
  std::vector<LaterAck> furthest;
  std::vector<bool> drop(batch.size(), false);
  std::size_t count = 0;
  for (std::size_t i = batch.size(); i-- > 0;) {
    const auto view = tcp_view(batch[i]);
    if (!view || !view->has_ack) continue;
    LaterAck* known = nullptr;
    for (auto& entry : furthest) {
      if (entry.flow == view->flow) known = &entry;
    }
    if (known == nullptr) {
      furthest.push_back(LaterAck{view->flow, view->ack});
      continue;
    }
    // Strictly after, so repeated acknowledgements survive: of 100, 200, 200 only the 100 is
    // dropped, since the sender of the data may count duplicates as a sign of loss.
    if (view->bare_ack && after(known->ack, view->ack)) {
      drop[i] = true;
      ++count;
    }
    // A later packet can carry an older number, so the record only moves forward.
    if (after(view->ack, known->ack)) known->ack = view->ack;
  }
  if (count == 0) return 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (drop[i]) {
      dropped.push_back(std::move(batch[i]));
    } else {
      // Skips moving a vector onto itself, which could lose its bytes.
      if (kept != i) batch[kept] = std::move(batch[i]);
      ++kept;
    }
  }
  batch.resize(kept);
  return count;
}

}  // namespace tarnwick::gateway
