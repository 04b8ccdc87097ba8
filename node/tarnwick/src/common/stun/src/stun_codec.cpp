#include "tarnwick/stun/stun_codec.hpp"

#include <cstdio>
#include <string_view>

#include "velmora/base/byte_order.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/base/utf8.hpp"

// Wire layout (RFC 5389), all fields in network byte order:
//
//   header, 20 bytes
//     0  u16 type      00 M11..M7 C1 M6..M4 C0 M3..M0   (top two bits zero; class bits C1 C0 interleaved)
//     2  u16 length    attribute bytes after the header, padding included
//     4  u32 cookie    0x2112A442
//     8  12  transaction id
//   attribute, repeated until `length` is used up
//     0  u16 type
//     2  u16 value length (padding not counted)
//     4  value, then 0-3 padding bytes up to the next multiple of 4
//
//   address value: u8 0, u8 family (1 IPv4, 2 IPv6), u16 port, 4 or 16 address bytes.
//   XOR coding: port ^ 0x2112; IPv4 ^ cookie; IPv6 ^ (cookie followed by the transaction id).

namespace tarnwick::stun {
namespace {

constexpr std::uint16_t kSoftware = 0x8022;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kXorMappedAddress2 = 0x8020;
constexpr std::uint16_t kOtherAddress = 0x802C;
constexpr std::uint16_t kChangeRequest = 0x0003;
constexpr std::uint16_t kChangedAddress = 0x0005;
constexpr std::uint16_t kSourceAddress = 0x0004;
constexpr std::uint16_t kResponseOrigin = 0x802B;

constexpr std::uint32_t kChangeIpBit = 0x4;
constexpr std::uint32_t kChangePortBit = 0x2;
constexpr std::size_t kMaxSoftwareChars = 128;

StunCodecError codec_error(StunCodecError::Kind kind, std::string text) { return {kind, std::move(text)}; }

// The 16 bytes an IPv6 address is XORed with (the first 4 also serve IPv4).
std::array<std::uint8_t, 16> xor_key(const TransactionId& tid) {
  std::array<std::uint8_t, 16> key{0x21, 0x12, 0xA4, 0x42};
  std::copy(tid.begin(), tid.end(), key.begin() + 4);
  return key;
}

using ParseResult = velmora::Result<StunAttribute, std::string>;

velmora::Result<TransportAddress, std::string> parse_address(std::span<const std::uint8_t> v, bool xored,
                                                             const TransactionId& tid) {
  if (v.size() != 8 && v.size() != 20) return velmora::err("address value of " + std::to_string(v.size()) + " bytes");
  std::uint8_t family = v[1];
  std::uint16_t port = velmora::load_be16(v.data() + 2);
  auto key = xor_key(tid);
  if (xored) port ^= 0x2112;
  if (family == 0x01 && v.size() == 8) {
    boost::asio::ip::address_v4::bytes_type b;
    for (std::size_t i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v[4 + i] ^ (xored ? key[i] : 0));
    return TransportAddress{boost::asio::ip::address_v4(b), port};
  }
  if (family == 0x02 && v.size() == 20) {
    boost::asio::ip::address_v6::bytes_type b;
    for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(v[4 + i] ^ (xored ? key[i] : 0));
    return TransportAddress{boost::asio::ip::address_v6(b), port};
  }
  if (family != 0x01 && family != 0x02) return velmora::err("address family " + std::to_string(family));
  return velmora::err("address value of " + std::to_string(v.size()) + " bytes for family " + std::to_string(family));
}

void write_address(std::vector<std::uint8_t>& out, const TransportAddress& a, bool xored, const TransactionId& tid) {
  auto key = xor_key(tid);
  out.push_back(0);
  std::uint16_t port = xored ? static_cast<std::uint16_t>(a.port ^ 0x2112) : a.port;
  if (a.ip.is_v4()) {
    out.push_back(0x01);
    velmora::append_be16(out, port);
    auto b = a.ip.to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(b[i] ^ (xored ? key[i] : 0)));
  } else {
    out.push_back(0x02);
    velmora::append_be16(out, port);
    auto b = a.ip.to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(b[i] ^ (xored ? key[i] : 0)));
  }
}

