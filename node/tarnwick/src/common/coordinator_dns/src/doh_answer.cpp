#include "tarnwick/coordinator_dns/doh_answer.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tarnwick::coordinator_dns {
namespace {

using Json = nlohmann::json;
using velmora::err;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Trailing dots removed, ASCII letters in lower case; nothing else changes.
std::string normalised(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// A missing key reads as null.
const Json& field(const Json& object, const char* key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// A whole number of at least 0 written without fraction or exponent: nlohmann reads those as unsigned.
bool is_integer(const Json& v) { return v.is_number_unsigned(); }
bool integer_is(const Json& v, std::uint64_t n) { return is_integer(v) && v.get<std::uint64_t>() == n; }

std::uint64_t ttl_of(const Json& v) { return v.get<std::uint64_t>(); }

struct Range {
  std::uint32_t base;
  int bits;
};
constexpr Range kUnusable[] = {
    {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16}, {0xAC100000, 12},
    {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24},
    {0xE0000000, 3}};

bool in_range(std::uint32_t a, const Range& r) {
  const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t(0) << (32 - r.bits);
  return (a & mask) == r.base;
}

}  // namespace

bool is_usable_public_ipv4(const boost::asio::ip::address_v4& address) {
  const std::uint32_t a = address.to_uint();
  return std::none_of(std::begin(kUnusable), std::end(kUnusable), [a](const Range& r) { return in_range(a, r); });
}

bool is_placeholder_ipv4(const boost::asio::ip::address_v4& address) { return in_range(address.to_uint(), {0xC6120000, 15}); }

velmora::Result<DohAnswer, std::string> read_doh_answer(std::string_view body, std::string_view host) {
  Json root = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return err(std::string("the body is not one JSON value"));
  if (!root.is_object()) return err(std::string("the answer is not an object"));
  if (!integer_is(field(root, "Status"), 0)) return err(std::string("Status is not 0"));
  if (field(root, "TC").is_boolean() && field(root, "TC").get<bool>()) return err(std::string("the answer is truncated"));
  const Json& question = field(root, "Question");
  if (!question.is_object()) return err(std::string("Question is not an object"));
  if (!integer_is(field(question, "type"), 1)) return err(std::string("Question type is not 1"));
  const Json& qname = field(question, "name");
  if (!qname.is_string() || normalised(qname.get<std::string>()) != host) return err(std::string("Question names another host"));
  const Json& answers = field(root, "Answer");
  if (!answers.is_array()) return err(std::string("Answer is not an array"));
  if (answers.size() > kMaxAnswers) return err(std::string("Answer has more than 32 entries"));

  std::vector<std::string> chain{std::string(host)};
  const auto on_chain = [&](const std::string& name) { return std::find(chain.begin(), chain.end(), name) != chain.end(); };
  std::uint64_t smallest_ttl = kMaxLifetimeSeconds;
  for (int pass = 0; pass < kMaxCnamePasses; ++pass) {
    bool changed = false;
    for (const Json& entry : answers) {
      if (!integer_is(field(entry, "type"), 5)) continue;
      const Json& name = field(entry, "name");
      if (!name.is_string()) return err(std::string("a CNAME record without a name"));
      if (!on_chain(normalised(name.get<std::string>()))) continue;
      const Json& data = field(entry, "data");
      if (!data.is_string()) return err(std::string("a CNAME record without a target"));
      std::string target = normalised(data.get<std::string>());
      if (target.empty() || target.size() > 253) return err(std::string("a CNAME target of a bad length"));
      const Json& ttl = field(entry, "TTL");
      if (!is_integer(ttl)) return err(std::string("a CNAME record without a TTL"));
      smallest_ttl = std::min(smallest_ttl, ttl_of(ttl));
      if (!on_chain(target)) {
        chain.push_back(std::move(target));
        changed = true;
      }
    }
    if (!changed) break;
  }

  DohAnswer out;
  for (const Json& entry : answers) {
    if (!integer_is(field(entry, "type"), 1)) continue;
    const Json& name = field(entry, "name");
    if (!name.is_string()) return err(std::string("an A record without a name"));
    if (!on_chain(normalised(name.get<std::string>()))) continue;
    const Json& data = field(entry, "data");
    if (!data.is_string() || data.get_ref<const std::string&>().size() > 15) return err(std::string("an A record without an address"));
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address_v4(data.get<std::string>(), ec);
    if (ec) return err(std::string("an A record without an address"));
    if (!is_usable_public_ipv4(address)) return err(std::string("an A record with an unusable address"));
    const Json& ttl = field(entry, "TTL");
    if (!is_integer(ttl)) return err(std::string("an A record without a TTL"));
    smallest_ttl = std::min(smallest_ttl, ttl_of(ttl));
    if (std::find(out.addresses.begin(), out.addresses.end(), address) == out.addresses.end()) {
      out.addresses.push_back(address);
      if (out.addresses.size() > kMaxAddresses) return err(std::string("more than 4 addresses"));
    }
  }
  if (out.addresses.empty()) return err(std::string("no address on the chain"));
  out.lifetime_seconds = static_cast<std::uint32_t>(smallest_ttl);
  return out;
}

std::vector<SocketAddr> merge_coordinator_addrs(const std::vector<SocketAddr>& addrs,
                                                const std::vector<boost::asio::ip::address_v4>& resolved,
                                                std::uint16_t port) {
  std::vector<SocketAddr> out;
  for (const auto& a : addrs) {
    if (a.address().is_v4() && is_placeholder_ipv4(a.address().to_v4())) continue;
    out.push_back(a);
  }
  for (const auto& r : resolved) {
    const SocketAddr candidate(r, port);
    if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
  }
  return out;
}

}  // namespace tarnwick::coordinator_dns
