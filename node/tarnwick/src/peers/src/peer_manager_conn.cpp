// The two ways a tunnel becomes a peer connection: accepted (server handshake, remote-address check, own network
// or another network's admission) and dialled (client handshake, own peer map or the foreign-network client).

#include <netdb.h>
#include <sys/socket.h>

#include <openssl/crypto.h>

#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "context_error.hpp"
#include "peer_manager_internal.hpp"
#include "tarnwick/peers/reserved_peer_ids.hpp"
#include "velmora/async/oneshot.hpp"
#include "velmora/async/select.hpp"
#include "velmora/base/bytes.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peers {

using boost::asio::awaitable;
using Level = velmora::log::Level;

namespace {

constexpr auto kHostLookupLimit = std::chrono::seconds(5);

// Host-name lookups of the remote-address check: on threads of their own, awaited with a time limit (a lookup
// that hangs keeps its thread, never the accept path).
boost::asio::thread_pool& lookup_threads() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

std::optional<boost::asio::ip::address> lookup_first_address(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return std::nullopt;
  std::optional<boost::asio::ip::address> out;
  if (found->ai_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    out = boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
  } else if (found->ai_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, 16);
    out = boost::asio::ip::address_v6(bytes);
  }
  freeaddrinfo(found);
  return out;
}

awaitable<std::optional<boost::asio::ip::address>> resolve_host(velmora::async::Clock& clock, std::string host,
                                                                std::uint16_t port) {
  using Answer = std::optional<boost::asio::ip::address>;
  auto [tx, rx] = velmora::async::oneshot<Answer>();
  auto sender = std::make_shared<velmora::async::OneshotSender<Answer>>(std::move(tx));
  boost::asio::post(lookup_threads(), [sender, host, port] { (void)sender->send(lookup_first_address(host, port)); });
  auto answer = co_await velmora::async::timeout(clock, kHostLookupLimit, rx.recv());
  if (!answer || !*answer) co_return std::nullopt;  // timed out, or no answer: the check passes
  co_return std::move(**answer);
}

std::string socket_text(const boost::asio::ip::address& addr, std::uint16_t port) {
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(port);
  return addr.to_string() + ":" + std::to_string(port);
}

bool digest_empty(const std::optional<config::SecretDigest>& d) { return secret_digest_is_empty(d); }

// The client proved our network secret over its challenge (constant-time comparison).
bool proves_own_secret(const config::NetworkIdentity& own, const SecretProof& proof) {
  auto expected = network_secret_proof(
      own, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(proof.challenge.data()),
                                         proof.challenge.size()));
  return expected && proof.proof.size() == expected->size() &&
         CRYPTO_memcmp(expected->data(), proof.proof.data(), expected->size()) == 0;
}

// The session a server handshake stored for its peer, as the accept path must forget it when it refuses the
// connection: left in the store, it would bind the peer id to the refused static key until the periodic
// collection, and the id's real node would meet "peer static pubkey mismatch" meanwhile.
struct StoredSession {
  SessionKey key;
  std::weak_ptr<PeerSession> session;
};

std::optional<StoredSession> session_stored_by(const PeerConn& conn) {
  const auto noise = conn.noise_result();
  if (!noise || !noise->session || !noise->session_stored_new) return std::nullopt;
  return StoredSession{SessionKey{noise->peer_id, noise->remote_network_name}, noise->session};
}

}  // namespace

CommonResult<void> PeerManager::check_remote_addr_not_from_virtual_network(
    const tunnel::Tunnel& tunnel, std::optional<boost::asio::ip::address> resolved) {
  if (!resolved) return {};
  auto info = tunnel.info();
  const std::uint16_t port = [&]() -> std::uint16_t {
    if (!info) return 1;
    auto url = velmora::net::Url::parse(info->remote_addr().url());
    return url ? url->port_or_known_default().value_or(1) : 1;
  }();
  const auto& addr = *resolved;
  bool inside = false;
  if (addr.is_v4()) {
    if (addr.to_v4().to_bytes()[0] == 127) return {};
    auto own = global_ctx_->get_ipv4();
    if (!own) return {};
    const unsigned p = own->prefix_len;
    const std::uint32_t mask = p < 32 ? (0xFFFFFFFFu >> p) : 0;
    inside = (addr.to_v4().to_uint() ^ own->address.to_u32()) <= mask;
  } else {
    if (addr.to_v6().is_loopback()) return {};
    auto own = global_ctx_->get_ipv6();
    if (!own) return {};
    const unsigned p = own->prefix_len;
    const auto a = addr.to_v6().to_bytes();
    inside = true;
    // Equal in the first p bits means the XOR fits in the host mask.
    for (unsigned bit = 0; bit < p && bit < 128; ++bit) {
      const bool x = ((a[bit / 8] ^ own->address.octets[bit / 8]) >> (7 - bit % 8)) & 1;
      if (x) {
        inside = false;
        break;
      }
    }
  }
  if (inside) {
    return velmora::err(text_error("tunnel src " + socket_text(addr, port) +
                                   " is from the same network (ignore this error please)"));
  }
  return {};
}

