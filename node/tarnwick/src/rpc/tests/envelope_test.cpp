// RPC envelope: pieces, merging, compression and wire errors; pieces checked by protoc --decode_raw and bodies by
// the zstd command-line tool.
#include <gtest/gtest.h>

#include <zstd.h>

#include <memory>
#include <random>
#include <thread>

#include "tarnwick/rpc/body_writer.hpp"
#include "tarnwick/rpc/compressor.hpp"
#include "tarnwick/rpc/packet.hpp"
#include "tarnwick/rpc/zstd_sequence_tables.hpp"
#include "echo_bodies.hpp"
#include "system_zstd.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::rpc {
namespace {

::common::RpcDescriptor descriptor(std::string domain = "net", std::string service = "OspfRouteRpc") {
  ::common::RpcDescriptor d;
  d.set_domain_name(domain);
  d.set_proto_name(service);
  d.set_service_name(service);
  d.set_method_index(1);
  return d;
}

::common::RpcCompressionInfo compression(int algo) {
  ::common::RpcCompressionInfo c;
  c.set_algo(static_cast<::common::CompressionAlgoPb>(algo));
  c.set_accepted_algo(::common::Zstd);
  return c;
}

std::string random_bytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::vector<::common::RpcPacket> decode_all(const RpcPieces& packets) {
  std::vector<::common::RpcPacket> out;
  for (const auto& p : packets) out.push_back(decode_rpc_packet(p).value());
  return out;
}

TEST(RpcEnvelope, EmptyBodyIsOnePieceWithoutABodyField) {
  auto packets = build_rpc_packets(1, 2, descriptor(), 77, true, "", 5, compression(1));
  ASSERT_EQ(packets.size(), 1u);
  auto h = packets[0].peer_manager_header();
  EXPECT_EQ(h->packet_type, 8);
  EXPECT_EQ(h->from_peer_id, 1u);
  EXPECT_EQ(h->to_peer_id, 2u);
  EXPECT_EQ(h->forward_counter, 1);
  EXPECT_EQ(packets[0].kind(), tunnel::ZCPacketType::NIC);
  auto piece = decode_rpc_packet(packets[0]).value();
  EXPECT_EQ(piece.total_pieces(), 1u);
  EXPECT_EQ(piece.piece_idx(), 0u);
  EXPECT_EQ(h->len, piece.ByteSizeLong());
  // Field 5 (body) is absent on the wire.
  EXPECT_EQ(piece.SerializeAsString().find('\x2a'), std::string::npos);
}

TEST(RpcEnvelope, PiecesCarryDescriptorAndCompressionInfoAsTheAlgorithmDemands) {
  std::string body = random_bytes(3000);
  auto zstd = decode_all(build_rpc_packets(1, 2, descriptor(), 9, false, body, 3, compression(2)));
  ASSERT_EQ(zstd.size(), 3u);
  EXPECT_TRUE(zstd[0].has_rpc_descriptor() && zstd[0].has_compression_info());
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_FALSE(zstd[i].has_rpc_descriptor());
    EXPECT_FALSE(zstd[i].has_compression_info());
    EXPECT_EQ(zstd[i].piece_idx(), i);
    EXPECT_EQ(zstd[i].trace_id(), 3);
  }
  auto plain = decode_all(build_rpc_packets(1, 2, descriptor(), 9, false, body, 3, compression(1)));
  for (const auto& p : plain) EXPECT_TRUE(p.has_rpc_descriptor());
  EXPECT_FALSE(plain[1].has_compression_info());
  std::string joined;
  for (const auto& p : plain) joined += p.body();
  EXPECT_EQ(joined, body);
  auto small = decode_all(build_rpc_packets(1, 2, descriptor(), 9, true, "hello", 0, compression(2)));
  ASSERT_EQ(small.size(), 1u);
  EXPECT_TRUE(small[0].has_rpc_descriptor() && small[0].has_compression_info());
}

