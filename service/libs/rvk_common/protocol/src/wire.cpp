/*
 * Holds the decoder's non-template part: checked tag reading and the handling of fields that a
 * record's schema does not claim. read_message_fields gets a tag from read_tag and passes an
 * unclaimed one to read_unknown, which stores the value through take_value. take_value and
 * skip_group call each other for nested groups; the reader's depth counter, which sub-messages
 * raise too, bounds that recursion.
 */
#include "service/protocol/wire.hpp"

namespace service::protocol {

namespace wire {

velmora::Result<std::pair<uint32_t, uint32_t>, DecodeError> read_tag(Reader& r, const uint8_t* limit) {
  const uint8_t* pos = r.position();
  protowire::Tag tag;
  // Works on a local position, so the reader moves past the tag only when the tag is good.
  const protowire::WireStatus status = protowire::read_tag(pos, limit, tag);
  switch (status) {
    case protowire::WireStatus::ok:
      r.skip_to(pos);
      return std::pair{tag.field_number, tag.wire_type};
    case protowire::WireStatus::tag_too_wide:
      return fail(DecodeErrorKind::TagTooWide, "tag wider than 32 bits");
    case protowire::WireStatus::bad_wire_type:
      return fail(DecodeErrorKind::BadWireType, "wire type " + std::to_string(tag.wire_type));
    case protowire::WireStatus::zero_field_number:
      return fail(DecodeErrorKind::ZeroFieldNumber, "field number 0");
    default:
      return Reader::varint_failure(status);
  }
}

// Reads one value of wire type `wt` for field `number` and keeps it in `keep`, or only steps over it when `keep` is
// null (the contents of a skipped group). A group is always skipped.
static DecodeResult take_value(Reader& r, UnknownFields* keep, uint32_t number, uint32_t wt, const uint8_t* limit) {
  switch (wt) {
    case protowire::kVarint: {
      VELMORA_TRY(uint64_t v, r.varint(limit));
      if (keep) keep->fields[number].varints.push_back(v);
      return {};
    }
    case protowire::kFixed64: {
      VELMORA_TRY(uint64_t v, r.fixed(limit, 8));
      if (keep) keep->fields[number].fixed64.push_back(v);
      return {};
    }
    case protowire::kFixed32: {
      VELMORA_TRY(uint64_t v, r.fixed(limit, 4));
      // Loses nothing: a 4-byte read leaves the upper half of the 64-bit result zero.
      if (keep) keep->fields[number].fixed32.push_back(static_cast<uint32_t>(v));
      return {};
    }
    case protowire::kLengthDelimited: {
      VELMORA_TRY(const uint8_t* e, r.delimited(limit));
      if (keep) {
        // Copied, so a kept value does not depend on the input buffer's lifetime.
        keep->fields[number].length_delimited.push_back(
            SharedBytes::copy_of(std::span<const uint8_t>(r.position(), static_cast<size_t>(e - r.position()))));
      }
      r.skip_to(e);
      return {};
    }
    case protowire::kStartGroup:
      return skip_group(r, number, limit);
    default:
      return fail(DecodeErrorKind::BadWireType, "wire type " + std::to_string(wt));
  }
}

DecodeResult skip_group(Reader& r, uint32_t number, const uint8_t* limit) {
  // Checked before the increment: from depth 0, 100 nested groups open and the 101st fails.
  if (r.depth >= protowire::kNestingLimit) {
    return fail(DecodeErrorKind::NestingTooDeep, "group nesting deeper than 100");
  }
  ++r.depth;
  for (;;) {
    if (r.position() >= limit) {
      --r.depth;
      return fail(DecodeErrorKind::UnexpectedEnd, "unexpected end of input inside a group");
    }
    auto tag = read_tag(r, limit);
    if (!tag) {
      --r.depth;
      return velmora::err(std::move(tag).error());
    }
    auto [inner, wt] = *tag;
    // Must come before take_value, which would report an end-group tag as a bad wire type.
    if (wt == protowire::kEndGroup) {
      --r.depth;
      // Group 1 opens with 0x0B and closes with 0x0C; 0x14, the end tag of group 2, fails here.
      if (inner != number) return fail(DecodeErrorKind::StrayEndGroup, "end-group tag of another group");
      return {};
    }
    auto skipped = take_value(r, nullptr, inner, wt, limit);
    if (!skipped) {
      --r.depth;
      return skipped;
    }
  }
}

DecodeResult read_unknown(Reader& r, UnknownFields& unknown, uint32_t number, uint32_t wt, const uint8_t* limit) {
  return take_value(r, &unknown, number, wt, limit);
}

}  // namespace wire
}  // namespace service::protocol
