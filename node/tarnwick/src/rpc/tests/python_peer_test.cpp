// The RPC envelope as peers no one here wrote speak it (python3-protobuf from the node's schema set, the zstd
// command for compression), over TCP: a Python client sends hand-cut requests to a stand-alone server and reports
// the reply pieces as they came and the merged, decompressed reply; a Python server answers the node's client with
// replies of its own making and reports the requests it got.
#include <gtest/gtest.h>

#include <future>
#include <random>

#include <nlohmann/json.hpp>

#include "rpc_harness.hpp"
#include "tarnwick/rpc/standalone.hpp"
#include "tarnwick/tunnel/tcp.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/oracle.hpp"

namespace tarnwick::rpc {
namespace {

using namespace testing;
using nlohmann::json;
namespace asio = boost::asio;

class AdmitAll final : public StandaloneClientHook {
 public:
  asio::awaitable<velmora::Result<std::optional<::common::TunnelInfo>, std::string>> on_new_client(
      std::optional<::common::TunnelInfo> info) override {
    co_return info;
  }
  asio::awaitable<void> on_client_closed(std::optional<::common::TunnelInfo>) override { co_return; }
};

std::string schema_set() {
  const char* set = std::getenv("TARNWICK_SCHEMA_SET");
  if (set == nullptr) throw std::runtime_error("TARNWICK_SCHEMA_SET is not set");
  return set;
}

// Letters drawn from `alphabet`: with all 26 zstd cannot shrink them much, with 4 it shrinks them to about a quarter.
std::string letters(std::size_t n, std::string_view alphabet, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += alphabet[rng() % alphabet.size()];
  return out;
}

// Whether `actual` holds every member of `expected` with the same value (objects compared member by member, arrays
// of objects element by element).
bool contains(const json& actual, const json& expected) {
  if (expected.is_array() && !expected.empty() && expected[0].is_object()) {
    if (!actual.is_array() || actual.size() != expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (!contains(actual[i], expected[i])) return false;
    }
    return true;
  }
  if (!expected.is_object()) return actual == expected;
  if (!actual.is_object()) return false;
  for (const auto& [key, value] : expected.items()) {
    if (!actual.contains(key) || !contains(actual[key], value)) return false;
  }
  return true;
}

struct Case {
  json request;
  json expected;  // members the case's result must hold
  // What the reply's pieces must show: how many at least, and on which pieces the descriptor and the compression
  // info are ("first", "every").
  std::size_t min_pieces = 1;
  std::string descriptor_on = "every";
};

TEST(RpcPythonPeer, RequestsCutAndCompressedByAnotherClientGetTheirReplies) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  const std::string noise = letters(4000, alphabet, 1);
  const std::string four_letters = letters(6000, "acgt", 2);
  const json echo_hi = {{"service", "TestService"}, {"from", 5}, {"to", 9}, {"method", 1}, {"url", "hi"},
                        {"info", nullptr}};
  auto with = [&](json base, const json& changes) {
    base.update(changes);
    return base;
  };
  const auto error = [](json e) { return json{{"reply", {{"error", std::move(e)}}}}; };
  const auto answered = [](const std::string& text) { return json{{"reply", {{"url", text}}}}; };

