#pragma once
// Datagram I/O of the UDP tunnel on one shared socket: batched receive into recycled blocks, batched and single
// sends, and the rule that tells a transient socket error (one datagram lost, the loop goes on) from a broken
// socket (the loop ends).
//
// Threads: the socket is shared by one receive loop and any number of senders, possibly on several threads of one
// io_context. Sends are non-blocking system calls on the descriptor (thread-safe in the kernel); only when the
// send buffer is full does a sender fall back to Asio's send operation, whose attempt and queueing run under the
// reactor's lock for the descriptor, so no readiness is lost between threads. The receive loop is the socket's only
// reader: it takes what is queued with recvmmsg and, once a call came back short, waits for readiness. That wait is
// safe on any number of threads: Asio queues it under the descriptor's lock and re-arms the descriptor in the
// same step (EPOLL_CTL_MOD), which reports a readiness that arrived while nobody waited.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "tarnwick/tunnel/bytes.hpp"
#include "velmora/async/clock.hpp"

namespace tarnwick::tunnel {

using UdpSocket = boost::asio::ip::udp::socket;
using UdpEndpoint = boost::asio::ip::udp::endpoint;
using UdpSocketPtr = std::shared_ptr<UdpSocket>;

// The socket's send buffer is full (or, receiving, nothing is queued): EAGAIN / EWOULDBLOCK.
bool would_block(const boost::system::error_code& ec);
// EINTR, EAGAIN, ENOBUFS, ECONNREFUSED, EHOSTUNREACH, ENETUNREACH and EPERM (a local packet filter): the datagram
// is lost, the socket still works.
bool is_transient_socket_error(const boost::system::error_code& ec);
// ENETUNREACH and EHOSTUNREACH of a send: this host has no route to that address (its interface went down, its
// route was removed). The socket still works for other addresses, but a connection to that one carries nothing
// until the routing changes, so its send loop ends rather than losing datagram after datagram.
bool is_unroutable_destination_error(const boost::system::error_code& ec);

// Every datagram is received into a slot of this many bytes (the node's packets are at most 2000 bytes); a longer
// one is reported as truncated and refused by the caller.
inline constexpr std::size_t kUdpReceiveRoom = 2048;
// Slots of one receive block (a 16 KiB block) and datagrams taken from the socket by one receive call at most
// (several recvmmsg calls, one per block, while the socket still holds datagrams; a coalesced run is taken whole).
inline constexpr std::size_t kUdpReceiveBlockSlots = 8;
inline constexpr std::size_t kUdpReceiveBatch = 32;
// With receive offload (UDP_GRO) the kernel hands over a run of datagrams of one sender and one size (the last may
// be shorter) as one message of up to 64 KiB, with the size in a control message: one message room each, four to a
// block. A run is cut into its datagrams here, each a region of the block; a message of one datagram is copied
// into a buffer of its own (as a slot of the plain receive would hold it), so a lone datagram never keeps a block.
inline constexpr std::size_t kUdpCoalescedRoom = 65536;
inline constexpr std::size_t kUdpCoalescedBlockMessages = 4;

struct ReceivedDatagram {
  ByteBuf bytes;         // the datagram as received (at most kUdpReceiveRoom bytes)
  UdpEndpoint from;
  std::size_t real_size = 0;  // its size on the wire: larger than bytes.size() when it was cut
  bool truncated() const { return real_size > bytes.size(); }
};

// One per receive loop: owns the block the datagrams are received into. Asks the kernel for receive offload on the
// socket; where it is refused, datagrams are received one per slot.
class UdpReceiver {
 public:
  // `clock` tells a quiet spell (see lone_after_quiet); it must outlive the receiver.
  explicit UdpReceiver(UdpSocketPtr socket, const velmora::async::Clock& clock = velmora::async::real_clock());
  // The kernel coalesces runs of datagrams for this receiver.
  bool coalescing() const { return coalescing_; }

  // One step of a receive loop (UdpReceiveLoop runs it, waiting by a plain completion handler). take() never
  // waits; it takes up to kUdpReceiveBatch datagrams that are already queued, appending them to `out`:
  //   Taken  - datagrams were appended to `out`;
  //   Yield  - the socket still held datagrams after the last call: let other work run (a post), then take() again;
  //   Wait   - the socket was found empty: wait for readiness, call readable(), then take() again;
  //   Failed - an error that is not would-block, in `ec`. A transient one that comes before any datagram is
  //            returned so (the caller counts it and calls again); one that comes after is kept for the next call.
  // A call after one that found the socket empty says Wait without asking the socket first: a wake-up costs the
  // wait's re-arm and one recvmmsg (Asio's receive operation took three calls: the speculative peek, the reactor's
  // peek and the recvmmsg).
  enum class Step { Taken, Yield, Wait, Failed };
  Step take(std::vector<ReceivedDatagram>& out, boost::system::error_code& ec);
  // The socket's wait completed (with success or not): the next take() asks the socket.
  void readable() {
    known_empty_ = false;
    took_last_ = false;
  }

