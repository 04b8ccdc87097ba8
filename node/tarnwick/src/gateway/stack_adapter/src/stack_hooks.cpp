// This program's versions of nine functions of the stack library. The library calls them through its procedure
// linkage table, so the program's definitions (exported from the executable, see CMakeLists.txt) take their place:
// - the deferred callbacks: the library's own go to a message box of a thread we never start, and the first
//   deferred call (a packet to the stack's own address) would abort the process;
// - the initial sequence numbers: the library's are a counter, guessable by anyone who saw one connection;
// - the route lookup: the library picks the first interface whose network holds the destination, which with
//   several stacks is often another stack's (and resets and ICMP errors went out there);
// - the flags segment: a connection made by a listener is pinned to the interface its SYN came in on, and takes the
//   stack's receive window and window scale, before its SYN-ACK is built;
// - the checksum (stack_checksum.cpp): the same sums, 64 bits a step;
// - the heap (stack_memory.cpp): blocks kept per thread and used again, not a trip to the C library's shared bins
//   for every segment. Its three functions are bound together or not at all (a block of one heap given to the
//   other would corrupt both), which the check below makes sure of.

#include <dlfcn.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

#include "stack_checksum.hpp"
#include "stack_core.hpp"

namespace tarnwick::gateway::detail {
namespace {

netif* g_current_interface = nullptr;  // in jobs only

std::array<unsigned char, crypto_shorthash_KEYBYTES> isn_key() {
  static const std::array<unsigned char, crypto_shorthash_KEYBYTES> key = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    if (sodium_init() < 0) std::abort();
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  return key;
}

using EnqueueFlags = err_t (*)(tcp_pcb*, u8_t);

EnqueueFlags library_enqueue_flags() {
  static const EnqueueFlags original =
      reinterpret_cast<EnqueueFlags>(::dlsym(RTLD_NEXT, "tcp_enqueue_flags"));
  return original;
}

}  // namespace

netif* current_interface() { return g_current_interface; }
void set_current_interface(netif* interface) { g_current_interface = interface; }

CurrentStack::CurrentStack(StackCore* core) : previous(g_current_interface) {
  g_current_interface = core->interface.get();
}
CurrentStack::~CurrentStack() { g_current_interface = previous; }

// RFC 6528: M + F(local address, local port, remote address, remote port, secret), M a 4 microsecond clock.
std::uint32_t keyed_initial_sequence(const tcp_pcb* pcb) {
  std::array<unsigned char, 12> tuple{};
  const std::uint32_t local = ip4_addr_get_u32(ip_2_ip4(&pcb->local_ip));
  const std::uint32_t remote = ip4_addr_get_u32(ip_2_ip4(&pcb->remote_ip));
  std::memcpy(tuple.data(), &local, 4);
  std::memcpy(tuple.data() + 4, &remote, 4);
  std::memcpy(tuple.data() + 8, &pcb->local_port, 2);
  std::memcpy(tuple.data() + 10, &pcb->remote_port, 2);
  const auto key = isn_key();
  std::array<unsigned char, crypto_shorthash_BYTES> hash{};
  crypto_shorthash(hash.data(), tuple.data(), tuple.size(), key.data());
  std::uint32_t f = 0;
  std::memcpy(&f, hash.data(), 4);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  return static_cast<std::uint32_t>(micros / 4) + f;
}

}  // namespace tarnwick::gateway::detail

using tarnwick::gateway::detail::core_of_interface_index;
using tarnwick::gateway::detail::current_interface;
using tarnwick::gateway::detail::StackThread;

extern "C" {

err_t tcpip_try_callback(tcpip_callback_fn function, void* ctx) {
  // The interface in force when the library deferred the call is the one its packets belong to.
  netif* interface = current_interface();
  StackThread::get().post([function, ctx, interface] {
    netif* previous = current_interface();
    tarnwick::gateway::detail::set_current_interface(interface);
    function(ctx);
    tarnwick::gateway::detail::set_current_interface(previous);
  });
  return ERR_OK;
}

err_t tcpip_callback(tcpip_callback_fn function, void* ctx) { return tcpip_try_callback(function, ctx); }

u32_t tcp_next_iss(struct tcp_pcb* pcb) { return tarnwick::gateway::detail::keyed_initial_sequence(pcb); }

struct netif* ip4_route(const ip4_addr_t* dest) {
  (void)dest;
  return current_interface();
}

err_t tcp_enqueue_flags(struct tcp_pcb* pcb, u8_t flags) {
  if ((flags & TCP_SYN) != 0) {
    if (pcb->netif_idx == NETIF_NO_INDEX && ip_current_input_netif() != nullptr) {
      pcb->netif_idx = netif_get_index(ip_current_input_netif());
    }
    // A connection we open keeps the library's window until established: the library's handling of the peer's
    // scale option expects it unchanged.
    auto* core = core_of_interface_index(pcb->netif_idx);
    if (core != nullptr && pcb->state != SYN_SENT && pcb->state != CLOSED) {
      // The SYN-ACK's scale option is rewritten to the stack's shift on the way out; count with that shift.
      if ((pcb->flags & TF_WND_SCALE) != 0) pcb->rcv_scale = core->receive_scale;
      pcb->rcv_wnd = core->window_for(pcb);
      pcb->rcv_ann_wnd = pcb->rcv_wnd;
    }
  }
  auto original = tarnwick::gateway::detail::library_enqueue_flags();
  if (original == nullptr) return ERR_VAL;
  return original(pcb, flags);
}

}  // extern "C"

namespace tarnwick::gateway {

StackResult<void> check_stack_hooks() {
  struct Hook {
    const char* name;
    void* ours;
  };
  const Hook hooks[] = {
      {"tcpip_try_callback", reinterpret_cast<void*>(&::tcpip_try_callback)},
      {"tcpip_callback", reinterpret_cast<void*>(&::tcpip_callback)},
      {"tcp_next_iss", reinterpret_cast<void*>(&::tcp_next_iss)},
      {"ip4_route", reinterpret_cast<void*>(&::ip4_route)},
      {"tcp_enqueue_flags", reinterpret_cast<void*>(&::tcp_enqueue_flags)},
      {"lwip_standard_chksum", reinterpret_cast<void*>(&::lwip_standard_chksum)},
      {"lwip_chksum_copy", reinterpret_cast<void*>(&::lwip_chksum_copy)},
      {"mem_malloc", reinterpret_cast<void*>(&::mem_malloc)},
      {"mem_calloc", reinterpret_cast<void*>(&::mem_calloc)},
      {"mem_free", reinterpret_cast<void*>(&::mem_free)},
  };
  for (const auto& hook : hooks) {
    void* bound = ::dlsym(RTLD_DEFAULT, hook.name);
    if (bound != hook.ours) {
      return velmora::err(detail::stack_error(
          StackErrc::unavailable, std::string("the stack library does not call this program's ") + hook.name +
                                      " (the executable must export it)"));
    }
  }
  if (detail::library_enqueue_flags() == nullptr ||
      reinterpret_cast<void*>(detail::library_enqueue_flags()) == reinterpret_cast<void*>(&::tcp_enqueue_flags)) {
    return velmora::err(detail::stack_error(StackErrc::unavailable, "the stack library's flags segment is missing"));
  }
  return {};
}

}  // namespace tarnwick::gateway
