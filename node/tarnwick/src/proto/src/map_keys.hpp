#pragma once
// The order of map entries by key. The wire writer and the debug text list entries in ascending key order, and the
// wire reader replaces an entry whose key it has read before; all three compare keys the same way.

#include <string>

#include <google/protobuf/message.h>

namespace tarnwick::proto {

// Below, at or above 0 as the key of entry `a` sorts before, with or after that of entry `b`. Map keys are
// integers (by value), bools (false first) or texts (in byte order).
inline int compare_map_keys(const google::protobuf::Message& a, const google::protobuf::Message& b,
                            const google::protobuf::FieldDescriptor* key) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* ra = a.GetReflection();
  const google::protobuf::Reflection* rb = b.GetReflection();
  auto three_way = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (key->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return three_way(ra->GetInt32(a, key), rb->GetInt32(b, key));
    case FieldDescriptor::CPPTYPE_INT64: return three_way(ra->GetInt64(a, key), rb->GetInt64(b, key));
    case FieldDescriptor::CPPTYPE_UINT32: return three_way(ra->GetUInt32(a, key), rb->GetUInt32(b, key));
    case FieldDescriptor::CPPTYPE_UINT64: return three_way(ra->GetUInt64(a, key), rb->GetUInt64(b, key));
    case FieldDescriptor::CPPTYPE_BOOL: return three_way(ra->GetBool(a, key), rb->GetBool(b, key));
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch_a, scratch_b;
      return three_way(ra->GetStringReference(a, key, &scratch_a), rb->GetStringReference(b, key, &scratch_b));
    }
    default: return 0;
  }
}

}  // namespace tarnwick::proto