  std::vector<Case> cases = {
      // One piece without compression info: the reply's ids swapped, the same trace id and descriptor, type 9,
      // flags 0, forward counter 1, its length in the header; sent uncompressed and announcing zstd.
      {with(echo_hi, {{"name", "echo"}, {"txid", 123456789012LL}, {"trace", 77}}),
       {{"pieces", {{{"header", {9, 5, 9, 0, 1, 0, true}}, {"descriptor", true}, {"compression_info", true},
                     {"total_pieces", 1}, {"piece_idx", 0}}}},
        {"reply",
         {{"from_peer", 9}, {"to_peer", 5}, {"is_request", false}, {"trace_id", 77},
          {"descriptor", {{"service_name", "TestService"}, {"proto_name", "TestService"}, {"method_index", 1}}},
          {"compression_info", {1, 2}}, {"url", "hi"}}}}},
      // The three names must all match: the service is registered under the empty domain only.
      {with(echo_hi, {{"name", "other domain"}, {"txid", 2}, {"domain", "tcp"}}),
       error({{"invalid_service", {{"service_name", "TestService"}}}})},
      {with(echo_hi, {{"name", "other proto name"}, {"txid", 3}, {"proto", "Other"}}),
       error({{"invalid_service", {{"service_name", "TestService"}}}})},
      {with(echo_hi, {{"name", "method 0"}, {"txid", 4}, {"method", 0}}),
       error({{"invalid_method_index", {{"service_name", "TestService"}}}})},
      {with(echo_hi, {{"name", "method 4 of 3"}, {"txid", 5}, {"method", 4}}),
       error({{"invalid_method_index", {{"service_name", "TestService"}, {"method_index", 4}}}})},
      {with(echo_hi, {{"name", "method 257"}, {"txid", 6}, {"method", 257}}),
       {{"reply", {{"url", "hi"}, {"descriptor", {{"method_index", 257}}}}}}},
      {with(echo_hi, {{"name", "algo 0"}, {"txid", 7}, {"info", {0, 2}}}),
       error({{"execute_error", {{"error_message", "Invalid CompressionAlgoPb"}}}})},
      {with(echo_hi, {{"name", "not an RpcRequest"}, {"txid", 8}, {"body_hex", "ffff"}}),
       error({{"proto_decode_error", json::object()}})},
      {with(echo_hi, {{"name", "zstd over no zstd frame"}, {"txid", 9}, {"info", {2, 2}},
                      {"body_hex", "0102030405060708090a0b0c"}}),
       error({{"execute_error", {{"error_message", "Unknown frame descriptor"}}}})},
      // A request the zstd command compressed (a frame that does not state its size) is read; the reply, which
      // zstd shrinks, comes back compressed because the request accepted zstd.
      {with(echo_hi, {{"name", "zstd both ways"}, {"txid", 10}, {"info", {2, 2}}, {"zstd", true},
                      {"url", "a"}, {"url_times", 3000}}),
       {{"reply", {{"compression_info", {2, 2}}, {"url", std::string(3000, 'a')}}}}},
      // A frame that gives back more than 32 times its size and 64 KiB cannot be taken.
      {with(echo_hi, {{"name", "zstd past the ladder"}, {"txid", 11}, {"info", {2, 2}}, {"zstd", true},
                      {"url", "a"}, {"url_times", 1 << 20}}),
       error({{"execute_error",
               {{"error_message", "Failed to decompress data after multiple attempts with algorithm: ZstdDefault"}}}})},
      // Accepting nothing but zstd gets zstd; any other value gets the reply uncompressed.
      {with(echo_hi, {{"name", "accepted 7"}, {"txid", 12}, {"info", {1, 7}}, {"url", "a"}, {"url_times", 3000},
                      {"piece_size", 1000}}),
       {{"reply", {{"compression_info", {1, 2}}, {"url", std::string(3000, 'a')}}}}},
      // Pieces of 1000 bytes, last first; the reply, uncompressed, comes in pieces that each name the method.
      {with(echo_hi, {{"name", "pieces both ways"}, {"txid", 13}, {"info", {1, 1}}, {"url", noise},
                      {"piece_size", 1000}, {"reverse", true}}),
       {{"reply", {{"compression_info", {1, 2}}, {"url", noise}}}}, 4, "every"},
      // A reply that zstd shrinks to more than one piece: only its first piece names the method.
      {with(echo_hi, {{"name", "compressed reply in pieces"}, {"txid", 14}, {"info", {1, 2}}, {"url", four_letters},
                      {"piece_size", 1100}}),
       {{"reply", {{"compression_info", {2, 2}}, {"url", four_letters}}}}, 2, "first"},
      // A sender that does not split (total_pieces 0) is served.
      {with(echo_hi, {{"name", "unsplit"}, {"txid", 15}, {"total_pieces", 0}}), answered("hi")},
      // The packet's descriptor decides, whatever the RpcRequest's own names.
      {with(echo_hi, {{"name", "request descriptor ignored"}, {"txid", 16}, {"request_descriptor", "Other"}}),
       answered("hi")},
      // A negative time-out is served (with the default).
      {with(echo_hi, {{"name", "negative timeout"}, {"txid", 17}, {"timeout_ms", -1}}), answered("hi")},
      // With timeout_ms 0 a method that needs no wait is answered; one that waits is cut short.
      {with(echo_hi, {{"name", "timeout 0, no wait"}, {"txid", 18}, {"timeout_ms", 0}, {"method", 3}}),
       answered("typed:hi")},
      {with(echo_hi, {{"name", "timeout 0, waits"}, {"txid", 19}, {"timeout_ms", 0}, {"method", 2}}),
       error({{"timeout", {{"error_message", "Elapsed(())"}}}})},
      // Not answered: a packet of another type, a body naming another sender than its header, a count past 32768.
      {with(echo_hi, {{"name", "packet type 1"}, {"txid", 20}, {"type", 1}, {"expect_reply", false}}),
       {{"unanswered", true}}},
      {with(echo_hi, {{"name", "forged sender"}, {"txid", 22}, {"header_from", 6}, {"expect_reply", false}}),
       {{"unanswered", true}}},
      {with(echo_hi, {{"name", "32769 pieces"}, {"txid", 24}, {"total_pieces", 32769}, {"expect_reply", false}}),
       {{"unanswered", true}}},
      // A service no one registered is named in its reply's envelope and error: such a reply goes out in one piece
      // or not at all. Unanswered were 1251 pieces of 1.6 MB for a request of 1.3 KB naming 1240 letters (the
      // envelope left no room, so every piece took one byte), 64 pieces for 1200 letters and 2 for 700.
      {with(echo_hi, {{"name", "unknown service of 300 letters"}, {"txid", 26}, {"service", std::string(300, 'S')},
                      {"proto", "P"}}),
       error({{"invalid_service", {{"service_name", std::string(300, 'S')}}}})},
      {with(echo_hi, {{"name", "unknown service of 700 letters"}, {"txid", 28}, {"service", std::string(700, 'S')},
                      {"proto", "P"}, {"expect_reply", false}}),
       {{"unanswered", true}}},
      {with(echo_hi, {{"name", "unknown service of 1200 letters"}, {"txid", 30},
                      {"service", std::string(1200, 'S')}, {"proto", "P"}, {"expect_reply", false}}),
       {{"unanswered", true}}},
      {with(echo_hi, {{"name", "unknown service of 1240 letters"}, {"txid", 32},
                      {"service", std::string(1240, 'S')}, {"proto", "P"}, {"expect_reply", false}}),
       {{"unanswered", true}}},
  };

