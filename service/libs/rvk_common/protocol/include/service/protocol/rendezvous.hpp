#pragma once
// The rendezvous protocol: `RendezvousMessage` and its 24 members, encoded under proto3 rules.
//
// The service builds and reads only `KeyExchange` (field 25), `TcpProxyHttpRequest` (27) and
// `TcpProxyHttpResponse` (28). The other members are carried like any member but their roles are not ours, so
// their fields are named by number. Every record keeps its unknown fields and writes them back.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "service/protocol/wire.hpp"

namespace service::protocol {

#define RVK_MESSAGE_COMMON(Name)          \
  UnknownFields unknown_fields;           \
  CachedSize cached_size;                 \
  bool operator==(const Name&) const = default

struct HttpHeaderPair {
  std::string name;
  std::string value;
  RVK_MESSAGE_COMMON(HttpHeaderPair);
  static HttpHeaderPair of(std::string name, std::string value) {
    HttpHeaderPair pair;
    pair.name = std::move(name);
    pair.value = std::move(value);
    return pair;
  }
  static constexpr auto schema() {
    return std::make_tuple(Field{1, &HttpHeaderPair::name}, Field{2, &HttpHeaderPair::value});
  }
};

struct IntWithTexts {
  int32_t field1 = 0;
  std::vector<std::string> field2;
  RVK_MESSAGE_COMMON(IntWithTexts);
  static constexpr auto schema() {
    return std::make_tuple(Field{1, &IntWithTexts::field1}, Field{2, &IntWithTexts::field2});
  }
};

struct OptionalInt64 {
  int64_t value = 0;
  RVK_MESSAGE_COMMON(OptionalInt64);
  static constexpr auto schema() { return std::make_tuple(Field{1, &OptionalInt64::value}); }
};

struct OptionalText {
  std::string value;
  RVK_MESSAGE_COMMON(OptionalText);
  static constexpr auto schema() { return std::make_tuple(Field{1, &OptionalText::value}); }
};

struct Member06 {
  std::string field1;
  int32_t field2 = 0;
  RVK_MESSAGE_COMMON(Member06);
  static constexpr auto schema() { return std::make_tuple(Field{1, &Member06::field1}, Field{2, &Member06::field2}); }
};

struct Member07 {
  bool field2 = false;
  RVK_MESSAGE_COMMON(Member07);
  static constexpr auto schema() { return std::make_tuple(Field{2, &Member07::field2}); }
};

struct Member08 {
  std::string field1;
  int32_t field2 = 0;
  std::string field3;
  int32_t field4 = 0;
  std::string field5;
  std::string field6;
  int32_t field7 = 0;
  bool field8 = false;
  int32_t field9 = 0;
  SharedBytes field10;
  std::string field11;
  std::string field12;
  RVK_MESSAGE_COMMON(Member08);
  static constexpr auto schema() {
    using M = Member08;
    return std::make_tuple(Field{1, &M::field1}, Field{2, &M::field2}, Field{3, &M::field3}, Field{4, &M::field4},
                           Field{5, &M::field5}, Field{6, &M::field6}, Field{7, &M::field7}, Field{8, &M::field8},
                           Field{9, &M::field9}, Field{10, &M::field10}, Field{11, &M::field11},
                           Field{12, &M::field12});
  }
};

struct Member09 {
  SharedBytes field1;
  std::string field2;
  int32_t field3 = 0;
  int32_t field4 = 0;
  bool field5 = false;
  int32_t field6 = 0;
  SharedBytes field7;
  std::optional<OptionalInt64> field8;
  std::optional<OptionalText> field9;
  std::string field10;
  RVK_MESSAGE_COMMON(Member09);
  static constexpr auto schema() {
    using M = Member09;
    return std::make_tuple(Field{1, &M::field1}, Field{2, &M::field2}, Field{3, &M::field3}, Field{4, &M::field4},
                           Field{5, &M::field5}, Field{6, &M::field6}, Field{7, &M::field7}, Field{8, &M::field8},
                           Field{9, &M::field9}, Field{10, &M::field10});
  }
};

struct Member10 {
  SharedBytes field1;
  std::string field2;
  std::string field3;
  int32_t field4 = 0;
  std::string field5;
  int32_t field6 = 0;
  SharedBytes field7;
  std::string field8;
  RVK_MESSAGE_COMMON(Member10);
  static constexpr auto schema() {
    using M = Member10;
    return std::make_tuple(Field{1, &M::field1}, Field{2, &M::field2}, Field{3, &M::field3}, Field{4, &M::field4},
                           Field{5, &M::field5}, Field{6, &M::field6}, Field{7, &M::field7}, Field{8, &M::field8});
  }
};

struct Member11 {
  SharedBytes field1;
  SharedBytes field2;
  int32_t field3 = 0;
  std::string field4;
  std::variant<std::monostate, int32_t, bool> choice;  // one-of {5 int32, 6 bool}
  std::string field7;
  int32_t field8 = 0;
  bool field9 = false;
  int32_t field10 = 0;
  SharedBytes field11;
  std::string field12;
  RVK_MESSAGE_COMMON(Member11);
  static constexpr auto schema() {
    using M = Member11;
    return std::make_tuple(Field{1, &M::field1}, Field{2, &M::field2}, Field{3, &M::field3}, Field{4, &M::field4},
                           Field{7, &M::field7}, Field{8, &M::field8}, Field{9, &M::field9}, Field{10, &M::field10},
                           Field{11, &M::field11}, Field{12, &M::field12},
                           OneOf<M, decltype(M::choice)>{&M::choice, {5, 6}});
  }
};

struct Member12 {
  SharedBytes field1;
  std::string field2;
  SharedBytes field3;
  std::optional<OptionalInt64> field4;
  std::optional<OptionalText> field5;
  RVK_MESSAGE_COMMON(Member12);
  static constexpr auto schema() {
    using M = Member12;
    return std::make_tuple(Field{1, &M::field1}, Field{2, &M::field2}, Field{3, &M::field3}, Field{4, &M::field4},
                           Field{5, &M::field5});
  }
};

struct Member13 {
  SharedBytes field1;
  SharedBytes field2;
  std::string field3;
  std::string field4;
  std::string field5;
  SharedBytes field6;
  RVK_MESSAGE_COMMON(Member13);
  static constexpr auto schema() {
    using M = Member13;
    return std::make_tuple(Field{1, &M::field1}, Field{2, &M::field2}, Field{3, &M::field3}, Field{4, &M::field4},
                           Field{5, &M::field5}, Field{6, &M::field6});
  }
};

struct Member15 {
  std::string field1;
  SharedBytes field2;
  SharedBytes field3;
  std::string field4;
  bool field5 = false;
  RVK_MESSAGE_COMMON(Member15);
  static constexpr auto schema() {
    using M = Member15;
    return std::make_tuple(Field{1, &M::field1}, Field{2, &M::field2}, Field{3, &M::field3}, Field{4, &M::field4},
                           Field{5, &M::field5});
  }
};

struct Member16 {
  int32_t field1 = 0;
  int32_t field2 = 0;
  RVK_MESSAGE_COMMON(Member16);
  static constexpr auto schema() { return std::make_tuple(Field{1, &Member16::field1}, Field{2, &Member16::field2}); }
};

struct Member17 {
  std::string field1;
  RVK_MESSAGE_COMMON(Member17);
  static constexpr auto schema() { return std::make_tuple(Field{1, &Member17::field1}); }
};

struct Member18 {
  std::string field1;
  std::string field2;
  SharedBytes field3;
  std::string field4;
  bool field5 = false;
  std::string field6;
  int32_t field7 = 0;
  std::string field8;
  std::optional<OptionalInt64> field9;
  std::optional<OptionalText> field10;
  std::string field11;
  RVK_MESSAGE_COMMON(Member18);
  static constexpr auto schema() {
    using M = Member18;
    return std::make_tuple(Field{1, &M::field1}, Field{2, &M::field2}, Field{3, &M::field3}, Field{4, &M::field4},
                           Field{5, &M::field5}, Field{6, &M::field6}, Field{7, &M::field7}, Field{8, &M::field8},
                           Field{9, &M::field9}, Field{10, &M::field10}, Field{11, &M::field11});
  }
};

struct Member19 {
  SharedBytes field1;
  std::string field2;
  std::string field3;
  std::variant<std::monostate, std::string, SharedBytes> choice;  // one-of {4 string, 5 bytes}
  std::string field6;
  std::string field7;
  int32_t field9 = 0;
  SharedBytes field10;
  int32_t field11 = 0;
  std::string field12;
  RVK_MESSAGE_COMMON(Member19);
  static constexpr auto schema() {
    using M = Member19;
    return std::make_tuple(Field{1, &M::field1}, Field{2, &M::field2}, Field{3, &M::field3}, Field{6, &M::field6},
                           Field{7, &M::field7}, Field{9, &M::field9}, Field{10, &M::field10},
                           Field{11, &M::field11}, Field{12, &M::field12},
                           OneOf<M, decltype(M::choice)>{&M::choice, {4, 5}});
  }
};

struct Member20 {
  int32_t field1 = 0;
  RVK_MESSAGE_COMMON(Member20);
  static constexpr auto schema() { return std::make_tuple(Field{1, &Member20::field1}); }
};

struct Member21 {
  int32_t field1 = 0;
  std::optional<IntWithTexts> field2;
  RVK_MESSAGE_COMMON(Member21);
  static constexpr auto schema() { return std::make_tuple(Field{1, &Member21::field1}, Field{2, &Member21::field2}); }
};

struct Member22 {
  std::string field1, field2, field3, field4, field5, field6, field7;
  RVK_MESSAGE_COMMON(Member22);
  static constexpr auto schema() {
    using M = Member22;
    return std::make_tuple(Field{1, &M::field1}, Field{2, &M::field2}, Field{3, &M::field3}, Field{4, &M::field4},
                           Field{5, &M::field5}, Field{6, &M::field6}, Field{7, &M::field7});
  }
};

struct Member23 {
  std::string field1;
  std::vector<std::string> field2;
  RVK_MESSAGE_COMMON(Member23);
  static constexpr auto schema() { return std::make_tuple(Field{1, &Member23::field1}, Field{2, &Member23::field2}); }
};

struct Member24 {
  SharedBytes field1;
  RVK_MESSAGE_COMMON(Member24);
  static constexpr auto schema() { return std::make_tuple(Field{1, &Member24::field1}); }
};

// Field 25: the signed key exchange (what goes in it is the key exchange's business).
struct KeyExchange {
  std::vector<SharedBytes> keys;
  uint32_t version = 0;
  SharedBytes signed_params;
  RVK_MESSAGE_COMMON(KeyExchange);
  static constexpr auto schema() {
    return std::make_tuple(Field{1, &KeyExchange::keys}, Field{2, &KeyExchange::version},
                           Field{3, &KeyExchange::signed_params});
  }
};

struct Member26 {
  std::string field1;
  RVK_MESSAGE_COMMON(Member26);
  static constexpr auto schema() { return std::make_tuple(Field{1, &Member26::field1}); }
};

// Field 27: an HTTP request for the API server, carried through the rendezvous server's TCP proxy.
struct TcpProxyHttpRequest {
  std::string method;
  std::string path;
  std::vector<HttpHeaderPair> headers;
  SharedBytes body;
  RVK_MESSAGE_COMMON(TcpProxyHttpRequest);
  static constexpr auto schema() {
    using M = TcpProxyHttpRequest;
    return std::make_tuple(Field{1, &M::method}, Field{2, &M::path}, Field{3, &M::headers}, Field{4, &M::body});
  }
};

// Field 28: its answer; a non-empty `error` means the proxy did not carry the request out.
struct TcpProxyHttpResponse {
  int32_t code = 0;
  std::vector<HttpHeaderPair> headers;
  SharedBytes body;
  std::string error;
  RVK_MESSAGE_COMMON(TcpProxyHttpResponse);
  static constexpr auto schema() {
    using M = TcpProxyHttpResponse;
    return std::make_tuple(Field{1, &M::code}, Field{2, &M::headers}, Field{3, &M::body}, Field{4, &M::error});
  }
};

struct Member29 {
  std::string field1;
  SharedBytes field2;
  std::string field3;
  std::string field4;
  RVK_MESSAGE_COMMON(Member29);
  static constexpr auto schema() {
    using M = Member29;
    return std::make_tuple(Field{1, &M::field1}, Field{2, &M::field2}, Field{3, &M::field3}, Field{4, &M::field4});
  }
};

// The server's signed key-exchange parameters (read only; the text after the parameter label).
struct KeyExchangeParams {
  SharedBytes public_key;
  uint32_t version = 0;
  RVK_MESSAGE_COMMON(KeyExchangeParams);
  static constexpr auto schema() {
    return std::make_tuple(Field{1, &KeyExchangeParams::public_key}, Field{2, &KeyExchangeParams::version});
  }
};

// Which member a `RendezvousMessage` carries; the value is the member's field number (0: none).
enum class RendezvousMember : uint32_t {
  None = 0,
  Member06 = 6, Member07, Member08, Member09, Member10, Member11, Member12, Member13, IntWithTexts, Member15,
  Member16, Member17, Member18, Member19, Member20, Member21, Member22, Member23, Member24, KeyExchange, Member26,
  TcpProxyHttpRequest, TcpProxyHttpResponse, Member29,
};

struct RendezvousMessage {
  using Payload = std::variant<std::monostate, Member06, Member07, Member08, Member09, Member10, Member11, Member12,
                               Member13, IntWithTexts, Member15, Member16, Member17, Member18, Member19, Member20,
                               Member21, Member22, Member23, Member24, KeyExchange, Member26, TcpProxyHttpRequest,
                               TcpProxyHttpResponse, Member29>;
  Payload payload;  // one-of, fields 6 to 29 in alternative order
  RVK_MESSAGE_COMMON(RendezvousMessage);

