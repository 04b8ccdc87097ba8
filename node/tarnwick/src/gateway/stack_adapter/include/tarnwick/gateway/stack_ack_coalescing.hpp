#pragma once
// Packets a stack emitted that go out together: a bare acknowledgement that a later packet of the same connection in
// the batch acknowledges past says nothing that later packet does not (acknowledgements are cumulative, and the
// later one carries the newer window), yet costs the tunnel a packet each way. A receiver acknowledging every second
// segment made every third packet of a transfer such an acknowledgement.
//
// Left alone: repeated acknowledgements of one number (the sender's sign of a lost segment), anything with data,
// SYN, FIN or RST, fragments, and what is not IPv4/TCP.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnwick::gateway {

// Moves the superseded bare acknowledgements of `batch` (IPv4 packets, in the order they were emitted) to the end
// of `dropped`; the others keep their order. Returns how many it moved.
std::size_t drop_superseded_acks(std::vector<std::vector<std::uint8_t>>& batch,
                                 std::vector<std::vector<std::uint8_t>>& dropped);

}  // namespace tarnwick::gateway
