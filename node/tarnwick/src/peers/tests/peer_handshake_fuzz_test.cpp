// Mutated handshake input: 20,000 mutations of the records target's seed corpus, and a live server fed mutated
// first packets (Noise message 1 and legacy records) that must refuse them without touching its session store.

#include "peer_test_support.hpp"

#include "tarnwick/noise/protocols.hpp"
#include "tarnwick/proto/wire.hpp"
#include "velmora/testing/fuzz_mutations.hpp"
#include "velmora/testing/oracle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarnwick::peers {
namespace {

using namespace peer_testing;

void feed(std::span<const std::uint8_t> input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

TEST(HandshakeRecordsFuzzCorpus, SurvivesMutations) {
  const auto dir = velmora::testing::component_dir() / "tests/fuzz/corpus/node_peer_handshake_records";
  velmora::testing::feed_mutations(velmora::testing::read_corpus(dir), 20000, 0x50454552, feed);
}

// A genuine first message of each form, as a client of `client` sends it.
std::vector<std::vector<std::uint8_t>> first_messages(const Node& client) {
  noise::HandshakeConfig config;
  config.params = noise::parse_params(noise::kPeerConnProtocol).value();
  config.initiator = true;
  config.prologue = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(noise::kPeerConnPrologue.data()),
                                                  noise::kPeerConnPrologue.size());
  config.local_static = client.keys;
  auto hs = noise::HandshakeState::create(std::move(config)).value();
  peer_rpc::PeerConnNoiseMsg1Pb msg1;
  msg1.set_version(1);
  msg1.set_a_network_name("net");
  msg1.set_a_session_generation(1);
  *msg1.mutable_a_conn_id() = uuid_to_pb(PeerConnId::new_v4());
  msg1.set_client_encryption_algorithm("aes-gcm");
  const std::string encoded = proto::encode(msg1);
  std::vector<std::uint8_t> out(kNoiseBufferSize);
  auto n = hs.write_message(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(encoded.data()),
                                                          encoded.size()),
                            out).value();
  out.resize(n);
  out.insert(out.begin(), 13);  // the packet type travels in front for the mutations
  peer_rpc::HandshakeRequest request;
  request.set_magic(kHandshakeMagic);
  request.set_my_peer_id(1);
  request.set_version(1);
  request.set_network_name("net");
  request.set_network_secret_digest(std::string(32, 'd'));
  const std::string legacy = proto::encode(request);
  std::vector<std::uint8_t> second(legacy.begin(), legacy.end());
  second.insert(second.begin(), 2);
  return {out, second};
}

TEST(HandshakeServerFuzz, MutatedFirstPacketsChangeNoState) {
  boost::asio::io_context io;
  Node client = make_node({.peer_id = 1});
  Node server = make_node({.peer_id = 2});
  std::size_t accepted = 0;
  std::size_t runs = 0;
  auto one = [&](std::span<const std::uint8_t> input) {
    if (input.empty()) return;
    ++runs;
    auto [ta, tb] = tunnel::create_ring_tunnel_pair();
    auto conn = PeerConn::create(2, server.ctx, std::move(tb), std::nullopt, server.store, io.get_executor());
    const auto type = static_cast<tunnel::PacketType>(input[0] % 32);
    auto body = input.subspan(1);
    // The server side drops its connection when its handshake ends; the client side sends the packet, reads at
    // most one answer and goes away, so that no wait outlives the exchange.
    auto server_side = [](PeerConnPtr c) -> awaitable<CommonResult<void>> {
      auto r = co_await c->do_handshake_as_server();
      c.reset();
      co_return r;
    };
    auto client_side = [](tunnel::TunnelPtr end, tunnel::PacketType t, std::vector<std::uint8_t> b) -> awaitable<void> {
      auto [stream_end, sink_end] = end->split();
      if (co_await sink_end->wait_ready()) {
        (void)sink_end->push(make_handshake_packet(1, 0, t, b));
        (void)co_await sink_end->flush();
      }
      (void)co_await stream_end->next();
    };
    auto [result, ignored] = run_coro(
        io,
        velmora::async::join(server_side(std::move(conn)),
                             client_side(std::move(ta), type, std::vector<std::uint8_t>(body.begin(), body.end()))),
        {.after_done = velmora::testing::AfterDone::Stop});
    if (result) ++accepted;
    EXPECT_EQ(server.store->len(), 0u);
  };
  velmora::testing::feed_mutations(first_messages(client), 2000, 0x53525652, one, 512);
  EXPECT_GT(runs, 1900u);  // empty mutations are skipped
  // Only legacy records can complete (they need no answer); none of them may leave a session behind.
  EXPECT_EQ(server.store->len(), 0u);
  RecordProperty("accepted", static_cast<int>(accepted));
}

}  // namespace
}  // namespace tarnwick::peers
