#pragma once
// The node's own JSON form of every protocol message (not the canonical proto3 JSON mapping), over descriptors.
//
// Writing: one key per field, spelled as the schema's field name (snake_case), every key written; integers of
// every width and enum values are JSON numbers; bytes are arrays of numbers 0-255; an unset message, optional
// scalar or oneof is null; a set oneof is {"<UpperCamel member name>": value} under the oneof's name; a map is an
// object with its keys as text (integers in decimal); a google.protobuf.Timestamp is RFC 3339 text in UTC; a
// float that is not finite is null. Objects keep their keys in ascending byte order.
//
// Reading: an object (keys taken in byte order, unknown keys ignored whatever they hold) or an array of the field
// values in record order (plain fields in declaration order, then the oneofs). Fields without presence must be
// given, except in the lenient records (acl Acl, AclV1, Chain, Rule, GroupInfo and api.manage NetworkConfig),
// where a missing key or trailing array element takes its default. Error texts follow one fixed set of sentences
// ("missing field `peer_id`", "invalid type: floating point `1.5`, expected u32", "invalid length 0, expected
// struct Ipv4Addr with 1 element", "unknown variant `V4`, expected `Ipv4` or `Ipv6`", ...).
//
// All functions are pure and thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "velmora/base/result.hpp"

namespace tarnwick::proto {

// The JSON value tree: objects keep each key once, in ascending byte order.
using Json = nlohmann::json;

struct JsonError {
  std::string message;
};

// The JSON form of a message. Fails only for a Timestamp whose date lies outside the years -262143 to 262142.
velmora::Result<Json, JsonError> to_json(const google::protobuf::Message& message);

// Reads `value` into `message`, which should be fresh (all fields unset). On failure `message` holds a partial
// record that is to be discarded.
velmora::Result<void, JsonError> read_json(google::protobuf::Message& message, const Json& value);

template <class M>
velmora::Result<M, JsonError> from_json(const Json& value) {
  M message;
  auto read = read_json(message, value);
  if (!read) return velmora::err(std::move(read).error());
  return message;
}

// The reading failure for a oneof key that names no member: "unknown variant `<key>`, expected ..." listing the
// members in backquotes ("`A` or `B`" for two, "one of `A`, `B`, `C`" for more).
JsonError oneof_key_error(std::string_view key, const std::vector<std::string>& members);

// How a reading error names a JSON value it met: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"abc\"", "sequence", "map".
std::string describe_json_value(const Json& value);

}  // namespace tarnwick::proto
