#pragma once
// The node's STUN vocabulary: one message, its attribute entries and the outcomes of decoding.
//
// A message owns everything in it and is a plain value (copy it freely). Attributes the node understands are
// `StunAttribute` values; every other type code is an `UnknownAttribute` kept byte for byte. Decoded entries keep
// the padding bytes that followed their value on the wire, so a decoded message encodes to the bytes it came from.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tarnwick::stun {

// The two class bits of the message type (C1 is the high bit).
enum class StunMessageClass : std::uint8_t { Request = 0, Indication = 1, SuccessResponse = 2, ErrorResponse = 3 };

inline constexpr std::uint16_t kBindingMethod = 0x001;
inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

using TransactionId = std::array<std::uint8_t, 12>;

// An IPv4 or IPv6 address with a port.
struct TransportAddress {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  bool operator==(const TransportAddress&) const = default;
};

// The attribute set, in the order of its variants; the comment gives the type code.
struct Software {  // 0x8022, UTF-8 text of fewer than 128 characters
  std::string description;
  bool operator==(const Software&) const = default;
};
struct MappedAddress {  // 0x0001, plain address
  TransportAddress address;
  bool operator==(const MappedAddress&) const = default;
};
struct XorMappedAddress {  // 0x0020, XOR-coded address
  TransportAddress address;
  bool operator==(const XorMappedAddress&) const = default;
};
struct XorMappedAddress2 {  // 0x8020, the same attribute under its older code
  TransportAddress address;
  bool operator==(const XorMappedAddress2&) const = default;
};
struct OtherAddress {  // 0x802C, plain address
  TransportAddress address;
  bool operator==(const OtherAddress&) const = default;
};
struct ChangeRequest {  // 0x0003, one 32-bit word: 0x4 change IP, 0x2 change port
  bool change_ip = false;
  bool change_port = false;
  bool operator==(const ChangeRequest&) const = default;
};
struct ChangedAddress {  // 0x0005, plain address
  TransportAddress address;
  bool operator==(const ChangedAddress&) const = default;
};
struct SourceAddress {  // 0x0004, plain address
  TransportAddress address;
  bool operator==(const SourceAddress&) const = default;
};
struct ResponseOrigin {  // 0x802B, plain address
  TransportAddress address;
  bool operator==(const ResponseOrigin&) const = default;
};

using StunAttribute = std::variant<Software, MappedAddress, XorMappedAddress, XorMappedAddress2, OtherAddress,
                                   ChangeRequest, ChangedAddress, SourceAddress, ResponseOrigin>;

// The type code of a known attribute.
std::uint16_t attribute_type(const StunAttribute& attribute);

// Any type code outside the node's set (MESSAGE-INTEGRITY, FINGERPRINT, USERNAME, ...): its value is never parsed.
struct UnknownAttribute {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> value;
  bool operator==(const UnknownAttribute&) const = default;
};

struct StunAttributeEntry {
  std::variant<StunAttribute, UnknownAttribute> value;
  // The 0-3 bytes that followed the value on the wire (decoded entries); none: zero bytes up to the next multiple
  // of 4 (entries the node builds).
  std::optional<std::vector<std::uint8_t>> padding;
  bool operator==(const StunAttributeEntry&) const = default;
};

struct StunMessage {
  StunMessageClass message_class = StunMessageClass::Request;
  std::uint16_t method = kBindingMethod;  // 12 bits
  TransactionId transaction_id{};
  std::vector<StunAttributeEntry> attributes;  // wire order, duplicates kept

  // Appends a known attribute the node builds (no stored padding).
  void add(StunAttribute attribute) { attributes.push_back({std::move(attribute), std::nullopt}); }
  // The first known attribute of kind T, or null.
  template <class T>
  const T* first() const {
    for (const auto& entry : attributes) {
      if (const auto* known = std::get_if<StunAttribute>(&entry.value)) {
        if (const auto* value = std::get_if<T>(known)) return value;
      }
    }
    return nullptr;
  }
  bool operator==(const StunMessage&) const = default;
};

struct StunCodecError {
  enum class Kind {
    HeaderTruncated,  // the input ends inside the 20-byte header
    HeaderBits,       // the top two bits of the message type are not zero
    MagicCookie,      // the cookie is not 0x2112A442
    BodyTruncated,    // fewer attribute bytes than the length field announces
    TrailingBytes,    // bytes after the announced end
    Attribute,        // an attribute does not fit or does not parse (inside a BrokenStunMessage)
    Method,           // encoding: the method does not fit in 12 bits
    ValueTooLong,     // encoding: an attribute value of 65536 bytes or more
    MessageTooLong,   // encoding: attributes longer than 0xFFFF bytes in all
  };
  Kind kind = Kind::Attribute;
  std::string text;
  bool operator==(const StunCodecError&) const = default;
};

// The header was sound but an attribute was not.
struct BrokenStunMessage {
  StunMessageClass message_class = StunMessageClass::Request;
  std::uint16_t method = 0;
  TransactionId transaction_id{};
  StunCodecError cause;
  bool operator==(const BrokenStunMessage&) const = default;
};

std::string_view to_string(StunMessageClass c);
std::string_view to_string(StunCodecError::Kind kind);
std::string to_string(const TransportAddress& address);  // 192.0.2.1:3478, [2001:db8::1]:3478

// Debug forms for log lines: record forms with the field names above.
std::string debug_string(const StunAttributeEntry& entry);
std::string debug_string(const StunMessage& message);
std::string debug_string(const BrokenStunMessage& message);
std::string debug_string(const StunCodecError& error);

}  // namespace tarnwick::stun
