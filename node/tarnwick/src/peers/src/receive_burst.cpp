#include "tarnwick/peers/receive_burst.hpp"

#include <array>
#include <cstddef>

namespace tarnwick::peers {
namespace {

constexpr std::size_t kHeldSlots = 4;

// Trivially destructible: nothing to run when a thread ends.
thread_local bool t_more_follows = false;
thread_local std::array<void (*)(), kHeldSlots> t_held{};
thread_local std::size_t t_held_count = 0;

}  // namespace

bool ReceiveBurst::more_follows() { return t_more_follows; }

void ReceiveBurst::hold(void (*flush)()) {
  for (std::size_t i = 0; i < t_held_count; ++i) {
    if (t_held[i] == flush) return;
  }
  if (t_held_count == kHeldSlots) {
    flush();
    return;
  }
  t_held[t_held_count++] = flush;
}

void ReceiveBurst::end() {
  // A flush may hold again (it runs plain steps of its own): taken out before it runs.
  while (t_held_count > 0) {
    void (*flush)() = t_held[--t_held_count];
    flush();
  }
}

ReceiveBurst::Packet::Packet(bool more) { t_more_follows = more; }
ReceiveBurst::Packet::~Packet() { t_more_follows = false; }

}  // namespace tarnwick::peers