TEST(RpcEnvelope, EveryPieceFitsTheBudgetAndDecodesWithProtoc) {
  velmora::testing::TempDir dir;
  std::size_t checked = 0;
  for (std::size_t size : {1u, 1200u, 1210u, 1300u, 5000u, 40000u}) {
    for (int algo : {1, 2}) {
      auto packets = build_rpc_packets(0xffffffffu, 0x7fffffffu, descriptor("a-much-longer-domain-name", "PeerCenterRpc"),
                                       -1234567890123LL, true, random_bytes(size, unsigned(size)), -7,
                                       compression(algo));
      for (const auto& p : packets) {
        auto payload = p.payload();
        EXPECT_LE(payload.size(), kMaxEncodedPieceSize);
        auto file = dir / ("piece" + std::to_string(checked++));
        velmora::testing::write_file(file, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
      }
    }
  }
  // protoc reads every piece as a well-formed protobuf message.
  for (std::size_t i = 0; i < checked; ++i) {
    velmora::testing::ProcessOptions options;
    options.stdin_text = velmora::testing::read_file(dir / ("piece" + std::to_string(i)));
    auto r = velmora::testing::run_process({"protoc", "--decode_raw"}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("1: 4294967295"), std::string::npos);
    EXPECT_NE(r.out.find("7: "), std::string::npos);
  }
}

// Each piece is the message its fields make, whatever path built it: bodies that fill the first piece exactly, one
// byte more (a second piece), and the sizes between, with and without compression.
TEST(RpcEnvelope, PiecesAreTheMessagesTheirFieldsMakeAroundTheFirstPiecesLimit) {
  const auto expected = [](std::uint32_t idx, std::uint32_t total, std::string body, bool with_descriptor,
                           bool with_compression, int algo) {
    ::common::RpcPacket p;
    p.set_from_peer(7);
    p.set_to_peer(9);
    p.set_transaction_id(-42);
    p.set_is_request(false);
    p.set_trace_id(11);
    p.set_body(std::move(body));
    p.set_total_pieces(total);
    p.set_piece_idx(idx);
    if (with_descriptor) *p.mutable_rpc_descriptor() = descriptor();
    if (with_compression) *p.mutable_compression_info() = compression(algo);
    return p.SerializeAsString();
  };
  for (int algo : {1, 2}) {
    // The largest body of one piece, found from the envelope's own bytes.
    std::size_t one_piece = 0;
    for (std::size_t n = 1100; n < kMaxEncodedPieceSize; ++n) {
      if (build_rpc_packets(7, 9, descriptor(), -42, false, std::string(n, 'b'), 11, compression(algo)).size() > 1) {
        one_piece = n - 1;
        break;
      }
    }
    ASSERT_GT(one_piece, 1100u);
    for (std::size_t size : {std::size_t{1}, std::size_t{100}, one_piece - 1, one_piece, one_piece + 1,
                             one_piece + 2, std::size_t{3000}}) {
      SCOPED_TRACE("algo " + std::to_string(algo) + ", body " + std::to_string(size));
      const std::string body = random_bytes(size, unsigned(size));
      auto packets = build_rpc_packets(7, 9, descriptor(), -42, false, body, 11, compression(algo));
      ASSERT_EQ(packets.size() == 1, size <= one_piece);
      std::size_t offset = 0;
      const auto total = static_cast<std::uint32_t>(packets.size());
      for (std::uint32_t i = 0; i < total; ++i) {
        auto payload = packets[i].payload();
        const std::string wire(reinterpret_cast<const char*>(payload.data()), payload.size());
        EXPECT_LE(wire.size(), kMaxEncodedPieceSize);
        const auto length = decode_rpc_packet(packets[i]).value().body().size();
        EXPECT_EQ(wire, expected(i, total, body.substr(offset, length), i == 0 || algo == 1, i == 0, algo));
        offset += length;
      }
      EXPECT_EQ(offset, body.size());
    }
  }
  EXPECT_EQ(build_rpc_packets(7, 9, descriptor(), -42, false, "", 11, compression(2))[0].payload().size(),
            expected(0, 1, "", true, true, 2).size());
}

// A piece of one body is the generated serializer's bytes for its fields at their edges: zero and empty fields left
// out, the largest unsigned values, negative ids, trace ids and enumeration values (sign-extended), names long
// enough for a two-byte length, names that are no ASCII, empty and one-byte bodies.
TEST(RpcEnvelope, OnePieceEnvelopesAreTheGeneratedSerializersBytesAtTheirEdges) {
  struct Case {
    std::string what;
    std::uint32_t from, to;
    std::int64_t transaction;
    bool request;
    std::int32_t trace;
    ::common::RpcDescriptor descriptor;
    std::int32_t algo, accepted;
    std::string body;
  };
  auto named = [](std::string domain, std::string proto, std::string service, std::uint32_t index) {
    ::common::RpcDescriptor d;
    d.set_domain_name(std::move(domain));
    d.set_proto_name(std::move(proto));
    d.set_service_name(std::move(service));
    d.set_method_index(index);
    return d;
  };
  const std::vector<Case> cases = {
      {"every field zero or empty", 0, 0, 0, false, 0, ::common::RpcDescriptor(), 0, 0, ""},
      {"largest values", 0xffffffffu, 0xffffffffu, INT64_MAX, true, INT32_MAX,
       named("d", "p", "s", 0xffffffffu), 2, 2, "x"},
      {"negative values", 1, 2, INT64_MIN, false, -1, named("net", "Echo", "Echo", 1), -7, INT32_MIN, "body"},
      {"long names", 3, 4, 5, true, 6, named(std::string(200, 'd'), std::string(130, 'p'), "S", 128), 1, 2,
       std::string(300, 'b')},
      {"only some names", 5, 0, -1, true, 0, named("", "Proto", "", 0), 2, 0, random_bytes(64, 9)},
      {"names beyond ASCII", 6, 7, 8, false, 9, named("caf\xC3\xA9", "\xE2\x82\xAC", "Echo", 2), 2, 2, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::common::RpcCompressionInfo info;
    info.set_algo(static_cast<::common::CompressionAlgoPb>(c.algo));
    info.set_accepted_algo(static_cast<::common::CompressionAlgoPb>(c.accepted));
    auto packets = build_rpc_packets(c.from, c.to, c.descriptor, c.transaction, c.request, c.body, c.trace, info);
    ASSERT_EQ(packets.size(), 1u);
    ::common::RpcPacket expected;
    expected.set_from_peer(c.from);
    expected.set_to_peer(c.to);
    expected.set_transaction_id(c.transaction);
    *expected.mutable_rpc_descriptor() = c.descriptor;
    expected.set_body(c.body);
    expected.set_is_request(c.request);
    expected.set_total_pieces(1);
    expected.set_trace_id(c.trace);
    *expected.mutable_compression_info() = info;
    auto payload = packets[0].payload();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload.data()), payload.size()), expected.SerializeAsString());
    const auto header = packets[0].peer_manager_header();
    ASSERT_TRUE(header);
    EXPECT_EQ(header->from_peer_id, c.from);
    EXPECT_EQ(header->to_peer_id, c.to);
    EXPECT_EQ(header->packet_type, static_cast<std::uint8_t>(c.request ? tunnel::PacketType::RpcReq
                                                                       : tunnel::PacketType::RpcResp));
  }
}

// Request and reply bodies written straight into a buffer are the generated serializer's bytes: empty and long
// bytes (a two-byte length), time-outs of 0, 1, the largest and negative ones (sign-extended), run times of 0 and
// past 32 bits; a buffer that held a longer body before keeps nothing of it.
TEST(RpcBody, RequestsAndRepliesAreTheGeneratedSerializersBytes) {
  const std::vector<std::string> bytes = {"", "x", random_bytes(200, 4)};
  std::string out = std::string(1000, 'z');
  for (const auto& b : bytes) {
    for (std::int32_t timeout : {0, 1, 5000, INT32_MAX, -1, INT32_MIN}) {
      SCOPED_TRACE("request of " + std::to_string(b.size()) + " bytes, time-out " + std::to_string(timeout));
      ::common::RpcRequest expected;
      expected.set_request(b);
      expected.set_timeout_ms(timeout);
      write_rpc_request(out, b, timeout);
      EXPECT_EQ(out, expected.SerializeAsString());
    }
    for (std::uint64_t runtime : {std::uint64_t{0}, std::uint64_t{127}, std::uint64_t{1} << 40, UINT64_MAX}) {
      SCOPED_TRACE("reply of " + std::to_string(b.size()) + " bytes, run time " + std::to_string(runtime));
      ::common::RpcResponse expected;
      expected.set_response(b);
      expected.set_runtime_us(runtime);
      write_rpc_response(out, b, runtime);
      EXPECT_EQ(out, expected.SerializeAsString());
    }
  }
}

TEST(RpcEnvelope, OversizedEnvelopeFallsBackToOneBytePieces) {
  velmora::log::ScopedLogCapture capture;
  std::string long_name(1300, 's');
  auto packets = build_rpc_packets(1, 2, descriptor("d", long_name), 1, true, "abc", 0, compression(1));
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(capture.count("rpc metadata exceeds udp payload budget; falling back to a minimal piece"), 3u);
  auto events = capture.records();
  EXPECT_EQ(events[0].field("max_encoded_len"), "1248");
  for (const auto& piece : decode_all(packets)) EXPECT_EQ(piece.body().size(), 1u);
}

