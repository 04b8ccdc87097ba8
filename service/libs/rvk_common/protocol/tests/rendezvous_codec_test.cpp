/*
 * Checks the codec against hand-written bytes, so a change in field order, default handling or
 * error kind shows as a plain mismatch. Tests that go through RendezvousMessage see bytes that
 * start with the tag of the chosen one-of member; others call encode_message and decode_message on
 * a single record and have no such envelope. The closing test mutates valid encodings and checks
 * that whatever still decodes survives another round trip.
 */
#include <gtest/gtest.h>

#include "service/protocol/rendezvous.hpp"
#include "velmora/base/bytes.hpp"

namespace service::protocol {
namespace {

// Takes velmora::Bytes so that a test can pass a braced byte list directly.
velmora::Result<RendezvousMessage, DecodeError> parse(const velmora::Bytes& bytes) {
  return RendezvousMessage::parse_from_bytes(bytes);
}

TEST(RendezvousCodec, EmptyInputIsAMessageWithoutMember) {
  auto m = parse({});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->which(), RendezvousMember::None);
  EXPECT_TRUE(m->write_to_bytes().empty());
}

TEST(RendezvousCodec, DefaultMemberIsStillWritten) {
  RendezvousMessage m{KeyExchange{}};
  // 0xCA 0x01 is the varint 202, that is field 25 with wire type 2 (25 * 8 + 2), and 0x00 is the
  // empty body's length. The one-of writer skips only the monostate, so a member survives even
  // when all its fields are default.
  EXPECT_EQ(m.write_to_bytes(), (velmora::Bytes{0xCA, 0x01, 0x00}));
  auto back = parse({0xCA, 0x01, 0x00});
  ASSERT_TRUE(back);
  ASSERT_EQ(back->which(), RendezvousMember::KeyExchange);
  EXPECT_EQ(*back->get<KeyExchange>(), KeyExchange{});
}

TEST(RendezvousCodec, KeyExchangeLayout) {
  KeyExchange kx;
  kx.keys = {SharedBytes{1, 2}, SharedBytes{3}};
  kx.version = 1;
  // The body length 0x09 is 4 + 3 bytes for the two keys plus 2 for the version; the unset
  // signed_params adds nothing.
  RendezvousMessage m{kx};
  // 25 {1: "\1\2", 1: "\3", 2: 1}
  EXPECT_EQ(m.write_to_bytes(),
            (velmora::Bytes{0xCA, 0x01, 0x09, 0x0A, 0x02, 0x01, 0x02, 0x0A, 0x01, 0x03, 0x10, 0x01}));
}

TEST(RendezvousCodec, LaterMemberReplacesEarlierOneWithoutMerge) {
  KeyExchange first;
  first.keys = {SharedBytes{9}};
  first.version = 7;
  KeyExchange second;
  second.signed_params = SharedBytes{5};
  auto a = RendezvousMessage{first}.write_to_bytes();
  auto b = RendezvousMessage{second}.write_to_bytes();
  // Concatenated encodings form one valid input with field 25 twice. Usual protobuf parsers would
  // merge the two; here each occurrence is decoded into a fresh value that replaces the one
  // before.
  velmora::Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  auto m = parse(both);
  ASSERT_TRUE(m);
  ASSERT_NE(m->get<KeyExchange>(), nullptr);
  EXPECT_EQ(*m->get<KeyExchange>(), second);  // no keys, version 0: not merged with the first

  // With a different member the last one on the wire wins as well, because emplace switches the
  // variant's alternative.
  TcpProxyHttpResponse resp;
  resp.code = 200;
  auto c = RendezvousMessage{resp}.write_to_bytes();
  velmora::Bytes mixed = a;
  mixed.insert(mixed.end(), c.begin(), c.end());
  auto m2 = parse(mixed);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->which(), RendezvousMember::TcpProxyHttpResponse);
  EXPECT_EQ(m2->get<TcpProxyHttpResponse>()->code, 200);
}

TEST(RendezvousCodec, OneOfInsideMemberIsWrittenEvenWhenDefault) {
  Member11 m;
  // Alternative 1 takes its number from numbers[0], here field 5: 5 * 8 + 0 = 0x28. Unlike a plain
  // field, a chosen alternative is written even when its value is 0 or false.
  m.choice.emplace<1>(0);
  EXPECT_EQ(encode_message(m), (velmora::Bytes{0x28, 0x00}));
  m.choice.emplace<2>(false);
  EXPECT_EQ(encode_message(m), (velmora::Bytes{0x30, 0x00}));
  // The one-of goes after the plain fields.
  m.field12 = "z";
  EXPECT_EQ(encode_message(m), (velmora::Bytes{0x62, 0x01, 'z', 0x30, 0x00}));
}

