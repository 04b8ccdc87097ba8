// The two forms of the peer handshake on one connection: Noise XX (initiator and responder) and the legacy
// exchange of HandshakeRequest records. See handshake_messages.hpp for what goes on the wire.

// Named first: it refers to the protocol's `acl` package from inside the node's namespace.
#include "tarnwick/credential_manager/credential_proofs.hpp"

#include <cstring>

#include "tarnwick/noise/noise.hpp"
#include "tarnwick/noise/protocols.hpp"
#include "tarnwick/peers/peer_conn.hpp"
#include "tarnwick/proto/debug_text.hpp"
#include "tarnwick/proto/wire.hpp"
#include "velmora/async/select.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peers {

namespace {

constexpr std::string_view kLogTarget = "tarnwick::peers::peer_conn";
// Applies to one wait, not the whole handshake: a Noise responder waits up to 5 s for the opening
// packet and then up to 5 s more for message 3, so its waits can add up to 10 s.
constexpr auto kHandshakeWait = std::chrono::seconds(5);

// A view, not a copy: the string passed in has to outlive the span, which is why callers keep the
// encoded record in a named local until the packet is built.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string_view text_of(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Copies the hash out of the handshake state. The copy matters because the state's own hash
// changes with each further message, while the proofs are tied to the value at one exact point.
std::string string_of(const noise::Hash& h) { return std::string(reinterpret_cast<const char*>(h.data()), h.size()); }

// Lets the handshake skip building debug texts of whole records when the debug level is off.
bool debug_on() { return velmora::log::enabled(velmora::log::Level::Debug, kLogTarget); }

CommonError dynamic(common::Error error) { return CommonError::DynamicError{std::move(error)}; }

CommonError noise_failure(const noise::NoiseError& e) { return CommonError::NoiseError{common::NoiseFailure{e.text}}; }

bool same_uuid(const ::common::UUID& a, const ::common::UUID& b) {
  return a.part1() == b.part1() && a.part2() == b.part2() && a.part3() == b.part3() && a.part4() == b.part4();
}

std::optional<StaticKey> static_key_of(const std::optional<noise::Key>& key) {
  if (!key) return std::nullopt;
  StaticKey out;
  std::copy(key->begin(), key->end(), out.begin());
  return out;
}

// A missing key becomes an empty string here, whereas static_key_of keeps it as nullopt; use the
// latter where "no key" has to stay distinguishable.
std::string key_string(const std::optional<noise::Key>& key) {
  if (!key) return {};
  return std::string(reinterpret_cast<const char*>(key->data()), key->size());
}

// The connection's static key pair from its secure-mode settings.
CommonResult<noise::KeyPair> load_static_keys(const std::optional<::common::SecureModeConfig>& secure_mode) {
  // The Noise form needs secure-mode settings. Missing settings or an unreadable key end the
  // handshake with an error, and both callers load the keys before they send anything.
  if (!secure_mode) return velmora::err(wait_resp_error("secure mode config not set"));
  auto priv = credential_manager::get_local_private_key(*secure_mode);
  if (!priv) return velmora::err(dynamic(std::move(priv).error()));
  auto pub = credential_manager::get_local_public_key(*secure_mode);
  if (!pub) return velmora::err(dynamic(std::move(pub).error()));
  return noise::KeyPair(*priv, *pub);
}

// Decrypts a packet's payload with the handshake state and decodes the plain bytes as M. Reading
// also advances the state and its hash, so a caller that needs the hash from before this message
// has to copy it first. `expected` is used for the log line alone; the packet type has to be
// checked by the caller.
template <class M>
CommonResult<M> recv_noise_message(noise::HandshakeState& hs, const tunnel::ZCPacket& packet,
                                   tunnel::PacketType expected) {
  VELMORA_LOG_DEBUG(kLogTarget, "decode_handshake_message: {}, expected_pkt_type: {}", tunnel::debug_string(packet),
                    tunnel::to_string(expected));
  std::array<std::uint8_t, kNoiseBufferSize> buffer;
  auto read = hs.read_message(packet.payload(), buffer);
  if (!read) return velmora::err(wait_resp_error("noise read msg failed: " + read.error().message()));
  // Decodes just the bytes that were written: the buffer is not initialised, so anything past
  // *read is garbage.
  auto decoded = proto::decode<M>(text_of(std::span<const std::uint8_t>(buffer.data(), *read)));
  if (!decoded) return velmora::err(wait_resp_error("decode message failed: " + decoded.error().message()));
  return std::move(decoded).value();
}

// The result is 32 bytes long with or without a secret, which matches the length check in
// PeerConn::get_network_identity: a digest of another length would be left out there.
std::string digest_or_zeros(const config::NetworkIdentity& identity) {
  std::string digest(32, '\0');
  if (identity.network_secret_digest) std::memcpy(digest.data(), identity.network_secret_digest->data(), 32);
  return digest;
}

// Keeps "no proof" apart from "a proof with some content", so that the message field is left unset
// when the node has none to give.
std::optional<std::string> proof_string(const std::optional<std::array<std::uint8_t, 32>>& proof) {
  if (!proof) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(proof->data()), proof->size());
}