// The one-piece test the server answers unknown services by gives what the builder does, around the edge of the
// first piece's room for short and long names, ASCII or not, both compression announcements and both directions.
TEST(RpcEnvelope, OnePieceTestAgreesWithTheBuilder) {
  velmora::log::ScopedLogCapture capture;  // the one-byte fallback warns once per piece
  struct Names {
    std::string domain;
    std::string service;
  };
  const std::vector<Names> names = {{"net", "OspfRouteRpc"},
                                    {"", std::string(700, 'S')},
                                    {"n\xc3\xa9t", std::string(1100, 'S')},
                                    {"", std::string(1225, 'S')},
                                    {"", std::string(1240, 'S')}};
  for (const auto& n : names) {
    for (int algo : {1, 2}) {
      for (bool request : {true, false}) {
        const auto d = descriptor(n.domain, n.service);
        const auto info = compression(algo);
        for (std::size_t size :
             {0, 1, 2, 3, 5, 8, 10, 15, 21, 25, 40, 500, 1000, 1150, 1180, 1190, 1200, 1210, 1220, 1230, 1240, 2000}) {
          SCOPED_TRACE(n.service.size());
          SCOPED_TRACE(size);
          const bool one = build_rpc_packets(7, 9, d, 1234567, request, std::string(size, 'b'), -3, info).size() == 1;
          EXPECT_EQ(goes_in_one_piece(7, 9, d, 1234567, request, size, -3, info), one);
        }
      }
    }
  }
}

::common::RpcPacket piece(std::uint32_t idx, std::uint32_t total, std::string body, std::int64_t tid = 5,
                          std::uint32_t from = 1) {
  ::common::RpcPacket p;
  p.set_from_peer(from);
  p.set_transaction_id(tid);
  p.set_total_pieces(total);
  p.set_piece_idx(idx);
  p.set_body(std::move(body));
  if (idx == 0) *p.mutable_rpc_descriptor() = descriptor();
  return p;
}

TEST(PacketMerger, Cases) {
  PacketMerger m;
  auto unsplit = piece(0, 0, "x");
  auto r = m.feed(unsplit);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->body(), "x");
  EXPECT_EQ((*r)->total_pieces(), 0u);
  auto bad = piece(3, 0, "x");
  EXPECT_EQ(display(m.feed(bad).error()), "Invalid packet: total_pieces is invalid: 0");
  auto no_descriptor = piece(0, 2, "x");
  no_descriptor.clear_rpc_descriptor();
  EXPECT_EQ(display(m.feed(no_descriptor).error()), "Invalid packet: descriptor is missing");
  EXPECT_EQ(display(m.feed(piece(1, 32769, "x")).error()), "Invalid packet: total_pieces is invalid: 32769");
  EXPECT_TRUE(m.feed(piece(1, 32768, "x")));
  EXPECT_EQ(display(m.feed(piece(2, 2, "x")).error()), "Invalid packet: piece_idx >= total_pieces");

  PacketMerger ordered;
  EXPECT_FALSE(*ordered.feed(piece(2, 3, "c", 9)));
  EXPECT_FALSE(*ordered.feed(piece(0, 3, "a", 9)));
  auto whole = ordered.feed(piece(1, 3, "b", 9));
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->body(), "abc");
  EXPECT_EQ((*whole)->total_pieces(), 1u);
  EXPECT_TRUE((*whole)->has_rpc_descriptor());
  // A late duplicate completes it again; another transaction starts over.
  EXPECT_TRUE(*ordered.feed(piece(1, 3, "b", 9)));
  EXPECT_FALSE(*ordered.feed(piece(1, 3, "B", 10)));
  EXPECT_EQ(ordered.slots(), 3u);
  EXPECT_FALSE(*ordered.feed(piece(0, 3, "A", 10, 2)));  // another sender: starts over again

  // A smaller count drops the pieces past it; the message completes when every slot of the latest count is filled.
  PacketMerger shrunk;
  EXPECT_FALSE(*shrunk.feed(piece(2, 3, "c", 11)));
  EXPECT_FALSE(*shrunk.feed(piece(0, 3, "a", 11)));
  auto two = shrunk.feed(piece(1, 2, "b", 11));
  ASSERT_TRUE(two && *two);
  EXPECT_EQ((*two)->body(), "ab");
  EXPECT_EQ(shrunk.slots(), 2u);
  // A larger count leaves the new slots empty.
  EXPECT_FALSE(*shrunk.feed(piece(1, 4, "b", 11)));
  EXPECT_EQ(shrunk.slots(), 4u);
  EXPECT_FALSE(*shrunk.feed(piece(3, 4, "d", 11)));
  auto four = shrunk.feed(piece(2, 4, "c", 11));
  ASSERT_TRUE(four && *four);
  EXPECT_EQ((*four)->body(), "abcd");
}

TEST(RpcError, WireErrorsTranslate) {
  rpc_error::Error e;
  e.mutable_invalid_method_index()->set_method_index(300);
  e.mutable_invalid_method_index()->set_service_name("S");
  auto r = from_wire_error(e);
  EXPECT_EQ(r.kind, RpcErrorKind::InvalidMethodIndex);
  EXPECT_EQ(r.method_index, 44);
  EXPECT_EQ(display(r), "Invalid method index: 44, service: S");

  rpc_error::Error none;
  EXPECT_TRUE(display(from_wire_error(none)).starts_with("Execution error: unknown error "));
  rpc_error::Error dec;
  dec.mutable_proto_decode_error();
  EXPECT_EQ(display(from_wire_error(dec)), "Decode error: decode error");
  rpc_error::Error enc;
  enc.mutable_proto_encode_error();
  EXPECT_EQ(display(from_wire_error(enc)), "Decode error: encode error");
  rpc_error::Error svc;
  svc.mutable_invalid_service()->set_service_name("X");
  EXPECT_EQ(display(from_wire_error(svc)), "Invalid service name: X, proto name: ");
  rpc_error::Error t;
  t.mutable_timeout()->set_error_message("Elapsed(())");
  EXPECT_EQ(from_wire_error(t).kind, RpcErrorKind::ExecutionError);
  rpc_error::Error mal;
  mal.mutable_malformat_rpc_packet()->set_error_message("m");
  EXPECT_EQ(display(from_wire_error(mal)), "Invalid packet: m");

  EXPECT_EQ(display(timeout_rpc_error()), "Timeout: deadline has elapsed");
  EXPECT_EQ(debug_string(RpcError::shutdown()), "Shutdown");
  EXPECT_EQ(to_wire_error(RpcError::shutdown()).other_error().error_message(), "Shutdown");
  EXPECT_EQ(to_wire_error(timeout_rpc_error()).timeout().error_message(), "Elapsed(())");
  EXPECT_EQ(to_wire_error(RpcError::invalid_service_key("S", "P")).invalid_service().service_name(), "S");
  EXPECT_TRUE(to_wire_error(RpcError::encode("e")).has_proto_encode_error());
  EXPECT_EQ(debug_error_kind(t), R"x(Some(Timeout(Timeout { error_message: "Elapsed(())" })))x");
}

