/*
 * Checks the STUN decoder and encoder against exact bytes, both the RFC 5769 samples and messages
 * built by hand. Small builders lay out a header and padded attributes without using the encoder,
 * so a mistake shared by both directions of the codec cannot hide. Most tests decode such bytes,
 * look at the typed or raw attributes, and several encode the result again and expect the same
 * bytes. The rest cover the two families of decode errors, the length limits of the encoder, the
 * layout of the type field and the escaping in the debug form.
 */
#include "tarnwick/stun/stun_codec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "stun_vectors.hpp"
#include "tarnwick/stun/transaction_marker.hpp"

namespace tarnwick::stun {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ip = boost::asio::ip;

// The transaction id of the RFC 5769 samples. with_header writes the same id, so the sample
// messages and those built by hand are checked against one constant.
const TransactionId kTid = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// A message header followed by `body` (the length field is the body's size).
Bytes with_header(std::uint16_t type, const Bytes& body, std::uint32_t cookie = kMagicCookie) {
  // The header's 20 bytes are 2 of type, 2 of length, 4 of cookie and 12 of transaction id, which
  // is why the id goes to offset 8 and the body to offset 20.
  Bytes out(20 + body.size());
  // Each field is big-endian: type 0x0101 with a 12-byte body starts 01 01 00 0c. The length keeps
  // only its low 16 bits, so a body must stay below 65536 bytes.
  const std::uint8_t head[8] = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                                static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size()),
                                static_cast<std::uint8_t>(cookie >> 24), static_cast<std::uint8_t>(cookie >> 16),
                                static_cast<std::uint8_t>(cookie >> 8), static_cast<std::uint8_t>(cookie)};
  std::copy(std::begin(head), std::end(head), out.begin());
  std::copy(kTid.begin(), kTid.end(), out.begin() + 8);
  std::copy(body.begin(), body.end(), out.begin() + 20);
  return out;
}

