#include "tarnwick/connector/direct_attempt.hpp"

#include "tarnwick/connector/udp_punch.hpp"
#include "tarnwick/tunnel/resolve.hpp"

#include <random>

#include <fmt/format.h>

#include "tarnwick/common/error_constructors.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::connector {
namespace asio = boost::asio;
namespace {

using Level = velmora::log::Level;
constexpr std::string_view kTarget = "tarnwick::connector::direct";
constexpr int kBackoffsMs[] = {1000, 2000, 4000};

std::string result_text(const CommonResult<void>& r) { return r ? "Ok(())" : "Err(" + r.error().debug() + ")"; }

}  // namespace

void ListenerBlacklist::insert(const std::string& addr, std::uint32_t peer_id, velmora::async::Duration ttl) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign({addr, peer_id}, clock_.now() + ttl);
}

bool ListenerBlacklist::contains(const std::string& addr, std::uint32_t peer_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({addr, peer_id});
  if (it == entries_.end()) return false;
  if (clock_.now() > it->second) {
    entries_.erase(it);
    return false;
  }
  return true;
}

void ListenerBlacklist::sweep() {
  std::lock_guard lock(mutex_);
  auto now = clock_.now();
  std::erase_if(entries_, [&](const auto& e) { return now > e.second; });
}

asio::awaitable<CommonResult<tunnel::TunnelPtr>> connect_in_netns(const global_ctx::GlobalCtx& global_ctx,
                                                                 ConnectorPtr connector) {
  auto netns = global_ctx.net_ns();
  auto tunnel = co_await connector->connect();
  connector.reset();
  netns.reset();
  if (!tunnel) co_return velmora::err(CommonError(CommonError::TunnelError{std::move(tunnel).error()}));
  co_return std::move(*tunnel);
}

asio::awaitable<CommonResult<void>> connect_to_ip_once(DirectAttemptContext ctx, std::uint32_t dst_peer_id,
                                                       std::string addr) {
  VELMORA_CO_TRY(auto connector, co_await create_connector_by_url(addr, ctx.global_ctx, IpVersion::Both));
  const tunnel::Url remote_url = connector->remote_url();
  enum class Path { plain, public_ipv4, ipv6 } path = Path::plain;
  if (auto kind = tunnel::parse_url_scheme(remote_url); kind && *kind == tunnel::SchemeKind::Udp) {
    boost::system::error_code ec;
    const auto host = asio::ip::make_address(remote_url.host(), ec);
    if (!ec && host.is_v4() && is_public_ipv4(host.to_v4())) path = Path::public_ipv4;
    if (!ec && host.is_v6()) path = Path::ipv6;
  }
  std::optional<velmora::Result<std::pair<std::uint32_t, common::Uuid>, CommonError>> punched;
  if (path == Path::ipv6) {
    punched = co_await connect_udp_ipv6_with_punch(ctx, remote_url, dst_peer_id);
  } else if (path == Path::public_ipv4) {
    auto r = co_await punch_public_ipv4_listener(ctx, remote_url, dst_peer_id);
    if (r) {
      punched = std::move(r);
    } else {
      velmora::log::event(Level::Debug, kTarget, "udp public ipv4 listener punch failed, falling back to direct connect",
                          {{"err", r.error().debug()}, {"remote_url", remote_url.to_string()}});
    }
  }
  if (!punched) {
    auto plain = [](DirectAttemptContext c, ConnectorPtr conn, std::uint32_t hint)
        -> asio::awaitable<velmora::Result<std::pair<std::uint32_t, common::Uuid>, CommonError>> {
      VELMORA_CO_TRY(auto tunnel, co_await connect_in_netns(*c.global_ctx, std::move(conn)));
      auto ids = co_await c.peer_link->add_client_tunnel_with_hint(std::move(tunnel), hint);
      co_return ids;
    };
    auto limited = co_await velmora::async::timeout(ctx.global_ctx->clock(), std::chrono::seconds(3),
                                                    plain(ctx, std::move(connector), dst_peer_id));
    if (!limited) co_return velmora::err(CommonError(CommonError::Timeout{common::Elapsed{}}));
    punched = std::move(*limited);
  }
  VELMORA_CO_TRY(auto ids, std::move(*punched));
  if (ids.first == dst_peer_id) co_return CommonResult<void>{};
  velmora::log::event(Level::Info, kTarget,
                      fmt::format("connect to ip succ: {}, but peer id mismatch, expect: {}, actual: {}", addr,
                                  dst_peer_id, ids.first),
                      {});
  VELMORA_CO_TRY_VOID(co_await ctx.peer_link->close_peer_conn(ids.first, ids.second));
  co_return velmora::err(CommonError(CommonError::InvalidUrl{addr}));
}

asio::awaitable<CommonResult<void>> try_connect_to_ip(DirectAttemptContext ctx, std::uint32_t dst_peer_id,
                                                      std::string addr) {
  velmora::log::event(Level::Debug, kTarget, "try_connect_to_ip start",
                      {{"dst_peer_id", std::to_string(dst_peer_id)}, {"addr", addr}});
  ctx.listener_blacklist->sweep();
  if (ctx.listener_blacklist->contains(addr, dst_peer_id)) co_return velmora::err(CommonError(CommonError::UrlInBlacklist{}));
  auto& clock = ctx.global_ctx->clock();
  std::size_t backoff = 0;
  while (true) {
    if (ctx.peer_link->has_directly_connected_conn(dst_peer_id)) co_return CommonResult<void>{};
    velmora::log::event(Level::Debug, kTarget, "try_connect_to_ip start one round",
                        {{"dst_peer_id", std::to_string(dst_peer_id)}, {"addr", addr}});
    auto ret = co_await connect_to_ip_once(ctx, dst_peer_id, addr);
    velmora::log::event(Level::Debug, kTarget, "try_connect_to_ip return",
                        {{"ret", result_text(ret)}, {"dst_peer_id", std::to_string(dst_peer_id)}, {"addr", addr}});
    if (ret) co_return ret;
    if (ctx.peer_link->has_directly_connected_conn(dst_peer_id)) co_return CommonResult<void>{};
    if (backoff < std::size(kBackoffsMs)) {
      int base = kBackoffsMs[backoff];
      int half = base >> 1;
      thread_local std::mt19937 rng{std::random_device{}()};
      int wait = base - half + std::uniform_int_distribution<int>(0, 2 * half - 1)(rng);
      co_await clock.sleep_for(std::chrono::milliseconds(wait));
      ++backoff;
      continue;
    }
    ctx.listener_blacklist->insert(addr, dst_peer_id, std::chrono::seconds(300));
    co_return ret;
  }
}

}  // namespace tarnwick::connector