TEST(RpcError, DebugFormsEscapeControlCharacters) {
  // Texts from peers and services end up in log lines, statistics labels and wire errors: control characters
  // are written as escapes, never raw.
  EXPECT_EQ(debug_string(RpcError::execution("a\tb\r\n\"c\"\\")), R"(ExecutionError("a\tb\r\n\"c\"\\"))");
  EXPECT_EQ(debug_string(RpcError::tunnel(std::string("x\0y\x01", 4))), R"(TunnelError("x\0y\u{1}"))");
  EXPECT_EQ(debug_string(RpcError::invalid_service_key("S\t", "P\x1b")), R"(InvalidServiceKey("S\t", "P\u{1b}"))");
  EXPECT_EQ(to_wire_error(RpcError::tunnel("t\r")).other_error().error_message(), R"(TunnelError("t\r"))");
  rpc_error::Error wire;
  wire.mutable_execute_error()->set_error_message("line\nbreak");
  EXPECT_EQ(debug_error_kind(wire), R"x(Some(ExecuteError(ExecuteError { error_message: "line\nbreak" })))x");
}

TEST(Compressor, RpcBodyChoosesZstdOnlyWhenItShrinks) {
  std::string text(5000, 'a');
  auto none = compress_rpc_body(text, 1).value();
  EXPECT_EQ(none.algo, 1);
  EXPECT_EQ(none.bytes, text);
  for (int algo : {0, 7}) EXPECT_EQ(compress_rpc_body(text, algo)->algo, 1);
  auto zstd = compress_rpc_body(text, 2).value();
  EXPECT_EQ(zstd.algo, 2);
  EXPECT_LT(zstd.bytes.size(), text.size());
  EXPECT_EQ(decompress_bytes(zstd.bytes, CompressorAlgo::ZstdDefault).value(), text);
  auto random = random_bytes(300);
  auto kept = compress_rpc_body(random, 2).value();
  EXPECT_EQ(kept.algo, 1);
  EXPECT_EQ(kept.bytes, random);
}

// The receiver tries outputs of at most max(32 x input, 64 KiB): a body beyond that which zstd shrinks further
// would arrive as "Failed to decompress data after multiple attempts", so it goes uncompressed. 64 KiB of zeros
// (the ladder's floor) still goes compressed.
TEST(Compressor, RpcBodyTheReceiverCannotDecompressGoesUncompressed) {
  EXPECT_EQ(max_decompressed_size(10), 65536u);
  EXPECT_EQ(max_decompressed_size(4096), 131072u);
  for (std::size_t size : {std::size_t(65536), std::size_t(65537), std::size_t(1) << 20}) {
    SCOPED_TRACE(size);
    const std::string zeros(size, '\0');
    auto raw = compress_bytes(zeros, CompressorAlgo::ZstdDefault).value();
    ASSERT_LT(raw.size() * 32, size) << "the case needs a body that shrinks more than 32-fold";
    auto sent = compress_rpc_body(zeros, ::common::Zstd).value();
    ::common::RpcPacket packet;
    packet.set_body(sent.bytes);
    *packet.mutable_compression_info() = sent.announcement();
    auto received = uncompressed_rpc_body(packet);
    ASSERT_TRUE(received) << received.error().message();
    EXPECT_EQ(*received, zeros);
    EXPECT_EQ(sent.algo, size <= 65536 ? ::common::Zstd : ::common::None);
  }
}

TEST(Compressor, MergedBodyIsReadByItsAnnouncedAlgorithm) {
  std::string text(4000, 'r');
  auto zstd = compress_rpc_body(text, ::common::Zstd).value();
  ASSERT_EQ(zstd.algo, ::common::Zstd);
  EXPECT_EQ(zstd.announcement().algo(), ::common::Zstd);
  EXPECT_EQ(zstd.announcement().accepted_algo(), ::common::Zstd);
  EXPECT_EQ(compress_rpc_body(text, ::common::None)->announcement().algo(), ::common::None);

  struct Case {
    std::optional<int> algo;  // none: the packet carries no compression info
    std::string body;
    std::optional<std::string> expected;  // none: the read fails
    std::string error;
  } cases[] = {
      {std::nullopt, "as is", "as is", ""},
      {::common::None, "as is", "as is", ""},
      {::common::Zstd, zstd.bytes, text, ""},
      {::common::Invalid, "x", std::nullopt, "Invalid CompressionAlgoPb"},
      {7, "x", std::nullopt, "Invalid CompressionAlgoPb"},
      {::common::Zstd, "not zstd at all", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ::common::RpcPacket packet;
    packet.set_body(c.body);
    if (c.algo) packet.mutable_compression_info()->set_algo(static_cast<::common::CompressionAlgoPb>(*c.algo));
    auto body = uncompressed_rpc_body(packet);
    SCOPED_TRACE(c.algo ? std::to_string(*c.algo) : std::string("no info"));
    if (c.expected) {
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(*body, *c.expected);
    } else {
      ASSERT_FALSE(body);
      if (!c.error.empty()) {
        EXPECT_EQ(body.error().message(), c.error);
      }
    }
  }
}

// `incompressible` random bytes followed by zeros: zstd keeps the random part and squeezes the zeros.
std::string compressed_of(std::size_t incompressible, std::size_t zeros, std::string* original = nullptr) {
  std::string data = random_bytes(incompressible, 7) + std::string(zeros, '\0');
  if (original) *original = data;
  return compress_bytes(data, CompressorAlgo::ZstdDefault).value();
}

TEST(Compressor, DecompressionLadder) {
  std::string original;
  auto small = compressed_of(950, 49050, &original);
  ASSERT_LT(small.size(), 1100u);  // about 1000 bytes: capacities 2x..16x are too small, 65536 is enough
  EXPECT_EQ(decompress_bytes(small, CompressorAlgo::ZstdDefault).value(), original);
  auto big = compressed_of(2950, 200000);
  ASSERT_GT(big.size(), 2900u);
  auto failed = decompress_bytes(big, CompressorAlgo::ZstdDefault);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to decompress data after multiple attempts with algorithm: ZstdDefault");
  auto garbage = decompress_bytes("definitely not zstd", CompressorAlgo::ZstdDefault);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message().find("buffer is too small"), std::string::npos);
}

