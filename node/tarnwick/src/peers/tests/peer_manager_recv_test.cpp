// The receive pipeline: hop limit and forwarding rules, decryption and decompression, the filter walk, drops
// counted per reason. Packets are handed to the pipeline as the packet channel would; forwarded ones are watched
// at the next node.
#include <gtest/gtest.h>

#include "peer_manager_test_support.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/settle.hpp"

namespace tarnwick::peers {
namespace {

using namespace pm_testing;

tunnel::ZCPacket make_packet(std::uint32_t from, std::uint32_t to, std::uint8_t type,
                             std::span<const std::uint8_t> payload, std::uint8_t flags = 0, std::uint8_t counter = 1,
                             std::optional<std::uint32_t> len = std::nullopt) {
  auto p = tunnel::ZCPacket::from_payload(payload);
  tunnel::PeerManagerHeader h;
  h.from_peer_id = from;
  h.to_peer_id = to;
  h.packet_type = type;
  h.flags = flags;
  h.forward_counter = counter;
  h.len = len.value_or(static_cast<std::uint32_t>(payload.size()));
  h.encode(p.mut_peer_manager_header());
  return p;
}

// Records its name for every packet it sees, then hands it on (or consumes it).
class NamedFilter final : public PeerPacketFilter {
 public:
  NamedFilter(std::string name, std::shared_ptr<std::vector<std::string>> log, bool consume)
      : name_(std::move(name)), log_(std::move(log)), consume_(consume) {}
  awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(tunnel::ZCPacket packet) override {
    log_->push_back(name_ + ":" + std::to_string(packet.peer_manager_header()->packet_type));
    if (consume_) co_return std::nullopt;
    co_return std::optional<tunnel::ZCPacket>(std::move(packet));
  }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
  bool consume_;
};

std::vector<std::uint8_t> zstd_frame(const std::vector<std::uint8_t>& data) {
  auto py = velmora::testing::run_python(
      "import subprocess,sys\n"
      "sys.stdout.buffer.write(subprocess.run(['zstd','-q','-c','-19'],input=sys.stdin.buffer.read(),"
      "capture_output=True,check=True).stdout)\n",
      {}, std::string(data.begin(), data.end()));
  EXPECT_EQ(py.exit_code, 0) << py.err;
  return {py.out.begin(), py.out.end()};
}

ManagedSpec plain(std::uint32_t id) {
  ManagedSpec s;
  s.node.peer_id = id;
  s.node.secure = false;
  s.ipv4 = "10.0.0." + std::to_string(id) + "/24";
  return s;
}

TEST(PeerManagerRecv, FiltersRunFromTheNewestAndBuiltInsTakeDataAndRpc) {
  boost::asio::io_context io;
  auto seen = std::make_shared<std::vector<std::string>>();
  ManagedSpec s = plain(1);
  s.early_filters.push_back(std::make_shared<NamedFilter>("early", seen, true));
  auto a = make_managed(io, s);
  run_coro(io, a.pm->add_packet_process_pipeline(std::make_shared<NamedFilter>("late1", seen, false)), kStop);
  run_coro(io, a.pm->add_packet_process_pipeline(std::make_shared<NamedFilter>("late2", seen, false)), kStop);
  const std::vector<std::uint8_t> body(40, 0x45);
  // Data goes to the interface, RPC to the RPC manager, a route packet (type 3) and flagged data reach the end.
  for (std::uint8_t t : {1, 6, 8, 9, 3}) {
    run_coro(io, a.pm->process_received_packet(make_packet(2, 1, t, body)), kStop);
  }
  run_coro(io, a.pm->process_received_packet(make_packet(2, 1, 1, body, tunnel::FLAG_NOT_TO_NIC)), kStop);
  EXPECT_EQ(*seen, (std::vector<std::string>{"late2:1", "late1:1", "late2:6", "late1:6", "late2:8", "late1:8",
                                             "late2:9", "late1:9", "late2:3", "late1:3", "early:3", "late2:1",
                                             "late1:1", "early:1"}));
  auto nic = run_coro(io, recv_within(*a.nic, std::chrono::seconds(2)), kStop);
  ASSERT_TRUE(nic);
  EXPECT_EQ(payload_of(*nic), body);
  EXPECT_EQ(a.pm->receive_drops().total(), 0u);
}

// A filter names the headers it may take; the walk passes the others by. It asks each filter about the header as
// the packet is now: an earlier filter that turns a packet into data hands it to the interface.
class RetypingFilter final : public PeerPacketFilter {
 public:
  RetypingFilter(std::uint8_t from, std::uint8_t to, std::shared_ptr<std::vector<std::string>> log)
      : from_(from), to_(to), log_(std::move(log)) {}
  bool may_take(const tunnel::PeerManagerHeader& header, std::span<const std::uint8_t>) const override {
    return header.packet_type == from_;
  }
  awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(tunnel::ZCPacket packet) override {
    log_->push_back("retype:" + std::to_string(packet.peer_manager_header()->packet_type));
    packet.mut_peer_manager_header()[8] = to_;
    co_return std::optional<tunnel::ZCPacket>(std::move(packet));
  }

