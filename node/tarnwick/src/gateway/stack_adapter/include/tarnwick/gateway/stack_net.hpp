#pragma once
// A user-space TCP/IP stack over two packet queues: the node pushes the IPv4 packets that peers address to the
// stack's own address, and takes the packets the stack emits; code opens TCP listeners and streams on it as on
// kernel sockets.
//
// Threads: all stacks of a process share one TCP/IP library, which runs one job at a time under one lock. Every
// operation below may be called from any task on any executor: its step runs at once on the caller's thread (a
// stream's owner and the node's packets then need no other thread), a step that waits runs again on whichever
// thread wakes it (the caller's, or the process's stack thread, which keeps the library's timers), and the caller
// is resumed on its own executor. Handles may be destroyed on any thread. Waiting operations end with
// StackErrc::aborted when the calling task is cancelled.
//
// Ownership: StackNet::create hands out a shared handle; streams and listeners keep their stack alive. Destroying
// the last of them removes the stack and resets its connections.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/async/channel.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::gateway {

enum class StackErrc {
  unaddressable,  // a destination or local endpoint the stack cannot use (port 0, unspecified address)
  broken_pipe,    // write or flush on a stream that can no longer send
  reset,          // the peer reset the connection, or it was aborted
  refused,        // the stack refused the step (no memory, too many connections, address in use)
  aborted,        // the waiting task was cancelled, or the stack went away
  unavailable,    // the process's stack could not be set up (its library is not bound to our hooks)
  truncated,      // a datagram longer than the buffer given to receive it (the datagram is gone)
};

struct StackError {
  StackErrc code;
  std::string message;
};

template <class T>
using StackResult = velmora::Result<T, StackError>;

struct StackTcpBuffers {
  // The receive window each connection announces (below 64 KiB toward a peer that does not scale windows). The
  // stack's SYNs offer the window scale this needs.
  std::uint32_t receive = 16384;
  // How much unacknowledged data a stream takes from its writer before writes wait (at most three writes of 64 KiB:
  // the library's bound on queued segments stops it there whatever this says).
  std::uint32_t send = 16384;
};

struct StackConfig {
  boost::asio::ip::address_v4 address;
  std::uint8_t prefix_length = 24;
  std::uint16_t mtu = 1280;
  StackTcpBuffers tcp;
  // Packets waiting in each direction; beyond it, packets from the node are dropped (counted) and packets the stack
  // emits are dropped (TCP sends them again).
  std::size_t queue_limit = 1000;
  // Connections (listeners included) open on this stack at once; more are refused. The stack's connection lookup is
  // linear in the number of connections of the whole process.
  std::size_t max_connections = 4096;
  // Established connections a listener holds for accept() before it resets new ones.
  std::size_t accept_backlog = 16;
  // Handshakes a stack's listeners have answered and not yet completed (SYNs are the peers' doing). A SYN past it
  // drops the oldest such handshake, silently: a flood of SYNs ages out its own, and a new source's SYN still gets
  // its answer.
  std::size_t max_half_open = 4096;
  // Each UDP socket queues at most this many received datagrams and payload bytes; more are dropped (counted).
  std::size_t udp_receive_slots = 32;
  std::size_t udp_receive_bytes = 8192;
  // The longest datagram a UDP socket sends; longer ones are refused whole.
  std::size_t udp_send_bytes = 8192;
};

struct StackCounters {
  std::atomic<std::uint64_t> input_accepted{0};
  std::atomic<std::uint64_t> input_dropped_filter{0};  // not for this stack's address, or malformed
  std::atomic<std::uint64_t> input_dropped_full{0};
  std::atomic<std::uint64_t> output_packets{0};
  std::atomic<std::uint64_t> output_dropped_full{0};
  std::atomic<std::uint64_t> connections_refused{0};  // over max_connections or a full accept backlog
  std::atomic<std::uint64_t> half_open_dropped{0};    // handshakes dropped for a newer SYN past max_half_open
  std::atomic<std::uint64_t> udp_dropped_full{0};    // datagrams for a UDP socket whose receive queue was full
  std::atomic<std::uint64_t> time_wait_reused{0};     // TIME_WAIT connections ended by a new SYN on their ports
};