TEST(Compressor, AgreesWithTheZstdTool) {
  velmora::testing::TempDir dir;
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "route " + std::to_string(i % 37) + " via peer " + std::to_string(i % 11) + "\n";
  velmora::testing::write_file(dir / "ours.zst", compress_bytes(text, CompressorAlgo::ZstdDefault).value());
  auto d = velmora::testing::run_process({"zstd", "-d", "-q", "-c", (dir / "ours.zst").string()});
  ASSERT_EQ(d.exit_code, 0) << d.err;
  EXPECT_EQ(d.out, text);
  velmora::testing::write_file(dir / "plain.txt", text);
  auto c = velmora::testing::run_process({"zstd", "-q", "-c", (dir / "plain.txt").string()});
  ASSERT_EQ(c.exit_code, 0) << c.err;
  EXPECT_EQ(decompress_bytes(c.out, CompressorAlgo::ZstdDefault).value(), text);
}

// What a peer receives is zstd's default-level frame, byte for byte the one the zstd tool writes without a checksum,
// from a one-byte body through an RPC-sized one to a large text.
TEST(Compressor, WritesTheFramesOfZstdsDefaultLevel) {
  velmora::testing::TempDir dir;
  std::string routes;
  for (int i = 0; i < 3000; ++i) routes += "peer " + std::to_string(i * 7 % 50) + " route " + std::to_string(i % 9) + "\n";
  ::common::RpcRequest request;
  request.set_request(std::string(100, 'p'));
  request.set_timeout_ms(5000);
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"one byte", "x"}, {"an echo request", request.SerializeAsString()}, {"routes", routes}};
  for (const auto& [what, body] : bodies) {
    velmora::testing::write_file(dir / "body", body);
    auto tool = velmora::testing::run_process({"zstd", "-q", "-c", "--no-check", (dir / "body").string()});
    ASSERT_EQ(tool.exit_code, 0) << tool.err;
    EXPECT_EQ(compress_bytes(body, CompressorAlgo::ZstdDefault).value(), tool.out) << what;
  }
}

// A frame that states its size is decompressed into exactly that room; frames that state none, or whose statement
// does not cover the whole input, still decompress through the ladder.
TEST(Compressor, FramesWithoutATrueSizeStatementTakeTheLadder) {
  velmora::testing::TempDir dir;
  std::string text;
  for (int i = 0; i < 300; ++i) text += "peer " + std::to_string(i % 13) + "\n";
  velmora::testing::write_file(dir / "plain.txt", text);
  auto unsized = velmora::testing::run_process({"zstd", "-q", "-c", "--no-content-size", (dir / "plain.txt").string()});
  ASSERT_EQ(unsized.exit_code, 0) << unsized.err;
  const std::string ours = compress_bytes(text, CompressorAlgo::ZstdDefault).value();
  struct Case {
    std::string what;
    std::string frames;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"size stated", ours, text},
      {"no size stated", unsized.out, text},
      {"two frames, the first one's size stated", ours + ours, text + text},
      {"empty body, size stated", compress_bytes("", CompressorAlgo::ZstdDefault).value(), ""},
  };
  for (const auto& c : cases) {
    auto out = decompress_bytes(c.frames, CompressorAlgo::ZstdDefault);
    ASSERT_TRUE(out) << c.what << ": " << out.error().message();
    EXPECT_EQ(*out, c.expected) << c.what;
  }
}

// The first try's room goes a little past the stated size, never past the ladder's largest step: a second frame
// that fits in that extra room is taken in the first try, giving what the ladder gives, and two frames whose bodies
// together pass the largest step are refused as the ladder refuses them, however close the first comes to it.
TEST(Compressor, RoomPastTheStatedSizeGivesWhatTheLadderGives) {
  const std::string text = "peer 1 route 2 via peer 3; peer 1 route 4 via peer 3; peer 1 route 5 via peer 3";
  const std::string small = "a short second body";
  const std::string frame = compress_bytes(text, CompressorAlgo::ZstdDefault).value();
  const std::string tail = compress_bytes(small, CompressorAlgo::ZstdDefault).value();
  EXPECT_EQ(decompress_bytes(frame + tail, CompressorAlgo::ZstdDefault).value(), text + small);

  // Zeros up to just below the ladder's largest step for these few bytes of frames (64 KiB), then a body that takes
  // the total past it.
  const std::string zeros(65536 - 8, '\0');
  const std::string big = compress_bytes(zeros, CompressorAlgo::ZstdDefault).value();
  ASSERT_EQ(max_decompressed_size(big.size() + tail.size()), 65536u);
  EXPECT_FALSE(decompress_bytes(big + tail, CompressorAlgo::ZstdDefault));
  const std::string eight = compress_bytes(std::string(8, 'x'), CompressorAlgo::ZstdDefault).value();
  EXPECT_EQ(decompress_bytes(big + eight, CompressorAlgo::ZstdDefault).value(), zeros + std::string(8, 'x'));
}

// Bodies up to kLongestUnshrinkableBody bytes skip zstd; the choice is still the one running zstd gives: zstd only
// when its frame is strictly shorter. Checked over a table of sizes around the limit with bodies zstd shrinks as
// far as anything can (one byte repeated) and ones it cannot (random), and the zstd tool reads every frame sent.
TEST(Compressor, ShortBodiesSkipZstdOnlyWhereZstdCouldNotShrinkThem) {
  velmora::testing::TempDir dir;
  for (std::size_t size = 0; size <= 40; ++size) {
    for (bool repeated : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + (repeated ? " repeated bytes" : " random bytes"));
      const std::string body = repeated ? std::string(size, 'a') : random_bytes(size, unsigned(size + 1));
      const std::string frame = compress_bytes(body, CompressorAlgo::ZstdDefault).value();
      if (size <= kLongestUnshrinkableBody) {
        EXPECT_GE(frame.size(), size) << "zstd shrank a body the skip keeps";
      }
      const bool shrinks = frame.size() < body.size();
      auto sent = compress_rpc_body(body, ::common::Zstd).value();
      EXPECT_EQ(sent.algo, shrinks ? ::common::Zstd : ::common::None);
      EXPECT_EQ(sent.bytes, shrinks ? frame : body);
      if (!shrinks) continue;
      velmora::testing::write_file(dir / "sent.zst", sent.bytes);
      auto tool = velmora::testing::run_process({"zstd", "-d", "-q", "-c", (dir / "sent.zst").string()});
      ASSERT_EQ(tool.exit_code, 0) << tool.err;
      EXPECT_EQ(tool.out, body);
    }
  }
}

