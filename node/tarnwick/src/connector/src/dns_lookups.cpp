#include "tarnwick/connector/dns_lookups.hpp"

#include <fmt/format.h>

#include "tarnwick/common/error_constructors.hpp"
#include "velmora/base/bytes.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::connector {
namespace {

using Level = velmora::log::Level;
constexpr std::string_view kTarget = "tarnwick::connector::dns_connector";

common::CommonError dynamic(common::Error error) { return common::CommonError(common::CommonError::DynamicError{std::move(error)}); }

}  // namespace

std::string first_txt_string(const std::vector<dns::TxtRecord>& records) {
  if (records.empty() || records.front().strings.empty()) return {};
  return velmora::to_utf8_lossy(records.front().strings.front());
}

boost::asio::awaitable<velmora::Result<std::string, common::CommonError>> get_txt_record(std::string domain_name) {
  auto resolver = dns::force_global_dns_resolver();
  auto answer = co_await resolver->lookup_txt(domain_name);
  if (!answer) {
    co_return velmora::err(dynamic(common::Error::wrap_formatted(
        answer.error(), fmt::format("txt_lookup failed, domain_name: {}", domain_name))));
  }
  if (answer->empty()) {
    co_return velmora::err(dynamic(common::format_error("no txt record found, domain_name: {}", domain_name)));
  }
  std::string text = first_txt_string(*answer);
  velmora::log::event(Level::Info, kTarget, "get txt record", {{"txt_data", text}, {"domain_name", domain_name}});
  co_return text;
}

std::vector<tunnel::Url> parse_txt_urls(std::string_view text) {
  std::vector<tunnel::Url> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t space = text.find(' ', start);
    std::string_view piece = text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (!piece.empty()) {
      if (auto url = tunnel::Url::parse(piece)) out.push_back(std::move(*url));
    }
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return out;
}

void SrvCandidates::insert(std::string url, std::uint64_t priority) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(url), priority);
}

std::vector<std::pair<std::string, std::uint64_t>> SrvCandidates::take() {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::uint64_t>> out(entries_.begin(), entries_.end());
  entries_.clear();
  return out;
}

std::string srv_query_name(tunnel::IpScheme scheme, std::string_view domain) {
  return fmt::format("_tarnwick._{}.{}", tunnel::scheme_text(scheme), domain);
}

std::vector<std::string> add_srv_records(const std::vector<dns::SrvRecord>& records, tunnel::IpScheme scheme,
                                         const std::string& srv_domain, SrvCandidates& candidates) {
  std::vector<std::string> inserted;
  for (const auto& record : records) {
    std::string problem;
    std::string url_text;
    if (record.port == 0) {
      problem = "port must be non-zero";
    } else {
      url_text = fmt::format("{}://{}:{}", tunnel::scheme_text(scheme), record.target, record.port);
      auto parsed = tunnel::Url::parse(url_text);
      if (!parsed) {
        problem = fmt::format("parse dst_url failed, protocol: {}, connector_dst: {}, port: {}, dst_url: {}: {}",
                              tunnel::scheme_text(scheme), record.target, record.port, url_text, parsed.error());
      } else if (parsed->host() != record.target || parsed->port() != record.port) {
        // A target with URL syntax in it ("a/b", "user@host") would send the connection to another place.
        problem = fmt::format("srv target is not a host name, protocol: {}, connector_dst: {}, port: {}, dst_url: {}",
                              tunnel::scheme_text(scheme), record.target, record.port, url_text);
      } else {
        url_text = parsed->to_string();
      }
    }
    velmora::log::event(Level::Info, kTarget, "parsed_record",
                        {{"parsed_record", problem.empty() ? fmt::format("Ok(({}, {}))", url_text, record.priority)
                                                           : fmt::format("Err({})", problem)},
                         {"srv_domain", srv_domain}});
    if (!problem.empty()) {
      velmora::log::event(Level::Warn, "CORE", fmt::format("got invalid srv record {}", problem), {});
      continue;
    }
    // The value is the priority field, widened: the choice weights by it.
    candidates.insert(url_text, record.priority);
    inserted.push_back(url_text);
  }
  return inserted;
}

boost::asio::awaitable<velmora::Result<void, common::CommonError>> collect_srv_records(
    std::shared_ptr<dns::DnsResolver> resolver, std::string srv_domain, tunnel::IpScheme scheme,
    std::shared_ptr<SrvCandidates> candidates) {
  auto answer = co_await resolver->lookup_srv(srv_domain);
  if (!answer) {
    co_return velmora::err(dynamic(common::Error::wrap_formatted(
        answer.error(), fmt::format("srv_lookup failed, srv_domain: {}", srv_domain))));
  }
  std::string response = "[";
  for (std::size_t i = 0; i < answer->size(); ++i) response += (i ? ", " : "") + dns::debug_string((*answer)[i]);
  velmora::log::event(Level::Info, kTarget, "srv_lookup response", {{"response", response + "]"}, {"srv_domain", srv_domain}});
  add_srv_records(*answer, scheme, srv_domain, *candidates);
  co_return velmora::Result<void, common::CommonError>{};
}

}  // namespace tarnwick::connector