void PeerManager::remove_reserved_peer_id(const std::string& network_name) {
  shared_->reserved_peer_ids->release(network_name);
}

awaitable<CommonResult<void>> PeerManager::add_tunnel_as_server(tunnel::TunnelPtr tunnel, bool is_directly_connected) {
  VELMORA_LOG_INFO(kPeerManagerTarget, "add tunnel as server start");
  const std::string tunnel_text = tunnel::debug_string(*tunnel);
  auto finish = [&](CommonResult<void> result) {
    velmora::log::event(Level::Info, kPeerManagerTarget, "add_tunnel_as_server",
                        {{"self", debug_string()},
                         {"tunnel", tunnel_text},
                         {"is_directly_connected", is_directly_connected ? "true" : "false"},
                         {"return", result ? std::string("Ok(())") : "Err(" + result.error().debug() + ")"}});
    return result;
  };
  // Remote-address check: a tunnel carried over our own virtual network must not become a peer connection.
  // Announced for every tunnel, ring tunnels and tunnels without information included.
  VELMORA_LOG_INFO(kPeerManagerTarget, "check remote addr not from virtual network");
  auto info = tunnel->info();
  if (!info) co_return finish(velmora::err(text_error("tunnel info is not set")));
  if (!info->has_remote_addr()) co_return finish(velmora::err(text_error("tunnel info remote addr is not set")));
  auto url = velmora::net::Url::parse(info->remote_addr().url());
  if (!url) co_return finish(velmora::err(text_error("failed to parse url")));
  if (url->scheme() != "ring") {
    std::optional<boost::asio::ip::address> first;
    if (auto ip = url->ip_host()) {
      first = ip->is_v4() ? boost::asio::ip::address(boost::asio::ip::address_v4(ip->v4().octets))
                          : boost::asio::ip::address(boost::asio::ip::address_v6(ip->v6().octets));
    } else if (auto host = url->host_str(); host && !host->empty()) {
      first = co_await resolve_host(global_ctx_->clock(), *host, url->port_or_known_default().value_or(1));
    }
    if (auto checked = check_remote_addr_not_from_virtual_network(*tunnel, first); !checked) {
      co_return finish(std::move(checked));
    }
  }

  auto conn = create_conn(std::move(tunnel), std::nullopt);
  auto used_reservation = std::make_shared<std::optional<std::string>>();
  auto foreign = foreign_network_manager_;
  auto hook = choose_foreign_network_peer_id(
      global_ctx_, [foreign](const std::string& name) { return foreign->my_peer_id_in_network(name); },
      shared_->reserved_peer_ids, used_reservation);
  auto handshaken = co_await conn->do_handshake_as_server(std::move(hook));
  // A refused connection lets go of its session, and a session this handshake stored goes with it unless another
  // connection took it up meanwhile. A session that was there before (the peer's admitted connections hold it) is
  // never this handshake's.
  const std::optional<StoredSession> stored = session_stored_by(*conn);
  auto release_refused = [&] {
    conn->release_session();
    conn.reset();
    if (stored) session_store_->forget_unused(stored->key, stored->session);
  };
  if (!handshaken) {
    if (*used_reservation) remove_reserved_peer_id(**used_reservation);
    release_refused();
    co_return finish(std::move(handshaken));
  }
  conn->set_indirect(!is_directly_connected);
  const config::NetworkIdentity peer_identity = conn->get_network_identity();
  auto result = co_await admit_server_conn(conn);
  if (!result) release_refused();
  remove_reserved_peer_id(peer_identity.network_name);
  if (result) VELMORA_LOG_INFO(kPeerManagerTarget, "add tunnel as server done");
  co_return finish(std::move(result));
}

PeerConnPtr PeerManager::create_conn(tunnel::TunnelPtr tunnel, std::optional<std::uint32_t> expected_peer_id) {
  if (!conn_workers_ || conn_workers_->size() == 0) {
    return PeerConn::create(my_peer_id_, global_ctx_, std::move(tunnel), expected_peer_id, session_store_, executor_);
  }
  auto ex = conn_workers_->pick(executor_);
  const ConnThread thread = ex == executor_ ? ConnThread::Instance : ConnThread::Worker;
  return PeerConn::create(my_peer_id_, global_ctx_, std::move(tunnel), expected_peer_id, session_store_,
                          std::move(ex), thread);
}

