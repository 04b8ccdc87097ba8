// The protobuf wire readers over any bytes, read as a stream of fields the way a codec skips unknown ones: no
// reader moves past the end it was given, a failure leaves the position where the caller can name it, and every
// value read is written back by the writers to bytes that read as the same value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "velmora/base/protobuf_wire.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

namespace pw = velmora::protowire;

struct Field {
  pw::Tag tag;
  std::uint64_t value = 0;  // varint and fixed values
  std::string bytes;        // length-delimited values
};

// Reads fields until the end or the first failure; groups are read as their start and end tags, as the codecs
// skip them.
std::vector<Field> read_fields(const std::uint8_t* pos, const std::uint8_t* end, bool& failed) {
  std::vector<Field> fields;
  failed = false;
  while (pos < end) {
    Field field;
    const std::uint8_t* before = pos;
    pw::WireStatus status = pw::read_tag(pos, end, field.tag);
    VELMORA_FUZZ_CHECK(pos >= before && pos <= end);
    if (status != pw::WireStatus::ok) {
      failed = true;
      return fields;
    }
    VELMORA_FUZZ_CHECK(field.tag.field_number >= 1 && field.tag.field_number <= pw::kMaxFieldNumber);
    VELMORA_FUZZ_CHECK(static_cast<std::size_t>(pos - before) >= pw::varint_size(field.tag.raw));
    switch (field.tag.wire_type) {
      case pw::kVarint:
        status = pw::read_varint(pos, end, field.value);
        break;
      case pw::kFixed32: {
        std::uint32_t v = 0;
        status = pw::read_fixed32(pos, end, v);
        field.value = v;
        break;
      }
      case pw::kFixed64:
        status = pw::read_fixed64(pos, end, field.value);
        break;
      case pw::kLengthDelimited: {
        const std::uint8_t* value_end = nullptr;
        status = pw::read_length(pos, end, value_end);
        if (status == pw::WireStatus::ok) {
          VELMORA_FUZZ_CHECK(value_end >= pos && value_end <= end);
          field.bytes.assign(reinterpret_cast<const char*>(pos), static_cast<std::size_t>(value_end - pos));
          pos = value_end;
        }
        break;
      }
      default:  // start and end of a group: the tag alone
        break;
    }
    VELMORA_FUZZ_CHECK(pos <= end);
    if (status != pw::WireStatus::ok) {
      failed = true;
      return fields;
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

std::string write_fields(const std::vector<Field>& fields) {
  std::string out;
  for (const Field& field : fields) {
    pw::append_tag(out, field.tag.field_number, field.tag.wire_type);
    switch (field.tag.wire_type) {
      case pw::kVarint: pw::append_varint(out, field.value); break;
      case pw::kFixed32: pw::append_fixed32(out, static_cast<std::uint32_t>(field.value)); break;
      case pw::kFixed64: pw::append_fixed64(out, field.value); break;
      case pw::kLengthDelimited:
        pw::append_varint(out, field.bytes.size());
        out += field.bytes;
        break;
      default: break;
    }
  }
  return out;
}

bool same_fields(const std::vector<Field>& a, const std::vector<Field>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].tag.field_number != b[i].tag.field_number || a[i].tag.wire_type != b[i].tag.wire_type ||
        a[i].value != b[i].value || a[i].bytes != b[i].bytes) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bool failed = false;
  const std::vector<Field> fields = read_fields(data, data + size, failed);

  // What was read writes back in the shortest form, which reads as the same fields and is written again alike.
  const std::string written = write_fields(fields);
  const auto* begin = reinterpret_cast<const std::uint8_t*>(written.data());
  bool written_failed = false;
  const std::vector<Field> again = read_fields(begin, begin + written.size(), written_failed);
  VELMORA_FUZZ_CHECK(!written_failed);
  VELMORA_FUZZ_CHECK(same_fields(fields, again));
  VELMORA_FUZZ_CHECK(write_fields(again) == written);

  // The pointer writers give the bytes the appending ones give, and the sizes they announce.
  for (const Field& field : fields) {
    std::uint8_t buffer[pw::kMaxVarintBytes];
    std::string appended;
    pw::append_varint(appended, field.value);
    const std::uint8_t* end = pw::write_varint(buffer, field.value);
    VELMORA_FUZZ_CHECK(static_cast<std::size_t>(end - buffer) == pw::varint_size(field.value));
    VELMORA_FUZZ_CHECK(appended == std::string(reinterpret_cast<const char*>(buffer), pw::varint_size(field.value)));
    VELMORA_FUZZ_CHECK(pw::zigzag_encode64(pw::zigzag_decode64(field.value)) == field.value);
    const auto low = static_cast<std::uint32_t>(field.value);
    VELMORA_FUZZ_CHECK(pw::zigzag_encode32(pw::zigzag_decode32(low)) == low);
  }
  return 0;
}