class StackTcpStream;
class StackTcpListener;
class StackUdpSocket;

namespace detail {
struct StackCore;
struct TcpConn;
struct TcpListenState;
struct UdpConn;
}  // namespace detail

class StackNet {
 public:
  // Builds a stack with its own address. Fails when the stack library is not bound to this program's hooks or when
  // the process already has its most stacks (255).
  static StackResult<std::shared_ptr<StackNet>> create(const StackConfig& config);
  ~StackNet();
  StackNet(const StackNet&) = delete;
  StackNet& operator=(const StackNet&) = delete;

  // Node to stack: queues one IPv4 packet (copied). Returns false when it was dropped: not addressed to this
  // stack, malformed, or the queue is full. Any thread, never waits.
  //
  // `more_follows`: the caller has more packets for stacks right behind this one. The packet then waits for them
  // (one job of the library takes them all) until this thread calls run_held_stack_input() or pushes a packet
  // without it; the caller must do one of these before it waits for anything.
  bool push_packet(std::span<const std::uint8_t> packet, bool more_follows = false);
  // Stack to node: the packets the stack emits, one IPv4 packet each. Taken once; later calls give an empty
  // receiver.
  velmora::async::Receiver<std::vector<std::uint8_t>> take_packets();
  // Hands a packet taken from take_packets() back once its bytes are used: the stack fills it again instead of
  // allocating a buffer per packet (freeing on another thread what the stack thread allocated costs both threads
  // the allocator's lock). Optional; any thread, never waits. Keeps at most as many as the output queue holds.
  void recycle(std::vector<std::uint8_t> packet);
  // The same for many at once (one lock for all), taken out of `packets`.
  void recycle(std::vector<std::vector<std::uint8_t>>& packets);

  // 10001 first, then on to 60001, then 10000 and around again; does not know whether a port is in use.
  std::uint16_t next_port();

  // Listens on the stack's address; port 0 takes next_port().
  boost::asio::awaitable<StackResult<StackTcpListener>> tcp_bind(std::uint16_t port);
  // Connects from (stack address, local_port; 0 takes next_port()) to the destination; waits until established
  // or failed (reset, refused). Bound it with a time-out of your own: a lost SYN is retried by the stack.
  boost::asio::awaitable<StackResult<StackTcpStream>> tcp_connect(boost::asio::ip::address_v4 destination,
                                                                  std::uint16_t port, std::uint16_t local_port = 0);
  // The same, but the stream comes back as soon as the SYN is queued: bytes written before the handshake ends wait
  // in the stack and leave with its last ACK instead of one turn after it. Wait with established() before reading.
  boost::asio::awaitable<StackResult<StackTcpStream>> tcp_open(boost::asio::ip::address_v4 destination,
                                                               std::uint16_t port, std::uint16_t local_port = 0);

  // A UDP socket on the stack's address; port 0 takes next_port(). Fails with `refused` when the port is taken.
  boost::asio::awaitable<StackResult<StackUdpSocket>> udp_bind(std::uint16_t port);

  boost::asio::ip::address_v4 address() const;
  const StackCounters& counters() const;

 private:
  explicit StackNet(std::shared_ptr<detail::StackCore> core);
  std::shared_ptr<detail::StackCore> core_;
};

struct TcpEndpoint {
  boost::asio::ip::address_v4 address;
  std::uint16_t port = 0;
};

class StackTcpStream {
 public:
  StackTcpStream(StackTcpStream&&) noexcept;
  StackTcpStream& operator=(StackTcpStream&&) noexcept;
  // A stream whose sending side was shut down and whose peer's end was read closes normally (its TIME_WAIT stays
  // inside the stack); any other stream is reset, so that the far side learns of it at once.
  ~StackTcpStream();

