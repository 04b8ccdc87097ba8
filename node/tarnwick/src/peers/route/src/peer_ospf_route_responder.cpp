// Named first: it refers to the protocol's `common` package from inside the node's namespaces.
#include "tarnwick/proto/conversions.hpp"

#include "tarnwick/route/peer_ospf_route_sync.hpp"

#include "tarnwick/common/rate_limited_log.hpp"
#include "tarnwick/proto/descriptor_pool.hpp"
#include "tarnwick/proto/wire.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peers {

using velmora::log::Level;

namespace {

peer_rpc::SyncRouteInfoResponse refused(peer_rpc::SyncRouteInfoError error) {
  peer_rpc::SyncRouteInfoResponse r;
  r.set_is_initiator(false);
  r.set_session_id(0);
  r.set_error(error);
  return r;
}

std::optional<std::vector<std::shared_ptr<const proto::DynamicMessage>>> decode_raw_items(const std::string& bytes,
                                                                                          std::size_t expected) {
  proto::DynamicMessage request(proto::sync_route_info_request_descriptor());
  if (!proto::dynamic_message_merge(request, bytes)) return std::nullopt;
  const auto& msg = request.message();
  const auto* infos_field = msg.GetDescriptor()->FindFieldByName("peer_infos");
  if (!infos_field || !msg.GetReflection()->HasField(msg, infos_field)) return std::nullopt;
  const auto& infos = msg.GetReflection()->GetMessage(msg, infos_field);
  const auto* items_field = infos.GetDescriptor()->FindFieldByName("items");
  const int n = infos.GetReflection()->FieldSize(infos, items_field);
  if (n < 0 || static_cast<std::size_t>(n) != expected) return std::nullopt;
  std::vector<std::shared_ptr<const proto::DynamicMessage>> out;
  out.reserve(expected);
  for (int i = 0; i < n; ++i) {
    auto item = std::make_shared<proto::DynamicMessage>(proto::route_peer_info_descriptor());
    const auto& element = infos.GetReflection()->GetRepeatedMessage(infos, items_field, i);
    if (!proto::dynamic_message_merge(*item, proto::encode(element))) return std::nullopt;
    out.push_back(std::move(item));
  }
  return out;
}

bool allowed_by(const std::string& cidr, const google::protobuf::RepeatedPtrField<std::string>& allowed) {
  auto inner = parse_ip_network(cidr);
  if (!inner) return false;
  for (const auto& a : allowed)
    if (auto outer = parse_ip_network(a); outer && cidr_within(*inner, *outer)) return true;
  return false;
}

// A credential peer announces only its own record, with its proxied networks limited to what its credential allows
// and the credential-peer flag set; its raw twin takes the same two fields.
std::pair<peer_rpc::RoutePeerInfo, std::shared_ptr<const proto::DynamicMessage>> sanitise_credential_record(
    const peer_rpc::RoutePeerInfo& record, const proto::DynamicMessage& raw,
    const peer_rpc::TrustedCredentialPubkey& credential) {
  peer_rpc::RoutePeerInfo clean = record;
  clean.clear_proxy_cidrs();
  if (credential.allowed_proxy_cidrs_size() > 0)
    for (const auto& c : record.proxy_cidrs())
      if (allowed_by(c, credential.allowed_proxy_cidrs())) clean.add_proxy_cidrs(c);
  clean.mutable_feature_flag()->set_is_credential_peer(true);

  auto twin = std::make_shared<proto::DynamicMessage>(proto::route_peer_info_descriptor());
  (void)proto::dynamic_message_merge(*twin, raw.encode());
  auto& m = twin->message();
  const auto* d = m.GetDescriptor();
  m.GetReflection()->ClearField(&m, d->FindFieldByName("proxy_cidrs"));
  m.GetReflection()->ClearField(&m, d->FindFieldByName("feature_flag"));
  peer_rpc::RoutePeerInfo only;
  *only.mutable_proxy_cidrs() = clean.proxy_cidrs();
  *only.mutable_feature_flag() = clean.feature_flag();
  (void)proto::dynamic_message_merge(*twin, proto::encode(only));
  return {std::move(clean), std::move(twin)};
}

bool too_many_ids(const peer_rpc::SyncRouteInfoRequest& request) {
  if (request.has_peer_infos() && static_cast<std::size_t>(request.peer_infos().items_size()) > kMaxSyncPeerIds)
    return true;
  if (request.has_conn_peer_list()) {
    const auto& list = request.conn_peer_list().peer_conn_infos();
    if (static_cast<std::size_t>(list.size()) > kMaxSyncPeerIds) return true;
    std::size_t links = 0;
    for (const auto& item : list) {
      if (static_cast<std::size_t>(item.connected_peer_ids_size()) > kMaxSyncPeerIds) return true;
      links += static_cast<std::size_t>(item.connected_peer_ids_size());
    }
    if (links > kMaxSyncLinks) return true;
  }
  return false;
}

// What the checks of a request found: its connection bitmap decoded, and the raw twins of its records (their
// bytes as received, fields this node does not know included) in the order of the records.
struct CheckedRequest {
  std::optional<DecodedConnBitmap> bitmap;
  bool has_records = false;
  std::vector<std::shared_ptr<const proto::DynamicMessage>> raw;
};

// Malformed requests are refused before anything is applied or sized from their counts; so is a request speaking
// for someone else than the packet header names.
std::optional<CheckedRequest> check_request(const proto::BaseController& controller,
                                            const peer_rpc::SyncRouteInfoRequest& request) {
  const std::uint32_t sender = request.my_peer_id();
  if (!controller.from_peer_id || *controller.from_peer_id != sender) return std::nullopt;
  if (too_many_ids(request)) return std::nullopt;
  CheckedRequest checked;
  if (request.has_conn_bitmap()) {
    checked.bitmap = decode_conn_bitmap(request.conn_bitmap());
    if (!checked.bitmap) return std::nullopt;
  }
  checked.has_records = request.has_peer_infos() && request.peer_infos().items_size() > 0;
  if (checked.has_records) {
    auto bytes = controller.get_raw_input();
    if (!bytes) return std::nullopt;
    auto items = decode_raw_items(*bytes, static_cast<std::size_t>(request.peer_infos().items_size()));
    if (!items) return std::nullopt;
    checked.raw = std::move(*items);
    for (std::size_t i = 0; i < checked.raw.size(); ++i) {
      const auto* f = checked.raw[i]->descriptor()->FindFieldByName("peer_id");
      if (checked.raw[i]->message().GetReflection()->GetUInt32(checked.raw[i]->message(), f) != request.peer_infos().items(static_cast<int>(i)).peer_id())
        return std::nullopt;
    }
  }
  return checked;
}

// Who sent the request: a credential peer (with the credential its key is trusted by, when it is), and the keys
// the directly connected peers among its records presented in their live handshakes.
struct SenderIdentity {
  bool credential_peer = false;
  std::optional<peer_rpc::TrustedCredentialPubkey> sender_credential;
  std::map<std::uint32_t, std::string> presented_keys;
};

boost::asio::awaitable<SenderIdentity> identify_sender(PeerRouteServiceImpl& service,
                                                       const InterfacePeerSnapshot& snapshot, std::uint32_t sender,
                                                       const peer_rpc::SyncRouteInfoRequest& request,
                                                       bool has_records) {
  SenderIdentity identity;
  bool& credential_peer = identity.credential_peer;
  if (auto it = snapshot.identity_types.find(sender); it != snapshot.identity_types.end() && it->second) {
    credential_peer = *it->second == peer_rpc::Credential;
  } else {
    auto guard = co_await service.interface_mutex.lock();
    if (service.interface) credential_peer = co_await service.interface->get_peer_identity_type(sender) == peer_rpc::Credential;
  }
  {
    auto guard = co_await service.interface_mutex.lock();
    if (service.interface) {
      if (credential_peer) {
        auto key = co_await service.interface->get_peer_public_key(sender);
        if (key && !key->empty()) identity.sender_credential = service.synced_route_info.trusted_credentials.get(*key);
      }
      if (has_records)
        for (const auto& r : request.peer_infos().items())
          if (snapshot.peers.contains(r.peer_id()) && !identity.presented_keys.contains(r.peer_id()))
            if (auto key = co_await service.interface->get_peer_public_key(r.peer_id()); key && !key->empty())
              identity.presented_keys[r.peer_id()] = *key;
    }
  }
  co_return identity;
}

// What became of one received record.
enum class RecordOutcome {
  Stored,           // newer than the one held: stored
  AlreadyHeld,      // the one held is as new: confirmed, not stored
  Skipped,          // our own record, or a forged key: neither stored nor confirmed
  DuplicatePeerId,  // the sender, or this node, has its id taken by another node
};

// Forged keys: a record must carry the key its peer presented to us directly, and a held key changes only
// through the peer itself.
bool has_forged_key(PeerRouteServiceImpl& service, const SenderIdentity& identity, std::uint32_t sender,
                    const peer_rpc::RoutePeerInfo& record, const std::optional<peer_rpc::RoutePeerInfo>& stored) {
  const auto p = record.peer_id();
  const auto& key = record.noise_static_pubkey();
  bool forged = false;
  if (auto it = identity.presented_keys.find(p); it != identity.presented_keys.end() && key != it->second) forged = true;
  if (stored && !stored->noise_static_pubkey().empty() && key != stored->noise_static_pubkey() && p != sender)
    forged = true;
  if (forged) {
    std::uint64_t count;
    {
      std::lock_guard g(service.forged_mutex);
      count = ++service.forged_key_refusals[p];
    }
    if (count == 1)
      velmora::log::event(Level::Warn, kRouteLogTarget, "route record with a changed key refused",
                          {{"peer_id", std::to_string(p)}, {"from_peer_id", std::to_string(sender)}});
  }
  return forged;
}

RecordOutcome store_record(PeerRouteServiceImpl& service, const SenderIdentity& identity, std::uint32_t sender,
                           peer_rpc::RoutePeerInfo& record, const std::shared_ptr<const proto::DynamicMessage>& twin) {
  auto& db = service.synced_route_info;
  const auto p = record.peer_id();
  std::optional<peer_rpc::RoutePeerInfo> stored = db.get_peer_info(p);
  if (p == sender && stored && stored->version() != 0 && stored->peer_route_id() != record.peer_route_id() &&
      record.version() < stored->version()) {
    return RecordOutcome::DuplicatePeerId;
  }
  if (p == service.my_peer_id) {
    if (record.peer_route_id() != service.my_peer_route_id && stored && record.version() > stored->version()) {
      service.duplicate_id_log.event(0, Level::Warn, kRouteLogTarget, "my peer id is duplicated", [&] {
        return std::vector<velmora::log::Field>{{"my_peer_id", std::to_string(p)},
                                                {"from_peer_id", std::to_string(sender)}};
      });
      return RecordOutcome::DuplicatePeerId;
    }
    return RecordOutcome::Skipped;  // our own record comes only from ourselves
  }
  if (has_forged_key(service, identity, sender, record, stored)) return RecordOutcome::Skipped;
  {
    std::unique_lock w(db.peer_infos_mutex);
    // Stamped under the write lock, so the map's order from its head stays the order of the stamps that
    // the sessions' walks stop by.
    *record.mutable_last_update() = proto::timestamp_message(service.wall_now());
    const auto* held = db.peer_infos.find(p);
    if (held && held->version() >= record.version()) return RecordOutcome::AlreadyHeld;
    db.raw_peer_infos.insert(p, twin);
    db.peer_infos.insert(p, record);
  }
  return RecordOutcome::Stored;
}

// The records a request carries, stored: a credential peer's own record only (sanitised), anyone else's all of
// them. Whether the request counted as route data, and the records handled (stored or already held), which the
// session then does not send back; DuplicatePeerId refuses the whole request at the first record that shows one.
struct StoredRecords {
  bool route_data = false;
  std::vector<peer_rpc::RoutePeerInfo> handled;
};

velmora::Result<StoredRecords, peer_rpc::SyncRouteInfoError> store_peer_records(
    PeerRouteServiceImpl& service, SyncRouteSession& session, const peer_rpc::SyncRouteInfoRequest& request,
    const CheckedRequest& checked, const SenderIdentity& identity, std::uint32_t sender) {
  StoredRecords out;
  const auto& raw = checked.raw;
  std::vector<std::pair<peer_rpc::RoutePeerInfo, std::shared_ptr<const proto::DynamicMessage>>> records;
  if (identity.credential_peer) {
    for (int i = 0; i < request.peer_infos().items_size(); ++i) {
      if (request.peer_infos().items(i).peer_id() != sender) continue;
      records.push_back(sanitise_credential_record(request.peer_infos().items(i), *raw[i], *identity.sender_credential));
      break;
    }
  } else {
    for (int i = 0; i < request.peer_infos().items_size(); ++i)
      records.emplace_back(request.peer_infos().items(i), raw[i]);
  }
  if (records.empty() && identity.credential_peer) return out;
  auto& db = service.synced_route_info;
  const bool no_secret = !service.global_ctx->config().get_network_identity().network_secret.has_value();
  bool changed = false;
  for (auto& [record, twin] : records) {
    switch (store_record(service, identity, sender, record, twin)) {
      case RecordOutcome::DuplicatePeerId:
        return velmora::err(peer_rpc::DuplicatePeerId);
      case RecordOutcome::Skipped:
        continue;
      case RecordOutcome::AlreadyHeld:
        out.handled.push_back(record);
        continue;
      case RecordOutcome::Stored:
        changed = true;
        out.handled.push_back(record);
        continue;
    }
  }
  if (changed) db.version.inc();
  service.update_group_trusts(out.handled, service.collect_acl_group_identities(), no_secret);
  peer_rpc::RoutePeerInfos confirmed;
  for (const auto& r : out.handled) *confirmed.add_items() = r;
  session.raise_saved_peer_info_versions(confirmed, sender);
  out.route_data = true;
  return out;
}

// The links a request carries (a list or a bitmap), stored for every peer but this node: its own links come only
// from itself, as its own record does. The row of them in a neighbour's bitmap is one this node wrote (never newer
// than its own), so a newer one is forged and would replace the links its routes start from.
void store_conn_info(PeerRouteServiceImpl& service, SyncRouteSession& session,
                     const peer_rpc::SyncRouteInfoRequest& request, const std::optional<DecodedConnBitmap>& bitmap,
                     std::uint32_t sender) {
  bool stored_any = false;
  if (request.has_conn_peer_list()) {
    for (const auto& item : request.conn_peer_list().peer_conn_infos()) {
      if (!item.has_peer_id() || item.peer_id().peer_id() == service.my_peer_id) continue;
      std::set<std::uint32_t> connected(item.connected_peer_ids().begin(), item.connected_peer_ids().end());
      service.fill_missing_route_records(connected);
      stored_any |= service.update_conn_info(item.peer_id().peer_id(), item.peer_id().version(), std::move(connected));
    }
    session.raise_saved_conn_info_versions(request.conn_peer_list(), sender);
  } else {
    std::set<std::uint32_t> all;
    for (const auto& [id, _] : bitmap->peers) all.insert(id);
    service.fill_missing_route_records(all);
    for (std::size_t i = 0; i < bitmap->peers.size(); ++i) {
      if (bitmap->peers[i].first == service.my_peer_id) continue;
      service.fill_missing_route_records(bitmap->rows[i]);
      stored_any |= service.update_conn_info(bitmap->peers[i].first, bitmap->peers[i].second, bitmap->rows[i]);
    }
    session.raise_saved_conn_info_versions(request.conn_bitmap(), sender);
  }
  if (stored_any) service.synced_route_info.version.inc();
}

// The foreign-network entries a request carries, stamped now and stored when new or newer; whether any changed.
bool store_foreign_networks(PeerRouteServiceImpl& service, SyncRouteSession& session,
                            const peer_rpc::SyncRouteInfoRequest& request, std::uint32_t sender) {
  auto& db = service.synced_route_info;
  bool foreign_changed = false;
  const auto now = proto::timestamp_message(service.wall_now());
  for (const auto& info : request.foreign_network_infos().infos()) {
    if (!info.has_key() || !info.has_value()) continue;
    // The networks this node hosts are its own to announce: no session sends a node its own entries, so one
    // arriving here is forged and would stand in for the true entry (its newer stamp holds off the own refresh).
    if (info.key().peer_id() == service.my_peer_id) continue;
    auto value = info.value();
    *value.mutable_last_update() = now;
    const auto key = ForeignNetworkKey::of(info.key());
    bool fresh = false;
    db.foreign_network.get_or_insert_with(key, [&] {
      fresh = true;
      return value;
    });
    if (fresh) {
      foreign_changed = true;
      continue;
    }
    db.foreign_network.update(key, [&](peer_rpc::ForeignNetworkRouteInfoEntry& held) {
      if (held.version() < value.version()) {
        held = value;
        foreign_changed = true;
      }
    });
  }
  session.raise_saved_foreign_network_versions(request.foreign_network_infos(), sender);
  return foreign_changed;
}

void log_handled(const PeerRouteServiceImpl& service, const SyncRouteSession& session,
                 const peer_rpc::SyncRouteInfoRequest& request, std::size_t handled) {
  if (velmora::log::enabled(Level::Debug, kRouteLogTarget))
    velmora::log::event(Level::Debug, kRouteLogTarget,
                        "handling sync_route_info rpc: from_peer_id: " + std::to_string(request.my_peer_id()) +
                            ", is_initiator: " + (request.is_initiator() ? "true" : "false") +
                            ", peer_infos: " + std::to_string(handled) +
                            ", conn_info: " + (request.has_conn_bitmap() ? "bitmap" : request.has_conn_peer_list() ? "list" : "None") +
                            ", synced_route_info: " + service.synced_route_info.debug() + " session: " + session.session_line() +
                            ", new_route_table: " + service.route_table.debug(),
                        {});
}

}  // namespace