 private:
  std::uint8_t from_, to_;
  std::shared_ptr<std::vector<std::string>> log_;
};

TEST(PeerManagerRecv, TheWalkPassesByAFilterThatDeclinesTheHeaderAndAsksTheNextAboutTheCurrentOne) {
  boost::asio::io_context io;
  auto seen = std::make_shared<std::vector<std::string>>();
  auto a = make_managed(io, plain(1));
  run_coro(io, a.pm->add_packet_process_pipeline(std::make_shared<NamedFilter>("older", seen, false)), kStop);
  run_coro(io, a.pm->add_packet_process_pipeline(std::make_shared<RetypingFilter>(3, 1, seen)), kStop);
  const std::vector<std::uint8_t> body(24, 0x45);
  // Type 3 becomes data in the newest filter: the older one sees data, and the interface gets it.
  run_coro(io, a.pm->process_received_packet(make_packet(2, 1, 3, body)), kStop);
  // Data is declined by the newest filter and never enters it.
  run_coro(io, a.pm->process_received_packet(make_packet(2, 1, 1, body)), kStop);
  EXPECT_EQ(*seen, (std::vector<std::string>{"retype:3", "older:1", "older:1"}));
  for (int i = 0; i < 2; ++i) {
    auto nic = run_coro(io, recv_within(*a.nic, std::chrono::seconds(2)), kStop);
    ASSERT_TRUE(nic) << i;
    EXPECT_EQ(nic->peer_manager_header()->packet_type, 1);
    EXPECT_EQ(payload_of(*nic), body);
  }
  EXPECT_EQ(a.pm->receive_drops().total(), 0u);
}

// A filter may decline by the payload as well (a proxy of one IP protocol): the walk passes it by for the other
// packets, and offers it only those it may take.
class FirstByteFilter final : public PeerPacketFilter {
 public:
  FirstByteFilter(std::uint8_t first, std::shared_ptr<std::vector<std::string>> log)
      : first_(first), log_(std::move(log)) {}
  bool may_take(const tunnel::PeerManagerHeader& header, std::span<const std::uint8_t> payload) const override {
    (void)header;
    return !payload.empty() && payload[0] == first_;
  }
  awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(tunnel::ZCPacket packet) override {
    log_->push_back("first:" + std::to_string(packet.payload()[0]));
    co_return std::nullopt;
  }

 private:
  std::uint8_t first_;
  std::shared_ptr<std::vector<std::string>> log_;
};

TEST(PeerManagerRecv, TheWalkPassesByAFilterThatDeclinesThePayload) {
  boost::asio::io_context io;
  auto seen = std::make_shared<std::vector<std::string>>();
  auto a = make_managed(io, plain(1));
  run_coro(io, a.pm->add_packet_process_pipeline(std::make_shared<NamedFilter>("older", seen, false)), kStop);
  run_coro(io, a.pm->add_packet_process_pipeline(std::make_shared<FirstByteFilter>(0x11, seen)), kStop);
  const std::vector<std::uint8_t> declined(24, 0x45);
  const std::vector<std::uint8_t> taken(24, 0x11);
  run_coro(io, a.pm->process_received_packet(make_packet(2, 1, 1, declined)), kStop);
  run_coro(io, a.pm->process_received_packet(make_packet(2, 1, 1, taken)), kStop);
  EXPECT_EQ(*seen, (std::vector<std::string>{"older:1", "first:17"}));
  auto nic = run_coro(io, recv_within(*a.nic, std::chrono::seconds(2)), kStop);
  ASSERT_TRUE(nic);
  EXPECT_EQ(payload_of(*nic), declined);
  EXPECT_EQ(a.nic->size(), 0u);
  EXPECT_EQ(a.pm->receive_drops().total(), 0u);
}

// With the interface's channel full, the receive path waits for room: every packet arrives, in order.
TEST(PeerManagerRecv, AFullInterfaceChannelHoldsTheReceivePathBackAndLosesNothing) {
  boost::asio::io_context io;
  auto a = make_managed(io, plain(1));  // an interface channel of 64 places
  constexpr int kPackets = 100;
  auto handled = std::make_shared<int>(0);
  boost::asio::co_spawn(
      io,
      [](PeerManagerPtr pm, std::shared_ptr<int> count) -> awaitable<void> {
        for (int i = 0; i < kPackets; ++i) {
          const std::vector<std::uint8_t> body(20, static_cast<std::uint8_t>(i));
          co_await pm->process_received_packet(make_packet(2, 1, 1, body));
          ++*count;
        }
      }(a.pm, handled),
      boost::asio::detached);
  while (io.poll() > 0) {
  }
  EXPECT_EQ(*handled, 64);  // the 65th waits for a place
  EXPECT_EQ(a.nic->size(), 64u);
  for (int i = 0; i < kPackets; ++i) {
    auto nic = run_coro(io, recv_within(*a.nic, std::chrono::seconds(2)), kStop);
    ASSERT_TRUE(nic) << i;
    EXPECT_EQ(payload_of(*nic), std::vector<std::uint8_t>(20, static_cast<std::uint8_t>(i)));
  }
  EXPECT_EQ(*handled, kPackets);
  EXPECT_EQ(a.pm->receive_drops().total(), 0u);
}

// Holds a packet of one type at a gate (keeping the filter list read-locked meanwhile), then hands it on.
class GateFilter final : public PeerPacketFilter {
 public:
  GateFilter(std::uint8_t type, std::shared_ptr<velmora::async::Notifier> gate) : type_(type), gate_(std::move(gate)) {}
  bool may_take(const tunnel::PeerManagerHeader& header, std::span<const std::uint8_t>) const override {
    return header.packet_type == type_;
  }
  awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(tunnel::ZCPacket packet) override {
    co_await gate_->wait();
    co_return std::optional<tunnel::ZCPacket>(std::move(packet));
  }

