#pragma once
// The center's side of the peer center: the links every member reports (reporter, direct peer, latency), merged
// into one map, a digest of the set of links so that a member whose copy is current gets no map, and the expiry
// of links nobody reports any more.
//
// A report is accepted only from the node it describes (the RPC's sender) and only within bounds: a member cannot
// have more direct peers than the network has nodes, and the map as a whole has a fixed ceiling. Refused reports
// change nothing and are counted by reason.
//
// Threads: both operations and the expiry pass may run at once on several threads; each map shard has its own
// lock and nothing waits between the first and the last step of an operation.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <shared_mutex>
#include <unordered_map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "peer_rpc.pb.h"
#include "tarnwick/common/drop_counters.hpp"
#include "tarnwick/common/rate_limited_log.hpp"
#include "tarnwick/proto/rpc_controller.hpp"
#include "tarnwick/proto/rpc_error.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/sharded_map.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::peer_center {

// A reported link: `src` reported `dst` as directly connected. Ordered by src, then dst.
struct SrcDstPeerPair {
  std::uint32_t src = 0;
  std::uint32_t dst = 0;
  bool operator==(const SrcDstPeerPair&) const = default;
  auto operator<=>(const SrcDstPeerPair&) const = default;
};
struct SrcDstPeerPairHash {
  std::size_t operator()(const SrcDstPeerPair& p) const {
    return static_cast<std::size_t>((std::uint64_t{p.src} << 32 | p.dst) * 0x9e3779b97f4a7c15ULL);
  }
};

struct PeerCenterInfoEntry {
  peer_rpc::DirectConnectedPeerInfo info;  // as reported
  velmora::async::MonoTime update_time;    // when the last report carrying this link was taken in
};

// The reported links, sharded by reporter so that one report touches one shard under one lock. Each shard has its
// own reader-writer lock; visits go shard by shard, so they see no single snapshot of the whole map.
class PeerLinkMap {
 public:
  using DirectPeers = google::protobuf::Map<std::uint32_t, peer_rpc::DirectConnectedPeerInfo>;

  // Links held.
  std::size_t len() const { return count_.load(std::memory_order_relaxed); }
  bool contains(SrcDstPeerPair link) const;
  // Sets (src, dst) to (info, now) for every entry of `peers`; returns how many links are new.
  std::size_t upsert(std::uint32_t src, const DirectPeers& peers, velmora::async::MonoTime now);
  // f(SrcDstPeerPair, const PeerCenterInfoEntry&) for every link, under the shard's read lock.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      for (const auto& [src, row] : shard.rows) {
        for (const auto& [dst, entry] : row) f(SrcDstPeerPair{src, dst}, entry);
      }
    }
  }
  // Keeps the links for which keep(const PeerCenterInfoEntry&) is true; returns how many went.
  template <class Keep>
  std::size_t retain(Keep&& keep) {
    std::size_t removed = 0;
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      for (auto row = shard.rows.begin(); row != shard.rows.end();) {
        removed += std::erase_if(row->second, [&](const auto& link) { return !keep(link.second); });
        row = row->second.empty() ? shard.rows.erase(row) : std::next(row);
      }
    }
    count_.fetch_sub(removed, std::memory_order_relaxed);
    return removed;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;  // guards rows
    std::unordered_map<std::uint32_t, std::unordered_map<std::uint32_t, PeerCenterInfoEntry>> rows;
  };
  static constexpr std::size_t kShards = 16;
  Shard& shard_of(std::uint32_t src) { return shards_[(src * 0x9e3779b9u) >> 28]; }
  const Shard& shard_of(std::uint32_t src) const { return shards_[(src * 0x9e3779b9u) >> 28]; }
  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> count_{0};
};

// A link is forgotten once no report carried it for this long; the expiry pass runs at this interval.
inline constexpr std::chrono::seconds kReportLifetime{180};
inline constexpr std::chrono::seconds kExpiryInterval{10};
// A report lists at most this many direct peers (and never more than the network has other nodes).
inline constexpr std::size_t kMaxDirectPeersPerReport = 1024;
// The map holds at most this many links; a report that would add links beyond it is refused.
inline constexpr std::size_t kMaxGlobalPeerPairs = 65536;

