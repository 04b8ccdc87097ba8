#pragma once
// What the node's reader and writer add to the shared wire primitives (velmora/base/protobuf_wire.hpp): the wire
// type of a field, and the names the reader's messages give the wire types.

#include <cstdint>
#include <string_view>

#include <google/protobuf/descriptor.h>

#include "velmora/base/protobuf_wire.hpp"

namespace tarnwick::proto::wire {

namespace protowire = velmora::protowire;

// "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit" ("Unknown" beyond).
std::string_view wire_type_name(std::uint32_t wire_type);

// The wire type a field's single values take (packed lists aside).
std::uint32_t wire_type_of(const google::protobuf::FieldDescriptor* field);

}  // namespace tarnwick::proto::wire