  std::string input;
  for (const auto& c : cases) input += c.request.dump() + "\n";

  asio::io_context io;
  velmora::testing::OracleResult result;
  run_test(io, [&]() -> asio::awaitable<void> {
    auto listener = std::make_unique<tunnel::TcpTunnelListener>(tunnel::Url::parse("tcp://127.0.0.1:0").value());
    auto* raw = listener.get();
    StandaloneRpcServer server(std::move(listener), std::chrono::seconds(60), std::make_shared<AdmitAll>(),
                               co_await asio::this_coro::executor);
    server.registry().register_service(std::make_shared<TestService>(std::make_shared<TestServiceState>()), "");
    auto served = co_await server.serve();
    if (!served) throw std::runtime_error("serve: " + tunnel::display(served.error()));
    const std::string port = std::to_string(*raw->local_url().port());
    auto peer = std::async(std::launch::async, [&] {
      return velmora::testing::run_oracle("rpc_peer.py", {schema_set(), port}, input);
    });
    while (peer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      co_await velmora::async::real_clock().sleep_for(std::chrono::milliseconds(10));
    }
    result = peer.get();
  }());
  ASSERT_EQ(result.exit_code, 0) << result.err;

  std::istringstream lines(result.out);
  std::string line;
  std::size_t i = 0;
  for (; std::getline(lines, line) && i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.request["name"].get<std::string>());
    const json got = json::parse(line);
    EXPECT_TRUE(contains(got, c.expected)) << got.dump();
    if (!got.contains("pieces")) continue;
    const auto& pieces = got["pieces"];
    EXPECT_GE(pieces.size(), c.min_pieces);
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const auto& piece = pieces[k];
      ASSERT_TRUE(piece.contains("encoded")) << piece.dump();
      EXPECT_LE(piece["encoded"].get<std::size_t>(), 1248u);
      EXPECT_EQ(piece["header"][2], 9) << "reply pieces are packets of type 9";
      EXPECT_EQ(piece["piece_idx"], k) << "pieces come in order";
      EXPECT_EQ(piece["total_pieces"], pieces.size());
      EXPECT_EQ(piece["compression_info"], k == 0);
      EXPECT_EQ(piece["descriptor"], k == 0 || c.descriptor_on == "every");
    }
  }
  EXPECT_EQ(i, cases.size()) << result.out;
}

BaseController controller(std::int32_t timeout_ms) {
  BaseController c;
  c.timeout_ms = timeout_ms;
  return c;
}