TEST(RendezvousCodec, NegativeInt32IsTenBytesAndRangeIsChecked) {
  Member20 m;
  m.field1 = -1;
  // The value is sign-extended to 64 bits before it is written: nine groups of seven one-bits give
  // nine 0xFF bytes, and the last bit gives 0x01.
  velmora::Bytes wire = encode_message(m);
  EXPECT_EQ(wire, (velmora::Bytes{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  auto back = decode_message<Member20>(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->field1, -1);

  // -1 in its five-byte form is 2^32 - 1, out of the int32 range.
  auto five = decode_message<Member20>(velmora::Bytes{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().kind, DecodeErrorKind::ValueOutOfRange);
  // The smallest positive value that must fail, one above INT32_MAX: the fifth byte adds 8 << 28.
  auto big = decode_message<Member20>(velmora::Bytes{0x08, 0x80, 0x80, 0x80, 0x80, 0x08});  // 2^31
  ASSERT_FALSE(big);
}

TEST(RendezvousCodec, Uint32VersionRangeIsChecked) {
  // KeyExchange.version = 2^32
  auto m = parse({0xCA, 0x01, 0x06, 0x10, 0x80, 0x80, 0x80, 0x80, 0x10});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, DecodeErrorKind::ValueOutOfRange);
  // The largest value accepted: 0x0F in the fifth byte fills bits 28 to 31, while 0x10 above sets
  // bit 32.
  auto ok = parse({0xCA, 0x01, 0x06, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->get<KeyExchange>()->version, UINT32_MAX);
}

TEST(RendezvousCodec, UnknownFieldsAreKeptAndWrittenBackAfterKnownFields) {
  // Field 1 (varint 5) and field 30 (length-delimited "ab") around member 20 {1: 3}.
  velmora::Bytes input{0x08, 0x05, 0xA2, 0x01, 0x02, 0x08, 0x03, 0xF2, 0x01, 0x02, 'a', 'b'};
  auto m = parse(input);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->which(), RendezvousMember::Member20);
  EXPECT_EQ(m->get<Member20>()->field1, 3);
  ASSERT_EQ(m->unknown_fields.fields.size(), 2u);
  EXPECT_EQ(m->unknown_fields.fields.at(1).varints, (std::vector<uint64_t>{5}));
  // Field 1 came first in the input but now follows member 20: known fields are written first,
  // then the unknown ones in the ascending order of their map.
  EXPECT_EQ(m->write_to_bytes(),
            (velmora::Bytes{0xA2, 0x01, 0x02, 0x08, 0x03, 0x08, 0x05, 0xF2, 0x01, 0x02, 'a', 'b'}));

  // Field 1 of Member07 and field 8 of Member19 are not in their schemas.
  auto m7 = decode_message<Member07>(velmora::Bytes{0x08, 0x01, 0x10, 0x01});
  ASSERT_TRUE(m7);
  EXPECT_TRUE(m7->field2);
  EXPECT_EQ(m7->unknown_fields.fields.at(1).varints, (std::vector<uint64_t>{1}));
  EXPECT_EQ(encode_message(*m7), (velmora::Bytes{0x10, 0x01, 0x08, 0x01}));
  auto m19 = decode_message<Member19>(velmora::Bytes{0x42, 0x01, 'x'});
  ASSERT_TRUE(m19);
  EXPECT_EQ(m19->unknown_fields.fields.at(8).length_delimited.size(), 1u);
}

TEST(RendezvousCodec, UnknownValuesAreGroupedByKindWithinAFieldNumber) {
  Member17 m;
  auto& values = m.unknown_fields.fields[9];
  // Filled in the reverse of the order in which they are written, to show that insertion order
  // across kinds does not matter. For field 9 the tags are 72 plus the wire type: 0x4D fixed32,
  // 0x49 fixed64, 0x48 varint, 0x4A length-delimited.
  values.length_delimited.push_back(SharedBytes{7});
  values.varints.push_back(1);
  values.fixed64.push_back(2);
  values.fixed32.push_back(3);
  EXPECT_EQ(encode_message(m), (velmora::Bytes{0x4D, 3, 0, 0, 0, 0x49, 2, 0, 0, 0, 0, 0, 0, 0, 0x48, 1, 0x4A, 1, 7}));
  auto back = decode_message<Member17>(encode_message(m));
  ASSERT_TRUE(back);
  // Encoding has filled the cached size in `m` but not in `back`; that slot compares equal
  // whatever it holds.
  EXPECT_EQ(*back, m);
}

TEST(RendezvousCodec, KnownNumberWithOtherWireTypeIsUnknown) {
  // A descriptor matches only when both number and wire type agree. Field 25 is a length-delimited
  // member, so its varint form is kept as unknown instead of failing.
  auto m = parse({0xC8, 0x01, 0x05});  // field 25 as a varint
  ASSERT_TRUE(m);
  EXPECT_EQ(m->which(), RendezvousMember::None);
  EXPECT_EQ(m->unknown_fields.fields.at(25).varints, (std::vector<uint64_t>{5}));
}

TEST(RendezvousCodec, StringsMustBeUtf8ButBytesNeedNot) {
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. The same input decodes
  // below, where field1 is held as bytes.
  velmora::Bytes bad_string{0x0A, 0x02, 0xC3, 0x28};  // Member17.field1
  auto s = decode_message<Member17>(bad_string);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, DecodeErrorKind::InvalidUtf8);
  auto b = decode_message<Member24>(bad_string);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->field1, (SharedBytes{0xC3, 0x28}));
}

TEST(RendezvousCodec, BoolReadsAnyNonZeroAndIsWrittenAsOne) {
  auto m = decode_message<Member07>(velmora::Bytes{0x10, 0x02});
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->field2);
  // Decoding normalizes the value, so the output differs from the input 0x10 0x02.
  EXPECT_EQ(encode_message(*m), (velmora::Bytes{0x10, 0x01}));
}