boost::asio::awaitable<peer_rpc::SyncRouteInfoResponse> RouteSessionManager::sync_route_info(
    proto::BaseController controller, peer_rpc::SyncRouteInfoRequest request) {
  auto service = service_impl_.lock();
  if (!service) co_return refused(peer_rpc::Stopped);
  const std::uint32_t sender = request.my_peer_id();
  auto checked = check_request(controller, request);
  if (!checked) co_return refused(peer_rpc::Stopped);

  // Only direct neighbours synchronise with us.
  auto snapshot = co_await service->snapshot_interface_peers();
  if (!snapshot->peers.contains(sender)) co_return refused(peer_rpc::Stopped);

  auto started = get_or_start_session(sender);
  if (!started) co_return refused(started.error());
  auto session = *started;

  const SenderIdentity identity = co_await identify_sender(*service, *snapshot, sender, request, checked->has_records);
  if (identity.credential_peer && !identity.sender_credential) co_return refused(peer_rpc::Stopped);

  auto lock = co_await session->lock.lock();
  session->rpc_rx_count.fetch_add(1);
  session->note_dst_session_id(request.my_session_id());

  bool route_data = false;
  std::vector<peer_rpc::RoutePeerInfo> handled;
  if (checked->has_records) {
    auto stored = store_peer_records(*service, *session, request, *checked, identity, sender);
    if (!stored) co_return refused(stored.error());
    route_data = stored->route_data;
    handled = std::move(stored->handled);
  }
  if ((request.has_conn_peer_list() || request.has_conn_bitmap()) &&
      (!identity.credential_peer || identity.sender_credential->allow_relay())) {
    store_conn_info(*service, *session, request, checked->bitmap, sender);
    route_data = true;
  }

  std::vector<std::uint32_t> untrusted;
  if (route_data) untrusted = service->update_credential_trusts();

  bool foreign_changed = false;
  if (request.has_foreign_network_infos() && !identity.credential_peer) {
    foreign_changed = store_foreign_networks(*service, *session, request, sender);
  }

  if (route_data || foreign_changed) {
    service->update_route_table_and_cached_local_conn_bitmap();
    service->update_foreign_network_owner_map();
  }
  log_handled(*service, *session, request, handled.size());
  session->dst_is_initiator.store(request.is_initiator());
  peer_rpc::SyncRouteInfoResponse reply;
  reply.set_is_initiator(session->we_are_initiator.load());
  reply.set_session_id(session->my_session_id.load());
  lock.unlock();

  co_await service->disconnect_untrusted_peers(untrusted);
  if (route_data || foreign_changed) sync_now("sync_route_info");
  co_return reply;
}

}  // namespace tarnwick::peers