  static constexpr auto schema() {
    return std::make_tuple(OneOf<RendezvousMessage, Payload>{
        &RendezvousMessage::payload,
        {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29}});
  }

  RendezvousMessage() = default;
  template <class M>
    requires(!std::is_same_v<std::decay_t<M>, RendezvousMessage>)
  explicit RendezvousMessage(M&& member) : payload(std::forward<M>(member)) {}

  // Sets the member, discarding any member set before.
  template <class M>
  void set(M member) {
    payload = std::move(member);
  }
  RendezvousMember which() const {
    return payload.index() == 0 ? RendezvousMember::None : static_cast<RendezvousMember>(payload.index() + 5);
  }
  template <class M>
  const M* get() const {
    return std::get_if<M>(&payload);
  }
  template <class M>
  M* get() {
    return std::get_if<M>(&payload);
  }
  // Takes the member out (the message is left without one); nullopt when another member is set.
  template <class M>
  std::optional<M> take() {
    auto* m = std::get_if<M>(&payload);
    if (!m) return std::nullopt;
    std::optional<M> out(std::move(*m));
    payload = std::monostate{};
    return out;
  }

  static velmora::Result<RendezvousMessage, DecodeError> parse_from_bytes(std::span<const uint8_t> bytes);
  std::vector<uint8_t> write_to_bytes() const;
};

#undef RVK_MESSAGE_COMMON

}  // namespace service::protocol
