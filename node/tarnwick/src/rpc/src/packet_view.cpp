#include "tarnwick/rpc/packet_view.hpp"

#include <climits>

#include <google/protobuf/stubs/common.h>

#include "velmora/base/utf8.hpp"

namespace tarnwick::rpc {

namespace {

// The reading rules are libprotobuf's (3.21), which are looser than the strictest reading of the wire form in
// places; each rule below says where. Every read is bounded by the end of the enclosing value: libprotobuf reads
// past it into its slop bytes and then refuses the message, which comes to the same.
class Reader {
 public:
  Reader(const char* p, const char* end) : p_(p), end_(end) {}

  bool at_end() const { return p_ == end_; }
  const char* position() const { return p_; }

  // A varint of at most 10 bytes (a tenth that still carries the high bit is refused); bits past the 64th are
  // dropped.
  bool varint(std::uint64_t& value) { return base128<std::uint64_t, 10>(value); }

  // A key: at most 5 bytes, its value taken modulo 2^32.
  bool tag(std::uint32_t& value) { return base128<std::uint32_t, 5>(value); }

  // A length prefix and the bytes it covers: at most 5 bytes, the fifth below 8, and no more than INT_MAX - 16
  // (libprotobuf keeps that room for its slop bytes).
  bool length_delimited(std::string_view& out) {
    std::uint32_t size = 0;
    for (int i = 0; i < 5; ++i) {
      if (p_ == end_) return false;
      const auto byte = static_cast<std::uint8_t>(*p_++);
      if (i == 4 && byte >= 8) return false;
      size |= static_cast<std::uint32_t>(byte & 0x7f) << (7 * i);
      if (byte < 0x80) break;
    }
    if (size > static_cast<std::uint32_t>(INT_MAX - 16)) return false;
    if (size > static_cast<std::size_t>(end_ - p_)) return false;
    out = std::string_view(p_, size);
    p_ += size;
    return true;
  }

  bool skip(std::size_t n) {
    if (n > static_cast<std::size_t>(end_ - p_)) return false;
    p_ += n;
    return true;
  }

 private:
  // Up to `kMaxBytes` groups of 7 bits, low first, until one without its high bit; bits past the width of `T`
  // are dropped. False when the bytes end first or every allowed byte carried the high bit.
  template <class T, int kMaxBytes>
  bool base128(T& value) {
    // Keys and most values of an envelope take one byte.
    if (p_ != end_ && static_cast<std::uint8_t>(*p_) < 0x80) {
      value = static_cast<std::uint8_t>(*p_++);
      return true;
    }
    value = 0;
    for (int i = 0; i < kMaxBytes; ++i) {
      if (p_ == end_) return false;
      const auto byte = static_cast<std::uint8_t>(*p_++);
      value |= static_cast<T>(byte & 0x7f) << (7 * i);
      if (byte < 0x80) return true;
    }
    return false;
  }