// Bodies shorter than 63 bytes in which no three bytes recur skip zstd as well; the choice is still the one running
// zstd gives. Every size up to 80 bytes, with bodies zstd can shrink (one byte repeated, a random body holding one
// three-byte sequence twice, a short text) and ones it cannot (random, a reply holding one id), each run through the
// node's libzstd and Debian's shared one.
TEST(Compressor, BodiesWithoutARecurringTripleSkipZstdOnlyWhereZstdCouldNotShrinkThem) {
  std::string why;
  auto plain = testing::SystemZstd::open(why);
  ASSERT_TRUE(plain) << why;
  const std::string text = "instance default running instance default stopped instance default running again";
  std::size_t skipped = 0;
  for (std::size_t size = 0; size <= 80; ++size) {
    std::string planted = random_bytes(size, unsigned(size + 7));
    if (size >= 12) planted.replace(size - 3, 3, planted.substr(size / 3, 3));
    std::string reply = random_bytes(size, unsigned(size + 99));
    if (size >= 20) reply.replace(0, 4, std::string("\x0a\x12\x0d\x12", 4));
    const std::vector<std::pair<std::string, std::string>> bodies = {
        {"repeated", std::string(size, 'a')},
        {"random", random_bytes(size, unsigned(size + 1))},
        {"random with a recurring triple", planted},
        {"text", text.substr(0, std::min(size, text.size()))},
        {"reply of one id", reply},
    };
    for (const auto& [what, body] : bodies) {
      SCOPED_TRACE(std::to_string(body.size()) + " bytes, " + what);
      const std::string frame = compress_bytes(body, CompressorAlgo::ZstdDefault).value();
      const bool shrinks = frame.size() < body.size();
      if (zstd_cannot_shrink(body)) {
        ++skipped;
        EXPECT_FALSE(shrinks) << "zstd shrank a body the check skips";
        const auto system_frame = plain->compress(body);
        ASSERT_TRUE(system_frame);
        EXPECT_GE(system_frame->size(), body.size()) << "Debian's libzstd shrank a body the check skips";
      }
      auto sent = compress_rpc_body(body, ::common::Zstd).value();
      EXPECT_EQ(sent.algo, shrinks ? ::common::Zstd : ::common::None);
      EXPECT_EQ(sent.bytes, shrinks ? frame : body);
      std::string scratch;
      auto viewed = compress_rpc_body_into(body, ::common::Zstd, scratch).value();
      EXPECT_EQ(viewed.algo, sent.algo);
      EXPECT_EQ(std::string(viewed.bytes), sent.bytes);
    }
  }
  EXPECT_GT(skipped, 60u) << "the check skipped almost nothing";
  EXPECT_FALSE(zstd_cannot_shrink(std::string(63, 'x')));
  EXPECT_FALSE(zstd_cannot_shrink(random_bytes(63, 5))) << "63 bytes and more always go to zstd";
}

// One reused buffer for a sequence of bodies (a large frame, then smaller ones, bodies that go as they are, another
// algorithm): each choice and each byte is what compress_rpc_body makes with a buffer of its own.
TEST(Compressor, AReusedBufferGivesEveryBodyTheBytesOfAFreshOne) {
  std::string routes;
  for (int i = 0; i < 800; ++i) routes += "peer " + std::to_string(i * 7 % 50) + " route " + std::to_string(i % 9) + "\n";
  struct Case {
    const char* what;
    std::string body;
    int algo;
  };
  const std::vector<Case> cases = {
      {"a large text", routes, ::common::Zstd},
      {"a small text", std::string(100, 'p'), ::common::Zstd},
      {"random bytes", random_bytes(300, 3), ::common::Zstd},
      {"empty", "", ::common::Zstd},
      {"too short for zstd", "abcd", ::common::Zstd},
      {"uncompressed by choice", routes.substr(0, 500), ::common::None},
      {"a middle text", routes.substr(0, 2000), ::common::Zstd},
      {"a small text again", std::string(40, 'q'), ::common::Zstd},
  };
  std::string scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = compress_rpc_body(c.body, c.algo).value();
    auto reused = compress_rpc_body_into(c.body, c.algo, scratch).value();
    EXPECT_EQ(reused.algo, fresh.algo);
    EXPECT_EQ(std::string(reused.bytes), fresh.bytes);
    EXPECT_EQ(reused.announcement().SerializeAsString(), fresh.announcement().SerializeAsString());
    if (reused.algo == ::common::None) {
      EXPECT_EQ(reused.bytes.data(), c.body.data()) << "an uncompressed body is not copied";
    }
  }
}

using rpc::testing::echo_reply_body;
using rpc::testing::echo_request_body;

// Text whose matches and literals vary enough that zstd codes them with tables of its own, not the predefined ones.
std::string varied_text(std::size_t lines, unsigned seed) {
  std::mt19937 rng(seed);
  const char* words[] = {"peer", "route", "via", "cost", "relay", "tunnel", "udp", "tcp", "ipv4", "ipv6", "hop"};
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    const std::size_t n = 2 + rng() % 6;
    for (std::size_t w = 0; w < n; ++w) text += std::string(words[rng() % std::size(words)]) + " " +
                                                std::to_string(rng() % (1 + i)) + " ";
    text += "\n";
  }
  return text;
}

std::string counting_words(std::size_t count) {
  std::string out;
  for (std::uint32_t i = 0; i < count; ++i) out.append(reinterpret_cast<const char*>(&i), sizeof i);
  return out;
}

