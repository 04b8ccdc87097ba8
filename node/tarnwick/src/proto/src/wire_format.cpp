#include "wire_format.hpp"

namespace tarnwick::proto::wire {

using google::protobuf::FieldDescriptor;

std::string_view wire_type_name(std::uint32_t wire_type) {
  switch (wire_type) {
    case protowire::kVarint: return "Varint";
    case protowire::kFixed64: return "SixtyFourBit";
    case protowire::kLengthDelimited: return "LengthDelimited";
    case protowire::kStartGroup: return "StartGroup";
    case protowire::kEndGroup: return "EndGroup";
    case protowire::kFixed32: return "ThirtyTwoBit";
    default: return "Unknown";
  }
}

std::uint32_t wire_type_of(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return protowire::kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return protowire::kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return protowire::kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return protowire::kStartGroup;
    default:
      return protowire::kVarint;
  }
}

}  // namespace tarnwick::proto::wire