TEST(RendezvousCodec, MalformedInputsFailAsAWhole) {
  struct Case {
    const char* name;
    velmora::Bytes input;
    DecodeErrorKind kind;
  };
  // Field 1 is unknown to this message, so the 0x08 and 0x0D cases fail while an unknown value is
  // read. Ten varint bytes carry 70 bits; nine of them cover 63, so the tenth may be at most 1. A
  // length is measured against its direct enclosure: the member of two bytes ends right after the
  // inner length 5, which leaves 0 bytes for it.
  const Case cases[] = {
      {"wire type 6", {0x0E}, DecodeErrorKind::BadWireType},
      {"wire type 7", {0x0F}, DecodeErrorKind::BadWireType},
      {"field number 0", {0x00, 0x00}, DecodeErrorKind::ZeroFieldNumber},
      {"tag wider than 32 bits", {0x80, 0x80, 0x80, 0x80, 0x10, 0x00}, DecodeErrorKind::TagTooWide},
      {"varint of 11 bytes", {0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       DecodeErrorKind::VarintTooLong},
      {"tenth varint byte above 1", {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       DecodeErrorKind::VarintTooLong},
      {"truncated varint", {0x08, 0x80}, DecodeErrorKind::UnexpectedEnd},
      {"member length past end", {0xCA, 0x01, 0x05, 0x10}, DecodeErrorKind::LengthBeyondMessage},
      {"inner length past member", {0xCA, 0x01, 0x02, 0x0A, 0x05}, DecodeErrorKind::LengthBeyondMessage},
      {"truncated fixed32", {0x0D, 0x01, 0x02}, DecodeErrorKind::UnexpectedEnd},
      {"stray end group", {0x0C}, DecodeErrorKind::StrayEndGroup},
      {"unterminated group", {0x0B, 0x08, 0x01}, DecodeErrorKind::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    // All cases share these checks, so the name in the output tells which one failed.
    auto m = parse(c.input);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().kind, c.kind) << c.name;
  }
}

TEST(RendezvousCodec, UnknownGroupsAreSkippedAndDeepNestingFails) {
  // group 1 { 2: 5, group 3 {} } then member 20 {}
  auto ok = parse({0x0B, 0x10, 0x05, 0x1B, 0x1C, 0x0C, 0xA2, 0x01, 0x00});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->which(), RendezvousMember::Member20);
  // Nothing inside a skipped group is kept, not even the well-formed field 2.
  EXPECT_TRUE(ok->unknown_fields.empty());

  // Fails at the 101st start tag, long before the first end tag is read.
  velmora::Bytes deep;
  for (int i = 0; i < 300; ++i) deep.push_back(0x0B);
  for (int i = 0; i < 300; ++i) deep.push_back(0x0C);
  auto nested = parse(deep);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind, DecodeErrorKind::NestingTooDeep);

  // Exactly at the limit: the last group opens at depth 99 and raises it to 100.
  velmora::Bytes just_under;
  for (int i = 0; i < 100; ++i) just_under.push_back(0x0B);
  for (int i = 0; i < 100; ++i) just_under.push_back(0x0C);
  EXPECT_TRUE(parse(just_under));
}

