#include "tarnwick/dns/dns_answer.hpp"

#include "dns_wire.hpp"

#include <ares.h>
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "velmora/base/debug_quote.hpp"

namespace tarnwick::dns {
namespace {

DnsError ares_failure(int status) { return DnsError{status, ares_strerror(status)}; }

// c-ares takes the length as an int; an answer longer than that is no DNS message.
bool too_long(std::span<const std::uint8_t> answer) { return answer.size() > 65535 * 4; }

// The data length of every TXT record of the answer section, in answer order; nothing when the message cannot be
// walked. c-ares reads every TXT record there, of any owner and class, as this walk counts them.
std::optional<std::vector<std::uint16_t>> txt_data_lengths(std::span<const std::uint8_t> m) {
  if (m.size() < wire::kHeaderSize) return std::nullopt;
  const std::uint16_t questions = wire::read16(m, 4);
  const std::uint16_t answers = wire::read16(m, 6);
  std::size_t at = wire::kHeaderSize;
  for (std::uint16_t i = 0; i < questions; ++i) {
    auto end = wire::skip_name(m, at);
    if (!end || *end + 4 > m.size()) return std::nullopt;
    at = *end + 4;
  }
  std::vector<std::uint16_t> lengths;
  for (std::uint16_t i = 0; i < answers; ++i) {
    auto end = wire::skip_name(m, at);
    if (!end || *end + 10 > m.size()) return std::nullopt;
    at = *end;
    const std::uint16_t type = wire::read16(m, at);
    const std::uint16_t data_length = wire::read16(m, at + 8);
    at += 10;
    if (at + data_length > m.size()) return std::nullopt;
    at += data_length;
    if (type == static_cast<std::uint16_t>(RecordType::Txt)) lengths.push_back(data_length);
  }
  return lengths;
}

// c-ares passes over a TXT record without any character-string (no data at all); it is put back as an empty
// record in its place, so that the records after it keep their positions (the first stays the first).
std::vector<TxtRecord> with_empty_records(std::span<const std::uint8_t> answer, std::vector<TxtRecord> read) {
  auto lengths = txt_data_lengths(answer);
  if (!lengths) return read;
  const auto empty = static_cast<std::size_t>(std::count(lengths->begin(), lengths->end(), std::uint16_t{0}));
  if (empty == 0 || lengths->size() != read.size() + empty) return read;
  std::vector<TxtRecord> out;
  std::size_t next = 0;
  for (std::uint16_t length : *lengths) {
    if (length == 0) {
      out.emplace_back();
    } else {
      out.push_back(std::move(read[next++]));
    }
  }
  return out;
}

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
  return with_empty_records(answer, std::move(out));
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