// Whether a peer of the own network counts as an admin (a holder of the network secret). A node that holds the
// secret has checked the peer's proof: only a proof that verified makes an admin, since a credential node passes
// the check by its trusted key whatever it sends as proof, and as an admin its route records would be taken
// unsanitised and its key trusted as an admin's, beyond the revocation of its credential. A node without the secret
// cannot check, and goes by whether a proof came at all.
bool admin_by_proof(SecureAuthLevel level, bool sent_proof, const config::NetworkIdentity& own_identity) {
  // Example: a node with the secret that sees a proof but ends at a lower level answers false; a
  // node without the secret answers true for the same proof, and false if none came.
  if (level == SecureAuthLevel::NetworkSecretConfirmed) return true;
  return sent_proof && !own_identity.network_secret.has_value();
}

}  // namespace

// Reads the stream until a packet with a peer manager header and the wanted type arrives; nullopt
// accepts any type. Other packets are dropped uncounted. The stream lock is held for the whole
// wait, so start_recv_loop, which merely tries the lock, refuses to start meanwhile. It must run
// before start_recv_loop, which moves recv_stream_ away.
boost::asio::awaitable<CommonResult<tunnel::ZCPacket>> PeerConn::wait_handshake_packet(
    std::optional<tunnel::PacketType> type, velmora::async::MonoTime deadline) {
  auto guard = co_await recv_stream_mutex_.lock();
  auto& clock = global_ctx_->clock();
  for (;;) {
    // The time left is worked out afresh for each packet against a fixed deadline, so unwanted
    // packets cannot stretch the wait: with 5 s allowed and a stray packet after 3 s, the next
    // read gets 2 s. The check below also keeps that difference above zero.
    const auto now = clock.now();
    if (now >= deadline) co_return velmora::err(CommonError::Timeout{});
    auto waited = co_await velmora::async::timeout(clock, deadline - now, recv_stream_->next());
    if (!waited) co_return velmora::err(CommonError::Timeout{});
    tunnel::StreamItem item = std::move(*waited);
    // An empty item means that the stream has ended, while an item holding an error means that a
    // read failed. Both end the wait, unlike a packet of the wrong type.
    if (!item) co_return velmora::err(wait_resp_error("conn closed during wait handshake response"));
    if (!*item) {
      co_return velmora::err(
          wait_resp_error("conn recv error during wait handshake response, err: " + item->error().debug()));
    }
    tunnel::ZCPacket packet = std::move(*item).value();
    auto header = packet.peer_manager_header();
    // A packet that is returned thus has a readable header, and callers dereference
    // peer_manager_header() without checking it again.
    if (!header) continue;
    if (type && header->packet_type != static_cast<std::uint8_t>(*type)) continue;
    co_return packet;
  }
}

// Sends one packet and counts it as control traffic once the sink has accepted it; a failed send
// leaves the counters alone.
boost::asio::awaitable<CommonResult<void>> PeerConn::send_handshake_packet(tunnel::ZCPacket packet,
                                                                          ControlCounters& counters) {
  // Taken before the packet is moved into the sink, as the size is needed afterwards for the
  // counter.
  const std::size_t len = packet.size();
  auto sent = co_await sink_->send(std::move(packet));
  if (!sent) co_return velmora::err(CommonError::TunnelError{std::move(sent).error()});
  counters.bytes_tx.add(len);
  counters.packets_tx.inc();
  co_return velmora::Result<void, CommonError>{};
}

void PeerConn::count_rx(const tunnel::ZCPacket& packet, ControlCounters& counters) {
  counters.bytes_rx.add(packet.size());
  counters.packets_rx.inc();
}

// Encodes the record, encrypts it through the handshake state and sends it as a packet of the
// given type. Writing advances the state's hash, so the order of this call and the
// handshake_hash() reads around it is part of the protocol. The debug text comes from the caller,
// who builds it only when it will be logged.
boost::asio::awaitable<CommonResult<void>> PeerConn::send_noise_message(noise::HandshakeState& hs,
                                                                       const google::protobuf::Message& record,
                                                                       std::string record_debug,
                                                                       tunnel::PacketType type, std::uint32_t to,
                                                                       ControlCounters& counters) {
  VELMORA_LOG_DEBUG(kLogTarget, "send noise msg: {}, packet_type: {}, from: {}, to: {}", record_debug,
                    tunnel::to_string(type), my_peer_id(), to);
  const std::string encoded = proto::encode(record);
  std::array<std::uint8_t, kNoiseBufferSize> buffer;
  auto written = hs.write_message(bytes_of(encoded), buffer);
  if (!written) co_return velmora::err(wait_resp_error("noise write msg1 failed: " + written.error().message()));
  co_return co_await send_handshake_packet(
      make_handshake_packet(my_peer_id(), to, type, std::span<const std::uint8_t>(buffer.data(), *written)),
      counters);
}

