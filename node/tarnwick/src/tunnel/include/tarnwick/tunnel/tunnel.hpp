#pragma once
// The tunnel interfaces every transport kind implements, the tunnel description, connection counters and
// traffic counters.
//
// Ownership: tunnels, listeners and connectors are owned objects (unique_ptr) used by one task at a time.
// `split` hands out the two halves once; from then on a reader task and a writer task use them independently.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tarnwick/proto/messages.hpp"
#include "tarnwick/tunnel/packet_def.hpp"
#include "tarnwick/tunnel/tunnel_error.hpp"
#include "tarnwick/tunnel/url.hpp"
#include "velmora/async/bare_wait.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::tunnel {

namespace asio = boost::asio;

template <class T>
using TunnelResult = velmora::Result<T, TunnelError>;
using VoidResult = velmora::Result<void, TunnelError>;

// The description of one tunnel: the protobuf message common.TunnelInfo (addresses as common.Url texts), with
// accessors that give an absent address as none.
using TunnelInfo = ::common::TunnelInfo;
std::string tunnel_type(const TunnelInfo& info);
std::optional<std::string> local_addr(const TunnelInfo& info);
std::optional<std::string> remote_addr(const TunnelInfo& info);
std::optional<std::string> resolved_remote_addr(const TunnelInfo& info);
// Builds an info; an absent address leaves its field unset.
TunnelInfo make_tunnel_info(std::string type, std::optional<std::string> local, std::optional<std::string> remote,
                            std::optional<std::string> resolved_remote);
std::string debug_string(const std::optional<TunnelInfo>& info);

// One item of a receive half: a packet, an error, or (nullopt) the end of the stream.
using StreamItem = std::optional<TunnelResult<ZCPacket>>;

// A stream's reader that can take a packet by a plain call while it waits on an empty stream: the stream's writer,
// running on the reader's thread, then hands a lone packet straight to it instead of storing the packet and
// resuming the reader, which would only take it back out and do the same.
class PlainPacketReader {
 public:
  enum class Took {
    Done,        // the packet is handled; the reader goes on waiting
    WakeReader,  // the packet is taken; the reader has something of its own to wait for (or to report) first
    Declined,    // the packet is still the caller's: it goes into the stream as any other, for the reader to take
  };
  virtual Took take(ZCPacket& packet) = 0;

 protected:
  ~PlainPacketReader() = default;
};

class ZCPacketStream {
 public:
  virtual ~ZCPacketStream() = default;
  virtual asio::awaitable<StreamItem> next() = 0;
  // The next packet when the stream already holds it whole: a plain call, with no coroutine frame and no
  // suspension, for packet loops that would otherwise pay for both on every packet. None means "call next()",
  // which also reports errors and the end; a stream that cannot tell cheaply always answers none.
  virtual std::optional<ZCPacket> try_next() { return std::nullopt; }
  // True when the stream already holds another received packet: a loop can then tell the last packet it has for
  // now from one that others follow right behind. A hint only (a held packet may still be dropped on its way out);
  // a stream that cannot tell cheaply answers false.
  virtual bool holds_packet() const { return false; }
  // For a loop that takes packets by try_next(): what to await until try_next() may give one (or next() has news:
  // the end, an error), without next()'s own frames around the wait. None: await next() instead (the stream holds
  // something already, or cannot wait that way). A wake-up is a hint: try_next() may still give none. The wait is
  // frame-less (see velmora::async::BareWait): awaiting it costs the loop no coroutine frame.
  virtual std::optional<velmora::async::BareWait> wait_readable() { return std::nullopt; }
  // Offers `reader` (null: withdraws the offer) to the stream's writer, for packets that arrive while the reader
  // waits through wait_readable() on `executor`'s thread; the writer calls it only on that thread, never while the
  // reader itself runs. Withdrawing returns once no call is in progress on another thread; the reader withdraws
  // before `reader` goes. False: the stream cannot do this (every packet goes the usual way).
  virtual bool offer_plain_reader(PlainPacketReader* reader, const boost::asio::any_io_executor& executor) {
    (void)reader;
    (void)executor;
    return false;
  }
};

class ZCPacketSink {
 public:
  virtual ~ZCPacketSink() = default;
  // Waits until the sink takes one more packet.
  virtual asio::awaitable<VoidResult> wait_ready() = 0;
  // True when wait_ready() would succeed at once, so push() may follow without awaiting it: the plain-call form
  // of the common case. False means "await wait_ready()" (which may flush, wait or fail).
  virtual bool ready_now() { return false; }
  // Hands one packet over without waiting; only after wait_ready succeeded or ready_now said yes.
  virtual VoidResult push(ZCPacket packet) = 0;
  // What write_now did with a packet.
  enum class WriteNow {
    Refused,  // nothing was written: the packet is still the caller's (possibly re-kinded, with the same bytes)
    Written,  // the whole packet is with the transport; nothing is left to flush
    Queued,   // a part went out and the rest waits in the sink: the caller must see that flush() runs
  };
  // Writes one packet to the transport at once, without waiting and without a flush() behind it, when nothing is
  // queued before it and the transport has room: the plain-call form of push() followed by flush() for a sender
  // that must not wait. An error means the packet is lost, as after a failed flush(). A sink that cannot do this
  // always refuses.
  virtual TunnelResult<WriteNow> write_now(ZCPacket& packet) {
    (void)packet;
    return WriteNow::Refused;
  }
  // True when a pushed packet needs no flush() and flush() never waits (an in-memory ring read by a task of its
  // own): a writer may then hand packets over from its own task, as a queue in front of the sink would.
  virtual bool takes_packets_at_once() const { return false; }
  // Waits until every handed-over packet is written to the transport.
  virtual asio::awaitable<VoidResult> flush() = 0;
  // Flushes, then shuts the send direction.
  virtual asio::awaitable<VoidResult> close() = 0;
};