  // True when the last take() took one datagram alone, found the socket empty behind it, and the one before
  // came a quiet spell earlier: a lone datagram (a ping), which its consumer may be resumed for in place. Under a
  // stream it stays false, so that the consumers' wake-ups go through the queue and the datagrams arriving
  // meanwhile join them.
  bool lone_after_quiet() const { return lone_after_quiet_; }

 private:
  void note_taken(std::size_t taken);

  // Takes what the socket holds now, up to kUdpReceiveBatch; sets known_empty_ when a call came back short.
  std::size_t take_queued(std::vector<ReceivedDatagram>& out, boost::system::error_code& ec);
  void refill();
  std::size_t drain(std::vector<ReceivedDatagram>& out, std::size_t max, boost::system::error_code& ec);
  std::size_t drain_coalesced(std::vector<ReceivedDatagram>& out, std::size_t max, boost::system::error_code& ec,
                              bool& emptied);

  UdpSocketPtr socket_;
  bool coalescing_ = false;
  bool known_empty_ = false;  // the last look at the socket found it empty
  bool took_last_ = false;    // the last call returned datagrams without the socket being found empty
  const velmora::async::Clock& clock_;
  bool lone_after_quiet_ = false;
  velmora::async::MonoTime last_taken_{};  // when the last call returned datagrams
  ByteBuf block_;  // spare room, a whole number of slots (of message rooms when coalescing)
};

// Asio's operations give operation_aborted as a value under `as_tuple`, both when the waiting coroutine was
// cancelled and when the socket was closed under it. This throws it on in the first case, so a cancelled task
// ends as cancelled instead of reading its own cancellation as a broken socket.
boost::asio::awaitable<void> rethrow_if_cancelled(const boost::system::error_code& ec);

// One send attempt that never waits: success, or the error (would_block when the send buffer is full).
boost::system::error_code try_send_to(UdpSocket& socket, std::span<const std::uint8_t> bytes, const UdpEndpoint& to);
// The same on a socket connected to its destination (no address named).
boost::system::error_code try_send_connected(UdpSocket& socket, std::span<const std::uint8_t> bytes);

// Sends, waiting while the send buffer is full.
boost::asio::awaitable<boost::system::error_code> send_to(UdpSocket& socket, std::span<const std::uint8_t> bytes,
                                                          const UdpEndpoint& to);

// Datagrams of one size that follow each other in a batch leave in one segmented send (the kernel cuts the message
// into the same datagrams a send per datagram gives, and builds and routes them once): at most this many datagrams
// and this many bytes in one message.
inline constexpr std::size_t kUdpMaxSegments = 64;
inline constexpr std::size_t kUdpMaxSegmentedBytes = 60000;

// One message of a batched send: datagrams [first, first + count) of the batch. With count > 1 every one of them
// has `segment` bytes except the last, which may be shorter (never empty), and the message is sent segmented.
struct UdpSendRun {
  std::size_t first = 0;
  std::size_t count = 0;
  std::size_t segment = 0;
  bool operator==(const UdpSendRun&) const = default;
};
// Splits datagrams of these sizes into runs, in order, filling at most runs.size() of them (the runs may cover only
// a first part of the sizes); gives the number filled. Without `segmentation` every run holds one datagram.
std::size_t plan_udp_send_runs(std::span<const std::size_t> sizes, bool segmentation, std::span<UdpSendRun> runs);

// What a sender knows about its way out: `segmentation` turns off for good once the kernel refuses a segmented send
// on this socket (no checksum offload on the route, a segment beyond the MTU): from then on one datagram per message.
struct UdpSendPath {
  bool segmentation = true;
  // The socket is connected to the one address this sender sends to: messages then name no address, so the kernel
  // uses the socket's route instead of looking one up for every send.
  bool connected = false;
};

// Sends datagrams[0..n) to one address with as few system calls as possible, waiting while the send buffer is full.
// Stops at the first error that is not would_block and returns it with the number sent before it (the datagrams
// from there on were not sent); the caller decides whether to go on with the rest.
struct BatchSendResult {
  std::size_t sent = 0;
  boost::system::error_code error;
};
boost::asio::awaitable<BatchSendResult> send_batch_to(UdpSocket& socket,
                                                       std::span<const std::span<const std::uint8_t>> datagrams,
                                                       const UdpEndpoint& to, UdpSendPath& path);

}  // namespace tarnwick::tunnel