// Frames with the predefined tables copied (the thread's context, as the node compresses) are the frames libzstd
// writes building every table itself (a fresh context of the same static library with the copies switched off)
// and the frames of the plain one-shot call of Debian's shared libzstd, from empty bodies to multi-block ones,
// repeated, random, text, structured and mixed; each side reads the other's frames.
TEST(Compressor, FramesWithTableCopiesMatchLibzstdsOwnTableBuildsAndTheSharedLibrary) {
  std::string why;
  auto plain = testing::SystemZstd::open(why);
  ASSERT_TRUE(plain) << why;
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> fresh(nullptr, &ZSTD_freeCCtx);
  auto built_by_libzstd = [&](const std::string& body) {
    const ScopedRealTableBuilds no_copies;
    const std::uint64_t copies = predefined_sequence_table_copies();
    fresh.reset(ZSTD_createCCtx());
    std::string out(ZSTD_compressBound(body.size()), '\0');
    const std::size_t n = ZSTD_compressCCtx(fresh.get(), out.data(), out.size(), body.data(), body.size(),
                                            ZSTD_CLEVEL_DEFAULT);
    EXPECT_FALSE(ZSTD_isError(n));
    EXPECT_EQ(predefined_sequence_table_copies(), copies) << "the copies were not switched off";
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
  };
  struct Case {
    std::string what;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one byte", "x"},
      {"eleven equal bytes", std::string(11, 'a')},
      {"the echo request", echo_request_body()},
      {"the echo reply", echo_reply_body()},
      {"a short text", "peer 12 route 3 via peer 7; peer 12 route 4 via peer 7"},
      {"random 300 bytes", random_bytes(300, 11)},
      {"1000 equal bytes", std::string(1000, 'z')},
      {"counting words", counting_words(2000)},
      {"varied text, 5 KiB", varied_text(100, 1)},
      {"varied text, 60 KiB", varied_text(1200, 2)},
      {"random then zeros", random_bytes(2000, 5) + std::string(30000, '\0')},
      {"a block and a byte of varied text", varied_text(2600, 3).substr(0, 128 * 1024 + 1)},
      {"varied text and random bytes, several blocks",
       varied_text(3000, 4) + random_bytes(100000, 6) + varied_text(1000, 7)},
      {"a mebibyte of zeros", std::string(1 << 20, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + " (" + std::to_string(c.body.size()) + " bytes)");
    const std::string ours = compress_bytes(c.body, CompressorAlgo::ZstdDefault).value();
    EXPECT_EQ(ours, built_by_libzstd(c.body));
    const auto theirs = plain->compress(c.body);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(ours, *theirs);
    EXPECT_EQ(plain->decompress(ours, c.body.size()), c.body);
    // The ladder gives back at most max(32 x frame, 64 KiB) bytes: a mebibyte of zeros is not sent compressed.
    if (c.body.size() <= max_decompressed_size(theirs->size())) {
      EXPECT_EQ(decompress_bytes(*theirs, CompressorAlgo::ZstdDefault).value(), c.body);
    }
    std::string scratch;
    const auto sent = compress_rpc_body_into(c.body, ::common::Zstd, scratch).value();
    if (sent.algo == ::common::Zstd) {
      EXPECT_EQ(std::string(sent.bytes), *theirs);
    }
  }
}

// A short body's block codes its literal lengths, offsets and match lengths with the predefined tables: all three
// are copies, on every thread, and another thread's frames are the same bytes. (Were the copies not linked in, or
// never matched, the frames would still be right but each would build its tables again.) A build against a libzstd
// the copies were not written for links none, and no frame takes one.
TEST(Compressor, ShortBodiesTakeCopiesOfThePredefinedTablesOnEveryThread) {
  constexpr std::uint64_t kCopiesPerFrame = TARNWICK_ZSTD_TABLE_COPIES_LINKED ? 3 : 0;
  const std::string body = echo_request_body();
  const std::string first = compress_bytes(body, CompressorAlgo::ZstdDefault).value();
  const std::uint64_t before = predefined_sequence_table_copies();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(compress_bytes(body, CompressorAlgo::ZstdDefault).value(), first);
  EXPECT_EQ(predefined_sequence_table_copies() - before, 4u * kCopiesPerFrame);

  std::string elsewhere;
  std::uint64_t copies_elsewhere = 0;
  std::thread other([&] {
    elsewhere = compress_bytes(body, CompressorAlgo::ZstdDefault).value();
    copies_elsewhere = predefined_sequence_table_copies();
  });
  other.join();
  EXPECT_EQ(elsewhere, first);
  EXPECT_EQ(copies_elsewhere, kCopiesPerFrame);
}

#if TARNWICK_ZSTD_TABLE_COPIES_LINKED
}  // namespace
}  // namespace tarnwick::rpc
// libzstd's own counts, from its static archive: HIST_count_simple is not redirected, HIST_countFast_wksp is (a call
// of it from here reaches the one-pass count, as libzstd's own calls do).
extern "C" unsigned HIST_count_simple(unsigned* count, unsigned* max_symbol, const void* source,
                                      std::size_t source_size);
extern "C" std::size_t HIST_countFast_wksp(unsigned* count, unsigned* max_symbol, const void* source,
                                           std::size_t source_size, void* workspace, std::size_t workspace_size);
