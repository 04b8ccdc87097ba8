#include "tarnwick/stun_client/stun_server_resolver.hpp"

#include <algorithm>
#include <charconv>
#include <random>

#include <fmt/format.h>

#include "tarnwick/dns/system_lookup.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::stun_client {
namespace {

constexpr std::string_view kTarget = "tarnwick::common::stun";
constexpr std::string_view kTxtPrefix = "txt:";

std::size_t draw_upto(std::size_t n) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n)(generator);
}

std::string join(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

}  // namespace

std::vector<std::string> split_txt_entries(std::string_view text, std::size_t limit) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (out.size() < limit) {
    const auto space = text.find(' ', start);
    out.emplace_back(text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return out;
}

std::vector<SocketAddr> sample_addresses(const std::vector<SocketAddr>& addrs, std::size_t count,
                                         const std::function<std::size_t(std::size_t)>& draw) {
  std::vector<SocketAddr> sample;
  std::size_t further = 0;
  for (const auto& addr : addrs) {
    if (sample.size() < count) {
      sample.push_back(addr);
      continue;
    }
    const std::size_t k = draw(count + further);
    if (k < count) sample[k] = addr;
    ++further;
  }
  return sample;
}

std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view entry) {
  const auto colon = entry.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = entry.substr(0, colon);
  const std::string_view port_text = entry.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty()) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), port};
}

StunServerResolver::StunServerResolver(std::vector<std::string> names, std::uint32_t sample_count, bool want_ipv6)
    : names_(names.begin(), names.end()),
      sample_count_(sample_count),
      want_ipv6_(want_ipv6),
      txt_lookup_(stun_settings().txt_lookup) {}

boost::asio::awaitable<std::optional<SocketAddr>> StunServerResolver::next() {
  for (;;) {
    if (!addrs_.empty()) {
      auto addr = addrs_.front();
      addrs_.pop_front();
      co_return addr;
    }
    if (names_.empty()) co_return std::nullopt;
    std::string entry = std::move(names_.front());
    names_.pop_front();
    if (entry.find(':') == std::string::npos) entry += ":3478";
    if (entry.starts_with(kTxtPrefix)) {
      std::string domain = entry.substr(kTxtPrefix.size());
      const bool repeated = std::find(expanded_.begin(), expanded_.end(), domain) != expanded_.end();
      if (repeated || expanded_.size() >= kMaxTxtExpansions) {
        VELMORA_LOG_WARN(kTarget, "get txt record failed when resolve stun server domain_name={} e={}", domain,
                         repeated ? "domain expanded already" : "too many txt expansions");
        continue;
      }
      expanded_.push_back(domain);
      velmora::Result<std::string, common::CommonError> text = velmora::err(common::CommonError::NotFound{});
      if (txt_lookup_) text = co_await txt_lookup_(domain);
      if (!text) {
        VELMORA_LOG_WARN(kTarget, "get txt record failed when resolve stun server domain_name={} e={}", domain,
                         text.error().debug());
        continue;
      }
      auto hosts = split_txt_entries(text.value());
      VELMORA_LOG_INFO(kTarget, "get txt record success when resolve stun server domain_name={} hosts={}", domain,
                       join(hosts));
      names_.insert(names_.begin(), hosts.begin(), hosts.end());
      continue;
    }
    auto split = split_host_port(entry);
    if (!split) {
      VELMORA_LOG_WARN(kTarget, "lookup host for stun failed host={} e=invalid socket address", entry);
      continue;
    }
    auto found = co_await dns::system_lookup(split->first, split->second);
    if (!found) {
      VELMORA_LOG_WARN(kTarget, "lookup host for stun failed host={} e={}", entry, found.error().message());
      continue;
    }
    std::vector<SocketAddr> matching;
    for (const auto& endpoint : found.value()) {
      if (endpoint.address().is_v6() == want_ipv6_) matching.emplace_back(endpoint.address(), endpoint.port());
    }
    auto sample = sample_addresses(matching, sample_count_, draw_upto);
    addrs_.assign(sample.begin(), sample.end());
  }
}

}  // namespace tarnwick::stun_client