template <class A>
ParseResult wrap_address(velmora::Result<TransportAddress, std::string> parsed) {
  if (!parsed) return velmora::err(std::move(parsed).error());
  return StunAttribute(A{parsed.value()});
}

// A value of the node's set, or the reason it does not parse. XOR-coded addresses are decoded here: the
// transaction id is known from the header, so the result holds plain addresses only.
ParseResult parse_known(std::uint16_t type, std::span<const std::uint8_t> v, const TransactionId& tid) {
  auto address = [&](bool xored) { return parse_address(v, xored, tid); };
  switch (type) {
    case kSoftware: {
      std::string_view text(reinterpret_cast<const char*>(v.data()), v.size());
      if (!velmora::is_valid_utf8(text)) return velmora::err(std::string("SOFTWARE is not UTF-8"));
      if (velmora::utf8_length(text) >= kMaxSoftwareChars) {
        return velmora::err("SOFTWARE of " + std::to_string(velmora::utf8_length(text)) + " characters");
      }
      return StunAttribute(Software{std::string(text)});
    }
    case kChangeRequest: {
      if (v.size() != 4) return velmora::err("CHANGE-REQUEST value of " + std::to_string(v.size()) + " bytes");
      std::uint32_t word = velmora::load_be32(v.data());
      return StunAttribute(ChangeRequest{(word & kChangeIpBit) != 0, (word & kChangePortBit) != 0});
    }
    case kMappedAddress: return wrap_address<MappedAddress>(address(false));
    case kXorMappedAddress: return wrap_address<XorMappedAddress>(address(true));
    case kXorMappedAddress2: return wrap_address<XorMappedAddress2>(address(true));
    case kOtherAddress: return wrap_address<OtherAddress>(address(false));
    case kChangedAddress: return wrap_address<ChangedAddress>(address(false));
    case kSourceAddress: return wrap_address<SourceAddress>(address(false));
    case kResponseOrigin: return wrap_address<ResponseOrigin>(address(false));
    default: break;
  }
  return velmora::err(std::string("not an attribute of the node's set"));
}

bool is_known_type(std::uint16_t type) {
  switch (type) {
    case kSoftware: case kMappedAddress: case kXorMappedAddress: case kXorMappedAddress2: case kOtherAddress:
    case kChangeRequest: case kChangedAddress: case kSourceAddress: case kResponseOrigin: return true;
    default: return false;
  }
}

std::vector<std::uint8_t> encode_value(const StunAttribute& attribute, const TransactionId& tid) {
  std::vector<std::uint8_t> out;
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Software>) {
          out.assign(a.description.begin(), a.description.end());
        } else if constexpr (std::is_same_v<A, ChangeRequest>) {
          velmora::append_be32(out, (a.change_ip ? kChangeIpBit : 0) | (a.change_port ? kChangePortBit : 0));
        } else if constexpr (std::is_same_v<A, XorMappedAddress> || std::is_same_v<A, XorMappedAddress2>) {
          write_address(out, a.address, true, tid);
        } else {
          write_address(out, a.address, false, tid);
        }
      },
      attribute);
  return out;
}

std::string header_fields(StunMessageClass c, std::uint16_t method, const TransactionId& tid) {
  return "class: " + std::string(to_string(c)) + ", method: " + std::to_string(method) + ", transaction_id: " +
         velmora::to_hex(tid);
}

}  // namespace

std::uint16_t attribute_type(const StunAttribute& attribute) {
  static constexpr std::uint16_t kTypes[] = {kSoftware,     kMappedAddress, kXorMappedAddress,
                                             kXorMappedAddress2, kOtherAddress, kChangeRequest,
                                             kChangedAddress, kSourceAddress, kResponseOrigin};
  return kTypes[attribute.index()];
}

