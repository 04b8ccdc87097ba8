#pragma once
// The protobuf wire form of every message of the node, read and written over descriptors.
//
// Reading is strict and names where it failed: the first error ends decoding, and its text is
// "failed to decode Protobuf message: " followed by one "<record>.<field>: " per enclosing field, innermost first,
// and the description (for example "failed to decode Protobuf message: Ipv4Addr.addr: invalid varint"). Field
// numbers a message does not know are skipped and dropped, except where the caller asks to keep them (the dynamic
// messages of the descriptor pool). Nesting is limited to velmora::protowire::kNestingLimit (100) levels below the
// outermost message.
//
// Writing is deterministic: fields in ascending number, a oneof at the place of its lowest member number, map
// entries in ascending key order with default keys and values left out, repeated numbers packed. The exact length
// is computed first and the output allocated once.
//
// All functions may be called from any thread; they touch only the messages given to them.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "velmora/base/result.hpp"

namespace tarnwick::proto {

struct DecodeError {
  std::string description;
  // (record name, field name) of every enclosing field, innermost first.
  std::vector<std::pair<std::string, std::string>> stack;

  std::string message() const;
};

enum class UnknownFields {
  kDrop,  // static records: an unknown field is skipped and not kept
  kKeep,  // dynamic messages: unknown fields are kept, in input order, and written out again
};

// Reads one encoded message into `message`, merging with what it holds: singular fields are replaced, repeated
// fields appended, map entries replaced by key, embedded messages merged. On failure `message` holds whatever was
// merged before the error and is to be discarded.
velmora::Result<void, DecodeError> merge_from_bytes(google::protobuf::Message& message, std::string_view bytes,
                                                    UnknownFields unknown = UnknownFields::kDrop);

// A fresh record decoded from a buffer that holds exactly one message.
template <class M>
velmora::Result<M, DecodeError> decode(std::string_view bytes) {
  M message;
  auto merged = merge_from_bytes(message, bytes);
  if (!merged) return velmora::err(std::move(merged).error());
  return message;
}

// The exact number of bytes encode() writes.
std::size_t encoded_len(const google::protobuf::Message& message);

// The encoded message, in a buffer allocated once with exactly its length.
std::string encode(const google::protobuf::Message& message);

// Appends the encoded message to `out` (reserving exactly what it needs).
void encode_append(const google::protobuf::Message& message, std::string& out);

// The same bytes as encode(), in the thread's spare buffer when it has one (its room kept from an earlier message,
// see give_back_encoded), so that a large answer made call after call does not take fresh memory each time.
std::string encode_reusing(const google::protobuf::Message& message);
// Keeps `bytes`' room as the thread's spare buffer for encode_reusing, up to 1 MiB; larger buffers are let go.
void give_back_encoded(std::string&& bytes);

// The same bytes as encode(), written by reflection alone even where libprotobuf's generated serializer would
// write them (encode() hands such records to it); for tests that compare the two.
std::string encode_reflective(const google::protobuf::Message& message);

// Says of one record of a generated type whether no map entry in it or anywhere below it holds a default key or
// value (an empty text, zero, false). Registered for a type that libprotobuf writes as we do but for such entries,
// it lets encode() hand the records it approves to libprotobuf's generated serializer, entries in key order: the
// same bytes, several times faster for records with many small maps. `check` must not keep the record.
using MapEntryCheck = bool (*)(const google::protobuf::Message&);
void register_map_entry_check(const google::protobuf::Descriptor* type, MapEntryCheck check);

// Appends `message` as field `number` of an enclosing message: key (wire type 2), length, body.
void encode_as_field(int number, const google::protobuf::Message& message, std::string& out);

}  // namespace tarnwick::proto
