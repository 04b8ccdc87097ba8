#include "tarnwick/rpc/body_writer.hpp"

#include "velmora/base/protobuf_wire.hpp"

namespace tarnwick::rpc {

namespace {

namespace wire = velmora::protowire;

void append_bytes_field(std::string& out, std::uint32_t number, std::string_view bytes) {
  if (bytes.empty()) return;
  wire::append_tag(out, number, wire::kLengthDelimited);
  wire::append_varint(out, bytes.size());
  out.append(bytes);
}

void append_varint_field(std::string& out, std::uint32_t number, std::uint64_t value) {
  if (value == 0) return;
  wire::append_tag(out, number, wire::kVarint);
  wire::append_varint(out, value);
}

}  // namespace

void write_rpc_request(std::string& out, std::string_view request, std::int32_t timeout_ms) {
  out.clear();
  append_bytes_field(out, 2, request);
  append_varint_field(out, 3, wire::varint_of_int32(timeout_ms));
}

void write_rpc_response(std::string& out, std::string_view response, std::uint64_t runtime_us) {
  out.clear();
  append_bytes_field(out, 1, response);
  append_varint_field(out, 3, runtime_us);
}

}  // namespace tarnwick::rpc