awaitable<CommonResult<void>> PeerManager::admit_server_conn(PeerConnPtr conn) {
  const config::NetworkIdentity peer_identity = conn->get_network_identity();
  const config::NetworkIdentity own = global_ctx_->config().get_network_identity();
  if (peer_identity.network_name == own.network_name) co_return co_await add_new_peer_conn(std::move(conn));

  // Trust of a peer of another network: it proves our secret, its digest equals ours, or it is a Credential peer
  // whose key the network's hosted entry (one must exist already) trusts.
  bool trusted = false;
  const auto noise = conn->noise_result();
  if (noise && noise->client_secret_proof && own.network_secret) {
    trusted = proves_own_secret(own, *noise->client_secret_proof);
  }
  if (!trusted && !digest_empty(own.network_secret_digest) && !digest_empty(peer_identity.network_secret_digest)) {
    trusted = *own.network_secret_digest == *peer_identity.network_secret_digest;
  }
  if (!trusted && noise && noise->peer_identity_type == PeerIdentityType::Credential) {
    const std::string key = conn->get_conn_info().noise_remote_static_pubkey();
    trusted = key.size() == 32 &&
              foreign_network_manager_->trusts_credential_key(peer_identity.network_name, velmora::bytes_of(key));
  }
  if (global_ctx_->get_flags().private_mode() && !trusted) {
    conn.reset();
    co_return velmora::err(CommonError::SecretKeyError{"private mode is turned on, foreign network secret mismatch"});
  }
  co_return co_await foreign_network_manager_->add_peer_conn(std::move(conn), trusted);
}

awaitable<CommonResult<void>> PeerManager::add_new_peer_conn(PeerConnPtr conn) {
  VELMORA_CO_TRY_VOID(check_own_network_conn(*global_ctx_, *conn));
  const std::uint32_t peer_id = conn->peer_id().value_or(0);
  // Peer ids are drawn afresh at every start, so a route record of the claimed id under another key is another
  // node's. A credential node naming that id would take that node's place here: its connection's key makes the
  // other node's records look forged, and its own record of the id replaces theirs (a record changes its key only
  // through the peer itself), so this node's traffic for the other node would go to it.
  if (auto noise = conn->noise_result(); noise && noise->peer_identity_type == PeerIdentityType::Credential) {
    auto record = co_await peers_->get_route_peer_info(peer_id);
    if (record && !record->noise_static_pubkey().empty() &&
        record->noise_static_pubkey() != noise->remote_static_pubkey) {
      conn.reset();
      co_return velmora::err(CommonError::SecretKeyError{
          "credential peer's key differs from the route record of its peer id: " + std::to_string(peer_id)});
    }
  }
  auto added = co_await peers_->add_new_peer_conn(std::move(conn));
  if (added) shared_->p2p_demand.remove(peer_id);
  co_return added;
}

awaitable<CommonResult<std::pair<std::uint32_t, PeerConnId>>> PeerManager::add_client_tunnel(
    tunnel::TunnelPtr tunnel, bool is_directly_connected, std::optional<std::uint32_t> peer_id_hint,
    std::optional<velmora::net::Url> dialed_url) {
  auto conn = create_conn(std::move(tunnel), peer_id_hint);
  conn->set_indirect(!is_directly_connected);
  if (dialed_url) conn->set_dialed_url(std::move(*dialed_url));
  if (auto handshaken = co_await conn->do_handshake_as_client(); !handshaken) {
    conn.reset();
    co_return velmora::err(std::move(handshaken).error());
  }
  const std::uint32_t peer_id = conn->peer_id().value_or(0);
  const PeerConnId conn_id = conn->conn_id();
  const std::string own_name = global_ctx_->config().get_network_identity().network_name;
  CommonResult<void> added;
  if (conn->get_network_identity().network_name == own_name) {
    added = co_await add_new_peer_conn(std::move(conn));
  } else {
    added = co_await foreign_network_client_->add_new_peer_conn(std::move(conn));
  }
  if (!added) co_return velmora::err(std::move(added).error());
  co_return std::pair{peer_id, conn_id};
}

awaitable<CommonResult<void>> PeerManager::handle_tunnel(tunnel::TunnelPtr tunnel) {
  co_return co_await add_tunnel_as_server(std::move(tunnel), true);
}

}  // namespace tarnwick::peers
