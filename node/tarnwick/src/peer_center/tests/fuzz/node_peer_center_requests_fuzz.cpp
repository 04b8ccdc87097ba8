// Peer-center requests as a member may send them to its center: the first input byte picks the method index
// (any value, so invalid ones too) and the low bits of the sender, the rest is the request's bytes, handed to the
// service binding over one long-lived server. Properties: nothing crashes; a refused or undecodable request leaves
// the map as it was; the map never passes its ceiling; every map answer decodes and names only reported links.
#include <cstdint>

#include <boost/asio/io_context.hpp>

#include "peer_rpc.svc.hpp"
#include "tarnwick/peer_center/server.hpp"
#include "tarnwick/peer_center/service.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

using namespace tarnwick;

namespace {

struct Center {
  boost::asio::io_context io;
  velmora::async::ManualClock clock;
  peer_center::PeerCenterServer server = peer_center::PeerCenterServer::create(io.get_executor(), clock, [] {
    return std::size_t{64};
  });
  peer_rpc::PeerCenterRpcServer handler{std::make_shared<peer_center::PeerCenterRpcHandler>(server)};
};

Center& center() {
  static Center* c = new Center();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = velmora::testing_fuzz::bytes_of(data, size);
  if (bytes.empty()) return 0;
  auto& c = center();
  const std::uint8_t index = static_cast<std::uint8_t>(bytes[0] % 4);
  proto::BaseController controller;
  controller.from_peer_id = bytes[0] >> 2;
  const std::string request(reinterpret_cast<const char*>(bytes.data() + 1), bytes.size() - 1);
  const std::size_t before = c.server.data()->global_peer_map.len();
  const std::uint64_t refused_before = c.server.data()->refused.snapshot().total();

  auto result = velmora::testing::run_coro(c.io, c.handler.call(controller, index, request),
                                           {.after_done = velmora::testing::AfterDone::Stop});
  const std::size_t after = c.server.data()->global_peer_map.len();
  if (!result || index != 1) {
    VELMORA_FUZZ_CHECK(after == before);
  }
  VELMORA_FUZZ_CHECK(!(result && index == 1 && !result.value().empty()));
  if (!result && index == 1 && c.server.data()->refused.snapshot().total() == refused_before) {
    // Only a decoding failure may fail a report without counting a refusal.
    VELMORA_FUZZ_CHECK(result.error().kind == proto::RpcErrorKind::DecodeError);
  }
  VELMORA_FUZZ_CHECK(after <= peer_center::kMaxGlobalPeerPairs);
  if (result && index == 2) {
    auto decoded = proto::decode<peer_rpc::GetGlobalPeerMapResponse>(result.value());
    VELMORA_FUZZ_CHECK(decoded.has_value());
    std::size_t links = 0;
    for (const auto& [src, info] : decoded.value().global_peer_map()) {
      for (const auto& [dst, peer] : info.direct_peers()) {
        VELMORA_FUZZ_CHECK(c.server.data()->global_peer_map.contains({src, dst}));
        ++links;
      }
    }
    VELMORA_FUZZ_CHECK(!decoded.value().has_digest() || links == after);
  }
  return 0;
}