velmora::Result<StunMessage, StunDecodeFailure> decode_stun_message(std::span<const std::uint8_t> bytes) {
  using Kind = StunCodecError::Kind;
  if (bytes.size() < kHeaderSize) {
    return velmora::err(StunDecodeFailure(codec_error(
        Kind::HeaderTruncated, "input of " + std::to_string(bytes.size()) + " bytes ends inside the header")));
  }
  const std::uint16_t type = velmora::load_be16(bytes.data());
  if ((type & 0xC000) != 0) {
    return velmora::err(StunDecodeFailure(codec_error(Kind::HeaderBits, "top two bits of the message type set")));
  }
  StunMessage message;
  message.method = static_cast<std::uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
  message.message_class = static_cast<StunMessageClass>(((type >> 4) & 0x1) | ((type >> 7) & 0x2));
  const std::size_t length = velmora::load_be16(bytes.data() + 2);
  if (velmora::load_be32(bytes.data() + 4) != kMagicCookie) {
    return velmora::err(StunDecodeFailure(codec_error(Kind::MagicCookie, "magic cookie is not 0x2112A442")));
  }
  std::copy(bytes.begin() + 8, bytes.begin() + 20, message.transaction_id.begin());
  const std::size_t body = bytes.size() - kHeaderSize;
  if (body < length) {
    return velmora::err(StunDecodeFailure(codec_error(
        Kind::BodyTruncated, "length announces " + std::to_string(length) + " bytes, " + std::to_string(body) +
                                 " present")));
  }
  if (body > length) {
    return velmora::err(StunDecodeFailure(
        codec_error(Kind::TrailingBytes, std::to_string(body - length) + " bytes after the message")));
  }

  auto broken = [&](std::string why) {
    return velmora::err(StunDecodeFailure(BrokenStunMessage{message.message_class, message.method,
                                                            message.transaction_id,
                                                            codec_error(Kind::Attribute, std::move(why))}));
  };
  const std::uint8_t* p = bytes.data() + kHeaderSize;
  std::size_t pos = 0;
  while (pos < length) {
    if (length - pos < 4) return broken("attribute header cut at offset " + std::to_string(kHeaderSize + pos));
    const std::uint16_t attr_type = velmora::load_be16(p + pos);
    const std::size_t value_len = velmora::load_be16(p + pos + 2);
    const std::size_t pad_len = (4 - value_len % 4) % 4;
    if (length - pos - 4 < value_len + pad_len) {
      return broken("attribute 0x" + velmora::to_hex(std::span<const std::uint8_t>(p + pos, 2)) + " of " +
                    std::to_string(value_len) + " bytes runs past the end of the message");
    }
    std::span<const std::uint8_t> value(p + pos + 4, value_len);
    std::vector<std::uint8_t> padding(p + pos + 4 + value_len, p + pos + 4 + value_len + pad_len);
    if (is_known_type(attr_type)) {
      auto parsed = parse_known(attr_type, value, message.transaction_id);
      if (!parsed) return broken(std::move(parsed).error());
      message.attributes.push_back({std::move(parsed).value(), std::move(padding)});
    } else {
      message.attributes.push_back(
          {UnknownAttribute{attr_type, std::vector<std::uint8_t>(value.begin(), value.end())}, std::move(padding)});
    }
    pos += 4 + value_len + pad_len;
  }
  return message;
}

