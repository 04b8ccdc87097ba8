#include "tarnwick/peers/peer_manager.hpp"

#include <random>

#include "velmora/log/log.hpp"

namespace tarnwick::peers {

namespace {
constexpr std::string_view kLogTarget = "tarnwick::peers::peer_manager";
}  // namespace

struct PeerManager::Shared {};

std::string_view drop_reason_name(ReceiveDrop reason) {
  switch (reason) {
    case ReceiveDrop::TooShort: return "too_short";
    case ReceiveDrop::ForwardCounter: return "forward_counter";
    case ReceiveDrop::RelayDataOff: return "relay_data_off";
    case ReceiveDrop::CredentialHandshake: return "credential_handshake";
    case ReceiveDrop::DecryptFailed: return "decrypt_failed";
    case ReceiveDrop::SecureSessionMissing: return "secure_session_missing";
    case ReceiveDrop::SecureDecryptFailed: return "secure_decrypt_failed";
    case ReceiveDrop::DecompressFailed: return "decompress_failed";
    case ReceiveDrop::AclDenied: return "acl_denied";
    case ReceiveDrop::Unhandled: return "unhandled";
    case ReceiveDrop::ForwardFailed: return "forward_failed";
    case ReceiveDrop::NotDecoded: return "not_decoded";
    case ReceiveDrop::RpcChannelFull: return "rpc_channel_full";
    case ReceiveDrop::Count: break;
  }
  return "unknown";
}

std::pair<velmora::async::Sender<tunnel::ZCPacket>, velmora::async::Receiver<tunnel::ZCPacket>>
PeerManager::make_nic_channel(std::size_t capacity) {
  return velmora::async::channel<tunnel::ZCPacket>(capacity);
}

CommonResult<std::shared_ptr<PeerManager>> PeerManager::create(global_ctx::GlobalCtxPtr global_ctx,
                                                               velmora::async::Sender<tunnel::ZCPacket> nic_channel,
                                                               boost::asio::any_io_executor ex, Options options) {
  const auto flags = global_ctx->get_flags();
  CompressionAlgo algo = CompressionAlgo::None;
  switch (flags.data_compress_algo()) {
    case ::common::CompressionAlgoPb::None: algo = CompressionAlgo::None; break;
    case ::common::CompressionAlgoPb::Zstd: algo = CompressionAlgo::Zstd; break;
    default:
      return velmora::err(CommonError::DynamicError{
          common::Error::from_text("invalid data compress algo, maybe some features not enabled")});
  }
  return std::shared_ptr<PeerManager>(
      new PeerManager(std::move(global_ctx), std::move(nic_channel), std::move(ex), std::move(options), algo));
}

PeerManager::PeerManager(global_ctx::GlobalCtxPtr global_ctx, velmora::async::Sender<tunnel::ZCPacket> nic_channel,
                         boost::asio::any_io_executor ex, Options options, CompressionAlgo algo)
    : global_ctx_(std::move(global_ctx)), nic_channel_(std::move(nic_channel)), executor_(ex),
      my_peer_id_(options.my_peer_id ? *options.my_peer_id : std::random_device{}()), data_compress_algo_(algo),
      secure_mode_(false), drops_(std::make_shared<common::DropCounters<ReceiveDrop>>()),
      tasks_(std::make_unique<velmora::async::ReapedTaskSet>(ex)) {}

PeerManager::~PeerManager() = default;

boost::asio::awaitable<void> PeerManager::run() { co_return; }

boost::asio::awaitable<CommonResult<void>> PeerManager::send_msg_by_ip(tunnel::ZCPacket, boost::asio::ip::address, bool) {
  co_return velmora::err(CommonError::Unknown{});
}
boost::asio::awaitable<CommonResult<void>> PeerManager::send_msg(tunnel::ZCPacket packet, std::uint32_t dst) {
  co_return co_await send_msg_internal(std::move(packet), dst, traffic_recorder_.get());
}
boost::asio::awaitable<CommonResult<void>> PeerManager::send_msg_internal(tunnel::ZCPacket, std::uint32_t, TrafficRecorder*) {
  co_return velmora::err(CommonError::Unknown{});
}
boost::asio::awaitable<std::pair<std::vector<std::uint32_t>, bool>> PeerManager::get_msg_dst_peer_ipv4(boost::asio::ip::address_v4) {
  co_return std::pair<std::vector<std::uint32_t>, bool>{};
}
boost::asio::awaitable<std::pair<std::vector<std::uint32_t>, bool>> PeerManager::get_msg_dst_peer_ipv6(boost::asio::ip::address_v6) {
  co_return std::pair<std::vector<std::uint32_t>, bool>{};
}
CommonResult<void> PeerManager::try_compress_and_encrypt(CompressionAlgo, bool, const tunnel::Encryptor&, tunnel::ZCPacket&) {
  return {};
}
void PeerManager::mark_p2p_demand(std::uint32_t) {}
bool PeerManager::has_directly_connected_conn(std::uint32_t) const { return false; }
boost::asio::awaitable<CommonResult<void>> PeerManager::handle_tunnel(tunnel::TunnelPtr tunnel) {
  co_return co_await add_tunnel_as_server(std::move(tunnel), true);
}
boost::asio::awaitable<CommonResult<void>> PeerManager::add_tunnel_as_server(tunnel::TunnelPtr, bool) {
  co_return velmora::err(CommonError::Unknown{});
}
boost::asio::awaitable<CommonResult<std::pair<std::uint32_t, PeerConnId>>> PeerManager::add_client_tunnel(
    tunnel::TunnelPtr, bool, std::optional<std::uint32_t>, std::optional<utils::Url>) {
  co_return velmora::err(CommonError::Unknown{});
}
boost::asio::awaitable<CommonResult<void>> PeerManager::add_new_peer_conn(PeerConnPtr) {
  co_return velmora::err(CommonError::Unknown{});
}
boost::asio::awaitable<void> PeerManager::add_packet_process_pipeline(PeerPacketFilterPtr) { co_return; }
boost::asio::awaitable<void> PeerManager::add_nic_packet_process_pipeline(NicPacketFilterPtr) { co_return; }
boost::asio::awaitable<std::vector<api::instance::Route>> PeerManager::list_routes() {
  co_return std::vector<api::instance::Route>{};
}
void PeerManager::add_route(RouteProviderPtr) {}
NetworkRoutePtr PeerManager::get_route() const { return route_ ? route_ : inert_route_; }
std::vector<std::pair<std::uint32_t, velmora::async::MonoTime>> PeerManager::p2p_demands() const { return {}; }
std::size_t PeerManager::reserved_foreign_peer_id_count() const { return 0; }
std::string PeerManager::debug_string() const { return "PeerManager"; }
boost::asio::awaitable<void> PeerManager::process_received_packet(tunnel::ZCPacket) { co_return; }
boost::asio::awaitable<CommonResult<void>> PeerManager::admit_server_conn(PeerConnPtr, bool, const std::optional<std::string>&) {
  co_return velmora::err(CommonError::Unknown{});
}

}  // namespace tarnwick::peers
