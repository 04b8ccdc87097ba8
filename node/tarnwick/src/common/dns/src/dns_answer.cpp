#include "tarnwick/dns/dns_answer.hpp"

#include <ares.h>
#include <arpa/inet.h>

#include <array>

#include <fmt/format.h>

#include "velmora/base/debug_quote.hpp"

namespace tarnwick::dns {
namespace {

DnsError ares_failure(int status) { return DnsError{status, ares_strerror(status)}; }

// c-ares takes the length as an int; an answer longer than that is no DNS message.
bool too_long(std::span<const std::uint8_t> answer) { return answer.size() > 65535 * 4; }

}  // namespace

velmora::Result<std::vector<boost::asio::ip::address>, DnsError> parse_address_answer(
    std::span<const std::uint8_t> answer, RecordType type) {
  if (too_long(answer)) return velmora::err(ares_failure(ARES_EBADRESP));
  std::vector<boost::asio::ip::address> out;
  const int len = static_cast<int>(answer.size());
  if (type == RecordType::A) {
    std::array<ares_addrttl, 64> ttls{};
    int count = static_cast<int>(ttls.size());
    int status = ares_parse_a_reply(answer.data(), len, nullptr, ttls.data(), &count);
    if (status != ARES_SUCCESS) return velmora::err(ares_failure(status));
    for (int i = 0; i < count; ++i) {
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &ttls[static_cast<std::size_t>(i)].ipaddr, 4);
      out.emplace_back(boost::asio::ip::address_v4(bytes));
    }
  } else if (type == RecordType::Aaaa) {
    std::array<ares_addr6ttl, 64> ttls{};
    int count = static_cast<int>(ttls.size());
    int status = ares_parse_aaaa_reply(answer.data(), len, nullptr, ttls.data(), &count);
    if (status != ARES_SUCCESS) return velmora::err(ares_failure(status));
    for (int i = 0; i < count; ++i) {
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &ttls[static_cast<std::size_t>(i)].ip6addr, 16);
      out.emplace_back(boost::asio::ip::address_v6(bytes));
    }
  } else {
    return velmora::err(ares_failure(ARES_ENOTIMP));
  }
  return out;
}

velmora::Result<std::vector<TxtRecord>, DnsError> parse_txt_answer(std::span<const std::uint8_t> answer) {
  if (too_long(answer)) return velmora::err(ares_failure(ARES_EBADRESP));
  ares_txt_ext* head = nullptr;
  int status = ares_parse_txt_reply_ext(answer.data(), static_cast<int>(answer.size()), &head);
  if (status != ARES_SUCCESS) return velmora::err(ares_failure(status));
  std::vector<TxtRecord> out;
  for (ares_txt_ext* p = head; p != nullptr; p = p->next) {
    if (p->record_start || out.empty()) out.emplace_back();
    out.back().strings.emplace_back(reinterpret_cast<const char*>(p->txt), p->length);
  }
  ares_free_data(head);
  return out;
}

velmora::Result<std::vector<SrvRecord>, DnsError> parse_srv_answer(std::span<const std::uint8_t> answer) {
  if (too_long(answer)) return velmora::err(ares_failure(ARES_EBADRESP));
  ares_srv_reply* head = nullptr;
  int status = ares_parse_srv_reply(answer.data(), static_cast<int>(answer.size()), &head);
  if (status != ARES_SUCCESS) return velmora::err(ares_failure(status));
  std::vector<SrvRecord> out;
  for (ares_srv_reply* p = head; p != nullptr; p = p->next) {
    // c-ares writes names without the root label; answers name fully qualified targets, so the dot returns.
    std::string target = p->host == nullptr ? std::string() : std::string(p->host);
    if (target.empty() || target.back() != '.') target += '.';
    out.push_back(SrvRecord{p->priority, p->weight, p->port, std::move(target)});
  }
  ares_free_data(head);
  return out;
}

std::string debug_string(const SrvRecord& record) {
  return fmt::format("SrvRecord {{ priority: {}, weight: {}, port: {}, target: {} }}", record.priority,
                     record.weight, record.port, velmora::quote_debug(record.target));
}

}  // namespace tarnwick::dns