 private:
  std::uint8_t type_;
  std::shared_ptr<velmora::async::Notifier> gate_;
};

// A packet that finds the filter list being changed waits for the change and is then walked by the new list; the
// packet already inside the old list finishes with it.
TEST(PeerManagerRecv, APacketThatMeetsTheFilterListBeingChangedWaitsAndTakesTheNewList) {
  boost::asio::io_context io;
  auto seen = std::make_shared<std::vector<std::string>>();
  auto gate = std::make_shared<velmora::async::Notifier>();
  auto a = make_managed(io, plain(1));
  run_coro(io, a.pm->add_packet_process_pipeline(std::make_shared<GateFilter>(3, gate)), kStop);
  const std::vector<std::uint8_t> body(24, 0x45);
  auto spawn = [&](awaitable<void> work, bool& done) {
    boost::asio::co_spawn(io, std::move(work), [&done](std::exception_ptr) { done = true; });
  };
  bool held_done = false, added = false, data_done = false;
  spawn(a.pm->process_received_packet(make_packet(2, 1, 3, body)), held_done);  // waits at the gate, list locked
  velmora::testing::settle(io);
  spawn(a.pm->add_packet_process_pipeline(std::make_shared<NamedFilter>("added", seen, false)), added);
  velmora::testing::settle(io);
  spawn(a.pm->process_received_packet(make_packet(2, 1, 1, body)), data_done);
  velmora::testing::settle(io);
  EXPECT_FALSE(held_done || added || data_done);
  EXPECT_TRUE(seen->empty());
  gate->notify_one();
  velmora::testing::settle(io);
  EXPECT_TRUE(held_done && added && data_done);
  EXPECT_EQ(*seen, std::vector<std::string>{"added:1"});
  auto nic = run_coro(io, recv_within(*a.nic, std::chrono::seconds(2)), kStop);
  ASSERT_TRUE(nic);
  EXPECT_EQ(payload_of(*nic), body);
  EXPECT_EQ(a.pm->receive_drops().get(ReceiveDrop::Unhandled), 1u);  // type 3 has no taker here
  EXPECT_EQ(a.pm->receive_drops().total(), 1u);
}

TEST(PeerManagerRecv, NothingConsumesAFlaggedDataPacketWithoutAnEarlyFilter) {
  boost::asio::io_context io;
  auto a = make_managed(io, plain(1));
  velmora::log::ScopedLogCapture capture;
  const std::vector<std::uint8_t> body(30, 1);
  run_coro(io, a.pm->process_received_packet(make_packet(2, 1, 1, body, tunnel::FLAG_NOT_TO_NIC)), kStop);
  EXPECT_EQ(a.pm->receive_drops().get(ReceiveDrop::Unhandled), 1u);
  EXPECT_EQ(capture.count("unhandled packet"), 1u);
  EXPECT_FALSE(run_coro(io, recv_within(*a.nic, std::chrono::milliseconds(30)), kStop));
}

// Sets flag bits on every packet it sees and hands it on: a filter newer than the built-ins that leaves a Data
// packet marked as still encrypted or compressed.
class MarkingFilter final : public PeerPacketFilter {
 public:
  explicit MarkingFilter(std::uint8_t flags) : flags_(flags) {}
  awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(tunnel::ZCPacket packet) override {
    packet.mut_peer_manager_header()[9] |= flags_;
    co_return std::optional<tunnel::ZCPacket>(std::move(packet));
  }

 private:
  std::uint8_t flags_;
};

// A Data packet that reaches the NIC delivery filter still marked encrypted or compressed never reaches the
// interface: it is dropped with a warning that names both ends and both marks, and counts as consumed, so the
// walk ends there without an "unhandled packet" line.
TEST(PeerManagerRecv, ADataPacketStillMarkedEncryptedOrCompressedIsDroppedBeforeTheInterface) {
  struct Case {
    std::uint8_t flags;
    const char* encrypted;
    const char* compressed;
  };
  const Case cases[] = {
      {tunnel::FLAG_ENCRYPTED, "true", "false"},
      {tunnel::FLAG_COMPRESSED, "false", "true"},
      {tunnel::FLAG_ENCRYPTED | tunnel::FLAG_COMPRESSED, "true", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags));
    boost::asio::io_context io;
    auto a = make_managed(io, plain(1));
    run_coro(io, a.pm->add_packet_process_pipeline(std::make_shared<MarkingFilter>(c.flags)), kStop);
    velmora::log::ScopedLogCapture capture;
    const std::vector<std::uint8_t> body(30, 1);
    run_coro(io, a.pm->process_received_packet(make_packet(2, 1, 1, body)), kStop);
    EXPECT_FALSE(run_coro(io, recv_within(*a.nic, std::chrono::milliseconds(30)), kStop));
    std::optional<velmora::log::CapturedRecord> warning;
    for (const auto& r : capture.records()) {
      if (r.message == "dropping packet before nic because it is not fully decoded") warning = r;
    }
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, velmora::log::Level::Warn);
    EXPECT_EQ(warning->field("from_peer_id"), "2");
    EXPECT_EQ(warning->field("to_peer_id"), "1");
    EXPECT_EQ(warning->field("encrypted"), c.encrypted);
    EXPECT_EQ(warning->field("compressed"), c.compressed);
    EXPECT_EQ(capture.count("unhandled packet"), 0u);
    EXPECT_EQ(a.pm->receive_drops().get(ReceiveDrop::Unhandled), 0u);
    EXPECT_EQ(a.pm->receive_drops().get(ReceiveDrop::NotDecoded), 1u);
  }
}

