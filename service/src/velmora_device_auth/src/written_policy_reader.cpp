#include <charconv>

#include "service/device_auth/policy_readers.hpp"

namespace service::device_auth::detail {

namespace {

// A cursor over the text; every step either matches exactly or gives up, leaving the text to the general reader.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool word(std::string_view expected) {
    if (text.compare(pos, expected.size(), expected) != 0) return false;
    pos += expected.size();
    return true;
  }

  bool boolean(bool& out) {
    if (word("true")) {
      out = true;
      return true;
    }
    if (word("false")) {
      out = false;
      return true;
    }
    return false;
  }

  // An integer as the writer puts it: "0" or digits without a leading zero, within 64 bits. What follows is checked
  // by the next step (a fraction or an exponent would not match it).
  bool unsigned_integer(std::uint64_t& out) {
    const char* first = text.data() + pos;
    const char* last = text.data() + text.size();
    if (first == last || *first < '0' || *first > '9') return false;
    if (*first == '0' && last - first > 1 && first[1] >= '0' && first[1] <= '9') return false;
    const auto [end, error] = std::from_chars(first, last, out);
    if (error != std::errc()) return false;
    pos += static_cast<std::size_t>(end - first);
    return true;
  }

  // A string with no escape: the bytes between the quotes, none of them a control character.
  bool plain_string(std::string_view& out) {
    if (pos >= text.size() || text[pos] != '"') return false;
    const std::size_t start = pos + 1;
    std::size_t end = start;
    while (end < text.size()) {
      const auto c = static_cast<unsigned char>(text[end]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      ++end;
    }
    if (end >= text.size()) return false;
    out = text.substr(start, end - start);
    pos = end + 1;
    return true;
  }
};

}  // namespace

std::optional<Policy> read_written_policy(std::string_view text) {
  Cursor in{text};
  Policy policy;
  if (!in.word("{\"strict\":") || !in.boolean(policy.strict)) return std::nullopt;
  if (!in.word(",\"revision\":") || !in.unsigned_integer(policy.revision)) return std::nullopt;
  if (!in.word(",\"devices\":{")) return std::nullopt;
  if (!in.word("}")) {
    for (;;) {
      std::string_view key;
      PolicyEntry entry;
      if (!in.plain_string(key) || !in.word(":{\"allowed\":") || !in.boolean(entry.allowed)) return std::nullopt;
      if (!in.word(",\"epoch\":") || !in.unsigned_integer(entry.epoch) || !in.word("}")) return std::nullopt;
      // The writer's keys ascend, so the end is the place of each; a repeated key takes the later value, as the
      // general reader does.
      policy.devices.insert_or_assign(policy.devices.end(), std::string(key), entry);
      if (policy.devices.size() > kPolicyMaxDevices) return std::nullopt;
      if (in.word("}")) break;
      if (!in.word(",")) return std::nullopt;
    }
  }
  if (!in.word("}") || in.pos != text.size()) return std::nullopt;
  return policy;
}

}  // namespace service::device_auth::detail
