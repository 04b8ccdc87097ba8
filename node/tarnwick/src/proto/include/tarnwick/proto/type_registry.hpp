#pragma once
// Two process-wide registries keyed by type URL ("type.googleapis.com/common.RpcPacket"): one maps a URL to the
// message's wire decoder, the other to its JSON reader. They serve google.protobuf.Any, which names the message
// it wraps by its type URL.
//
// Every top-level message of the nine packages registers itself before main runs (generated
// type_registrations.cpp). Each registry is a singly linked list of static entries onto whose head an entry is
// pushed with an atomic compare-and-swap: registering needs no lock and no allocation, and entries are never
// removed. Look-ups may run on any thread at any time.

#include <atomic>
#include <memory>
#include <string_view>

#include <google/protobuf/message.h>

#include "tarnwick/proto/json.hpp"
#include "tarnwick/proto/wire.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::proto {

using BoxedDecoder = velmora::Result<std::unique_ptr<google::protobuf::Message>, DecodeError> (*)(std::string_view);
using BoxedJsonReader = velmora::Result<std::unique_ptr<google::protobuf::Message>, JsonError> (*)(const Json&);

struct DecoderEntry {
  std::string_view type_url;
  BoxedDecoder decode;
  DecoderEntry* next = nullptr;
};

struct JsonReaderEntry {
  std::string_view type_url;
  BoxedJsonReader read;
  JsonReaderEntry* next = nullptr;
};

// Pushes a static entry (it must live for the rest of the process).
void register_decoder(DecoderEntry& entry);
void register_json_reader(JsonReaderEntry& entry);

// The registered function for `type_url`, or null.
BoxedDecoder find_decoder(std::string_view type_url);
BoxedJsonReader find_json_reader(std::string_view type_url);

namespace detail {

int registered_type_count();  // defined by the generated registrations, which this keeps linked in

template <class M>
velmora::Result<std::unique_ptr<google::protobuf::Message>, DecodeError> decode_boxed(std::string_view bytes) {
  auto message = std::make_unique<M>();
  auto merged = merge_from_bytes(*message, bytes);
  if (!merged) return velmora::err(std::move(merged).error());
  return std::unique_ptr<google::protobuf::Message>(std::move(message));
}

template <class M>
velmora::Result<std::unique_ptr<google::protobuf::Message>, JsonError> read_json_boxed(const Json& value) {
  auto message = std::make_unique<M>();
  auto read = read_json(*message, value);
  if (!read) return velmora::err(std::move(read).error());
  return std::unique_ptr<google::protobuf::Message>(std::move(message));
}

// One message's two entries; a static object of this type registers them when it is constructed.
template <class M>
struct TypeRegistration {
  DecoderEntry decoder;
  JsonReaderEntry json;
  explicit TypeRegistration(std::string_view type_url)
      : decoder{type_url, &decode_boxed<M>, nullptr}, json{type_url, &read_json_boxed<M>, nullptr} {
    register_decoder(decoder);
    register_json_reader(json);
  }
  TypeRegistration(const TypeRegistration&) = delete;
  TypeRegistration& operator=(const TypeRegistration&) = delete;
};

}  // namespace detail
}  // namespace tarnwick::proto