velmora::Result<std::vector<std::uint8_t>, StunCodecError> encode_stun_message(const StunMessage& message) {
  using Kind = StunCodecError::Kind;
  if (message.method > 0x0FFF) {
    return velmora::err(codec_error(Kind::Method, "method " + std::to_string(message.method) + " exceeds 12 bits"));
  }
  std::vector<std::uint8_t> out(kHeaderSize);
  for (const auto& entry : message.attributes) {
    std::uint16_t type;
    std::vector<std::uint8_t> value;
    if (const auto* known = std::get_if<StunAttribute>(&entry.value)) {
      type = attribute_type(*known);
      value = encode_value(*known, message.transaction_id);
    } else {
      const auto& unknown = std::get<UnknownAttribute>(entry.value);
      type = unknown.type;
      value = unknown.value;
    }
    if (value.size() > 0xFFFF) {
      return velmora::err(codec_error(Kind::ValueTooLong, "attribute value of " + std::to_string(value.size()) +
                                                              " bytes"));
    }
    velmora::append_be16(out, type);
    velmora::append_be16(out, static_cast<std::uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    if (entry.padding) {
      out.insert(out.end(), entry.padding->begin(), entry.padding->end());
    } else {
      out.resize(out.size() + (4 - value.size() % 4) % 4, 0);
    }
    if (out.size() - kHeaderSize > 0xFFFF) {
      return velmora::err(codec_error(Kind::MessageTooLong, "attributes exceed 65535 bytes"));
    }
  }
  const std::uint16_t m = message.method;
  const auto c = static_cast<std::uint16_t>(message.message_class);
  const auto type = static_cast<std::uint16_t>((m & 0x000F) | ((c & 0x1) << 4) | ((m & 0x0070) << 1) |
                                               ((c & 0x2) << 7) | ((m & 0x0F80) << 2));
  std::vector<std::uint8_t> header;
  header.reserve(kHeaderSize);
  velmora::append_be16(header, type);
  velmora::append_be16(header, static_cast<std::uint16_t>(out.size() - kHeaderSize));
  velmora::append_be32(header, kMagicCookie);
  header.insert(header.end(), message.transaction_id.begin(), message.transaction_id.end());
  std::copy(header.begin(), header.end(), out.begin());
  return out;
}

bool looks_like_stun(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 8 && bytes[0] < 0x40 && velmora::load_be32(bytes.data() + 4) == kMagicCookie;
}

std::string_view to_string(StunMessageClass c) {
  switch (c) {
    case StunMessageClass::Request: return "Request";
    case StunMessageClass::Indication: return "Indication";
    case StunMessageClass::SuccessResponse: return "SuccessResponse";
    case StunMessageClass::ErrorResponse: return "ErrorResponse";
  }
  return "?";
}

std::string_view to_string(StunCodecError::Kind kind) {
  using Kind = StunCodecError::Kind;
  switch (kind) {
    case Kind::HeaderTruncated: return "HeaderTruncated";
    case Kind::HeaderBits: return "HeaderBits";
    case Kind::MagicCookie: return "MagicCookie";
    case Kind::BodyTruncated: return "BodyTruncated";
    case Kind::TrailingBytes: return "TrailingBytes";
    case Kind::Attribute: return "Attribute";
    case Kind::Method: return "Method";
    case Kind::ValueTooLong: return "ValueTooLong";
    case Kind::MessageTooLong: return "MessageTooLong";
  }
  return "?";
}

std::string to_string(const TransportAddress& a) {
  if (a.ip.is_v6()) return "[" + a.ip.to_string() + "]:" + std::to_string(a.port);
  return a.ip.to_string() + ":" + std::to_string(a.port);
}

std::string debug_string(const StunAttributeEntry& entry) {
  if (const auto* unknown = std::get_if<UnknownAttribute>(&entry.value)) {
    char type[8];
    std::snprintf(type, sizeof type, "0x%04x", unknown->type);
    return std::string("Unknown { type: ") + type + ", value: " + velmora::to_hex(unknown->value) + " }";
  }
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Software>) {
          // The text comes from whoever sent the message; quoted, it cannot break the log line it is printed in.
          return "Software(" + velmora::quote_debug(a.description) + ")";
        } else if constexpr (std::is_same_v<A, ChangeRequest>) {
          return std::string("ChangeRequest { change_ip: ") + (a.change_ip ? "true" : "false") +
                 ", change_port: " + (a.change_port ? "true" : "false") + " }";
        } else {
          static constexpr std::string_view kNames[] = {"Software",      "MappedAddress",  "XorMappedAddress",
                                                        "XorMappedAddress2", "OtherAddress", "ChangeRequest",
                                                        "ChangedAddress", "SourceAddress", "ResponseOrigin"};
          return std::string(kNames[StunAttribute(a).index()]) + "(" + to_string(a.address) + ")";
        }
      },
      std::get<StunAttribute>(entry.value));
}

std::string debug_string(const StunMessage& message) {
  std::string out = "StunMessage { " + header_fields(message.message_class, message.method, message.transaction_id) +
                    ", attributes: [";
  for (std::size_t i = 0; i < message.attributes.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(message.attributes[i]);
  }
  return out + "] }";
}

std::string debug_string(const StunCodecError& error) {
  return "StunCodecError { kind: " + std::string(to_string(error.kind)) + ", text: \"" + error.text + "\" }";
}

std::string debug_string(const BrokenStunMessage& message) {
  return "BrokenStunMessage { " + header_fields(message.message_class, message.method, message.transaction_id) +
         ", cause: " + debug_string(message.cause) + " }";
}

std::string debug_string(const StunDecodeFailure& failure) {
  return std::visit([](const auto& f) { return debug_string(f); }, failure);
}

}  // namespace tarnwick::stun
