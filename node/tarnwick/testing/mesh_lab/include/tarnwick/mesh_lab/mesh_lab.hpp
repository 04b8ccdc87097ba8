#pragma once
// Mesh nodes in network namespaces of their own, for tests and benchmarks that carry real IP traffic over the
// node's data path. Each node is a thread that entered its namespace and runs the node's runtime (one io_context):
// its GlobalCtx, its listeners, its peer manager, and a TUN device bridged to the peer manager (IP packets read
// from the TUN go to send_msg_by_ip, packets of the NIC channel are written back to the TUN). Programs run inside
// a node's namespace see the TUN as an ordinary interface with the node's virtual address.
//
//   MeshLab lab;
//   MeshNode& a = lab.add_node({.peer_id = 1, .virtual_cidr = "10.144.0.1/24"});
//   MeshNode& b = lab.add_node({.peer_id = 2, .virtual_cidr = "10.144.0.2/24"});
//   lab.link(a, b);                                // a veth pair between their namespaces
//   lab.connect(a, b, Transport::udp);             // a dials b's UDP listener; both admit the connection
//   lab.add_route(a, b);  lab.add_route(b, a);     // static test routes: who owns which virtual address
//   a.run({"ping", "-c", "3", b.virtual_ip()});
//
// Routes: unless NodeOptions::make_route_factory gives a routing algorithm, every node has a static route installed in its peer manager; add_route(from, to, via) tells `from` that
// `to`'s virtual address belongs to `to`, that its next hop is `via` (default: `to` itself), and gives `to`'s
// route record (a member of this network with its static key, so RPC towards it is encrypted: by the network
// cipher without secure mode, by a relay session under it).
// Teardown: the lab stops every node (peer manager, listeners, tunnels, bridge) on its own thread, then removes
// the namespaces. Everything a node does runs on its thread (with connection workers: its connections and its
// TUN writer on those); on_runtime() is the way in from the test's thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/peers/peer_manager.hpp"
#include "velmora/testing/netns.hpp"

namespace tarnwick::mesh_lab {

enum class Transport { udp, tcp };

// The static key pair of a credential an admin node minted (Base64, as its store keeps them).
struct CredentialKeys {
  std::string private_key_base64;
  std::string public_key_base64;
};

struct NodeOptions {
  std::uint32_t peer_id = 0;
  std::string virtual_cidr;  // the node's own virtual address and network, e.g. "10.144.0.1/24"
  std::string network_name = "mesh-lab";
  std::string network_secret = "mesh-lab-secret";
  bool secure_mode = true;
  int mtu = 1380;                  // of the TUN device
  // The TUN device offers the kernel checksum and TCP segmentation offload: the bridge cuts the kernel's TCP
  // super-packets into the IP packets the MTU allows before they enter the mesh, and hands runs of received TCP
  // segments of one flow back as one super-packet. The mesh carries the same packets either way.
  bool tun_offloads = true;
  // The packets the TUN device queues for the node's reader (0: the kernel's default, 500). A burst of the local
  // senders longer than this, while the reader is off the CPU, is dropped at the device.
  int tun_tx_queue_length = 0;
  std::uint16_t listen_port = 11010;  // UDP and TCP listeners on 0.0.0.0 with this port
  std::string hint = "mn";         // a few letters for the namespace's name
  // The routing algorithm, made on the node's executor (e.g. peers::peer_ospf_route_factory). Empty: the static
  // test route (add_route) is installed instead; with a routing algorithm the static route stays unused.
  std::function<peers::PeerManager::RouteFactory(boost::asio::any_io_executor)> make_route_factory;
  // A node admitted under a credential: it holds no network secret and its static key pair is the credential's
  // (secure mode is then always on). Absent: a generated key pair and network_secret.
  std::optional<CredentialKeys> credential = std::nullopt;
  // Connection workers as `multi_thread` makes them (common::conn_worker_count): 0 keeps every connection on the
  // node's thread.
  std::size_t conn_workers = 0;
  // Connections go to the workers alone, never to the node's thread (see common::ConnWorkers::Turns).
  bool conns_on_workers_only = false;
};

// Counters of the TUN bridge (the node's own view of what crossed its interface). Packets are the IP packets the
// mesh carries; reads and writes are the kernel's own units (with offloads, one super-packet is one read or write
// and several packets; the kernel's interface counters count those units).
struct BridgeCounters {
  std::uint64_t from_tun_packets = 0, from_tun_bytes = 0;  // read from the TUN, handed to send_msg_by_ip
  std::uint64_t to_tun_packets = 0, to_tun_bytes = 0;      // written to the TUN from the NIC channel
  std::uint64_t from_tun_reads = 0, to_tun_writes = 0;
  std::uint64_t send_failures = 0;                         // send_msg_by_ip said no
  std::uint64_t to_tun_dropped = 0;                        // packets of writes the TUN refused (its queue was full)
  std::uint64_t from_tun_malformed = 0;                    // reads whose offload header could not be followed
};

class MeshNode {
 public:
  MeshNode(velmora::testing::NetNs& ns, NodeOptions options);
  ~MeshNode();
  MeshNode(const MeshNode&) = delete;
  MeshNode& operator=(const MeshNode&) = delete;

