#pragma once
// A quick pass over encoded bytes that says whether libprotobuf's generated parser would build exactly the record
// our strict reader builds. It allocates nothing and stores nothing: it walks the entries over a table per type,
// checking every key, wire type, length, varint, nesting level and UTF-8 text the strict reader checks. Anything it
// is not sure of (an unknown field, a type outside the node's own proto3 records) answers no, and the strict
// reader runs as before, so that errors keep their texts.

#include <string_view>

#include <google/protobuf/message.h>

namespace tarnwick::proto::wire {

// True when `bytes` holds only fields `message`'s generated type knows, each well formed, so that merging them
// with libprotobuf's parser gives the same record as the strict reader.
bool generated_parser_agrees(const google::protobuf::Message& message, std::string_view bytes);

}  // namespace tarnwick::proto::wire
