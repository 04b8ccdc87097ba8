// Our encodings against code no one here wrote: protoc's raw decoder and Python's protobuf runtime.
#include <gtest/gtest.h>

#include <sstream>

#include "service/protocol/rendezvous.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::protocol {
namespace {

// The fill rule shared with tests/oracles/rendezvous_roundtrip.py.
template <class T>
void fill_value(T& v, uint32_t n);

template <class V, size_t N, size_t... I>
void fill_oneof_at(V& v, const std::array<uint32_t, N>& numbers, std::index_sequence<I...>) {
  ((numbers[I] == 5 ? (void)fill_value(v.template emplace<I + 1>(), 5) : (void)0), ...);
}

template <class V, size_t N>
void fill_oneof(V& v, const std::array<uint32_t, N>& numbers) {
  fill_oneof_at(v, numbers, std::make_index_sequence<N>{});
}

template <class M>
void fill_message(M& m) {
  std::apply(
      [&](const auto&... d) {
        (
            [&] {
              using D = std::decay_t<decltype(d)>;
              if constexpr (wire::IsOneOf<D>::value) {
                // Every one-of of the schema holds its field 5 (the first alternative in Member11, the second in
                // Member19).
                fill_oneof(m.*(d.member), d.numbers);
              } else {
                fill_value(m.*(d.member), d.number);
              }
            }(),
            ...);
      },
      M::schema());
}

template <class T>
void fill_value(T& v, uint32_t n) {
  if constexpr (wire::MessageRecord<T>) {
    fill_message(v);
  } else if constexpr (wire::IsOptional<T>::value) {
    v.emplace();
    fill_value(*v, n);
  } else if constexpr (wire::IsVector<T>::value) {
    v.resize(2);
    for (auto& e : v) fill_value(e, n);
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = "text-" + std::to_string(n) + "-\xC3\xA9";
  } else if constexpr (std::is_same_v<T, SharedBytes>) {
    v = SharedBytes{static_cast<uint8_t>(n), 0, 255};
  } else if constexpr (std::is_same_v<T, int32_t>) {
    v = -static_cast<int32_t>(n * 1000 + 7);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    v = 4000000000u + n;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    v = -static_cast<int64_t>(n) * 1000000000000LL;
  } else if constexpr (std::is_same_v<T, bool>) {
    v = true;
  }
}

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<RendezvousMessage> every_member_filled() {
  std::vector<RendezvousMessage> out;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          RendezvousMessage m;
          fill_value(m.payload.template emplace<I + 1>(), 0);
          out.push_back(std::move(m));
        }(),
        ...);
  }(std::make_index_sequence<std::variant_size_v<RendezvousMessage::Payload> - 1>{});
  return out;
}

TEST(RendezvousInterop, PythonProtobufReadsAndWritesEveryMember) {
  velmora::testing::TempDir dir;
  auto proto_dir = velmora::testing::component_dir() / "tests" / "oracles";
  auto protoc = velmora::testing::run_process({"protoc", "--proto_path=" + proto_dir.string(),
                                               "--python_out=" + dir.path().string(),
                                               (proto_dir / "rendezvous_test.proto").string()});
  ASSERT_EQ(protoc.exit_code, 0) << protoc.err;

  auto messages = every_member_filled();
  ASSERT_EQ(messages.size(), 24u);
  std::string input;
  for (const auto& m : messages) input += velmora::to_hex(m.write_to_bytes()) + "\n";
  auto result = velmora::testing::run_oracle("rendezvous_roundtrip.py", {dir.path().string()}, input);
  ASSERT_EQ(result.exit_code, 0) << result.err;

  std::istringstream lines(result.out);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(i, messages.size());
    auto back = RendezvousMessage::parse_from_bytes(from_hex(line));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, messages[i]) << "member at field " << i + 6;
    EXPECT_TRUE(back->unknown_fields.empty());
    ++i;
  }
  EXPECT_EQ(i, messages.size());
}

TEST(RendezvousInterop, ProtocDecodeRawReadsTheProxyRequest) {
  TcpProxyHttpRequest req;
  req.method = "GET";  // "POST" happens to parse as a message, which decode_raw would show as one
  req.path = "/api/x?y=1";
  req.headers = {HttpHeaderPair::of("Content-Type", "application/json")};
  req.body = SharedBytes::from_text("{}");
  RendezvousMessage m{req};
  auto bytes = m.write_to_bytes();
  velmora::testing::ProcessOptions options;
  options.stdin_text.assign(bytes.begin(), bytes.end());
  auto raw = velmora::testing::run_process({"protoc", "--decode_raw"}, options);
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  EXPECT_EQ(raw.out,
            "27 {\n"
            "  1: \"GET\"\n"
            "  2: \"/api/x?y=1\"\n"
            "  3 {\n"
            "    1: \"Content-Type\"\n"
            "    2: \"application/json\"\n"
            "  }\n"
            "  4: \"{}\"\n"
            "}\n");
}

}  // namespace
}  // namespace service::protocol
