// What a remote peer can put into relay packets, fed to the relay peer maps of two nodes with fixed keys. The first
// input byte picks the form, the rest is the packet's payload:
//   0: a relay handshake msg1 (type 20) from the other node, to the responder;
//   1: msg2 (type 21) for an initiator attempt in flight;
//   2: a relay-protected packet (encrypted flag set) from the other node, which shares a relay session with us.
// Properties: nothing crashes or throws; a refused msg1 leaves the responder's store empty and sends no reply; a
// refused msg2 leaves the initiator's store empty; a refused protected packet leaves its bytes as they came and does
// not poison the session, whose next genuine packet still opens.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <deque>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/peers/relay_peer_map.hpp"
#include "velmora/async/select.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

using namespace tarnwick;

namespace {

class Recorder final : public peers::ForeignNetworkSender {
 public:
  boost::asio::awaitable<peers::CommonResult<void>> send_msg(tunnel::ZCPacket packet, std::uint32_t) override {
    sent.push_back(std::move(packet));
    co_return peers::CommonResult<void>{};
  }
  std::deque<tunnel::ZCPacket> sent;
};

struct FuzzNode {
  noise::KeyPair keys;
  global_ctx::GlobalCtxPtr ctx;
  std::shared_ptr<peers::PeerSessionStore> store;
  std::shared_ptr<peers::PeerMap> map;
  std::shared_ptr<peers::StaticRoute> route = std::make_shared<peers::StaticRoute>();
  std::shared_ptr<Recorder> wire = std::make_shared<Recorder>();
  std::shared_ptr<peers::RelayPeerMap> relay;
};

FuzzNode make(boost::asio::io_context& io, std::uint32_t id, std::uint8_t seed) {
  FuzzNode n;
  noise::Key priv{};
  for (std::size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<std::uint8_t>(seed + i);
  n.keys = noise::KeyPair::from_private(priv);
  auto config = config::TomlConfigLoader::new_from_str("").value();
  config->set_network_identity(config::NetworkIdentity::make("net", std::string("s3cret")));
  ::common::SecureModeConfig secure;
  secure.set_enabled(true);
  secure.set_local_private_key(velmora::base64_encode(n.keys.private_key()));
  secure.set_local_public_key(velmora::base64_encode(n.keys.public_key()));
  config->set_secure_mode(secure);
  n.ctx = global_ctx::GlobalCtx::create(config);
  n.store = std::make_shared<peers::PeerSessionStore>(velmora::async::real_clock());
  auto [tx, rx] = velmora::async::channel<tunnel::ZCPacket>(8);
  n.map = std::make_shared<peers::PeerMap>(std::move(tx), n.ctx, io.get_executor(), id);
  n.map->add_route(n.route);
  n.relay = peers::RelayPeerMap::create(n.map, n.wire, n.ctx, id, n.store, io.get_executor());
  return n;
}

std::string key_text(const noise::Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

template <class T>
T drive(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [](boost::asio::awaitable<T> t, std::optional<T>& o) -> boost::asio::awaitable<void> { o.emplace(co_await std::move(t)); }(std::move(task), out),
      boost::asio::detached);
  io.restart();
  while (!out && io.run_one() > 0) {
  }
  io.restart();
  io.poll();
  VELMORA_FUZZ_CHECK(out.has_value());
  return std::move(*out);
}

tunnel::ZCPacket packet_of(std::span<const std::uint8_t> payload, std::uint32_t from, std::uint32_t to,
                           tunnel::PacketType type) {
  auto p = tunnel::ZCPacket::from_payload(payload);
  p.fill_peer_manager_header(from, to, type);
  return p;
}

struct World {
  boost::asio::io_context io;
  FuzzNode a = make(io, 1, 0x10);  // initiator side
  FuzzNode c = make(io, 3, 0x60);  // responder side
  FuzzNode d = make(io, 4, 0x90);  // shares a relay session with a
  World() {
    for (FuzzNode* n : {&a, &c, &d}) {
      for (auto [id, peer] : {std::pair<std::uint32_t, FuzzNode*>{1, &a}, {3, &c}, {4, &d}}) {
        peer_rpc::RoutePeerInfo info;
        info.set_peer_id(id);
        info.set_noise_static_pubkey(key_text(peer->keys.public_key()));
        n->route->set_peer_info(info);
        n->route->set_next_hop(id, 2);
      }
    }
    // a <-> d: a genuine relay session (msg1 carried to d by hand, msg2 back to a).
    (void)a.relay->get_or_start_session(4, peers::NextHopPolicy::LeastHop);
    for (int i = 0; i < 100 && a.wire->sent.empty(); ++i) io.poll();
    io.restart();
    VELMORA_FUZZ_CHECK(!a.wire->sent.empty());
    auto msg1 = std::move(a.wire->sent.front());
    a.wire->sent.pop_front();
    VELMORA_FUZZ_CHECK(drive(io, d.relay->handle_handshake_as_responder(std::move(msg1))).has_value());
    auto msg2 = std::move(d.wire->sent.front());
    d.wire->sent.pop_front();
    VELMORA_FUZZ_CHECK(drive(io, a.relay->handle_handshake_as_responder(std::move(msg2))).has_value());
    for (int i = 0; i < 100 && !a.store->get_session({4, "net"}); ++i) io.poll();
    io.restart();
    VELMORA_FUZZ_CHECK(a.store->get_session({4, "net"}) != nullptr);
    VELMORA_FUZZ_CHECK(d.store->get_session({1, "net"}) != nullptr);
  }
};

World& world() {
  // Never destroyed: its tasks and timers would outlive a static teardown order.
  static World* w = new World;
  return *w;
}

void msg1(World& w, std::span<const std::uint8_t> payload) {
  auto r = drive(w.io, w.c.relay->handle_handshake_as_responder(packet_of(payload, 1, 3, tunnel::PacketType::RelayHandshake)));
  (void)r;
  VELMORA_FUZZ_CHECK(w.c.store->len() == 0);
  VELMORA_FUZZ_CHECK(w.c.wire->sent.empty());
}

void msg2(World& w, std::span<const std::uint8_t> payload) {
  auto answer = [](World& world, std::span<const std::uint8_t> bytes) -> boost::asio::awaitable<peers::CommonResult<void>> {
    while (world.a.wire->sent.empty()) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    world.a.wire->sent.clear();
    co_return co_await world.a.relay->handle_handshake_as_responder(
        packet_of(bytes, 3, 1, tunnel::PacketType::RelayHandshakeAck));
  };
  auto [attempt, handled] = drive(
      w.io, velmora::async::join(w.a.relay->handshake_session_once(3, peers::NextHopPolicy::LeastHop), answer(w, payload)));
  VELMORA_FUZZ_CHECK(handled.has_value());
  VELMORA_FUZZ_CHECK(!attempt.has_value());
  VELMORA_FUZZ_CHECK(!w.a.store->get_session({3, "net"}));
}

void protected_packet(World& w, std::span<const std::uint8_t> payload) {
  auto input = packet_of(payload, 1, 4, tunnel::PacketType::TaRpc);
  input.mut_peer_manager_header()[9] |= tunnel::FLAG_ENCRYPTED;
  const std::vector<std::uint8_t> before(input.inner().bytes().begin(), input.inner().bytes().end());
  auto opened = w.d.relay->decrypt_relay_packet(input);
  if (!opened) {
    VELMORA_FUZZ_CHECK(std::equal(before.begin(), before.end(), input.inner().bytes().begin(), input.inner().bytes().end()));
  }
  // The session still opens what its peer genuinely sends.
  const std::string text = "genuine";
  auto genuine = packet_of({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 1, 4,
                           tunnel::PacketType::TaRpc);
  VELMORA_FUZZ_CHECK(drive(w.io, w.a.relay->send_msg(std::move(genuine), 4, peers::NextHopPolicy::LeastHop)).has_value());
  VELMORA_FUZZ_CHECK(!w.a.wire->sent.empty());
  auto sealed = std::move(w.a.wire->sent.back());
  w.a.wire->sent.clear();
  auto again = w.d.relay->decrypt_relay_packet(sealed);
  VELMORA_FUZZ_CHECK(again.has_value() && *again);
  auto out = sealed.payload();
  VELMORA_FUZZ_CHECK(out.size() == text.size() && std::memcmp(out.data(), text.data(), text.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = velmora::testing_fuzz::bytes_of(data, size);
  if (bytes.empty()) return 0;
  World& w = world();
  switch (bytes[0] % 3) {
    case 0: msg1(w, bytes.subspan(1)); break;
    case 1: msg2(w, bytes.subspan(1)); break;
    default: protected_packet(w, bytes.subspan(1)); break;
  }
  return 0;
}