  const char* p_;
  const char* end_;
};

enum class Stop {
  kEnd,       // the value's end came
  kTag,       // a key of 0 or an end of group came (the key is kept)
  kRefused,
};

bool skip_field(Reader& in, std::uint32_t tag, int depth);

// The fields of a group up to its key of 0 or end of group (`tag`), libprotobuf's WireFormatParser.
Stop skip_fields(Reader& in, int depth, std::uint32_t& stop_tag) {
  while (!in.at_end()) {
    std::uint32_t tag = 0;
    if (!in.tag(tag)) return Stop::kRefused;
    if (tag == 0 || (tag & 7) == 4) {
      stop_tag = tag;
      return Stop::kTag;
    }
    if (!skip_field(in, tag, depth)) return Stop::kRefused;
  }
  return Stop::kEnd;
}

// One unknown field after its key. Field number 0 and wire types 6 and 7 are refused; a group must close with the
// end of group of its own number, at most 100 levels deep (`depth` counts down what is left).
bool skip_field(Reader& in, std::uint32_t tag, int depth) {
  const std::uint32_t number = tag >> 3;
  if (number == 0) return false;
  switch (tag & 7) {
    case 0: {
      std::uint64_t ignored = 0;
      return in.varint(ignored);
    }
    case 1: return in.skip(8);
    case 2: {
      std::string_view ignored;
      return in.length_delimited(ignored);
    }
    case 3: {
      if (--depth < 0) return false;
      std::uint32_t stop_tag = 0;
      if (skip_fields(in, depth, stop_tag) != Stop::kTag) return false;
      return stop_tag == number * 8 + 4;
    }
    case 5: return in.skip(4);
    default: return false;
  }
}

// Reads the fields of one message from `in` to its end with `known(field number, wire type, in)`, which returns
// false to refuse, or reads its field and returns true, or leaves `handled` false for a field to be skipped as
// unknown. A key of 0 or an end of group ends the message and refuses it.
template <class Known>
bool read_fields(Reader& in, int depth, Known known) {
  while (!in.at_end()) {
    std::uint32_t tag = 0;
    if (!in.tag(tag)) return false;
    bool handled = false;
    if (!known(tag >> 3, tag & 7, in, handled)) return false;
    if (handled) continue;
    if (tag == 0 || (tag & 7) == 4) return false;
    if (!skip_field(in, tag, depth)) return false;
  }
  return true;
}

bool varint32(Reader& in, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!in.varint(v)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool text(Reader& in, std::string_view& out) {
  if (!in.length_delimited(out)) return false;
  // ASCII is always valid; the short names of a descriptor rarely hold anything else, and libprotobuf's check costs
  // more than the name.
  return velmora::is_ascii(out) || google::protobuf::internal::IsStructurallyValidUTF8(out.data(), static_cast<int>(out.size()));
}

bool read_descriptor(std::string_view bytes, int depth, RpcDescriptorView& out) {
  Reader in(bytes.data(), bytes.data() + bytes.size());
  return read_fields(in, depth, [&out](std::uint32_t number, std::uint32_t wire, Reader& r, bool& handled) {
    handled = true;
    if (number == 1 && wire == 2) return text(r, out.domain_name);
    if (number == 2 && wire == 2) return text(r, out.proto_name);
    if (number == 3 && wire == 2) return text(r, out.service_name);
    if (number == 4 && wire == 0) return varint32(r, out.method_index);
    handled = false;
    return true;
  });
}

bool read_compression_info(std::string_view bytes, int depth, RpcCompressionInfoView& out) {
  Reader in(bytes.data(), bytes.data() + bytes.size());
  return read_fields(in, depth, [&out](std::uint32_t number, std::uint32_t wire, Reader& r, bool& handled) {
    handled = true;
    std::uint64_t v = 0;
    if (number == 1 && wire == 0) {
      if (!r.varint(v)) return false;
      out.algo = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
      return true;
    }
    if (number == 2 && wire == 0) {
      if (!r.varint(v)) return false;
      out.accepted_algo = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
      return true;
    }
    handled = false;
    return true;
  });
}

// Levels of nesting libprotobuf allows below the outermost message.
constexpr int kRecursionLimit = 100;

}  // namespace

std::optional<RpcPacketView> read_rpc_packet(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  RpcPacketView out;
  Reader in(bytes.data(), bytes.data() + bytes.size());
  const bool read = read_fields(in, kRecursionLimit, [&out](std::uint32_t number, std::uint32_t wire, Reader& r,
                                                            bool& handled) {
    handled = true;
    std::uint64_t v = 0;
    switch (number) {
      case 1:
        if (wire == 0) return varint32(r, out.from_peer);
        break;
      case 2:
        if (wire == 0) return varint32(r, out.to_peer);
        break;
      case 3:
        if (wire == 0) {
          if (!r.varint(v)) return false;
          out.transaction_id = static_cast<std::int64_t>(v);
          return true;
        }
        break;
      case 4:
        if (wire == 2) {
          // An embedded message met again is merged into what came before.
          std::string_view inner;
          if (!r.length_delimited(inner)) return false;
          if (!out.descriptor) out.descriptor.emplace();
          return read_descriptor(inner, kRecursionLimit - 1, *out.descriptor);
        }
        break;
      case 5:
        if (wire == 2) return r.length_delimited(out.body);
        break;
      case 6:
        if (wire == 0) {
          if (!r.varint(v)) return false;
          out.is_request = v != 0;
          return true;
        }
        break;
      case 7:
        if (wire == 0) return varint32(r, out.total_pieces);
        break;
      case 8:
        if (wire == 0) return varint32(r, out.piece_idx);
        break;
      case 9:
        if (wire == 0) {
          std::uint32_t u = 0;
          if (!varint32(r, u)) return false;
          out.trace_id = static_cast<std::int32_t>(u);
          return true;
        }
        break;
      case 10:
        if (wire == 2) {
          std::string_view inner;
          if (!r.length_delimited(inner)) return false;
          if (!out.compression_info) out.compression_info.emplace();
          return read_compression_info(inner, kRecursionLimit - 1, *out.compression_info);
        }
        break;
      default: break;
    }
    handled = false;
    return true;
  });
  if (!read) return std::nullopt;
  return out;
}

void fill_descriptor(const RpcDescriptorView& view, ::common::RpcDescriptor& out) {
  // A message refilled again and again mostly holds these texts already: those are not written again.
  if (out.domain_name() != view.domain_name) out.set_domain_name(view.domain_name.data(), view.domain_name.size());
  if (out.proto_name() != view.proto_name) out.set_proto_name(view.proto_name.data(), view.proto_name.size());
  if (out.service_name() != view.service_name) {
    out.set_service_name(view.service_name.data(), view.service_name.size());
  }
  out.set_method_index(view.method_index);
}

::common::RpcPacket to_message(const RpcPacketView& view) {
  ::common::RpcPacket out;
  out.set_from_peer(view.from_peer);
  out.set_to_peer(view.to_peer);
  out.set_transaction_id(view.transaction_id);
  if (view.descriptor) fill_descriptor(*view.descriptor, *out.mutable_rpc_descriptor());
  out.set_body(view.body.data(), view.body.size());
  out.set_is_request(view.is_request);
  out.set_total_pieces(view.total_pieces);
  out.set_piece_idx(view.piece_idx);
  out.set_trace_id(view.trace_id);
  if (view.compression_info) {
    auto* info = out.mutable_compression_info();
    info->set_algo(static_cast<::common::CompressionAlgoPb>(view.compression_info->algo));
    info->set_accepted_algo(static_cast<::common::CompressionAlgoPb>(view.compression_info->accepted_algo));
  }
  return out;
}

}  // namespace tarnwick::rpc
