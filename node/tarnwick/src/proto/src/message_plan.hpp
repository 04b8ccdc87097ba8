#pragma once
// Per-message facts that the wire writer, the JSON codec and the debug text all need, computed once per
// descriptor and kept for the life of the process (descriptors are never freed: the generated pool is static and
// the dynamic pool lives until exit).

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace tarnwick::proto {

// One field of a message, or one oneof group standing for all its members.
struct FieldSlot {
  const google::protobuf::FieldDescriptor* field = nullptr;  // set for a plain field
  const google::protobuf::OneofDescriptor* oneof = nullptr;  // set for a oneof group
  int number = 0;        // the field's number, or the lowest member number of the group
  std::string key;       // JSON key and debug name: the schema's field name, or the group's name
  bool redacted = false; // a plain field holding a secret: its debug text shows only whether it is set
  // For a group: the members with their JSON alternative names ("Ipv4"), in declaration order.
  std::vector<std::pair<std::string, const google::protobuf::FieldDescriptor*>> alternatives;
};

struct MessagePlan {
  const google::protobuf::Descriptor* descriptor = nullptr;
  std::string record_name;              // "Uuid", "PeerConnInfo"
  std::vector<FieldSlot> wire_order;    // ascending number, a group at its lowest member number
  std::vector<FieldSlot> record_order;  // plain fields in declaration order, then the groups in declaration order
  std::unordered_map<std::string, std::size_t> key_index;  // JSON key -> index in record_order
  bool lenient_json = false;            // missing JSON keys take their defaults instead of failing
  bool is_timestamp = false;            // google.protobuf.Timestamp, written as RFC 3339 text
  // The generated serializer of libprotobuf writes exactly our bytes for this type and every type below it: no
  // maps (it keeps entries with default keys and values), no singular float or double without presence (it
  // writes -0.0), and no oneof with another field's number between its members' numbers (it writes a oneof at
  // the set member's own number). The writer hands such records to it.
  bool same_bytes_as_libprotobuf = false;
  // Alike but for maps: libprotobuf also writes an entry's key or value that holds its default, which we leave
  // out. Maps of message or floating-point values never qualify (an empty value record, -0.0).
  bool same_bytes_but_map_defaults = false;
  // Set by register_map_entry_check(): says of one record of this type whether no map entry anywhere below it
  // holds a default key or value, so that libprotobuf may write it (deterministically, entries in key order).
  mutable std::atomic<bool (*)(const google::protobuf::Message&)> map_entry_check{nullptr};
};

const MessagePlan& plan_for(const google::protobuf::Descriptor* descriptor);

}  // namespace tarnwick::proto