  // Waits until the handshake of a stream from tcp_open ended (at once for any other stream); fails as
  // tcp_connect does (reset, refused).
  boost::asio::awaitable<StackResult<void>> established();
  // Some bytes into `buffer`; 0 means the peer ended its side and every byte was read.
  boost::asio::awaitable<StackResult<std::size_t>> read_some(std::span<std::uint8_t> buffer);
  // What read_some would give at once, by a plain call on this thread; nothing when it would wait (or this thread
  // runs a job of the stack). Not while a read_some of the stream waits.
  std::optional<StackResult<std::size_t>> read_ready(std::span<std::uint8_t> buffer);
  // Takes some of `bytes` (at least one unless it fails); broken_pipe once the stream cannot send.
  boost::asio::awaitable<StackResult<std::size_t>> write_some(std::span<const std::uint8_t> bytes);
  // All of `bytes`.
  boost::asio::awaitable<StackResult<void>> write_all(std::span<const std::uint8_t> bytes);
  // Ends the sending side (FIN after the queued data) and waits until the peer acknowledged all of it.
  boost::asio::awaitable<StackResult<void>> shutdown();

  TcpEndpoint local() const { return local_; }
  TcpEndpoint peer() const { return peer_; }

 private:
  friend class StackNet;
  friend class StackTcpListener;
  StackTcpStream(std::shared_ptr<detail::StackCore> core, std::shared_ptr<detail::TcpConn> conn, TcpEndpoint local,
                 TcpEndpoint peer);
  void release();
  std::shared_ptr<detail::StackCore> core_;
  std::shared_ptr<detail::TcpConn> conn_;
  TcpEndpoint local_;
  TcpEndpoint peer_;
};

class StackTcpListener {
 public:
  StackTcpListener(StackTcpListener&&) noexcept;
  StackTcpListener& operator=(StackTcpListener&&) noexcept;
  // Stops listening; connections not yet accepted are reset.
  ~StackTcpListener();

  // The next established connection. One accept at a time per listener.
  boost::asio::awaitable<StackResult<StackTcpStream>> accept();
  std::uint16_t port() const { return port_; }

 private:
  friend class StackNet;
  StackTcpListener(std::shared_ptr<detail::StackCore> core, std::shared_ptr<detail::TcpListenState> state,
                   std::uint16_t port);
  void release();
  std::shared_ptr<detail::StackCore> core_;
  std::shared_ptr<detail::TcpListenState> state_;
  std::uint16_t port_ = 0;
};

struct UdpReceived {
  std::size_t size = 0;
  TcpEndpoint from;
};

class StackUdpSocket {
 public:
  StackUdpSocket(StackUdpSocket&&) noexcept;
  StackUdpSocket& operator=(StackUdpSocket&&) noexcept;
  // Closes the socket; datagrams still queued are dropped.
  ~StackUdpSocket();

  // The oldest queued datagram into `buffer`, waiting for one; `truncated` when it is longer than `buffer` (it is
  // dropped then, and the next call gets the next one). One receive at a time per socket.
  boost::asio::awaitable<StackResult<UdpReceived>> recv_from(std::span<std::uint8_t> buffer);
  // One datagram (the stack fragments it past the MTU); `unaddressable` for an unspecified address or port 0,
  // `refused` past the socket's longest datagram. Never waits for room.
  boost::asio::awaitable<StackResult<std::size_t>> send_to(std::span<const std::uint8_t> bytes,
                                                           boost::asio::ip::address_v4 destination,
                                                           std::uint16_t port);

  TcpEndpoint local() const { return local_; }

 private:
  friend class StackNet;
  StackUdpSocket(std::shared_ptr<detail::StackCore> core, std::shared_ptr<detail::UdpConn> conn, TcpEndpoint local);
  void release();
  std::shared_ptr<detail::StackCore> core_;
  std::shared_ptr<detail::UdpConn> conn_;
  TcpEndpoint local_;
};

// Runs, in one job, the input this thread held back for its stacks (push_packet with `more_follows`), if any.
void run_held_stack_input();

// Whether the stack library calls this program's versions of the functions the stacks depend on (the deferred
// callbacks, the initial sequence numbers, the route lookup, the window set on new connections). Checked by
// StackNet::create; the program checks it at start-up.
StackResult<void> check_stack_hooks();

}  // namespace tarnwick::gateway