// Publishes a completed Noise handshake. The filter gets the session and the peer's id first;
// info_ follows under the lock. A HandshakeRequest is made up from the result so that peer_id(),
// info() and get_network_identity() work the same after either handshake form. Once info_ is set,
// set_peer_id() no longer changes the own id.
void PeerConn::finish_noise(NoiseHandshakeResult result, bool client) {
  filter_->set_session(result.session);
  filter_->set_peer_id(result.peer_id);
  peer_rpc::HandshakeRequest info;
  info.set_magic(kHandshakeMagic);
  // The record is written from the peer's point of view, so its "my" id is the remote one;
  // PeerConn::peer_id() reads it back from this field.
  info.set_my_peer_id(result.peer_id);
  info.set_version(1);
  info.set_network_name(result.remote_network_name);
  // Has to be copied before the result is moved into noise_result_ below. For a client this is its
  // own digest, for a server the one the client sent in message 3.
  info.set_network_secret_digest(result.secret_digest);
  VELMORA_LOG_DEBUG(kLogTarget, "build_handshake_rsp: {}", peers::debug_string(result));
  std::lock_guard lock(state_mutex_);
  info_ = std::move(info);
  noise_result_ = std::move(result);
  is_client_ = client;
}

// The initiator picks the form from its own settings alone: Noise when secure mode is enabled,
// otherwise the legacy exchange. There is no fallback from one to the other if the chosen form
// fails.
boost::asio::awaitable<CommonResult<void>> PeerConn::do_handshake_as_client() {
  const bool noise_form = secure_mode_ && secure_mode_->enabled();
  CommonResult<void> done;
  // Two statements: a co_await inside a conditional expression is miscompiled by some compilers.
  if (noise_form) {
    done = co_await client_noise();
  } else {
    done = co_await client_legacy();
  }
  if (!done) co_return done;
  // Can be checked only now, since the peer's id becomes known during the exchange. Equal ids mean
  // that the node has reached itself or that two nodes share an id, and sender_refusal would drop
  // such a peer's packets anyway.
  if (peer_id() == my_peer_id()) co_return velmora::err(wait_resp_error("peer id conflict, are you connecting to yourself?"));
  co_return done;
}

// The responder lets the first packet choose the form. The hook is passed on to either form, which
// calls it with the client's network name before the first reply.
boost::asio::awaitable<CommonResult<void>> PeerConn::do_handshake_as_server(ForeignNetworkHook hook) {
  auto first = co_await wait_handshake_packet(std::nullopt, global_ctx_->clock().now() + kHandshakeWait);
  if (!first) co_return velmora::err(std::move(first).error());
  const std::uint8_t type = first->peer_manager_header()->packet_type;
  CommonResult<void> done;
  // Message 1 needs secure mode here as well; without it the packet falls through to the error
  // below. A legacy HandShake is taken whatever the secure-mode setting.
  if (type == static_cast<std::uint8_t>(tunnel::PacketType::NoiseHandshakeMsg1) && secure_mode_ &&
      secure_mode_->enabled()) {
    done = co_await server_noise(std::move(*first), hook);
  } else if (type == static_cast<std::uint8_t>(tunnel::PacketType::HandShake)) {
    done = co_await server_legacy(std::move(*first), hook);
  } else {
    co_return velmora::err(wait_resp_error("unexpected packet type during handshake: " + std::to_string(type)));
  }
  if (!done) co_return done;
  // Compared after the form has run because the hook may have given this connection another id
  // through set_peer_id().
  if (peer_id() == my_peer_id()) co_return velmora::err(wait_resp_error("peer id conflict"));
  co_return done;
}

