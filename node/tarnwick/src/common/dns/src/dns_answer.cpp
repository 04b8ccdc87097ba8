#include "tarnwick/dns/dns_answer.hpp"

#include "dns_wire.hpp"

#include <ares.h>
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "velmora/base/byte_order.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/base/text_case.hpp"

namespace tarnwick::dns {
namespace {

DnsError ares_failure(int status) { return DnsError{status, ares_strerror(status)}; }

// c-ares takes the length as an int; an answer longer than that is no DNS message.
bool too_long(std::span<const std::uint8_t> answer) { return answer.size() > 65535 * 4; }

constexpr std::uint16_t kCname = 5;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kClassChaos = 3;

// A name as DNS compares it: its labels as length-prefixed bytes, ASCII letters in lower case, compression
// pointers followed (at most 64 of them, so a loop of pointers ends); nothing when it runs off the message.
std::optional<std::string> read_name(std::span<const std::uint8_t> m, std::size_t at) {
  std::string out;
  int jumps = 0;
  while (at < m.size()) {
    const std::uint8_t length = m[at];
    if (length == 0) return out;
    if ((length & 0xC0) == 0xC0) {
      if (at + 2 > m.size() || ++jumps > 64) return std::nullopt;
      at = static_cast<std::size_t>(((length & 0x3F) << 8) | m[at + 1]);
      continue;
    }
    if ((length & 0xC0) != 0 || at + 1 + length > m.size()) return std::nullopt;
    out += static_cast<char>(length);
    for (std::size_t i = 0; i < length; ++i) {
      const auto c = static_cast<char>(m[at + 1 + i]);
      out += velmora::ascii_lower(c);
    }
    if (out.size() > 255) return std::nullopt;
    at += 1 + length;
  }
  return std::nullopt;
}

struct AnswerRecord {
  std::uint16_t type = 0;
  std::uint16_t record_class = 0;
  std::uint16_t data_length = 0;
  std::string owner;
  std::string alias;  // the target of a CNAME record
};

// The first question's name and class and every record of the answer section, in answer order; nothing when
// the message cannot be walked.
struct AnswerWalk {
  std::string question;
  std::uint16_t question_class = 0;
  std::vector<AnswerRecord> records;
};

std::optional<AnswerWalk> walk_answer(std::span<const std::uint8_t> m) {
  if (m.size() < wire::kHeaderSize) return std::nullopt;
  const std::uint16_t questions = velmora::load_be16(m.data() + 4);
  const std::uint16_t answers = velmora::load_be16(m.data() + 6);
  if (questions == 0) return std::nullopt;
  AnswerWalk walk;
  std::size_t at = wire::kHeaderSize;
  for (std::uint16_t i = 0; i < questions; ++i) {
    auto end = wire::skip_name(m, at);
    if (!end || *end + 4 > m.size()) return std::nullopt;
    if (i == 0) {
      auto name = read_name(m, at);
      if (!name) return std::nullopt;
      walk.question = std::move(*name);
      walk.question_class = velmora::load_be16(m.data() + *end + 2);
    }
    at = *end + 4;
  }
  for (std::uint16_t i = 0; i < answers; ++i) {
    auto end = wire::skip_name(m, at);
    if (!end || *end + 10 > m.size()) return std::nullopt;
    auto owner = read_name(m, at);
    if (!owner) return std::nullopt;
    AnswerRecord record;
    record.owner = std::move(*owner);
    at = *end;
    record.type = velmora::load_be16(m.data() + at);
    record.record_class = velmora::load_be16(m.data() + at + 2);
    record.data_length = velmora::load_be16(m.data() + at + 8);
    at += 10;
    if (at + record.data_length > m.size()) return std::nullopt;
    if (record.type == kCname) {
      auto alias = read_name(m, at);
      if (!alias) return std::nullopt;
      record.alias = std::move(*alias);
    }
    at += record.data_length;
    walk.records.push_back(std::move(record));
  }
  return walk;
}

// Whether a record answers the question: of the question's class, and owned by the question's name or by a name
// its CNAME records lead to. c-ares's readers take every record of the type in the answer section, whoever
// owns it, so a server that answered with another name's records would have them read as this name's.
std::vector<bool> answering(const AnswerWalk& walk) {
  std::set<std::string> names{walk.question};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& r : walk.records) {
      if (r.type == kCname && r.record_class == walk.question_class && names.count(r.owner) != 0 &&
          names.insert(r.alias).second) {
        grew = true;
      }
    }
  }
  std::vector<bool> out;
  out.reserve(walk.records.size());
  for (const auto& r : walk.records) out.push_back(r.record_class == walk.question_class && names.count(r.owner) != 0);
  return out;
}

// The TXT records c-ares read, each in its place among the answer's records, kept when it answers the question.
// c-ares reads TXT records of class IN and CH and passes over one without any character-string (no data at all);
// such a record is put back as an empty one, so that the records after it keep their positions (the first stays
// the first). When the answer does not walk as c-ares read it, its reading stays as it is.
std::vector<TxtRecord> answering_txt(std::span<const std::uint8_t> answer, std::vector<TxtRecord> read) {
  auto walk = walk_answer(answer);
  if (!walk) return read;
  std::vector<std::size_t> txt;
  std::size_t with_data = 0;
  for (std::size_t i = 0; i < walk->records.size(); ++i) {
    const auto& r = walk->records[i];
    if (r.type != static_cast<std::uint16_t>(RecordType::Txt)) continue;
    if (r.record_class != kClassIn && r.record_class != kClassChaos) continue;
    txt.push_back(i);
    if (r.data_length != 0) ++with_data;
  }
  if (with_data != read.size()) return read;
  const auto answers = answering(*walk);
  std::vector<TxtRecord> out;
  std::size_t next = 0;
  for (std::size_t i : txt) {
    TxtRecord record;
    if (walk->records[i].data_length != 0) record = std::move(read[next++]);
    if (answers[i]) out.push_back(std::move(record));
  }
  return out;
}

// The SRV records c-ares read (those of class IN, in answer order), kept when they answer the question.
std::vector<SrvRecord> answering_srv(std::span<const std::uint8_t> answer, std::vector<SrvRecord> read) {
  auto walk = walk_answer(answer);
  if (!walk) return read;
  std::vector<std::size_t> srv;
  for (std::size_t i = 0; i < walk->records.size(); ++i) {
    const auto& r = walk->records[i];
    if (r.type == static_cast<std::uint16_t>(RecordType::Srv) && r.record_class == kClassIn) srv.push_back(i);
  }
  if (srv.size() != read.size()) return read;
  const auto answers = answering(*walk);
  std::vector<SrvRecord> out;
  for (std::size_t k = 0; k < srv.size(); ++k) {
    if (answers[srv[k]]) out.push_back(std::move(read[k]));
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
  return answering_txt(answer, std::move(out));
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
  return answering_srv(answer, std::move(out));
}

std::string debug_string(const SrvRecord& record) {
  return fmt::format("SrvRecord {{ priority: {}, weight: {}, port: {}, target: {} }}", record.priority,
                     record.weight, record.port, velmora::quote_debug(record.target));
}

}  // namespace tarnwick::dns
