#include "tarnwick/peer_center/server.hpp"

#include <algorithm>
#include <vector>

#include "tarnwick/common/siphash.hpp"
#include "velmora/base/byte_order.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peer_center {

namespace {

constexpr std::string_view kTarget = "tarnwick::peer_center::server";
using velmora::async::MonoTime;

proto::RpcResult<peer_rpc::ReportPeersResponse> refuse(PeerCenterServerData& data, ReportRefusal reason,
                                                       std::string text, std::uint32_t sender,
                                                       std::uint32_t reporter) {
  data.refused.add(reason);
  data.refusal_log.event(static_cast<std::size_t>(reason), velmora::log::Level::Warn, kTarget,
                                "report_peers refused", [&] {
                                  return std::vector<velmora::log::Field>{{"reason", std::string(drop_reason_name(reason))},
                                                                          {"sender", std::to_string(sender)},
                                                                          {"my_peer_id", std::to_string(reporter)}};
                                });
  return velmora::err(proto::RpcError::execution(std::move(text)));
}

bool aged_out(MonoTime now, MonoTime recorded) { return now >= recorded && now - recorded >= kReportLifetime; }

std::string time_text(MonoTime t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) + "ms";
}

// Holds the data only weakly between passes: the last server copy going ends the task.
boost::asio::awaitable<void> expire_reports(std::weak_ptr<PeerCenterServerData> weak, velmora::async::Clock& clock) {
  for (;;) {
    co_await clock.sleep_for(kExpiryInterval);
    auto data = weak.lock();
    if (!data) co_return;
    expire_reports_once(*data);
  }
}

}  // namespace

bool PeerLinkMap::contains(SrcDstPeerPair link) const {
  const Shard& shard = shard_of(link.src);
  std::shared_lock lock(shard.mutex);
  auto row = shard.rows.find(link.src);
  return row != shard.rows.end() && row->second.contains(link.dst);
}

std::size_t PeerLinkMap::upsert(std::uint32_t src, const DirectPeers& peers, MonoTime now) {
  if (peers.empty()) return 0;
  Shard& shard = shard_of(src);
  std::size_t fresh = 0;
  {
    std::unique_lock lock(shard.mutex);
    auto& row = shard.rows[src];
    for (const auto& [dst, info] : peers) {
      auto [it, inserted] = row.try_emplace(dst);
      it->second.info = info;
      it->second.update_time = now;
      fresh += inserted ? 1 : 0;
    }
  }
  count_.fetch_add(fresh, std::memory_order_relaxed);
  return fresh;
}

std::string_view drop_reason_name(ReportRefusal reason) {
  switch (reason) {
    case ReportRefusal::NoSender: return "no_sender";
    case ReportRefusal::ReporterMismatch: return "reporter_mismatch";
    case ReportRefusal::TooManyDirectPeers: return "too_many_direct_peers";
    case ReportRefusal::MapFull: return "map_full";
    case ReportRefusal::Count: break;
  }
  return "unknown";
}

std::uint64_t compute_global_digest(const PeerCenterServerData& data) {
  std::vector<SrcDstPeerPair> keys;
  keys.reserve(data.global_peer_map.len());
  data.global_peer_map.for_each([&](const SrcDstPeerPair& key, const PeerCenterInfoEntry&) { keys.push_back(key); });
  std::sort(keys.begin(), keys.end());
  std::vector<std::uint8_t> bytes(keys.size() * 8);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    velmora::store_le32(&bytes[i * 8], keys[i].src);
    velmora::store_le32(&bytes[i * 8 + 4], keys[i].dst);
  }
  common::SipHasher13 hasher(0, 0);
  hasher.write(bytes);
  return hasher.finish();
}

std::size_t expire_reports_once(PeerCenterServerData& data) {
  // The clock is read again for every entry: a long pass must not keep entries that aged meanwhile.
  data.peer_report_time.retain(
      [&](const std::uint32_t&, const MonoTime& at) { return !aged_out(data.clock.now(), at); });
  const std::size_t removed = data.global_peer_map.retain(
      [&](const PeerCenterInfoEntry& e) { return !aged_out(data.clock.now(), e.update_time); });
  if (removed > 0) data.pair_set_version.fetch_add(1);
  return removed;
}

PeerCenterServer PeerCenterServer::create(boost::asio::any_io_executor ex, velmora::async::Clock& clock,
                                          KnownPeerCount known_peer_count, KnownPeerRefresh refresh_known_peer_count) {
  auto data = std::make_shared<PeerCenterServerData>(clock, std::move(known_peer_count),
                                                     std::move(refresh_known_peer_count));
  auto tasks = std::make_shared<velmora::async::ReapedTaskSet>(ex);
  tasks->spawn(expire_reports(data, clock), "peer center report expiry");
  return PeerCenterServer(std::move(data), std::move(tasks));
}

