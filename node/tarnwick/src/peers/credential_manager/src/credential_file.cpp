/*
 * Turns a credential map into JSON text and such text back into a map. Reading takes two passes: a
 * callback watches the parser's events and notes a repeated field, which the finished tree no
 * longer shows, then read_entry walks the tree and converts each entry field by field. The small
 * readers throw a Fault holding the finished message, and parse_credential_file catches it and
 * returns the text as its error, so one bad entry refuses the whole file. Writing goes through an
 * ordered tree, whose copies of the secrets are wiped before the text is returned.
 */
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <vector>

#include "tarnwick/credential_manager/credential_entry.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/base/decode_messages.hpp"

namespace tarnwick::credential_manager {

namespace {

using nlohmann::json;

// The position in this list is the index used by read_field, by the array form and by the
// exceptions for 1 (`secret`) and 5 (`reusable`) in read_entry; a reordering must change them
// together.
constexpr std::array<std::string_view, 8> kFields = {"pubkey",   "secret",       "groups",      "allow_relay",
                                                     "allowed_proxy_cidrs", "reusable", "expiry_unix",
                                                     "created_at_unix"};
constexpr std::string_view kExpected = "struct CredentialEntry";

// Non-negative whole numbers arrive from the parser as unsigned and negative ones as signed, hence
// the two integer cases.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return velmora::found_string(v.get_ref<const std::string&>());
    case json::value_t::boolean: return velmora::found_boolean(v.get<bool>());
    case json::value_t::number_integer: return velmora::found_integer(v.get<std::int64_t>());
    case json::value_t::number_unsigned: return velmora::found_unsigned(v.get<std::uint64_t>());
    case json::value_t::number_float: return velmora::found_float(v.get<double>());
    case json::value_t::array: return std::string(velmora::kFoundSequence);
    case json::value_t::object: return std::string(velmora::kFoundMap);
    default: return std::string(velmora::kFoundNull);
  }
}

// Not derived from std::exception; it must be caught by its own type, as parse_credential_file
// does around read_entry.
struct Fault {
  std::string text;
};

std::string read_string(const json& v) {
  if (!v.is_string()) throw Fault{velmora::invalid_type(describe(v), "a string")};
  return v.get<std::string>();
}

// An empty array is a valid, empty list; a single item that is not a string fails the whole entry.
std::vector<std::string> read_strings(const json& v) {
  if (!v.is_array()) throw Fault{velmora::invalid_type(describe(v), "a sequence")};
  std::vector<std::string> out;
  for (const json& item : v) out.push_back(read_string(item));
  return out;
}

bool read_bool(const json& v) {
  if (!v.is_boolean()) throw Fault{velmora::invalid_type(describe(v), "a boolean")};
  return v.get<bool>();
}

std::int64_t read_i64(const json& v) {
  // is_number_integer is also true for unsigned values, so the second test is needed to send those
  // to the range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    // 9223372036854775807 still fits and is converted; 9223372036854775808 would turn negative in
    // the cast and is refused instead.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    throw Fault{velmora::invalid_value(velmora::found_unsigned(u), "i64")};
  }
  // Numbers with a fraction or exponent end here, even 1.0, as do whole numbers too large for 64
  // bits, which the parser stores as floating point.
  throw Fault{velmora::invalid_type(describe(v), "i64")};
}

void read_field(std::size_t index, const json& v, CredentialEntry& e) {
  switch (index) {
    case 0: e.pubkey = read_string(v); break;
    case 1: e.secret = read_string(v); break;
    case 2: e.groups = read_strings(v); break;
    case 3: e.allow_relay = read_bool(v); break;
    case 4: e.allowed_proxy_cidrs = read_strings(v); break;
    case 5: e.reusable = read_bool(v); break;
    case 6: e.expiry_unix = read_i64(v); break;
    case 7: e.created_at_unix = read_i64(v); break;
    default: break;
  }
}

CredentialEntry read_entry(const json& v) {
  CredentialEntry e;
  if (v.is_array()) {
    // The array form has no names to tell which value is absent, so no defaults apply: seven
    // values fail even if the omitted one was meant to be `reusable`.
    if (v.size() != kFields.size()) throw Fault{velmora::invalid_length(v.size(), velmora::struct_with_elements("CredentialEntry", 8))};
    for (std::size_t i = 0; i < kFields.size(); ++i) read_field(i, v[i], e);
    return e;
  }
  if (!v.is_object()) throw Fault{velmora::invalid_type(describe(v), kExpected)};
  // Records presence, not content: an empty string or false counts as given.
  std::array<bool, 8> seen{};
  // A wrong type is reported before a missing field: {"pubkey": 5} complains about the string,
  // although `groups` is absent too.
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (it.key() == kFields[i]) {
        read_field(i, it.value(), e);
        seen[i] = true;
      }
    }
  }
  // Reports the first gap in kFields order. With just `pubkey` given, index 1 is excused and the
  // error names `groups`, index 2.
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (seen[i]) continue;
    if (i == 1) {
      e.secret.clear();
    } else if (i == 5) {
      e.reusable = true;
    } else {
      throw Fault{velmora::missing_field(kFields[i])};
    }
  }
  return e;
}

}  // namespace