  const NodeOptions& options() const { return options_; }
  std::uint32_t peer_id() const { return options_.peer_id; }
  velmora::testing::NetNs& ns() const { return ns_; }
  const std::string& tun_name() const { return tun_name_; }
  // The node's static Noise public key (32 raw bytes).
  const std::string& noise_public_key() const { return noise_public_key_; }
  // The virtual address without its prefix length.
  std::string virtual_ip() const;

  // Runs `make()`'s coroutine on the node's runtime and waits (up to `limit`) for its value. Exceptions of the
  // coroutine are rethrown here.
  template <class T>
  T on_runtime(std::function<boost::asio::awaitable<T>()> make,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(io_, run_into<T>(std::move(make), promise), boost::asio::detached);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("node runtime did not answer");
    return future.get();
  }

  // A program inside the node's namespace.
  velmora::testing::ProcessResult run(const std::vector<std::string>& argv,
                                      const velmora::testing::ProcessOptions& options = {}) const {
    return ns_.run(argv, options);
  }

  // Owned by the node's runtime: use them from on_runtime (or for thread-safe reads).
  const peers::PeerManagerPtr& peer_manager() const { return peer_manager_; }
  const global_ctx::GlobalCtxPtr& global_ctx() const { return global_ctx_; }
  peers::StaticRoute& static_route() const;

  // The kernel thread ids of the node's thread and of its connection workers (named <hint>-c1, ...), which carry
  // all of its work: for their CPU times and affinity.
  std::vector<int> thread_ids() const;

  BridgeCounters bridge_counters() const;
  // The text of the last send_msg_by_ip failure of the bridge (empty when none).
  std::string last_send_error() const;

  // Dials `url` (udp:// or tcp://) from this node and adds the tunnel as a client connection; the remote's peer id.
  peers::CommonResult<std::uint32_t> dial(const std::string& url);

  template <class T>
  static boost::asio::awaitable<void> run_into(std::function<boost::asio::awaitable<T>()> make,
                                               std::shared_ptr<std::promise<T>> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await make();
        promise->set_value();
      } else {
        promise->set_value(co_await make());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  // The node's runtime-side state (TUN, bridge, listeners, route); opaque outside the lab.
  struct Runtime;

 private:
  void start();
  void stop();

  velmora::testing::NetNs& ns_;
  NodeOptions options_;
  std::string tun_name_ = "tw0";
  std::string noise_public_key_;
  // Before io_: destroyed after it, so that what io_ still holds of a connection goes while their contexts exist.
  std::shared_ptr<common::ConnWorkers> conn_workers_;
  boost::asio::io_context io_{1};  // run by its one thread alone
  std::thread thread_;
  std::atomic<int> thread_id_{0};
  std::unique_ptr<Runtime> runtime_;
  global_ctx::GlobalCtxPtr global_ctx_;
  peers::PeerManagerPtr peer_manager_;
};

class MeshLab {
 public:
  MeshLab() = default;
  ~MeshLab();
  MeshLab(const MeshLab&) = delete;
  MeshLab& operator=(const MeshLab&) = delete;

  // A node in a new namespace, running (listeners up, TUN up with its address) when this returns.
  MeshNode& add_node(NodeOptions options);

  struct Link {
    std::string a_ip, b_ip;  // underlay addresses of the two ends
    std::string a_if, b_if;  // the veth ends' names in a's and b's namespace
  };
  // A veth pair between the two nodes' namespaces with addresses of a subnet of its own (10.200.<n>.1/.2).
  Link link(MeshNode& a, MeshNode& b);
  // `a` dials `b`'s listener over the link made by link(a, b) (made now when missing) and both admit it.
  std::uint32_t connect(MeshNode& a, MeshNode& b, Transport transport);
  // Static test route at `from`: `to`'s virtual address is `to`'s, reached through `via` (default: `to`).
  void add_route(MeshNode& from, MeshNode& to, MeshNode* via = nullptr);

  velmora::testing::NetLab& net() { return net_; }

 private:
  struct LinkRecord {
    MeshNode* a;
    MeshNode* b;
    Link link;
  };
  velmora::testing::NetLab net_;  // destroyed last: the nodes go first
  std::deque<std::unique_ptr<MeshNode>> nodes_;
  std::vector<LinkRecord> links_;
};

}  // namespace tarnwick::mesh_lab