boost::asio::awaitable<void> PeerCenterServer::refresh_known_peers_for(
    const proto::BaseController& controller, const peer_rpc::ReportPeersRequest& request) const {
  // Only for a report that would pass every other check: a sender naming someone else makes the center read
  // nothing.
  const PeerCenterServerData& data = *data_;
  if (!data.known_peer_count || !data.refresh_known_peer_count) co_return;
  if (!controller.from_peer_id || *controller.from_peer_id != request.my_peer_id()) co_return;
  const std::size_t count =
      request.has_peer_infos() ? static_cast<std::size_t>(request.peer_infos().direct_peers().size()) : 0;
  if (count > kMaxDirectPeersPerReport || count <= data.known_peer_count()) co_return;
  co_await data.refresh_known_peer_count();
}

proto::RpcResult<peer_rpc::ReportPeersResponse> PeerCenterServer::report_peers(
    const proto::BaseController& controller, const peer_rpc::ReportPeersRequest& request) {
  VELMORA_LOG_DEBUG(kTarget, "receive report_peers");
  PeerCenterServerData& data = *data_;
  const std::uint32_t reporter = request.my_peer_id();
  if (!controller.from_peer_id) {
    return refuse(data, ReportRefusal::NoSender, "report_peers needs a peer sender", 0, reporter);
  }
  const std::uint32_t sender = *controller.from_peer_id;
  if (reporter != sender) {
    return refuse(data, ReportRefusal::ReporterMismatch, "report_peers names another reporter than its sender",
                  sender, reporter);
  }
  static const peer_rpc::PeerInfoForGlobalMap kNoPeers;
  const auto& peers = (request.has_peer_infos() ? request.peer_infos() : kNoPeers).direct_peers();
  const std::size_t count = static_cast<std::size_t>(peers.size());
  std::size_t limit = kMaxDirectPeersPerReport;
  if (data.known_peer_count) limit = std::min(limit, data.known_peer_count());
  if (count > limit) {
    return refuse(data, ReportRefusal::TooManyDirectPeers, "report_peers lists more direct peers than the network has",
                  sender, reporter);
  }
  if (count > 0 && data.global_peer_map.len() + count > kMaxGlobalPeerPairs) {
    // Near the ceiling only: count the links that would be new.
    std::size_t fresh = 0;
    for (const auto& [dst, info] : peers) fresh += data.global_peer_map.contains({reporter, dst}) ? 0 : 1;
    if (fresh > 0 && data.global_peer_map.len() + fresh > kMaxGlobalPeerPairs) {
      return refuse(data, ReportRefusal::MapFull, "report_peers refused: the global peer map is full", sender,
                    reporter);
    }
  }

  // One reading of the clock for the whole report: its links were all taken in at this moment.
  const MonoTime now = data.clock.now();
  data.peer_report_time.insert(reporter, now);
  if (data.global_peer_map.upsert(reporter, peers, now) > 0) data.pair_set_version.fetch_add(1);
  // The digest covers only the set of links: when that did not move since the last computation, neither did it.
  const std::uint64_t version = data.pair_set_version.load();
  if (version != data.digest_version.load()) {
    data.digest.store(compute_global_digest(data));
    data.digest_version.store(version);
  }
  return peer_rpc::ReportPeersResponse{};
}

peer_rpc::GetGlobalPeerMapResponse PeerCenterServer::get_global_peer_map(
    const proto::BaseController&, const peer_rpc::GetGlobalPeerMapRequest& request) const {
  peer_rpc::GetGlobalPeerMapResponse response;
  if (request.digest() != 0 && request.digest() == data_->digest.load()) return response;
  auto& out = *response.mutable_global_peer_map();
  data_->global_peer_map.for_each([&](const SrcDstPeerPair& key, const PeerCenterInfoEntry& entry) {
    (*out[key.src].mutable_direct_peers())[key.dst] = entry.info;
  });
  response.set_digest(data_->digest.load());
  return response;
}

std::string PeerCenterServer::debug_string() const {
  std::vector<std::pair<SrcDstPeerPair, PeerCenterInfoEntry>> links;
  data_->global_peer_map.for_each(
      [&](const SrcDstPeerPair& k, const PeerCenterInfoEntry& v) { links.emplace_back(k, v); });
  std::sort(links.begin(), links.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::uint32_t, MonoTime>> times;
  data_->peer_report_time.for_each([&](const std::uint32_t& k, const MonoTime& v) { times.emplace_back(k, v); });
  std::sort(times.begin(), times.end());
  std::string out = "PeerCenterServer { data: PeerCenterServerData { global_peer_map: {";
  const char* sep = "";
  for (const auto& [k, v] : links) {
    out += sep;
    out += "SrcDstPeerPair { src: " + std::to_string(k.src) + ", dst: " + std::to_string(k.dst) +
           " }: PeerCenterInfoEntry { info: DirectConnectedPeerInfo { latency_ms: " +
           std::to_string(v.info.latency_ms()) + " }, update_time: " + time_text(v.update_time) + " }";
    sep = ", ";
  }
  out += "}, peer_report_time: {";
  sep = "";
  for (const auto& [k, v] : times) {
    out += sep + std::to_string(k) + ": " + time_text(v);
    sep = ", ";
  }
  out += "}, digest: " + std::to_string(data_->digest.load()) + " }, tasks: " + std::to_string(tasks_->size()) + " }";
  return out;
}

}  // namespace tarnwick::peer_center