enum class ReportRefusal : std::uint8_t {
  NoSender,            // the call did not come over the peer network
  ReporterMismatch,    // the body names another reporter than the sender
  TooManyDirectPeers,  // more direct peers than the network has nodes, or than the ceiling
  MapFull,             // the new links would pass the map's ceiling
  Count
};
std::string_view drop_reason_name(ReportRefusal reason);

// How many other nodes the served network knows (its route list); a report may list at most this many peers.
// Unset: only the fixed ceiling applies.
using KnownPeerCount = std::function<std::size_t()>;
// Reads the network's route list again, so that KnownPeerCount answers what the route knows now.
using KnownPeerRefresh = std::function<boost::asio::awaitable<void>()>;

struct PeerCenterServerData {
  PeerCenterServerData(velmora::async::Clock& c, KnownPeerCount known, KnownPeerRefresh refresh = {})
      : clock(c), known_peer_count(std::move(known)), refresh_known_peer_count(std::move(refresh)) {}

  PeerLinkMap global_peer_map;
  velmora::async::ShardedMap<std::uint32_t, velmora::async::MonoTime> peer_report_time{16};
  std::atomic<std::uint64_t> digest{0};
  // Raised whenever a link enters or leaves the map; the digest is recomputed only when it moved since the
  // digest was last computed (kNeverComputed before the first report).
  std::atomic<std::uint64_t> pair_set_version{0};
  static constexpr std::uint64_t kNeverComputed = ~std::uint64_t{0};
  std::atomic<std::uint64_t> digest_version{kNeverComputed};
  velmora::async::Clock& clock;
  KnownPeerCount known_peer_count;
  KnownPeerRefresh refresh_known_peer_count;
  common::DropCounters<ReportRefusal> refused;
  // A refused report repeats every few seconds from a misbehaving member: one line per reason and interval.
  common::RateLimitedLog refusal_log{clock, std::chrono::seconds(10), static_cast<std::size_t>(ReportRefusal::Count)};
};

// SipHash-1-3 with zero keys over the map's links sorted by (src, dst), each written as src then dst, 4 bytes
// little-endian each. Only the set of links counts; an empty map gives the hash of empty input.
std::uint64_t compute_global_digest(const PeerCenterServerData& data);

// Removes the links and report times that are kReportLifetime old or older at `now`; returns the links removed.
std::size_t expire_reports_once(PeerCenterServerData& data);

class PeerCenterServer {
 public:
  // Starts the expiry pass on `ex`; it holds the data weakly and ends when the last server copy is gone.
  static PeerCenterServer create(boost::asio::any_io_executor ex, velmora::async::Clock& clock,
                                 KnownPeerCount known_peer_count = {}, KnownPeerRefresh refresh_known_peer_count = {});

  // Stores the reporter's links. The reporter is the call's sender (controller.from_peer_id); a body that names
  // someone else, or a report beyond the bounds, is refused with an ExecutionError and counted.
  proto::RpcResult<peer_rpc::ReportPeersResponse> report_peers(const proto::BaseController& controller,
                                                               const peer_rpc::ReportPeersRequest& request);
  // Awaited before report_peers: when the report comes from its own reporter and lists more direct peers than the
  // known count allows, the count is read afresh first. It is only as new as its last reading, and the route list
  // grows as nodes join: a report naming a node that joined since then is no report beyond the bounds.
  boost::asio::awaitable<void> refresh_known_peers_for(const proto::BaseController& controller,
                                                       const peer_rpc::ReportPeersRequest& request) const;
  // The whole map with the digest; an empty answer without digest when the caller's non-zero digest is current.
  peer_rpc::GetGlobalPeerMapResponse get_global_peer_map(const proto::BaseController& controller,
                                                         const peer_rpc::GetGlobalPeerMapRequest& request) const;

  const std::shared_ptr<PeerCenterServerData>& data() const { return data_; }
  std::uint64_t refused(ReportRefusal reason) const { return data_->refused.get(reason); }
  // PeerCenterServer { data: PeerCenterServerData { global_peer_map, peer_report_time, digest }, tasks }.
  std::string debug_string() const;

 private:
  PeerCenterServer(std::shared_ptr<PeerCenterServerData> data, std::shared_ptr<velmora::async::ReapedTaskSet> tasks)
      : data_(std::move(data)), tasks_(std::move(tasks)) {}
  std::shared_ptr<PeerCenterServerData> data_;
  std::shared_ptr<velmora::async::ReapedTaskSet> tasks_;
};

}  // namespace tarnwick::peer_center
