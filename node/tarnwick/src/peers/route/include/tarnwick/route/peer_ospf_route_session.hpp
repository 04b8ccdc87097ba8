#pragma once
// The synchronisation session with one direct neighbour: which record versions the neighbour is known to hold
// (so nothing it confirmed is sent again), which changed records were withheld while their peer had no route, the
// two sides' session ids and initiator flags, and the handle of the session's task.
//
// Threads: the session task and the responder for the same neighbour serialise on `lock`; the version tables are
// concurrent maps whose versions only rise (atomic maxima); flags, ids and counters are atomics.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/route/peer_ospf_route_records.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/semaphore.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::peers {

// The handle of a session's running task; releasing it cancels the task.
class SessionTask {
 public:
  explicit SessionTask(std::uint32_t my_peer_id) : my_peer_id_(my_peer_id) {}
  ~SessionTask();
  bool is_running() const;
  // Stores the handle of a new task, cancelling the one stored before.
  void set(velmora::async::TaskHandle<void> handle);
  std::string debug() const { return std::string("SessionTask { is_running: ") + (is_running() ? "true" : "false") + " }"; }

 private:
  std::uint32_t my_peer_id_;
  mutable std::mutex mutex_;  // guards handle_
  velmora::async::TaskHandle<void> handle_;
};

class SyncRouteSession {
 public:
  SyncRouteSession(std::uint32_t my_peer_id, std::uint32_t dst_peer_id, std::uint64_t my_session_id,
                   velmora::async::Clock& clock);
  ~SyncRouteSession();

  const std::uint32_t my_peer_id;
  const std::uint32_t dst_peer_id;
  velmora::async::ShardedMap<std::uint32_t, VersionAndTouchTime> dst_saved_peer_info_versions{4};
  velmora::async::ShardedMap<std::uint32_t, VersionAndTouchTime> dst_saved_conn_info_version{4};
  velmora::async::ShardedMap<ForeignNetworkKey, VersionAndTouchTime, ForeignNetworkKeyHash>
      dst_saved_foreign_network_versions{4};
  std::mutex unreachable_peers_for_peer_info_mutex;
  std::map<std::uint32_t, std::uint32_t> unreachable_peers_for_peer_info;  // peer -> withheld version
  std::mutex unreachable_peers_for_conn_info_mutex;
  std::map<std::uint32_t, std::uint32_t> unreachable_peers_for_conn_info;
  std::atomic<std::int64_t> last_sync_succ_timestamp{kNever};  // wall ns; kNever: none
  std::atomic<std::uint64_t> my_session_id;
  std::atomic<std::uint64_t> dst_session_id{0};
  std::atomic<bool> we_are_initiator{false};
  std::atomic<bool> dst_is_initiator{false};
  std::atomic<bool> need_sync_initiator_info{false};
  std::atomic<std::uint32_t> rpc_tx_count{0};
  std::atomic<std::uint32_t> rpc_rx_count{0};
  SessionTask task;
  velmora::async::Mutex lock;  // serialises a pass of the session task and a request of this neighbour

  static constexpr std::int64_t kNever = INT64_MIN;

  bool dst_has_peer_info_version(std::uint32_t peer_id, std::uint32_t version);
  bool dst_has_conn_info_version(std::uint32_t peer_id, std::uint32_t version);
  // A new id from the neighbour clears what this side assumed it holds (not the foreign-network versions).
  void note_dst_session_id(std::uint64_t session_id);
  void raise_saved_peer_info_versions(const peer_rpc::RoutePeerInfos& infos, std::uint32_t excluded);
  void raise_saved_conn_info_versions(const peer_rpc::RouteConnPeerList& list, std::uint32_t excluded);
  void raise_saved_conn_info_versions(const peer_rpc::RouteConnBitmap& bitmap, std::uint32_t excluded);
  void raise_saved_foreign_network_versions(const peer_rpc::RouteForeignNetworkInfos& infos, std::uint32_t excluded);
  // Moves last_sync_succ_timestamp forward to `wall_ns`, never back.
  void advance_last_sync(std::int64_t wall_ns);
  // Removes saved versions not touched for more than 60 s.
  void purge_untouched_saved_versions();
  std::string session_line() const;
  std::string debug() const;

 private:
  std::int64_t now_ns() const;
  velmora::async::Clock& clock_;
};

}  // namespace tarnwick::peers