TEST(RpcPythonPeer, RepliesOfAnotherServerReachTheCallerAsItsResultOrItsError) {
  struct Call {
    std::string text;  // what the Python server is told to do
    std::int32_t timeout_ms = 2000;
    std::optional<std::string> answer;  // the response's common.Url text, or
    std::string error;                  // the error's text (a prefix when it ends with "*")
    // The request as the server got it: its compression info {algo, accepted} and how many pieces.
    std::vector<int> compression_info = {1, 2};
    int pieces = 1;
  };
  const auto ok = [](std::string text, std::string answer, std::vector<int> info = {1, 2}, int pieces = 1,
                     std::int32_t timeout_ms = 2000) {
    return Call{std::move(text), timeout_ms, std::move(answer), "", std::move(info), pieces};
  };
  const auto fails = [](std::string text, std::string error, std::int32_t timeout_ms = 2000) {
    return Call{std::move(text), timeout_ms, std::nullopt, std::move(error), {1, 2}, 1};
  };
  const std::string long_text = "plain:" + std::string(3000, 'q');
  std::string abc;
  for (int i = 0; i < 1000; ++i) abc += "abc";
  const std::vector<Call> calls = {
      // Nothing known of the destination: sent uncompressed, in pieces that each name the method.
      ok(long_text, std::string(3000, 'q'), {1, 2}, 3),
      // Once it announced zstd, what zstd shrinks goes compressed; what it does not, uncompressed.
      ok("announce:2", "announced"),
      ok(long_text, std::string(3000, 'q'), {2, 2}, 1),
      ok("plain:short", "short"),
      // Announcing None puts an end to it; the request carries the call's own time-out.
      ok("announce:1", "announced"),
      ok(long_text, std::string(3000, 'q'), {1, 2}, 3, 1234),
      // A frame of the zstd command; pieces last first with a duplicate after them.
      ok("zstd", std::string(3000, 'z')),
      ok("pieces", "pieces" + abc),
      fails("algo7", "Execution error: Invalid CompressionAlgoPb"),
      fails("badzstd", "Execution error: Unknown frame descriptor"),
      fails("notresponse", "Decode error: *"),
      fails("err_index", "Invalid method index: 44, service: S"),
      fails("err_none", "Execution error: unknown error Error { error_kind: None }"),
      fails("err_timeout", "Execution error: Elapsed(())"),
      fails("err_service", "Invalid service name: X, proto name: "),
      fails("err_malformat", "Invalid packet: m"),
      fails("err_other", "Execution error: o"),
      fails("err_decode", "Decode error: decode error"),
      fails("err_encode", "Decode error: encode error"),
      fails("silent", "Timeout: deadline has elapsed", 300),
      fails("other_txid", "Timeout: deadline has elapsed", 300),
      ok("request_first", "after request"),
  };

  velmora::log::ScopedLogCapture capture;
  asio::io_context io;
  velmora::testing::OracleResult result;
  run_test(io, [&]() -> asio::awaitable<void> {
    tunnel::TcpTunnelListener listener(tunnel::Url::parse("tcp://127.0.0.1:0").value());
    auto listened = co_await listener.listen();
    if (!listened) throw std::runtime_error("listen: " + tunnel::display(listened.error()));
    const std::string port = std::to_string(*listener.local_url().port());
    auto peer = std::async(std::launch::async, [&] {
      return velmora::testing::run_oracle("rpc_server_peer.py", {schema_set(), port});
    });
    auto accepted = co_await listener.accept();
    if (!accepted) throw std::runtime_error("accept: " + tunnel::display(accepted.error()));
    {
      BidirectRpcManager manager(co_await asio::this_coro::executor);
      manager.run_with_tunnel(std::move(accepted).value());
      auto client = manager.client().scoped(3, 4, "net");
      for (const auto& call : calls) {
        SCOPED_TRACE(call.text.substr(0, 20));
        auto r = co_await client.call(controller(call.timeout_ms), "S", "m", 1, url(call.text));
        if (call.answer) {
          EXPECT_TRUE(r) << display(r.error());
          if (r) {
            EXPECT_EQ(text_of(*r), *call.answer);
          }
        } else {
          EXPECT_FALSE(r);
          if (r) continue;
          if (call.error.ends_with('*')) {
            EXPECT_TRUE(display(r.error()).starts_with(call.error.substr(0, call.error.size() - 1)))
                << display(r.error());
          } else {
            EXPECT_EQ(display(r.error()), call.error);
          }
        }
      }
    }  // the manager goes: the connection closes and the server prints what it got
    while (peer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      co_await velmora::async::real_clock().sleep_for(std::chrono::milliseconds(10));
    }
    result = peer.get();
  }());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const json records = json::parse(result.out);
  ASSERT_EQ(records.size(), calls.size()) << result.out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    const json& got = records[i];
    SCOPED_TRACE(got.dump());
    EXPECT_EQ(got["compression_info"], json(call.compression_info));
    EXPECT_EQ(got["pieces"], call.pieces);
    EXPECT_EQ(got["descriptor_on_every_piece"], true);
    EXPECT_EQ(got["descriptor"], json({"net", "S", "S", 1}));
    EXPECT_EQ(got["timeout_ms"], call.timeout_ms);
    EXPECT_EQ(got["text"], call.text.substr(0, 40));
  }
  // What the client dropped: the answer under another id, and the request piece before the real answer.
  const auto other_txid = records[calls.size() - 2]["txid"].get<std::int64_t>() + 1000;
  bool named = false;
  for (const auto& record : capture.records()) {
    if (record.message == "No inflight request found for key" &&
        record.field("key").find("transaction_id: " + std::to_string(other_txid) + " }") != std::string::npos) {
      named = true;
    }
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(capture.count("Received non-response packet"), 1u);
}

}  // namespace
}  // namespace tarnwick::rpc