// The address used to look up a pinned key: the dialed one if it was set, else the tunnel's remote
// address. Without a tunnel info or a URL that parses there is nothing to look up by, which is no
// error.
std::optional<velmora::net::Url> PeerConn::url_for_pins() const {
  {
    // The inner block limits the lock to dialed_url_.
    std::lock_guard lock(state_mutex_);
    if (dialed_url_) return dialed_url_;
  }
  if (!tunnel_info_ || !tunnel_info_->has_remote_addr()) return std::nullopt;
  auto parsed = velmora::net::Url::parse(tunnel_info_->remote_addr().url());
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// Finds the public key configured for the peer at this address. An empty result means that no key
// is pinned (no peers, no address, no matching entry, or an entry without a key). A pinned key
// that does not decode to 32 bytes is an error, so a mistyped pin stops the connection instead of
// being ignored.
CommonResult<std::optional<std::string>> PeerConn::pinned_key() const {
  const auto peers = global_ctx_->config().get_peers();
  if (peers.empty()) return std::optional<std::string>{};
  auto url = url_for_pins();
  if (!url) return std::optional<std::string>{};
  for (const auto& peer : peers) {
    // Addresses match by their exact text, and the first match decides: if it has no key, later
    // entries with the same address are not looked at.
    if (peer.uri.as_str() != url->as_str()) continue;
    if (!peer.peer_public_key) return std::optional<std::string>{};
    auto decoded = velmora::base64_decode(*peer.peer_public_key);
    if (!decoded) return velmora::err(wait_resp_error("base64 decode failed: " + decoded.error().message()));
    if (decoded->size() != 32) return velmora::err(wait_resp_error("invalid key length: " + std::to_string(decoded->size())));
    return std::optional<std::string>(std::string(decoded->begin(), decoded->end()));
  }
  return std::optional<std::string>{};
}

// Runs the three messages as initiator: send 1, check 2, send 3, then authenticate the server and
// apply the session action it chose. The session store is changed only in the last step, so an
// earlier failure leaves it as it was.
boost::asio::awaitable<CommonResult<void>> PeerConn::client_noise() {
  auto params = noise::parse_params(noise::kPeerConnProtocol);
  if (!params) co_return velmora::err(wait_resp_error("parse noise params failed: " + params.error().message()));
  // The pin and the static keys are loaded before the first packet, so a configuration error shows
  // up without bothering the peer.
  VELMORA_CO_TRY(auto pinned, pinned_key());
  VELMORA_CO_TRY(auto keys, load_static_keys(secure_mode_));
  const config::NetworkIdentity identity = global_ctx_->config().get_network_identity();
  const std::string& own_name = identity.network_name;
  ControlCounters counters = ControlCounters::of(global_ctx_->stats(), own_name);

  // Claims a live session only when the caller said which peer to expect, since the session key
  // needs that peer's id and the id is otherwise unknown until message 2. Without a claim the
  // field stays unset.
  std::optional<std::uint32_t> generation;
  if (expected_peer_id_ && session_store_) {
    if (auto live = session_store_->get_session(SessionKey{*expected_peer_id_, own_name})) {
      generation = live->datagram().session_generation();
    }
  }
  // A fresh id for this one handshake, separate from conn_id_. Message 2 must echo it, which ties
  // the reply to this attempt.
  const PeerConnId a_conn_id = PeerConnId::new_v4();

  noise::HandshakeConfig config;
  config.params = *params;
  config.initiator = true;
  // Noise mixes the prologue into the handshake hash, so both ends have to use the same bytes;
  // with different ones the first encrypted message fails to decrypt.
  config.prologue = bytes_of(noise::kPeerConnPrologue);
  config.local_static = keys;
  auto created = noise::HandshakeState::create(std::move(config));
  if (!created) co_return velmora::err(noise_failure(created.error()));
  noise::HandshakeState hs = std::move(created).value();

  peer_rpc::PeerConnNoiseMsg1Pb msg1;
  msg1.set_version(1);
  msg1.set_a_network_name(own_name);
  if (generation) msg1.set_a_session_generation(*generation);
  *msg1.mutable_a_conn_id() = uuid_to_pb(a_conn_id);
  msg1.set_client_encryption_algorithm(encryption_algorithm_);
  std::string shown_msg1;  // built apart: a conditional inside a co_await argument is miscompiled by some compilers
  if (debug_on()) shown_msg1 = peers::debug_string(msg1);
  // Addressed to id 0, because the peer's id is taken from the header of message 2.
  VELMORA_CO_TRY_VOID(co_await send_noise_message(hs, msg1, std::move(shown_msg1),
                                                   tunnel::PacketType::NoiseHandshakeMsg1, 0, counters));
  // Must be read between sending message 1 and reading message 2. The server computes its proof
  // over this same hash, and after the next read the state no longer has it.
  const std::string h1 = string_of(hs.handshake_hash());

  VELMORA_CO_TRY(auto packet, co_await wait_handshake_packet(tunnel::PacketType::NoiseHandshakeMsg2,
                                                              global_ctx_->clock().now() + kHandshakeWait));
  count_rx(packet, counters);
  const std::uint32_t remote_peer_id = packet.peer_manager_header()->from_peer_id;
  // Checked before the payload is read: if the caller named a peer, an answer under another id
  // ends the handshake.
  if (expected_peer_id_ && *expected_peer_id_ != remote_peer_id) co_return velmora::err(wait_resp_error("peer_id mismatch"));
  VELMORA_CO_TRY(auto msg2, recv_noise_message<peer_rpc::PeerConnNoiseMsg2Pb>(hs, packet,
                                                                               tunnel::PacketType::NoiseHandshakeMsg2));
  if (!msg2.has_a_conn_id_echo() || !same_uuid(msg2.a_conn_id_echo(), uuid_to_pb(a_conn_id))) {
    co_return velmora::err(wait_resp_error("noise msg2 conn_id_echo mismatch"));
  }
  // The number comes from the peer, so it is mapped to a known action first; a value with no match
  // is refused before it can reach the session store.
  auto action = session_action_of(static_cast<std::uint32_t>(msg2.action()));
  if (!action) co_return velmora::err(wait_resp_error("invalid session action"));
  const bool server_sent_proof = msg2.has_secret_proof_32();
  // The server sets role_hint 1 when the networks have the same name and 2 otherwise. A reply with
  // the own network name but another hint would skip verify_peer_auth below when no key is pinned,
  // so the contradiction is refused here.
  if (msg2.b_network_name() == own_name && msg2.role_hint() != 1) {
    co_return velmora::err(wait_resp_error("role_hint must be 1 when network_name is same"));
  }

  // The hash after message 2, over which the client's proof is made. The server reads its copy
  // after sending message 2 and verifies against it. Each side thus proves the secret over a
  // different hash: the server over h1, the client over h2.
  const std::string h2 = string_of(hs.handshake_hash());
  auto client_proof = network_secret_proof(identity, bytes_of(h2));
  const std::string secret_digest = digest_or_zeros(identity);
  peer_rpc::PeerConnNoiseMsg3Pb msg3;
  *msg3.mutable_a_conn_id_echo() = uuid_to_pb(a_conn_id);
  // The server refuses a message 3 without this echo, so leaving it out when message 2 had no id
  // leads to a refusal by a peer running this same code.
  if (msg2.has_b_conn_id()) *msg3.mutable_b_conn_id_echo() = msg2.b_conn_id();
  if (client_proof) msg3.set_secret_proof_32(*proof_string(client_proof));
  msg3.set_secret_digest(secret_digest);
  std::string shown_msg3;  // built apart: a conditional inside a co_await argument is miscompiled by some compilers
  if (debug_on()) shown_msg3 = peers::debug_string(msg3);
  VELMORA_CO_TRY_VOID(co_await send_noise_message(hs, msg3, std::move(shown_msg3),
                                                   tunnel::PacketType::NoiseHandshakeMsg3, remote_peer_id, counters));

  // In the XX pattern the responder's static key arrives encrypted in message 2, so it is known by
  // now.
  const std::optional<noise::Key> remote_static = hs.remote_static();
  SecureAuthLevel level = SecureAuthLevel::EncryptedUnauthenticated;
  // A server of a foreign network is authenticated only if its key is pinned. Otherwise the level
  // stays EncryptedUnauthenticated: the traffic is encrypted, but nothing vouches for who is at
  // the other end.
  if (msg2.role_hint() == 1 || pinned) {
    std::optional<std::string> proof;
    if (server_sent_proof) proof = msg2.secret_proof_32();
    VELMORA_CO_TRY(level, verify_peer_auth(*global_ctx_, identity, proof, h1, key_string(remote_static), pinned,
                                           identity.network_secret.has_value(), true, msg2.b_network_name()));
  }
  // SharedNode stands unless both the hint and the name say that the server is of the own network;
  // then admin_by_proof chooses between Admin and Credential.
  PeerIdentityType identity_type = PeerIdentityType::SharedNode;
  if (msg2.role_hint() == 1 && msg2.b_network_name() == own_name) {
    identity_type = admin_by_proof(level, server_sent_proof, identity) ? PeerIdentityType::Admin
                                                                       : PeerIdentityType::Credential;
  }
  const std::string h3 = string_of(hs.handshake_hash());

  // A root key of any length but 32 counts as absent, which keeps the memcpy within bounds; the
  // store is then given nullopt and has to judge the action without a key.
  std::optional<RootKey> root_key;
  if (msg2.has_root_key_32() && msg2.root_key_32().size() == 32) {
    RootKey k;
    std::memcpy(k.data(), msg2.root_key_32().data(), 32);
    root_key = k;
  }
  if (!session_store_) co_return velmora::err(dynamic(common::Error::from_static("no session store")));
  // Sessions are filed under the peer's id and the client's network name on both sides: own_name
  // here, client_network in server_noise. The lookup for the generation claim above uses the same
  // pair, so the two must change together.
  auto session = session_store_->apply_initiator_action(
      SessionKey{remote_peer_id, own_name}, *action, msg2.b_session_generation(), root_key, msg2.initial_epoch(),
      global_ctx_->get_flags().encryption_algorithm(), msg2.server_encryption_algorithm(), static_key_of(remote_static));
  if (!session) co_return velmora::err(dynamic(std::move(session).error()));

  NoiseHandshakeResult result;
  result.peer_id = remote_peer_id;
  result.session = std::move(session).value();
  result.local_static_pubkey = std::string(reinterpret_cast<const char*>(keys.public_key().data()), 32);
  result.remote_static_pubkey = key_string(remote_static);
  result.handshake_hash = h3;
  result.secure_auth_level = level;
  result.peer_identity_type = identity_type;
  result.remote_network_name = msg2.b_network_name();
  // Message 2 as built by server_noise has no digest field set, so the client records its own.
  result.secret_digest = secret_digest;
  result.my_encrypt_algo = encryption_algorithm_;
  result.remote_encrypt_algo = msg2.server_encryption_algorithm();
  finish_noise(std::move(result), true);
  co_return velmora::Result<void, CommonError>{};
}

// Runs the exchange as responder: read message 1, offer a session in message 2, and commit that
// offer only after message 3 has passed the echo, key and proof checks. A client that leaves after
// message 1 therefore gets no committed session.
boost::asio::awaitable<CommonResult<void>> PeerConn::server_noise(tunnel::ZCPacket first, const ForeignNetworkHook& hook) {
  auto params = noise::parse_params(noise::kPeerConnProtocol);
  if (!params) co_return velmora::err(wait_resp_error("parse noise params failed: " + params.error().message()));
  VELMORA_CO_TRY(auto keys, load_static_keys(secure_mode_));
  noise::HandshakeConfig config;
  config.params = *params;
  config.initiator = false;
  config.prologue = bytes_of(noise::kPeerConnPrologue);
  config.local_static = keys;
  auto created = noise::HandshakeState::create(std::move(config));
  if (!created) co_return velmora::err(noise_failure(created.error()));
  noise::HandshakeState hs = std::move(created).value();

  const std::uint32_t remote_peer_id = first.peer_manager_header()->from_peer_id;
  VELMORA_CO_TRY(auto msg1, recv_noise_message<peer_rpc::PeerConnNoiseMsg1Pb>(hs, first,
                                                                               tunnel::PacketType::NoiseHandshakeMsg1));
  const std::string client_network = msg1.a_network_name();
  ControlCounters counters = ControlCounters::of(global_ctx_->stats(), client_network);
  count_rx(first, counters);
  // Called before any reply because the hook may change this connection's id through
  // set_peer_id(), which has no effect once info_ is set. All packets sent below already carry the
  // id it chose.
  if (hook) hook(*this, client_network);

  const config::NetworkIdentity identity = global_ctx_->config().get_network_identity();
  // The counterpart of the client's h1: read after message 1 and before message 2 is written, or
  // the client could not verify the proof.
  const std::string h1 = string_of(hs.handshake_hash());
  // Example: a client naming "a" gets 1 from a node of network "a" and 2 from a node of network
  // "b". Only with 1 does the server add its proof here and verify the client's below.
  const std::uint32_t role_hint = client_network == identity.network_name ? 1 : 2;
  std::optional<std::string> server_proof;
  if (role_hint == 1) server_proof = proof_string(network_secret_proof(identity, bytes_of(h1)));
  const std::string own_algorithm = global_ctx_->get_flags().encryption_algorithm();

  if (!session_store_) co_return velmora::err(dynamic(common::Error::from_static("no session store")));
  const SessionKey session_key{remote_peer_id, client_network};
  std::optional<std::uint32_t> claimed;
  if (msg1.has_a_session_generation()) claimed = msg1.a_session_generation();
  // Nothing is stored before message 3 has authenticated the peer: the offer is a Join of the live session for
  // a matching claim, else a fresh key.
  auto offer = session_store_->offer_responder_session(session_key, claimed, own_algorithm,
                                                       msg1.client_encryption_algorithm());
  if (!offer) co_return velmora::err(dynamic(std::move(offer).error()));

  const PeerConnId b_conn_id = PeerConnId::new_v4();
  peer_rpc::PeerConnNoiseMsg2Pb msg2;
  msg2.set_b_network_name(identity.network_name);
  msg2.set_role_hint(role_hint);
  msg2.set_action(static_cast<peer_rpc::PeerConnSessionActionPb>(offer->action));
  msg2.set_b_session_generation(offer->b_session_generation);
  // Left unset when the offer has no key to hand over; the client then passes nullopt to its
  // session store.
  if (offer->root_key_32) {
    msg2.set_root_key_32(std::string(reinterpret_cast<const char*>(offer->root_key_32->data()), 32));
  }
  msg2.set_initial_epoch(offer->initial_epoch);
  *msg2.mutable_b_conn_id() = uuid_to_pb(b_conn_id);
  if (msg1.has_a_conn_id()) *msg2.mutable_a_conn_id_echo() = msg1.a_conn_id();
  if (server_proof) msg2.set_secret_proof_32(*server_proof);
  msg2.set_server_encryption_algorithm(own_algorithm);
  std::string shown_msg2;  // built apart: a conditional inside a co_await argument is miscompiled by some compilers
  if (debug_on()) shown_msg2 = peers::debug_string(msg2);
  VELMORA_CO_TRY_VOID(co_await send_noise_message(hs, msg2, std::move(shown_msg2),
                                                   tunnel::PacketType::NoiseHandshakeMsg2, remote_peer_id,
                                                   counters));
  // Must be read before message 3 is: the client made its proof over the hash at this point.
  const std::string h2 = string_of(hs.handshake_hash());

  VELMORA_CO_TRY(auto packet, co_await wait_handshake_packet(tunnel::PacketType::NoiseHandshakeMsg3,
                                                              global_ctx_->clock().now() + kHandshakeWait));
  count_rx(packet, counters);
  VELMORA_CO_TRY(auto msg3, recv_noise_message<peer_rpc::PeerConnNoiseMsg3Pb>(hs, packet,
                                                                               tunnel::PacketType::NoiseHandshakeMsg3));
  // The echo has to be present exactly when message 1 had an id, and then be equal. A client that
  // sent no id passes without an echo but is refused if it sends one.
  const bool a_match = msg3.has_a_conn_id_echo() == msg1.has_a_conn_id() &&
                       (!msg1.has_a_conn_id() || same_uuid(msg3.a_conn_id_echo(), msg1.a_conn_id()));
  if (!a_match) co_return velmora::err(wait_resp_error("noise msg3 a_conn_id mismatch"));
  // This id was made for this handshake and is sent in every message 2, so here a missing echo is
  // refused as well.
  if (!msg3.has_b_conn_id_echo() || !same_uuid(msg3.b_conn_id_echo(), uuid_to_pb(b_conn_id))) {
    co_return velmora::err(wait_resp_error("noise msg3 b_conn_id mismatch"));
  }

  const std::optional<noise::Key> remote_static = hs.remote_static();
  const std::optional<StaticKey> client_key = static_key_of(remote_static);
  // The static key on record for this peer, checked before the decision and without recording anything.
  if (auto live = session_store_->get_session(session_key)) {
    auto recorded = live->peer_static_pubkey();
    // Compared only when both keys are known; a live session without a recorded key passes this
    // step, and the client's key goes on to the commit below.
    if (recorded && client_key && *recorded != *client_key) {
      co_return velmora::err(dynamic(common::Error::from_static("peer static pubkey mismatch")));
    }
  }

  const bool client_sent_proof = msg3.has_secret_proof_32();
  // These starting values stand for a client of a foreign network. Its proof is not verified here,
  // so the level stays EncryptedUnauthenticated and the identity type reflects merely whether a
  // proof was sent.
  SecureAuthLevel level = SecureAuthLevel::EncryptedUnauthenticated;
  PeerIdentityType identity_type = client_sent_proof ? PeerIdentityType::Admin : PeerIdentityType::Credential;
  if (role_hint == 1) {
    std::optional<std::string> proof;
    if (client_sent_proof) proof = msg3.secret_proof_32();
    // The mirror of the client's check: h2 in place of h1, no pinned key, and the flag after the
    // secret's presence set to false where the client passes true.
    VELMORA_CO_TRY(level, verify_peer_auth(*global_ctx_, identity, proof, h2, key_string(remote_static), std::nullopt,
                                           identity.network_secret.has_value(), false, client_network));
    identity_type = admin_by_proof(level, client_sent_proof, identity) ? PeerIdentityType::Admin
                                                                       : PeerIdentityType::Credential;
  }
  const std::string h3 = string_of(hs.handshake_hash());

  // The offer's values went out in message 2, so the same offer object is committed. The commit
  // can still fail, and then neither the filter nor info_ has been touched.
  auto committed = session_store_->commit_responder_offer(session_key, *offer, own_algorithm,
                                                          msg1.client_encryption_algorithm(), client_key);
  if (!committed) co_return velmora::err(dynamic(std::move(committed).error()));

  NoiseHandshakeResult result;
  result.peer_id = remote_peer_id;
  result.session = std::move(committed->session);
  result.session_stored_new = committed->stored_new;
  result.local_static_pubkey = std::string(reinterpret_cast<const char*>(keys.public_key().data()), 32);
  result.remote_static_pubkey = key_string(remote_static);
  result.handshake_hash = h3;
  result.secure_auth_level = level;
  result.peer_identity_type = identity_type;
  result.remote_network_name = client_network;
  result.secret_digest = msg3.secret_digest();
  // The proof is kept together with the hash it was made over, since it cannot be verified without
  // that hash and the handshake state ends with this function.
  if (client_sent_proof) result.client_secret_proof = SecretProof{h2, msg3.secret_proof_32()};
  result.my_encrypt_algo = encryption_algorithm_;
  result.remote_encrypt_algo = msg1.client_encryption_algorithm();
  finish_noise(std::move(result), false);
  co_return velmora::Result<void, CommonError>{};
}

// Sends the one record of the legacy form; client and server both use it. The network whose
// counters are charged is passed separately, because a server counts its reply under the client's
// network while the record names its own.
boost::asio::awaitable<CommonResult<void>> PeerConn::send_handshake_request(const config::NetworkIdentity& identity,
                                                                           bool include_digest,
                                                                           const std::string& counted_network) {
  peer_rpc::HandshakeRequest request;
  request.set_magic(kHandshakeMagic);
  request.set_my_peer_id(my_peer_id());
  request.set_version(1);
  request.set_network_name(identity.network_name);
  // Without the digest the field still has 32 bytes, so the record keeps the same shape for the
  // receiver.
  request.set_network_secret_digest(include_digest ? digest_or_zeros(identity) : std::string(32, '\0'));
  const std::string encoded = proto::encode(request);
  ControlCounters counters = ControlCounters::of(global_ctx_->stats(), counted_network);
  auto sent = co_await send_handshake_packet(
      make_handshake_packet(my_peer_id(), 0, tunnel::PacketType::HandShake, bytes_of(encoded)), counters);
  // The real cause goes to the log; the caller gets a general error in its place.
  if (!sent) {
    VELMORA_LOG_WARN(kLogTarget, "send handshake request error: {}", sent.error().debug());
    co_return velmora::err(wait_resp_error("send handshake request error"));
  }
  co_return sent;
}

// Sends the own request, then waits for the server's. It has its own loop instead of
// wait_handshake_packet because here a packet that does not fit is logged with its reason, and one
// that fails to decode is passed over too.
boost::asio::awaitable<CommonResult<void>> PeerConn::client_legacy() {
  const config::NetworkIdentity identity = global_ctx_->config().get_network_identity();
  VELMORA_CO_TRY_VOID(co_await send_handshake_request(identity, true, identity.network_name));
  VELMORA_LOG_INFO(kLogTarget, "waiting for handshake request from server");
  auto& clock = global_ctx_->clock();
  // The 5 s start once the request has been sent and are shared by all reads below, so skipped
  // packets use up the same allowance.
  const auto deadline = clock.now() + kHandshakeWait;
  auto guard = co_await recv_stream_mutex_.lock();
  std::optional<std::pair<peer_rpc::HandshakeRequest, std::size_t>> accepted;
  while (!accepted) {
    const auto now = clock.now();
    if (now >= deadline) co_return velmora::err(wait_resp_error("wait handshake timeout: Elapsed(())"));
    auto waited = co_await velmora::async::timeout(clock, deadline - now, recv_stream_->next());
    if (!waited) co_return velmora::err(wait_resp_error("wait handshake timeout: Elapsed(())"));
    tunnel::StreamItem item = std::move(*waited);
    std::optional<CommonError> failure;
    bool retryable = false;
    if (!item) {
      failure = wait_resp_error("conn closed during wait handshake response");
    } else if (!*item) {
      failure = wait_resp_error("conn recv error during wait handshake response, err: " + item->error().debug());
    } else {
      // From here on the stream itself works and a failure concerns this one packet, so the loop
      // goes on to the next. A closed stream or a read error leaves this false and ends the
      // handshake.
      retryable = true;
      tunnel::ZCPacket packet = std::move(*item).value();
      auto header = packet.peer_manager_header();
      if (!header) {
        failure = wait_resp_error("unexpected packet: " + tunnel::debug_string(packet) +
                                  ", cannot decode peer manager hdr");
      } else if (header->packet_type != static_cast<std::uint8_t>(tunnel::PacketType::HandShake)) {
        failure = wait_resp_error("unexpected packet type: " + std::to_string(header->packet_type) +
                                  ", packet: " + tunnel::debug_string(packet));
      } else if (auto decoded = decode_handshake_request(packet); !decoded) {
        failure = std::move(decoded).error();
      } else {
        // The size is stored with the record because the packet is gone by the time it can be
        // counted: the counters are chosen by the network name inside the accepted record.
        accepted.emplace(std::move(decoded).value(), packet.size());
      }
    }
    if (failure) {
      VELMORA_LOG_INFO(kLogTarget, "wait handshake error: {}", failure->message());
      if (!retryable) co_return velmora::err(std::move(*failure));
    }
  }
  // Nothing more is read from the stream, so its lock is given up before the shared state is
  // updated.
  guard.unlock();
  auto counters = ControlCounters::of(global_ctx_->stats(), accepted->first.network_name());
  counters.bytes_rx.add(accepted->second);
  counters.packets_rx.inc();
  // The legacy exchange authenticates nobody by key: the connection's packets are held to the id the peer was
  // admitted under, so that under secure mode it reaches this node as itself and as nobody else.
  filter_->set_peer_id(accepted->first.my_peer_id());
  std::lock_guard lock(state_mutex_);
  info_ = std::move(accepted->first);
  is_client_ = true;
  co_return velmora::Result<void, CommonError>{};
}

// Answers a legacy request that do_handshake_as_server has already read. A request that does not
// decode ends the handshake at once, whereas the client's loop would wait for another packet.
boost::asio::awaitable<CommonResult<void>> PeerConn::server_legacy(tunnel::ZCPacket request_packet,
                                                                  const ForeignNetworkHook& hook) {
  VELMORA_CO_TRY(auto request, decode_handshake_request(request_packet));
  // Runs before info_ is set below, while set_peer_id() still takes effect, so the reply carries
  // an id that the hook may have chosen.
  if (hook) hook(*this, request.network_name());
  VELMORA_LOG_INFO(kLogTarget, "handshake request: {}", peers::debug_string(request));
  ControlCounters rx_counters = ControlCounters::of(global_ctx_->stats(), request.network_name());
  count_rx(request_packet, rx_counters);
  // Copied because the request is moved into info_ below, while the name is still needed for the
  // reply's counters.
  const std::string client_network = request.network_name();
  filter_->set_peer_id(request.my_peer_id());
  {
    // The block ends the lock before get_network_identity() takes the same mutex, and before the
    // reply is awaited.
    std::lock_guard lock(state_mutex_);
    info_ = std::move(request);
    is_client_ = false;
  }
  const config::NetworkIdentity identity = global_ctx_->config().get_network_identity();
  // Needs info_ filled in, as get_network_identity() builds the client's identity from it. The own
  // digest is sent back only to a client whose identity equals this node's; others get the zero
  // filler.
  const bool include_digest = get_network_identity() == identity;
  co_return co_await send_handshake_request(identity, include_digest, client_network);
}

}  // namespace tarnwick::peers