CredentialEntry::~CredentialEntry() {
  // A plain memset just before the memory is freed may be optimised away; OPENSSL_cleanse is not.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

std::string debug_string(const CredentialEntry& e) {
  auto list = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + velmora::quote_debug(items[i]);
    return out + "]";
  };
  return "CredentialEntry { pubkey: " + velmora::quote_debug(e.pubkey) + ", secret: " +
         (e.secret.empty() ? "\"\"" : "***") + ", groups: " + list(e.groups) +
         ", allow_relay: " + (e.allow_relay ? "true" : "false") + ", allowed_proxy_cidrs: " +
         list(e.allowed_proxy_cidrs) + ", reusable: " + (e.reusable ? "true" : "false") +
         ", expiry_unix: " + std::to_string(e.expiry_unix) + ", created_at_unix: " + std::to_string(e.created_at_unix) +
         " }";
}

std::string write_credential_file(const CredentialMap& entries) {
  // The ordered variant keeps insertion order; the plain json type would sort the names, so the
  // assignments below fix the order of the fields in the file.
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [id, e] : entries) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["pubkey"] = e.pubkey;
    entry["secret"] = e.secret;
    entry["groups"] = e.groups;
    entry["allow_relay"] = e.allow_relay;
    entry["allowed_proxy_cidrs"] = e.allowed_proxy_cidrs;
    entry["reusable"] = e.reusable;
    entry["expiry_unix"] = e.expiry_unix;
    entry["created_at_unix"] = e.created_at_unix;
    root[id] = std::move(entry);
  }
  // Non-ASCII text is written as it is, and strict makes dump throw on a string that is not valid
  // UTF-8 rather than alter it.
  std::string text = root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  // The secrets passed through the JSON values too: wipe those copies before they are freed.
  for (auto& [id, entry] : root.items()) {
    // A reference into the tree, since wiping a copy would leave the original bytes. The returned
    // text still holds the secrets, and its caller has to wipe it.
    auto& secret = entry["secret"].get_ref<std::string&>();
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  }
  return text;
}

velmora::Result<CredentialMap, std::string> parse_credential_file(std::string_view text) {
  // Fields of one entry may not repeat; ids may (the later wins). Nesting: 1 = the top object's members,
  // 2 = an entry's fields.
  struct Frame {
    // Arrays get a frame as well, so that the stack size equals the nesting depth.
    bool object;
    std::vector<std::string> keys;
  };
  std::vector<Frame> frames;
  std::optional<std::string> duplicate;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: frames.push_back({true, {}}); break;
      case json::parse_event_t::array_start: frames.push_back({false, {}}); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case json::parse_event_t::key:
        // In {"x": {"other": [1, {"deep": 2}]}} the key `other` is met with two frames and `deep`
        // with four, so only the former is looked at. Each entry has its own frame, so the same
        // field in two entries is no repeat.
        if (frames.size() == 2 && frames.back().object && !duplicate) {
          const std::string& key = parsed.get_ref<const std::string&>();
          // Members of other names are ignored, however often they come.
          if (std::find(kFields.begin(), kFields.end(), key) == kFields.end()) break;
          for (const std::string& k : frames.back().keys) {
            if (k == key) duplicate = key;
          }
          frames.back().keys.push_back(key);
        }
        break;
      default: break;
    }
    // Returning true keeps the value in the tree; false would drop it.
    return true;
  };
  json root;
  try {
    // The last two arguments turn exceptions on and leave comments as syntax errors. Parsing must
    // consume the whole text, so "{} {}" fails.
    root = json::parse(text.begin(), text.end(), watch, true, false);
  } catch (const json::exception& e) {
    return velmora::err(std::string(e.what()));
  }
  // Must precede the duplicate check: in an array of objects the inner keys also sit at depth two
  // and may have set `duplicate`.
  if (!root.is_object()) return velmora::err(velmora::invalid_type(describe(root), "a map"));
  if (duplicate) return velmora::err(velmora::duplicate_field(*duplicate));
  CredentialMap out;
  try {
    // The tree holds just the later of two entries with one id, so a wrong type in the earlier one
    // goes unnoticed, while a field repeated inside it was already refused above.
    for (auto it = root.begin(); it != root.end(); ++it) out[it.key()] = read_entry(it.value());
  } catch (const Fault& f) {
    return velmora::err(f.text);
  }
  return out;
}

}  // namespace tarnwick::credential_manager