// The length field holds the size of the value without its padding. A 5-byte value gets (4 - 1) %
// 4 = 3 bytes of padding, and an 8-byte one gets (4 - 0) % 4 = 0, where the outer remainder
// prevents four needless bytes. The choice of `pad` lets a test tell whether padding is kept or
// rewritten.
Bytes attribute(std::uint16_t type, const Bytes& value, std::uint8_t pad = 0) {
  Bytes out = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
               static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  out.resize(out.size() + (4 - value.size() % 4) % 4, pad);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A failed decode is recorded without ending the test, and the caller goes on with an empty
// message. Tests that expect a failure therefore call decode_stun_message themselves.
StunMessage decoded(const Bytes& bytes) {
  auto r = decode_stun_message(bytes);
  if (!r) ADD_FAILURE() << debug_string(r.error());
  return r ? std::move(r).value() : StunMessage{};
}

// Throws if the index is out of range or if the attribute was kept as an UnknownAttribute, and
// gtest reports the exception as a failure of the test.
const StunAttribute& known(const StunMessage& m, std::size_t i) {
  return std::get<StunAttribute>(m.attributes.at(i).value);
}

TEST(StunCodec, Rfc5769SamplesDecodeToTheirValuesAndEncodeBackByteForByte) {
  struct Case {
    const char* name;
    const Bytes& bytes;
    StunMessageClass cls;
    // Empty where the sample has no mapped address; the address check is then skipped.
    std::optional<TransportAddress> mapped;
    std::string software;
    std::vector<std::uint16_t> unknown_types;  // in wire order
  };
  const Case cases[] = {
      {"request", test::kRfc5769Request, StunMessageClass::Request, std::nullopt, "STUN test client",
       {0x0024, 0x8029, 0x0006, 0x0008, 0x8028}},
      {"ipv4 response", test::kRfc5769Ipv4Response, StunMessageClass::SuccessResponse,
       TransportAddress{ip::make_address("192.0.2.1"), 32853}, "test vector", {0x0008, 0x8028}},
      {"ipv6 response", test::kRfc5769Ipv6Response, StunMessageClass::SuccessResponse,
       TransportAddress{ip::make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853}, "test vector",
       {0x0008, 0x8028}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StunMessage m = decoded(c.bytes);
    EXPECT_EQ(m.message_class, c.cls);
    EXPECT_EQ(m.method, kBindingMethod);
    EXPECT_EQ(m.transaction_id, kTid);
    ASSERT_NE(m.first<Software>(), nullptr);
    EXPECT_EQ(m.first<Software>()->description, c.software);
    EXPECT_TRUE(std::holds_alternative<Software>(known(m, 0)));  // SOFTWARE comes first in every sample
    if (c.mapped) {
      ASSERT_NE(m.first<XorMappedAddress>(), nullptr);
      EXPECT_EQ(m.first<XorMappedAddress>()->address, *c.mapped);
    }
    // Collects the raw attributes in the order met, so the comparison checks both that none was
    // dropped and that none moved.
    std::vector<std::uint16_t> unknown;
    for (const auto& e : m.attributes) {
      if (const auto* u = std::get_if<UnknownAttribute>(&e.value)) unknown.push_back(u->type);
    }
    EXPECT_EQ(unknown, c.unknown_types);
    // Encoding a clone instead of `m` also checks that cloning carries over all that the exact
    // bytes depend on, including the samples' non-zero padding.
    auto encoded = encode_stun_message(clone_stun_message(m));
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, c.bytes);
  }
}

TEST(StunCodec, PlainAddressAttributesAreNotXorCoded) {
  // The port is 0x0d96 = 3478. If a plain attribute were wrongly XORed with the top half of the
  // cookie, 0x2112, it would come out as 0x2c84 = 11396.
  const Bytes value = {0x00, 0x01, 0x0d, 0x96, 192, 0, 2, 1};  // 192.0.2.1:3478
  const TransportAddress expected{ip::make_address("192.0.2.1"), 3478};
  for (std::uint16_t type : {0x0001, 0x802C, 0x0005, 0x0004, 0x802B}) {
    SCOPED_TRACE(type);
    StunMessage m = decoded(with_header(0x0101, attribute(type, value)));
    ASSERT_EQ(m.attributes.size(), 1u);
    std::visit(
        [&](const auto& a) {
          // Lets the visitor compile for the alternatives that have no address, such as
          // ChangeRequest; meeting one of those at run time is a failure.
          if constexpr (requires { a.address; }) {
            EXPECT_EQ(a.address, expected);
          } else {
            ADD_FAILURE() << "not an address attribute";
          }
        },
        known(m, 0));
    // The five types carry the same kind of value, so the address alone would not show two of them
    // being swapped.
    EXPECT_EQ(attribute_type(known(m, 0)), type);
  }
}

TEST(StunCodec, UnknownAttributesAndDuplicatesAreKeptInWireOrder) {
  const Bytes a1 = {0x00, 0x01, 0x0d, 0x96, 192, 0, 2, 1};
  const Bytes a2 = {0x00, 0x01, 0x0d, 0x97, 192, 0, 2, 2};
  // The 5-byte value is followed by three bytes of 0xEE, and the last attribute has neither value
  // nor padding. The two attributes of type 0x0001 differ in port and address, so a merge or a
  // reordering would be seen.
  const Bytes body = concat({attribute(0x0001, a1), attribute(0x0006, {'u', 's', 'e', 'r', '1'}, 0xEE),
                             attribute(0x0001, a2), attribute(0x7FFF, {})});
  const Bytes bytes = with_header(0x0001, body);
  StunMessage m = decoded(bytes);
  ASSERT_EQ(m.attributes.size(), 4u);
  EXPECT_EQ(std::get<MappedAddress>(known(m, 0)).address.port, 3478);
  EXPECT_EQ(std::get<UnknownAttribute>(m.attributes[1].value), (UnknownAttribute{0x0006, {'u', 's', 'e', 'r', '1'}}));
  EXPECT_EQ(m.attributes[1].padding, (Bytes{0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(std::get<MappedAddress>(known(m, 2)).address.port, 3479);
  EXPECT_EQ(std::get<UnknownAttribute>(m.attributes[3].value).type, 0x7FFF);
  // The 0xEE bytes must come back too: the encoder has to write the stored padding, not zeros.
  EXPECT_EQ(*encode_stun_message(m), bytes);
}

TEST(StunCodec, ChangeRequestFlags) {
  struct Case {
    std::uint32_t word;
    bool ip;
    bool port;
  };
  // Only 0x4 (address) and 0x2 (port) count. 0xFFFFFFF9 sets every bit except these two and must
  // still read as no change at all.
  for (const auto& c : {Case{0x6, true, true}, Case{0x1, false, false}, Case{0x4, true, false},
                        Case{0xFFFFFFF9, false, false}, Case{0x2, false, true}}) {
    SCOPED_TRACE(c.word);
    const Bytes v = {static_cast<std::uint8_t>(c.word >> 24), static_cast<std::uint8_t>(c.word >> 16),
                     static_cast<std::uint8_t>(c.word >> 8), static_cast<std::uint8_t>(c.word)};
    StunMessage m = decoded(with_header(0x0001, attribute(0x0003, v)));
    EXPECT_EQ(std::get<ChangeRequest>(known(m, 0)), (ChangeRequest{c.ip, c.port}));
  }
  StunMessage request;
  request.transaction_id = kTid;
  request.add(ChangeRequest{false, true});
  auto bytes = encode_stun_message(request);
  ASSERT_TRUE(bytes);
  // 20 bytes of header, 4 of attribute header and 4 of flags make 28; the length field leaves out
  // the message header and so says 8.
  EXPECT_EQ(bytes->size(), 28u);
  EXPECT_EQ((Bytes{(*bytes)[2], (*bytes)[3]}), (Bytes{0x00, 0x08}));
  EXPECT_EQ(Bytes(bytes->begin() + 20, bytes->end()), (Bytes{0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02}));
}

TEST(StunCodec, SoftwareLimitIs127Characters) {
  std::string text;
  for (int i = 0; i < 127; ++i) text += "\xC3\xA9";  // 127 two-byte characters (254 bytes) are still fine
  // Type 0x0111 is method 1 with both class bits (0x0100 and 0x0010) set, an error response. The
  // failure below must report that class.
  StunMessage ok = decoded(with_header(0x0111, attribute(0x8022, Bytes(text.begin(), text.end()))));
  EXPECT_EQ(ok.first<Software>()->description, text);
  // Now 128 characters in 255 bytes: the limit counts characters, not bytes.
  text += "e";
  auto r = decode_stun_message(with_header(0x0111, attribute(0x8022, Bytes(text.begin(), text.end()))));
  ASSERT_FALSE(r);
  // The header was readable, so the error still carries its class, method and transaction id.
  const auto* broken = std::get_if<BrokenStunMessage>(&r.error());
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->message_class, StunMessageClass::ErrorResponse);
  EXPECT_EQ(broken->method, kBindingMethod);
  EXPECT_EQ(broken->transaction_id, kTid);
}

TEST(StunCodec, DebugFormQuotesTheSendersSoftwareText) {
  // The responder logs a request's debug form; its SOFTWARE text is the sender's and must stay inside its quotes.
  struct Case {
    std::string text;
    std::string form;
  };
  // Quotes and backslashes are escaped as well as line breaks, otherwise a text such as a"b could
  // seem to end its own quotes. A control character with no short form is written as its hex code
  // in braces.
  const Case cases[] = {
      {"plain 1.0", "Software(\"plain 1.0\")"},
      {"a\"b", "Software(\"a\\\"b\")"},
      {"line\nINFO forged: x", "Software(\"line\\nINFO forged: x\")"},
      {"back\\slash\r\t", "Software(\"back\\\\slash\\r\\t\")"},
      {"bell\x07", "Software(\"bell\\u{7}\")"},
  };
  for (const auto& c : cases) {
    StunMessage m = decoded(with_header(0x0001, attribute(0x8022, Bytes(c.text.begin(), c.text.end()))));
    ASSERT_EQ(m.attributes.size(), 1u) << c.form;
    EXPECT_EQ(debug_string(m.attributes[0]), c.form);
    // The debug form of the whole message must also stay on one line.
    EXPECT_EQ(debug_string(m).find('\n'), std::string::npos) << c.form;
  }
}
TEST(StunCodec, BrokenMessagesAndCodecErrors) {
  const Bytes v4 = {0x00, 0x01, 0x0d, 0x96, 192, 0, 2, 1};
  Bytes family3 = v4;
  // The second byte of an address value is the family: 1 is IPv4 and 2 is IPv6, so 3 has no
  // address layout.
  family3[1] = 0x03;
  Bytes long_value = attribute(0x0001, v4);
  long_value[3] = 12;  // value length 12 reaches past the 12 attribute bytes announced
  // The attribute takes 4 + 8 = 12 bytes. With the last one removed, the header still announces 12
  // while only 11 follow.
  Bytes cut_inside_body = with_header(0x0001, attribute(0x0001, v4));
  cut_inside_body.pop_back();
  cut_inside_body[3] = 12;
  // The opposite case: the header announces an empty body, yet a 21st byte follows.
  Bytes with_tail = with_header(0x0001, {});
  with_tail.push_back(0);
  Bytes top_bits = with_header(0x0001, {});
  // Makes the type 0x4001; the top two bits of a STUN message must be zero.
  top_bits[0] = 0x40;
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<StunCodecError::Kind> codec_error;  // none: a BrokenStunMessage
  };
  // The first six cases have a sound header and a fault among the attributes, so they give a
  // BrokenStunMessage. The other five fail on the header or on the overall length and give a
  // StunCodecError. In the UTF-8 case, 0xC3 opens a two-byte character that 0x28 cannot continue.
  const Case cases[] = {
      {"family 3", with_header(0x0001, attribute(0x0001, family3)), std::nullopt},
      {"address of 9 bytes", with_header(0x0001, attribute(0x0020, concat({v4, {0}}))), std::nullopt},
      {"change request of 8 bytes", with_header(0x0001, attribute(0x0003, concat({v4}))), std::nullopt},
      {"software not utf-8", with_header(0x0001, attribute(0x8022, {0xC3, 0x28})), std::nullopt},
      {"value past the end", with_header(0x0001, long_value), std::nullopt},
      {"attribute header cut", with_header(0x0001, {0x00, 0x01}), std::nullopt},
      {"other cookie", with_header(0x0001, {}, 0x2112A443), StunCodecError::Kind::MagicCookie},
      {"cut inside the header", Bytes(test::kRfc5769Request.begin(), test::kRfc5769Request.begin() + 19),
       StunCodecError::Kind::HeaderTruncated},
      {"cut inside the attributes", cut_inside_body, StunCodecError::Kind::BodyTruncated},
      {"bytes after the message", with_tail, StunCodecError::Kind::TrailingBytes},
      {"top bits", top_bits, StunCodecError::Kind::HeaderBits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_stun_message(c.bytes);
    ASSERT_FALSE(r);
    if (c.codec_error) {
      const auto* e = std::get_if<StunCodecError>(&r.error());
      ASSERT_NE(e, nullptr) << debug_string(r.error());
      EXPECT_EQ(e->kind, *c.codec_error);
    } else {
      const auto* b = std::get_if<BrokenStunMessage>(&r.error());
      ASSERT_NE(b, nullptr) << debug_string(r.error());
      // The id survives a fault in the attributes, so the error can still be matched to its
      // message.
      EXPECT_EQ(b->transaction_id, kTid);
    }
  }
}

TEST(StunCodec, EncodedSizesAndIpv6RoundTrip) {
  StunMessage empty;
  empty.transaction_id = kTid;
  auto bytes = encode_stun_message(empty);
  ASSERT_TRUE(bytes);
  // A message with only its id set encodes as a bare 20-byte binding request, which fixes the
  // defaults for class and method.
  EXPECT_EQ(*bytes, with_header(0x0001, {}));

  StunMessage response;
  response.message_class = StunMessageClass::SuccessResponse;
  response.transaction_id = make_marked_transaction_id(0x01020304);
  const TransportAddress addr{ip::make_address("2001:db8::42"), 4000};
  response.add(XorMappedAddress{addr});
  bytes = encode_stun_message(response);
  ASSERT_TRUE(bytes);
  // An IPv6 address value has 20 bytes: one zero, the family, 2 of port and 16 of address. With
  // its 4-byte attribute header that makes the 24 in the length field, and the message header
  // brings the total to 44.
  EXPECT_EQ(bytes->size(), 44u);
  EXPECT_EQ((*bytes)[3], 24);
  EXPECT_EQ((*bytes)[0], 0x01);
  EXPECT_EQ((*bytes)[1], 0x01);
  StunMessage back = decoded(*bytes);
  EXPECT_EQ(back.first<XorMappedAddress>()->address, addr);
  EXPECT_TRUE(has_transaction_marker(back.transaction_id));
}

TEST(StunCodec, EncodingRefusesLengthsNoMessageCarries) {
  StunMessage m;
  // One byte more than the attribute's 16-bit length field can express (65535).
  m.attributes.push_back({UnknownAttribute{0x9999, Bytes(65536)}, std::nullopt});
  auto r = encode_stun_message(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StunCodecError::Kind::ValueTooLong);
  // Each value fits its own length field, but together they need 2 * (4 + 40000) = 80008 bytes,
  // more than the message's 16-bit length can hold. The error kind tells this case from the one
  // above.
  m.attributes = {{UnknownAttribute{0x9999, Bytes(40000)}, std::nullopt},
                  {UnknownAttribute{0x9998, Bytes(40000)}, std::nullopt}};
  r = encode_stun_message(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StunCodecError::Kind::MessageTooLong);
}

TEST(StunCodec, ClassAndMethodBitsInterleave) {
  // Method 0xFFF with both class bits gives type 0x3FFF: every bit of the layout but the top two.
  StunMessage m;
  m.message_class = StunMessageClass::ErrorResponse;
  // The twelve method bits are spread around the class bits 0x0100 and 0x0010: the method gives
  // 0x3EEF, the error class adds 0x0110, and the sum is 0x3FFF.
  m.method = 0x0FFF;
  auto bytes = encode_stun_message(m);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0x3F);
  EXPECT_EQ((*bytes)[1], 0xFF);
  // An indication sets only the class bit 0x0010, so with method 1 the type is 0x0011. Decoding it
  // must separate the two again.
  m.message_class = StunMessageClass::Indication;
  m.method = 0x0001;
  bytes = encode_stun_message(m);
  EXPECT_EQ((*bytes)[0], 0x00);
  EXPECT_EQ((*bytes)[1], 0x11);
  StunMessage back = decoded(*bytes);
  EXPECT_EQ(back.message_class, StunMessageClass::Indication);
  EXPECT_EQ(back.method, 1);
}

}  // namespace
}  // namespace tarnwick::stun