TEST(PeerManagerRecv, DecompressionAcceptsZstdFramesOfTheHeaderLengthOnly) {
  const std::vector<std::uint8_t> body(1000, 'q');
  const auto frame = zstd_frame(body);
  const std::vector<std::uint8_t> bomb_src(4 * 1024 * 1024, 0);
  const auto bomb = zstd_frame(bomb_src);
  ASSERT_LT(bomb.size(), 2000u);  // fits one TCP frame: what a peer could send
  auto with_tail = [](std::vector<std::uint8_t> f, std::uint8_t tail) {
    f.push_back(tail);
    return f;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> payload;
    std::uint32_t len;
    bool delivered;
    std::string error_part;
  };
  const Case cases[] = {
      {"valid", with_tail(frame, 1), 1000, true, ""},
      {"unknown tail", with_tail(frame, 2), 1000, false, "Unknown algo: CompressorTail { algo: 2 }"},
      {"shorter than its header", with_tail(frame, 1), 1001, false, "Decompressed length mismatch"},
      {"longer than its header", with_tail(frame, 1), 999, false,
       "Decompressed length mismatch: decompressed len over 999 != pm header len 999"},
      {"empty", {}, 0, false, "Packet too short: 0"},
      {"not zstd", {1, 2, 3, 4, 1}, 1000, false, ""},
      {"bomb under a small length", with_tail(bomb, 1), 100, false,
       "Decompressed length mismatch: decompressed len over 100 != pm header len 100"},
      {"bomb claiming its size", with_tail(bomb, 1), static_cast<std::uint32_t>(bomb_src.size()), false,
       "Decompressed length mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto a = make_managed(io, plain(1));
    velmora::log::ScopedLogCapture capture;
    run_coro(io, a.pm->process_received_packet(make_packet(2, 1, 1, c.payload, tunnel::FLAG_COMPRESSED, 1, c.len)),
             kStop);
    auto got = run_coro(io, recv_within(*a.nic, std::chrono::milliseconds(c.delivered ? 2000 : 30)), kStop);
    EXPECT_EQ(got.has_value(), c.delivered);
    if (c.delivered) {
      EXPECT_EQ(payload_of(*got), body);
      EXPECT_EQ(got->peer_manager_header()->flags & tunnel::FLAG_COMPRESSED, 0);
    } else {
      EXPECT_EQ(a.pm->receive_drops().get(ReceiveDrop::DecompressFailed), 1u);
      EXPECT_EQ(capture.count("decompress failed"), 1u);
      if (!c.error_part.empty()) {
        ASSERT_FALSE(capture.records().empty());
        bool found = false;
        for (const auto& r : capture.records()) {
          if (r.message == "decompress failed") found = r.field("e").find(c.error_part) != std::string::npos;
        }
        EXPECT_TRUE(found);
      }
    }
  }
}

TEST(PeerManagerRecv, CipherModesDecryptOrRefuse) {
  // Without secure mode the network cipher opens packets; the null cipher refuses a packet marked encrypted.
  for (bool with_cipher : {true, false}) {
    SCOPED_TRACE(with_cipher ? "aes-gcm" : "null cipher");
    boost::asio::io_context io;
    ManagedSpec s = plain(1);
    s.encrypt = with_cipher;
    auto a = make_managed(io, s);
    const std::vector<std::uint8_t> body(50, 9);
    auto p = make_packet(2, 1, 1, body);
    if (with_cipher) {
      ASSERT_TRUE(test_cipher()->encrypt(p));
    } else {
      p.mut_peer_manager_header()[9] |= tunnel::FLAG_ENCRYPTED;
    }
    run_coro(io, a.pm->process_received_packet(std::move(p)), kStop);
    auto got = run_coro(io, recv_within(*a.nic, std::chrono::milliseconds(with_cipher ? 2000 : 30)), kStop);
    EXPECT_EQ(got.has_value(), with_cipher);
    if (got) {
      EXPECT_EQ(payload_of(*got), body);
    }
    EXPECT_EQ(a.pm->receive_drops().get(ReceiveDrop::DecryptFailed), with_cipher ? 0u : 1u);
  }
  // Secure mode: a marked packet without a relay session is dropped; an unmarked one passes as it is.
  boost::asio::io_context io;
  ManagedSpec s = plain(1);
  s.node.secure = true;
  auto a = make_managed(io, s);
  const std::vector<std::uint8_t> body(50, 9);
  run_coro(io, a.pm->process_received_packet(make_packet(2, 1, 1, body, tunnel::FLAG_ENCRYPTED)), kStop);
  run_coro(io, a.pm->process_received_packet(make_packet(2, 1, 1, body)), kStop);
  auto got = run_coro(io, recv_within(*a.nic, std::chrono::seconds(2)), kStop);
  ASSERT_TRUE(got);
  EXPECT_EQ(payload_of(*got), body);
  EXPECT_EQ(a.pm->receive_drops().get(ReceiveDrop::SecureDecryptFailed) +
                a.pm->receive_drops().get(ReceiveDrop::SecureSessionMissing),
            1u);
}

TEST(PeerManagerRecv, ForwardingRules) {
  struct Case {
    std::string name;
    std::uint8_t type;
    std::uint8_t flags;
    std::uint8_t counter;
    bool disable_relay_data;
    bool forwarded;
    std::uint8_t out_counter;
    bool out_latency_first;
    ReceiveDrop drop;
  };
  const Case cases[] = {
      {"counter 7 leaves with 8", 3, 0, 7, false, true, 8, false, ReceiveDrop::Count},
      {"counter 8 is dropped", 3, 0, 8, false, false, 0, false, ReceiveDrop::ForwardCounter},
      {"latency-first kept at 2", 3, tunnel::FLAG_LATENCY_FIRST, 2, false, true, 3, true, ReceiveDrop::Count},
      {"latency-first cleared at 3", 3, tunnel::FLAG_LATENCY_FIRST, 3, false, true, 4, false, ReceiveDrop::Count},
      {"relay data off drops data", 1, 0, 1, true, false, 0, false, ReceiveDrop::RelayDataOff},
      {"relay data off keeps control", 3, 0, 1, true, true, 2, false, ReceiveDrop::Count},
      {"rpc responses are forwarded", 9, 0, 1, false, true, 2, false, ReceiveDrop::Count},
      {"unknown types are forwarded", 77, 0, 1, false, true, 2, false, ReceiveDrop::Count},
      // A foreign-network packet sealed end to end for a public node further on: its inner packet is unreadable.
      {"a sealed foreign packet is relay data", 10, tunnel::FLAG_ENCRYPTED, 1, true, false, 0, false,
       ReceiveDrop::RelayDataOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::log::ScopedLogCapture logs;
    boost::asio::io_context io;
    ManagedSpec sa = plain(1);
    sa.flags = [&](::common::FlagsInConfig& f) { f.set_disable_relay_data(c.disable_relay_data); };
    auto capture = std::make_shared<CaptureFilter>();
    capture->accept = [](const tunnel::PeerManagerHeader& h) { return h.from_peer_id == 9; };
    ManagedSpec sb = plain(2);
    auto a = make_managed(io, sa);
    auto b = make_managed(io, sb);
    run_coro(io, b.pm->add_packet_process_pipeline(capture), kStop);
    auto [d, acc] = connect(io, a, b);
    ASSERT_TRUE(d && acc);
    const std::vector<std::uint8_t> body(24, 3);
    run_coro(io, a.pm->process_received_packet(make_packet(9, 2, c.type, body, c.flags, c.counter)), kStop);
    auto got = run_coro(io, recv_within(capture->received(), std::chrono::milliseconds(c.forwarded ? 3000 : 50)), kStop);
    ASSERT_EQ(got.has_value(), c.forwarded);
    if (got) {
      auto h = *got->peer_manager_header();
      EXPECT_EQ(h.forward_counter, c.out_counter);
      EXPECT_EQ((h.flags & tunnel::FLAG_LATENCY_FIRST) != 0, c.out_latency_first);
      EXPECT_EQ(payload_of(*got), body);
    }
    if (c.drop != ReceiveDrop::Count) {
      EXPECT_EQ(a.pm->receive_drops().get(c.drop), 1u);
    }
    EXPECT_EQ(logs.count_prefix("foreign network packet has unparseable"), 0u);
  }
}

// What the receive path counts: forwarded data and forwarded control apart, each by the length as received, and
// a packet for this node before and after decompression; relay handshakes for this node never reach the filters.
TEST(PeerManagerRecv, CountersSeparateForwardedDataFromControlAndRelayHandshakesSkipTheFilters) {
  velmora::log::ScopedLogCapture logs;
  boost::asio::io_context io;
  auto seen = std::make_shared<std::vector<std::string>>();
  ManagedSpec sa = plain(1);
  sa.early_filters.push_back(std::make_shared<NamedFilter>("early", seen, false));
  auto a = make_managed(io, sa);
  auto b = make_managed(io, plain(2));
  auto capture = std::make_shared<CaptureFilter>();
  capture->accept = [](const tunnel::PeerManagerHeader& h) { return h.from_peer_id == 9; };
  run_coro(io, b.pm->add_packet_process_pipeline(capture), kStop);
  auto [d, acc] = connect(io, a, b);
  ASSERT_TRUE(d && acc);
  const std::string network = a.node.ctx->config().get_network_identity().network_name;
  auto counter = [&](stats::MetricName name) {
    return a.node.ctx->stats()
        .get_counter(name, stats::LabelSet().with_label_type(stats::LabelType::network_name(network)))
        .get();
  };
  using M = stats::MetricName;
  const std::vector<std::uint8_t> ping_body(24, 4);
  const std::vector<std::uint8_t> data_body(40, 1);
  auto ping = make_packet(9, 2, 4, ping_body);
  auto data = make_packet(9, 2, 1, data_body);
  const std::uint64_t ping_size = ping.size();
  const std::uint64_t data_size = data.size();
  const std::uint64_t control_before = counter(M::TrafficControlBytesForwarded);
  const std::uint64_t control_packets_before = counter(M::TrafficControlPacketsForwarded);
  // The next node's connection answers a ping itself: only the count here is watched.
  run_coro(io, a.pm->process_received_packet(std::move(ping)), kStop);
  run_coro(io, a.pm->process_received_packet(std::move(data)), kStop);
  ASSERT_TRUE(run_coro(io, recv_within(capture->received(), std::chrono::seconds(3)), kStop));
  EXPECT_EQ(counter(M::TrafficControlBytesForwarded) - control_before, ping_size);
  EXPECT_EQ(counter(M::TrafficControlPacketsForwarded) - control_packets_before, 1u);
  EXPECT_EQ(counter(M::TrafficBytesForwarded), data_size);
  EXPECT_EQ(counter(M::TrafficPacketsForwarded), 1u);

  // A plain packet for this node: as many bytes before decompression as after.
  const std::uint64_t self_bytes = counter(M::TrafficBytesSelfRx);
  const std::uint64_t self_packets = counter(M::TrafficPacketsSelfRx);
  const std::uint64_t rx_before = counter(M::CompressionBytesRxBefore);
  const std::uint64_t rx_after = counter(M::CompressionBytesRxAfter);
  auto mine = make_packet(2, 1, 1, data_body);
  const std::uint64_t mine_size = mine.size();
  run_coro(io, a.pm->process_received_packet(std::move(mine)), kStop);
  ASSERT_TRUE(run_coro(io, recv_within(*a.nic, std::chrono::seconds(2)), kStop));
  EXPECT_EQ(counter(M::TrafficBytesSelfRx) - self_bytes, mine_size);
  EXPECT_EQ(counter(M::TrafficPacketsSelfRx) - self_packets, 1u);
  EXPECT_EQ(counter(M::CompressionBytesRxBefore) - rx_before, mine_size);
  EXPECT_EQ(counter(M::CompressionBytesRxAfter) - rx_after, mine_size);

  // Relay handshakes for this node go to the relay table alone: not decrypted, not counted, never offered (the
  // early filter, last in the walk, sees whatever the built-in filters hand on).
  seen->clear();
  const std::uint64_t unhandled = a.pm->receive_drops().get(ReceiveDrop::Unhandled);
  for (std::uint8_t t : {20, 21}) {
    run_coro(io, a.pm->process_received_packet(make_packet(2, 1, t, data_body, tunnel::FLAG_ENCRYPTED)), kStop);
  }
  EXPECT_TRUE(seen->empty());
  EXPECT_EQ(a.pm->receive_drops().get(ReceiveDrop::Unhandled), unhandled);
  EXPECT_EQ(a.pm->receive_drops().get(ReceiveDrop::DecryptFailed), 0u);
  EXPECT_EQ(counter(M::TrafficPacketsSelfRx) - self_packets, 1u);
}

TEST(PeerManagerRecv, ACredentialNodeForwardsNoHandshakesButTakesThemItself) {
  boost::asio::io_context io;
  ManagedSpec s = plain(1);
  s.node.secure = true;
  s.node.secret = std::nullopt;  // joined with a credential
  auto a = make_managed(io, s);
  const std::vector<std::uint8_t> body(20, 0);
  for (std::uint8_t t : {2, 13, 14, 15}) run_coro(io, a.pm->process_received_packet(make_packet(5, 6, t, body)), kStop);
  EXPECT_EQ(a.pm->receive_drops().get(ReceiveDrop::CredentialHandshake), 4u);
  // A route packet to another peer is not a handshake: it is tried (and fails: no such peer).
  run_coro(io, a.pm->process_received_packet(make_packet(5, 6, 3, body)), kStop);
  EXPECT_EQ(a.pm->receive_drops().get(ReceiveDrop::CredentialHandshake), 4u);
  EXPECT_EQ(a.pm->receive_drops().get(ReceiveDrop::ForwardFailed), 1u);
  // Addressed to itself a handshake type goes to the filters (none takes it).
  run_coro(io, a.pm->process_received_packet(make_packet(5, 1, 2, body)), kStop);
  EXPECT_EQ(a.pm->receive_drops().get(ReceiveDrop::Unhandled), 1u);
}

// Each way the receive path drops a packet logs its own line, at its own level, with the fields an operator
// reads; a relay handshake addressed to another node is forwarded like any packet (here towards no one).
TEST(PeerManagerRecv, EachDropLogsItsOwnLineLevelAndFields) {
  using velmora::log::Level;
  const std::vector<std::uint8_t> body(20, 5);
  struct Case {
    std::string name;
    ManagedSpec spec;
    std::function<tunnel::ZCPacket()> packet;
    Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;  // name and the start of its value
  };
  ManagedSpec relay_off = plain(1);
  relay_off.flags = [](::common::FlagsInConfig& f) { f.set_disable_relay_data(true); };
  ManagedSpec credential = plain(1);
  credential.node.secure = true;
  credential.node.secret = std::nullopt;
  ManagedSpec secure = plain(1);
  secure.node.secure = true;
  const Case cases[] = {
      {"too short", plain(1),
       [] { return tunnel::ZCPacket(tunnel::ByteBuf::copy_from(std::string_view("short")), tunnel::ZCPacketType::NIC); },
       Level::Warn, "invalid packet, skip", {{"ret", "ZCPacket"}}},
      {"hop limit", plain(1), [&] { return make_packet(2, 6, 3, body, 0, 8); }, Level::Warn,
       "forward counter exceed, drop packet",
       {{"hdr",
         "PeerManagerHeader { from_peer_id: 2, to_peer_id: 6, packet_type: 3, flags: 0, forward_counter: 8, "
         "reserved: 0, len: 20 }"}}},
      {"relay data off", relay_off, [&] { return make_packet(2, 6, 1, body); }, Level::Debug,
       "drop forwarded relay data while relay data is disabled",
       {{"from_peer_id", "2"}, {"to_peer_id", "6"}, {"packet_type", "1"}}},
      {"credential node", credential, [&] { return make_packet(2, 6, 13, body); }, Level::Debug,
       "credential node dropping forwarded handshake packet", {}},
      {"null cipher", plain(1), [&] { return make_packet(2, 1, 1, body, tunnel::FLAG_ENCRYPTED); }, Level::Error,
       "decrypt failed", {{"e", ""}}},
      {"secure mode without a session", secure, [&] { return make_packet(2, 1, 1, body, tunnel::FLAG_ENCRYPTED); },
       Level::Error, "secure decrypt failed", {{"e", ""}}},
      {"bad compression tail", plain(1), [&] { return make_packet(2, 1, 1, body, tunnel::FLAG_COMPRESSED); },
       Level::Error, "decompress failed", {{"e", "Unknown algo: CompressorTail { algo: 5 }"}}},
      {"no filter takes it", plain(1), [&] { return make_packet(2, 1, 4, body); }, Level::Error, "unhandled packet",
       {{"zc_packet", "ZCPacket"}}},
      {"no way to the destination", plain(1), [&] { return make_packet(2, 6, 3, body); }, Level::Error,
       "forward packet error", {{"ret", ""}, {"to_peer_id", "6"}, {"from_peer_id", "2"}}},
      {"relay handshake for another node", plain(1), [&] { return make_packet(2, 6, 20, body); }, Level::Error,
       "forward packet error", {{"to_peer_id", "6"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto a = make_managed(io, c.spec);
    velmora::log::ScopedLogCapture capture;
    run_coro(io, a.pm->process_received_packet(c.packet()), kStop);
    std::optional<velmora::log::CapturedRecord> line;
    for (const auto& r : capture.records()) {
      if (r.message == c.message) line = r;
    }
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, c.level);
    for (const auto& [name, start] : c.fields) {
      ASSERT_TRUE(line->has_field(name)) << name;
      EXPECT_EQ(line->field(name).rfind(start, 0), 0u) << name << ": " << line->field(name);
    }
  }
}

// A packet to forward towards a peer whose last connection has just closed (it is leaving: the next sweep takes
// it out) is dropped and counted like any failed forward, at debug level: a peer going away is no error. A forward
// that finds no way at all stays an error (the table above).
TEST(PeerManagerRecv, AForwardTowardsAPeerThatJustLeftIsDroppedWithoutAnError) {
  using velmora::log::Level;
  velmora::async::ManualClock clock;  // the sweep of peers without connections runs on it
  boost::asio::io_context io;
  clock.attach(io);
  {
    auto a = make_managed(io, plain(1), clock);
    {
      auto b = make_managed(io, plain(2), clock);
      ASSERT_EQ(result_text(connect(io, b, a).second), "ok");
      clock.advance(std::chrono::milliseconds(100));
    }  // b goes: its tunnel closes
    clock.advance(std::chrono::milliseconds(100));
    clock.run_until_idle();
    ASSERT_TRUE(a.pm->get_peer_map()->has_peer(2));
    ASSERT_TRUE(a.pm->get_peer_map()->list_peer_conns(2).empty());
    velmora::log::ScopedLogCapture capture;
    const std::vector<std::uint8_t> body(20, 5);
    run_coro(io, a.pm->process_received_packet(make_packet(3, 2, 3, body)), kStop);
    EXPECT_EQ(a.pm->receive_drops().get(ReceiveDrop::ForwardFailed), 1u);
    std::optional<velmora::log::CapturedRecord> line;
    for (const auto& r : capture.records()) {
      EXPECT_NE(r.level, Level::Error) << r.target << ": " << r.message;
      if (r.message == "forward packet error") line = r;
    }
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, Level::Debug);
    EXPECT_EQ(line->field("ret"), "PeerNoConnectionError(2)");
  }
  clock.detach(io);
}

TEST(PeerManagerRecv, ShortPacketsAndRpcFloodsAreDroppedWithoutEndingTheLoop) {
  boost::asio::io_context io;
  auto a = make_managed(io, plain(1));
  // Shorter than head room and header.
  run_coro(io, a.pm->process_received_packet(tunnel::ZCPacket(tunnel::ByteBuf::copy_from(std::string_view("short")),
                                                              tunnel::ZCPacketType::NIC)),
           kStop);
  EXPECT_EQ(a.pm->receive_drops().get(ReceiveDrop::TooShort), 1u);
  const std::vector<std::uint8_t> body(10, 0);
  auto flood = [](PeerManagerPtr pm, std::vector<std::uint8_t> b, std::uint8_t type) -> awaitable<void> {
    for (int i = 0; i < 1100; ++i) co_await pm->process_received_packet(make_packet(2, 1, type, b));
  };
  {
    // While the RPC server and client take packets, each is handed to them in the receive task: nothing queues,
    // nothing is dropped for room, and each reaches its receive step (which refuses these undecodable ones).
    velmora::log::ScopedLogCapture capture;
    run_coro(io, flood(a.pm, body, 8), kStop);
    run_coro(io, flood(a.pm, body, 9), kStop);
    EXPECT_EQ(a.pm->receive_drops().get(ReceiveDrop::RpcChannelFull), 0u);
    EXPECT_EQ(capture.count("Failed to decode packet"), 2200u);
    EXPECT_EQ(capture.count("rpc packet dropped"), 0u);
  }
  // RPC packets that nobody reads (the server and client are going): the bounded channel takes 1,024, the rest
  // are dropped and counted.
  a.pm->get_peer_rpc_mgr()->server().transport_intake()->shut();
  a.pm->get_peer_rpc_mgr()->client().transport_intake()->shut();
  velmora::log::ScopedLogCapture capture;
  run_coro(io, flood(a.pm, body, 8), kStop);
  // The flood is handed over without a pause, so the RPC manager reads nothing meanwhile: 1,024 are queued, the
  // rest counted (and logged once, rate-limited).
  EXPECT_EQ(a.pm->receive_drops().get(ReceiveDrop::RpcChannelFull), 1100u - 1024u);
  EXPECT_EQ(capture.count("rpc packet dropped"), 1u);
  // Still working afterwards.
  run_coro(io, a.pm->process_received_packet(make_packet(2, 1, 1, body)), kStop);
  EXPECT_TRUE(run_coro(io, recv_within(*a.nic, std::chrono::seconds(2)), kStop));
}

// A neighbour that names another peer as the sender of relay-protected packets (any node on a relay path can write
// such a packet) cannot end the session this node shares with that peer: packets failing their tag are dropped
// without counting towards the session's invalidation, and the peer's own connection goes on carrying its traffic.
TEST(PeerManagerRecv, ForgedRelayPacketsNamingAPeerLeaveItsSessionAndConnection) {
  boost::asio::io_context io;
  auto secure = [](std::uint32_t id) {
    ManagedSpec s = plain(id);
    s.node.secure = true;
    return s;
  };
  auto a = make_managed(io, secure(1));
  auto peer = make_managed(io, secure(2));
  auto neighbour = make_managed(io, secure(3));
  ASSERT_EQ(result_text(connect(io, peer, a).second), "ok");
  ASSERT_EQ(result_text(connect(io, neighbour, a).second), "ok");
  const PeerSessionPtr session = a.pm->get_session_store()->get_session(SessionKey{2, "net"});
  ASSERT_TRUE(session);

  // Twelve packets from the neighbour's connection claiming sender 2, flagged as protected, with a tail of junk:
  // more than the ten failures in a row that end a session.
  const std::vector<std::uint8_t> junk(60, 0xa5);
  constexpr std::uint64_t kForged = 12;
  for (std::uint64_t i = 0; i < kForged; ++i) {
    auto forged = make_packet(2, 1, 1, junk, tunnel::FLAG_ENCRYPTED);
    ASSERT_TRUE(run_coro(io, neighbour.pm->get_peer_map()->send_msg_directly(std::move(forged), 1), kStop));
  }
  for (int i = 0; i < 300 && a.pm->receive_drops().get(ReceiveDrop::SecureDecryptFailed) < kForged; ++i) {
    run_coro(io, velmora::async::real_clock().sleep_for(std::chrono::milliseconds(10)), kStop);
  }
  ASSERT_EQ(a.pm->receive_drops().get(ReceiveDrop::SecureDecryptFailed), kForged);
  EXPECT_FALSE(session->is_invalid());
  EXPECT_EQ(session->datagram().consecutive_decrypt_failures(), 0u);
  EXPECT_EQ(a.pm->get_session_store()->get_session(SessionKey{2, "net"}), session);

  // The peer's own packet, sealed by its connection's session, still reaches the interface, and the peer stays.
  const std::vector<std::uint8_t> body(40, 0x21);
  ASSERT_TRUE(run_coro(io, peer.pm->get_peer_map()->send_msg_directly(make_packet(2, 1, 1, body), 1), kStop));
  auto delivered = run_coro(io, recv_within(*a.nic, std::chrono::seconds(2)), kStop);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(payload_of(*delivered), body);
  EXPECT_TRUE(a.pm->get_peer_map()->has_peer(2));
}

}  // namespace
}  // namespace tarnwick::peers