namespace tarnwick::rpc {
namespace {
#endif

// The one-pass count of short inputs gives libzstd's table (every slot up to the allowed largest symbol), largest
// symbol and largest count, for inputs from none to past the one-pass limit, with the largest symbol allowed,
// present or not, and writes no slot past the allowed ones; a short body's frame takes three such counts (literal
// lengths, offsets, match lengths) on a build that links them, none on any other.
TEST(Compressor, ShortSymbolCountsAreLibzstdsCounts) {
#if TARNWICK_ZSTD_TABLE_COPIES_LINKED
  struct Case {
    std::string what;
    std::vector<unsigned char> symbols;
    unsigned allowed;
  };
  std::mt19937 rng(17);
  auto random_symbols = [&rng](std::size_t n, unsigned allowed) {
    std::vector<unsigned char> out(n);
    for (auto& s : out) s = static_cast<unsigned char>(rng() % (allowed + 1));
    return out;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 35},
      {"one symbol 0", {0}, 52},
      {"one symbol at the allowed largest", {31}, 31},
      {"two equal symbols", {7, 7}, 35},
      {"two symbols, the larger first", {42, 3}, 52},
      {"the largest count not at the largest symbol", {1, 1, 1, 9, 2}, 52},
      {"sixty-four symbols", random_symbols(64, 35), 35},
      {"sixty-five symbols (libzstd's count)", random_symbols(65, 52), 52},
      {"two hundred symbols (libzstd's count)", random_symbols(200, 31), 31},
      {"all 256 byte values allowed", random_symbols(50, 255), 255},
  };
  std::vector<std::uint64_t> workspace(1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned> theirs(257, 0xdeadbeefu), ours(257, 0xdeadbeefu);
    unsigned their_max = c.allowed, our_max = c.allowed;
    const unsigned their_largest = HIST_count_simple(theirs.data(), &their_max, c.symbols.data(), c.symbols.size());
    const std::size_t our_largest = HIST_countFast_wksp(ours.data(), &our_max, c.symbols.data(), c.symbols.size(),
                                                        workspace.data(), workspace.size() * sizeof(std::uint64_t));
    EXPECT_EQ(our_largest, their_largest);
    EXPECT_EQ(our_max, their_max);
    EXPECT_EQ(ours, theirs);
  }
#endif
  constexpr std::uint64_t kCountsPerFrame = TARNWICK_ZSTD_TABLE_COPIES_LINKED ? 3 : 0;
  const std::string body = echo_request_body();
  const std::uint64_t before = short_symbol_counts();
  const std::string frame = compress_bytes(body, CompressorAlgo::ZstdDefault).value();
  EXPECT_EQ(short_symbol_counts() - before, kCountsPerFrame);
  {
    const ScopedRealTableBuilds libzstd_alone;
    EXPECT_EQ(compress_bytes(body, CompressorAlgo::ZstdDefault).value(), frame);
    EXPECT_EQ(short_symbol_counts() - before, kCountsPerFrame) << "libzstd's own count was not used";
  }
}

// The first piece's envelope is the thread's own message, refilled for every body: a sequence of builds with other
// peers, ids, descriptors, compression and sizes (empty, one piece, several) gives each the bytes a fresh message
// of its own fields makes, never a field left over from the build before it.
TEST(RpcEnvelope, ConsecutiveBuildsCarryNothingOver) {
  struct Build {
    std::uint32_t from, to;
    std::int64_t transaction;
    bool request;
    std::int32_t trace;
    ::common::RpcDescriptor descriptor;
    int algo;
    std::string body;
  };
  const std::vector<Build> builds = {
      {1, 2, 5, true, 9, descriptor("a", "ServiceA"), 2, random_bytes(700, 1)},
      {3, 4, -6, false, 0, descriptor("", "B"), 1, ""},
      {5, 6, 7, true, -1, descriptor("domain-c", "ServiceC"), 1, random_bytes(3000, 2)},
      {0, 0, 0, false, 0, ::common::RpcDescriptor(), 2, "x"},
      {7, 8, 9, true, 3, descriptor("d", "D"), 2, ""},
  };
  for (const auto& b : builds) {
    SCOPED_TRACE("transaction " + std::to_string(b.transaction));
    auto packets = build_rpc_packets(b.from, b.to, b.descriptor, b.transaction, b.request, b.body, b.trace,
                                     compression(b.algo));
    ASSERT_FALSE(packets.empty());
    std::size_t offset = 0;
    const auto total = static_cast<std::uint32_t>(packets.size());
    for (std::uint32_t i = 0; i < total; ++i) {
      auto payload = packets[i].payload();
      const std::string wire(reinterpret_cast<const char*>(payload.data()), payload.size());
      const auto length = decode_rpc_packet(packets[i]).value().body().size();
      ::common::RpcPacket p;
      p.set_from_peer(b.from);
      p.set_to_peer(b.to);
      p.set_transaction_id(b.transaction);
      p.set_is_request(b.request);
      p.set_trace_id(b.trace);
      p.set_body(b.body.substr(offset, length));
      p.set_total_pieces(total);
      p.set_piece_idx(i);
      if (i == 0 || b.algo == 1) *p.mutable_rpc_descriptor() = b.descriptor;
      if (i == 0) *p.mutable_compression_info() = compression(b.algo);
      EXPECT_EQ(wire, p.SerializeAsString()) << "piece " << i;
      offset += length;
    }
    EXPECT_EQ(offset, b.body.size());
  }
}

// Received pieces are decoded into reused blocks: one after another (small, larger than a block, with and without
// descriptor and compression info), each reads exactly as the generated parser reads it; bytes that are no
// RpcPacket give the decode error, and what follows still decodes.
TEST(ReceivedRpcPacket, DecodesLikeTheGeneratedParserOneAfterAnother) {
  std::vector<std::string> encoded;
  for (std::size_t size : {std::size_t{0}, std::size_t{20}, std::size_t{5000}, std::size_t{3}, std::size_t{1200}}) {
    ::common::RpcPacket p;
    p.set_from_peer(static_cast<std::uint32_t>(size + 1));
    p.set_transaction_id(-static_cast<std::int64_t>(size));
    p.set_body(random_bytes(size, unsigned(size)));
    p.set_total_pieces(1);
    if (size % 2 == 0) *p.mutable_rpc_descriptor() = descriptor("d" + std::to_string(size), "A long service name");
    if (size > 100) *p.mutable_compression_info() = compression(2);
    encoded.push_back(p.SerializeAsString());
  }
  for (int round = 0; round < 3; ++round) {
    for (const auto& bytes : encoded) {
      auto packet = tunnel::ZCPacket::from_payload(bytes);
      packet.fill_peer_manager_header(1, 2, tunnel::PacketType::RpcReq);
      auto received = decode_received_rpc_packet(packet);
      ASSERT_TRUE(received) << received.error();
      EXPECT_EQ(to_message((*received)->view()).SerializeAsString(), bytes);
      ::common::RpcPacket generated;
      ASSERT_TRUE(generated.ParseFromString(bytes));
      EXPECT_EQ(to_message((*received)->view()).ShortDebugString(), generated.ShortDebugString());
      EXPECT_EQ((*received)->message().ShortDebugString(), generated.ShortDebugString());
    }
    auto garbage = tunnel::ZCPacket::from_payload(std::string("\xff\xff\xff", 3));
    garbage.fill_peer_manager_header(1, 2, tunnel::PacketType::RpcReq);
    EXPECT_FALSE(decode_received_rpc_packet(garbage));
  }
  // A merged message copied into a block of its own reads the same.
  ::common::RpcPacket merged;
  ASSERT_TRUE(merged.ParseFromString(encoded[2]));
  EXPECT_EQ(to_message(received_copy_of(merged)->view()).SerializeAsString(), encoded[2]);
}

// Descriptor names are read as the generated parser reads them: ASCII, well-formed UTF-8 of every width and
// ill-formed bytes (a stray continuation, an overlong form, a surrogate, a cut sequence) are accepted or refused
// alike, at the start, in the middle and at the end of a name; multi-byte keys and values read as well.
TEST(ReceivedRpcPacket, DescriptorNamesAndWideVarintsReadAsTheGeneratedParserReadsThem) {
  const std::vector<std::string> names = {"Echo", "caf\xC3\xA9", "\xE2\x82\xAC sign", "\xF0\x9F\x98\x80",
                                          "\x80" "Echo", "Ec\xC0\xAFho", "Echo\xED\xA0\x80", "Echo\xE2\x82", ""};
  for (const auto& name : names) {
    for (int field = 1; field <= 3; ++field) {
      SCOPED_TRACE("field " + std::to_string(field) + ", name " + velmora::to_hex(name));
      // Written by hand: libprotobuf's serializer would log about the ill-formed names.
      std::string inner;
      inner += static_cast<char>(field << 3 | 2);
      inner += static_cast<char>(name.size());
      inner += name;
      inner += std::string("\x20\xac\x02", 3);  // method_index 300, a two-byte varint
      std::string bytes = std::string("\x08\x96\x01", 3);  // from_peer 150
      bytes += std::string("\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11);  // transaction_id -1
      bytes += static_cast<char>(4 << 3 | 2);
      bytes += static_cast<char>(inner.size());
      bytes += inner;
      ::common::RpcPacket generated;
      const bool accepted = generated.ParseFromString(bytes);
      auto packet = tunnel::ZCPacket::from_payload(bytes);
      packet.fill_peer_manager_header(1, 2, tunnel::PacketType::RpcReq);
      auto received = decode_received_rpc_packet(packet);
      ASSERT_EQ(received.has_value(), accepted);
      if (accepted) {
        EXPECT_EQ(to_message((*received)->view()).SerializeAsString(), generated.SerializeAsString());
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::rpc