TEST(RendezvousCodec, SubMessagesAreFreshAndRoundTrip) {
  Member21 m;
  m.field1 = 4;
  m.field2 = IntWithTexts{};
  // The empty string in the middle must survive: elements of a repeated field are written without
  // a default check, here as a tag and length 0.
  m.field2->field2 = {"a", "", "b"};
  auto wire = encode_message(m);
  auto back = decode_message<Member21>(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // A present sub-message with only defaults is written as an empty length-delimited field.
  Member12 p;
  p.field4 = OptionalInt64{};
  EXPECT_EQ(encode_message(p), (velmora::Bytes{0x22, 0x00}));
}

TEST(RendezvousCodec, DecodedBytesOutliveTheInput) {
  SharedBytes kept;
  {
    velmora::Bytes input{0xC2, 0x01, 0x03, 0x0A, 0x01, 0x42};
    auto m = parse(input);
    ASSERT_TRUE(m);
    // Takes a share of the decoded buffer. The input is then zeroed and both it and the message
    // are destroyed, so a mere view into either would not hold 0x42 afterwards.
    kept = m->get<Member24>()->field1;
    input.assign(input.size(), 0);
  }
  EXPECT_EQ(kept, (SharedBytes{0x42}));
}

TEST(RendezvousCodec, KeyExchangeParamsDecode) {
  auto p = decode_message<KeyExchangeParams>(velmora::Bytes{0x0A, 0x02, 0x01, 0x02, 0x10, 0x01, 0x18, 0x05});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->public_key, (SharedBytes{1, 2}));
  EXPECT_EQ(p->version, 1u);
  // A tag of 0x00 has field number 0, which read_tag rejects before any schema is consulted.
  EXPECT_FALSE(decode_message<KeyExchangeParams>(velmora::Bytes{0x00}));
}

}  // namespace
}  // namespace service::protocol

namespace service::protocol {
namespace {

// Mutated encodings never crash the decoder, and whatever it accepts encodes and decodes to the same message.
TEST(RendezvousCodec, MutatedInputsDecodeOrFailCleanly) {
  TcpProxyHttpRequest req;
  req.method = "POST";
  req.path = "/api";
  req.headers = {HttpHeaderPair::of("a", "b")};
  req.body = SharedBytes{1, 2, 3};
  Member21 nested;
  nested.field2 = IntWithTexts{};
  nested.field2->field2 = {"x"};
  // The seeds cover strings, bytes and repeated sub-messages, a nested optional record, and a
  // member with an empty body.
  const std::vector<velmora::Bytes> seeds = {RendezvousMessage{req}.write_to_bytes(),
                                             RendezvousMessage{nested}.write_to_bytes(),
                                             RendezvousMessage{KeyExchange{}}.write_to_bytes()};
  // A fixed start value gives the same inputs on each run, so a failure can be repeated.
  uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    // Drops the low bits, which are weak in such a generator: the lowest one merely alternates
    // between 0 and 1.
    return state >> 8;
  };
  for (int i = 0; i < 20000; ++i) {
    velmora::Bytes input = seeds[next() % seeds.size()];
    int edits = 1 + static_cast<int>(next() % 4);
    // The emptiness check keeps `% input.size()` from dividing by zero: the KeyExchange seed has
    // only 3 bytes, so three erasures can use it up.
    for (int e = 0; e < edits && !input.empty(); ++e) {
      size_t at = next() % input.size();
      switch (next() % 3) {
        case 0: input[at] = static_cast<uint8_t>(next()); break;
        case 1: input.erase(input.begin() + static_cast<long>(at)); break;
        default: input.insert(input.begin() + static_cast<long>(at), static_cast<uint8_t>(next())); break;
      }
    }
    auto m = RendezvousMessage::parse_from_bytes(input);
    // Rejection is a valid outcome for a mutated input.
    if (!m) continue;
    auto again = RendezvousMessage::parse_from_bytes(m->write_to_bytes());
    ASSERT_TRUE(again);
    // Compares messages, not bytes: an accepted input may hold groups, overlong varints or another
    // field order, none of which encoding reproduces.
    EXPECT_EQ(*again, *m);
  }
}

}  // namespace
}  // namespace service::protocol
