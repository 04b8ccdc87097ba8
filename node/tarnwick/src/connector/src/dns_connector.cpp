#include "tarnwick/connector/dns_connector.hpp"

#include <random>

#include <fmt/format.h>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/connector/dns_lookups.hpp"
#include "tarnwick/connector/info_override_tunnel.hpp"
#include "velmora/async/select.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::connector {
namespace {

using Level = velmora::log::Level;
constexpr std::string_view kTarget = "tarnwick::connector::dns_connector";

CommonError dynamic(common::Error error) { return CommonError(CommonError::DynamicError{std::move(error)}); }

std::string debug_list(const std::vector<std::pair<std::string, std::uint64_t>>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += fmt::format("{}({}, {})", i ? ", " : "", velmora::quote_debug(entries[i].first), entries[i].second);
  }
  return out + "]";
}

// `step` names the lookup the outcome belongs to.
void log_outcome(std::string_view step, const CommonResult<ConnectorPtr>& r) {
  if (r) {
    velmora::log::event(Level::Info, kTarget, step, {{"return", tunnel::debug_string(**r)}});
  } else {
    velmora::log::event(Level::Error, kTarget, step, {{"error", r.error().message()}});
  }
}

}  // namespace

std::optional<std::size_t> choose_by_priority(const std::vector<std::pair<std::string, std::uint64_t>>& entries,
                                              std::uint64_t draw) {
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    running += entries[i].second;
    if (running > draw) return i;
  }
  return std::nullopt;
}

DnsTunnelConnector::DnsTunnelConnector(tunnel::Url url, std::shared_ptr<global_ctx::GlobalCtx> global_ctx, int depth)
    : scheme_(tunnel::parse_url_scheme(url).value_or(tunnel::SchemeKind::Txt)),
      addr_(std::move(url)),
      global_ctx_(std::move(global_ctx)),
      depth_(depth) {}

std::string DnsTunnelConnector::debug() const {
  return fmt::format("DnsTunnelConnector {{ scheme: {}, addr: {}, bind_addrs: {}, global_ctx: .., ip_version: {} }}",
                     tunnel::debug_name(scheme_), velmora::quote_debug(addr_.to_string()),
                     tunnel::debug_string(bind_addrs_),
                     tunnel::to_string(ip_version_));
}

boost::asio::awaitable<CommonResult<ConnectorPtr>> DnsTunnelConnector::handle_txt_record(std::string domain_name) {
  auto text = co_await get_txt_record(domain_name);
  if (!text) {
    CommonResult<ConnectorPtr> r = velmora::err(dynamic(common::common_error_with_formatted_context(
        text.error(), fmt::format("resolve txt record failed, domain_name: {}", domain_name))));
    log_outcome("handle_txt_record", r);
    co_return r;
  }
  auto urls = parse_txt_urls(*text);
  if (urls.empty()) {
    CommonResult<ConnectorPtr> r = velmora::err(dynamic(common::format_error(
        "no valid url found, txt_data: {}, expecting an url list splitted by space", *text)));
    log_outcome("handle_txt_record", r);
    co_return r;
  }
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto& chosen = urls[std::uniform_int_distribution<std::size_t>(0, urls.size() - 1)(rng)];
  UrlOrigin origin{depth_ + 1, "txt record"};
  std::string chosen_text = chosen.to_string();
  auto r = co_await create_connector_by_url(std::move(chosen_text), global_ctx_, ip_version_, std::move(origin));
  log_outcome("handle_txt_record", r);
  co_return r;
}

boost::asio::awaitable<CommonResult<ConnectorPtr>> DnsTunnelConnector::handle_srv_record(std::string domain_name) {
  velmora::log::event(Level::Info, kTarget, fmt::format("handle_srv_record: {}", domain_name), {});
  std::string tcp_name = srv_query_name(tunnel::IpScheme::Tcp, domain_name);
  std::string udp_name = srv_query_name(tunnel::IpScheme::Udp, domain_name);
  velmora::log::event(Level::Info, kTarget,
                      fmt::format("build srv_domains: [{}, {}]", velmora::quote_debug(tcp_name), velmora::quote_debug(udp_name)), {});
  auto candidates = std::make_shared<SrvCandidates>();
  auto resolver = dns::force_global_dns_resolver();
  // A failure of one lookup is dropped: the other's candidates still count.
  (void)co_await velmora::async::join(collect_srv_records(resolver, tcp_name, tunnel::IpScheme::Tcp, candidates),
                                      collect_srv_records(resolver, udp_name, tunnel::IpScheme::Udp, candidates));
  auto entries = candidates->take();
  CommonResult<ConnectorPtr> r = velmora::err(dynamic(common::error_from_static_text("no srv record found")));
  if (!entries.empty()) {
    std::uint64_t total = 0;
    for (const auto& e : entries) total += e.second;
    std::optional<std::size_t> chosen;
    if (total > 0) {
      thread_local std::mt19937_64 rng{std::random_device{}()};
      chosen = choose_by_priority(entries, std::uniform_int_distribution<std::uint64_t>(0, total - 1)(rng));
    }
    if (!chosen) {
      r = velmora::err(dynamic(common::format_error("failed to choose a srv record, domain_name: {}, srv_records: {}",
                                                    domain_name, debug_list(entries))));
    } else {
      UrlOrigin origin{depth_ + 1, "srv record"};
      r = co_await create_connector_by_url(entries[*chosen].first, global_ctx_, ip_version_, std::move(origin));
    }
  }
  log_outcome("handle_srv_record", r);
  co_return r;
}

boost::asio::awaitable<tunnel::TunnelResult<tunnel::TunnelPtr>> DnsTunnelConnector::connect() {
  std::string host = addr_.value().host_kind() == velmora::net::HostKind::None ? std::string() : addr_.host();
  CommonResult<ConnectorPtr> found = velmora::err(CommonError(CommonError::Unknown{}));
  if (scheme_ == tunnel::SchemeKind::Txt) {
    if (host.empty()) co_return velmora::err(tunnel::dynamic_error(common::error_from_static_text("host should not be empty in txt url")));
    found = co_await handle_txt_record(host);
    if (!found) co_return velmora::err(tunnel::dynamic_error(common::common_error_with_context(found.error(), "get txt record url failed")));
  } else if (scheme_ == tunnel::SchemeKind::Srv) {
    if (host.empty()) co_return velmora::err(tunnel::dynamic_error(common::error_from_static_text("host should not be empty in srv url")));
    found = co_await handle_srv_record(host);
    if (!found) co_return velmora::err(tunnel::dynamic_error(common::common_error_with_context(found.error(), "get srv record url failed")));
  } else {
    co_return velmora::err(tunnel::dynamic_error(
        common::format_error("unsupported dns scheme: {}", tunnel::debug_name(scheme_))));
  }
  ConnectorPtr inner = std::move(*found);
  auto tunnel = co_await inner->connect();
  inner.reset();
  if (!tunnel) co_return velmora::err(std::move(tunnel).error());
  auto info = (*tunnel)->info();
  std::string scheme = addr_.scheme();
  tunnel::TunnelPtr out = std::make_unique<InfoOverrideTunnel>(std::move(*tunnel), override_info(scheme, addr_, info));
  co_return out;
}

}  // namespace tarnwick::connector