using StreamPtr = std::unique_ptr<ZCPacketStream>;
using SinkPtr = std::unique_ptr<ZCPacketSink>;

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Takes the two halves out; called once per tunnel (a second call gives null halves).
  virtual std::pair<StreamPtr, SinkPtr> split() = 0;
  virtual std::optional<TunnelInfo> info() const = 0;
};
using TunnelPtr = std::unique_ptr<Tunnel>;
// `Tunnel { info: ... }`
std::string debug_string(const Tunnel& tunnel);

class TunnelConnCounter {
 public:
  virtual ~TunnelConnCounter() = default;
  virtual std::string debug_string() const = 0;
  virtual std::optional<std::uint32_t> get() const = 0;
};
using TunnelConnCounterPtr = std::shared_ptr<TunnelConnCounter>;

// The counter of listeners that do not count their connections.
class FakeTunnelConnCounter final : public TunnelConnCounter {
 public:
  std::string debug_string() const override { return "FakeTunnelConnCounter"; }
  std::optional<std::uint32_t> get() const override { return std::nullopt; }
};

class TunnelListener {
 public:
  virtual ~TunnelListener() = default;
  virtual asio::awaitable<VoidResult> listen() = 0;
  virtual asio::awaitable<TunnelResult<TunnelPtr>> accept() = 0;
  // The same, for a connection to be served on `ex`: a kind whose connections are sockets hands one that waits in
  // the poller of `ex`'s context; the others accept as accept() does.
  virtual asio::awaitable<TunnelResult<TunnelPtr>> accept_on(const asio::any_io_executor& ex) {
    (void)ex;
    return accept();
  }
  // Before listen: a kind that reads for all of its connections in one loop (UDP) runs that loop, and keeps its
  // socket in the poller, of `ex`'s context instead of the caller's, so that its receive system calls leave the
  // caller's thread; the other kinds ignore it.
  virtual void set_receive_executor(const asio::any_io_executor& ex) { (void)ex; }
  virtual Url local_url() const = 0;
  virtual TunnelConnCounterPtr get_conn_counter() const = 0;
};
std::string debug_string(const TunnelListener& listener);

using SocketAddr = asio::ip::tcp::endpoint;

class TunnelConnector {
 public:
  virtual ~TunnelConnector() = default;
  virtual asio::awaitable<TunnelResult<TunnelPtr>> connect() = 0;
  virtual Url remote_url() const = 0;
  virtual void set_bind_addrs(std::vector<SocketAddr> addrs) = 0;
  virtual void set_ip_version(IpVersion version) = 0;
  virtual void set_resolved_addr(SocketAddr addr) { (void)addr; }
};
std::string debug_string(const TunnelConnector& connector);

// The tunnel object of the stream and ring kinds: two take-once halves, the info and optional associated data
// that lives exactly as long as the tunnel object.
class TunnelWrapper final : public Tunnel {
 public:
  TunnelWrapper(StreamPtr reader, SinkPtr writer, std::optional<TunnelInfo> info,
                std::shared_ptr<void> associated = nullptr)
      : info_(std::move(info)), reader_(std::move(reader)), writer_(std::move(writer)),
        associated_(std::move(associated)) {}

  std::pair<StreamPtr, SinkPtr> split() override {
    std::lock_guard lock(halves_mutex_);
    return {std::move(reader_), std::move(writer_)};
  }
  std::optional<TunnelInfo> info() const override { return info_; }

 private:
  std::optional<TunnelInfo> info_;
  std::mutex halves_mutex_;
  StreamPtr reader_;
  SinkPtr writer_;
  std::shared_ptr<void> associated_;
};

// Four traffic counters of one peer connection. Each direction has one writer; they are relaxed atomics so
// that readers on other threads (the pinger, the management API) see whole values.
struct Throughput {
  std::atomic<std::uint64_t> tx_bytes{0};
  std::atomic<std::uint64_t> rx_bytes{0};
  std::atomic<std::uint64_t> tx_packets{0};
  std::atomic<std::uint64_t> rx_packets{0};

  void record_tx(std::uint64_t bytes) {
    tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
    tx_packets.fetch_add(1, std::memory_order_relaxed);
  }
  void record_rx(std::uint64_t bytes) {
    rx_bytes.fetch_add(bytes, std::memory_order_relaxed);
    rx_packets.fetch_add(1, std::memory_order_relaxed);
  }
};
std::string debug_string(const Throughput& t);

// tcp://192.0.2.1:4000 or udp://[2001:db8::1]:4000 for a socket address text; scheme://text for anything else
// (the ring kind passes a UUID). An IPv6 scope ("%2") is left out: a URL host cannot hold one.
Url build_url_from_socket_addr(const std::string& addr, const std::string& scheme);
// The same for an endpoint.
Url build_url_from_endpoint(const SocketAddr& addr, const std::string& scheme);
// unix://path, or none for an unnamed address (empty path) or a path that is not UTF-8.
std::optional<Url> build_unix_url(const std::string& path);

}  // namespace tarnwick::tunnel
