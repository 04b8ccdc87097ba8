// Two of our SCTP associations joined in memory (the DTLS layer left out): the handshake, messages of every size
// up to the peer's limit with their PPIDs, ordered delivery, stream resets, and the limit itself.
#include "service/webrtc/sctp.hpp"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "service/webrtc/dcep.hpp"

namespace service::webrtc {
namespace {

struct Received {
  std::uint16_t stream;
  std::uint32_t ppid;
  velmora::Bytes bytes;
};

struct End {
  std::mutex mutex;  // the callbacks may run on a ticking thread as well
  // Messages handed out on this thread are taken slowly, which widens the window for another thread to pass.
  std::atomic<std::thread::id> slow_thread{};
  std::deque<velmora::Bytes> outgoing;
  std::vector<Received> messages;
  std::vector<std::uint16_t> resets;
  bool up = false;
  std::unique_ptr<SctpAssociation> association;

  std::optional<velmora::Bytes> next_outgoing() {
    std::lock_guard lock(mutex);
    if (outgoing.empty()) return std::nullopt;
    auto p = std::move(outgoing.front());
    outgoing.pop_front();
    return p;
  }
  bool quiet() {
    std::lock_guard lock(mutex);
    return outgoing.empty();
  }

  SctpCallbacks callbacks() {
    return SctpCallbacks{
        .send_packet = [this](auto p) {
          std::lock_guard lock(mutex);
          outgoing.emplace_back(p.begin(), p.end());
        },
        .on_message = [this](std::uint16_t s, std::uint32_t ppid, velmora::Bytes b) {
          if (std::this_thread::get_id() == slow_thread.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
          std::lock_guard lock(mutex);
          messages.push_back({s, ppid, std::move(b)});
        },
        .on_stream_reset = [this](std::uint16_t s) { resets.push_back(s); },
        .on_connected = [this] { up = true; },
        .on_closed = [] {},
    };
  }
};

// Whether a packet's checksum is the one usrsctp's own CRC32C gives for it (the field zeroed, stored as the header
// stores it): ours is computed apart from usrsctp.
bool checksum_holds(const velmora::Bytes& packet) {
  if (packet.size() < 12) return false;
  velmora::Bytes zeroed = packet;
  std::fill(zeroed.begin() + 8, zeroed.begin() + 12, std::uint8_t{0});
  const std::uint32_t expected = usrsctp_crc32c(zeroed.data(), zeroed.size());
  return std::memcmp(&expected, packet.data() + 8, 4) == 0;
}

// Carries packets both ways until both stay quiet for 30 timer ticks of `tick_ms` (300 ms: delayed
// acknowledgements included).
void pump(End& a, End& b, std::uint32_t tick_ms = 10) {
  int idle_ticks = 0;
  for (int turn = 0; turn < 100'000 && idle_ticks < 30; ++turn) {
    if (a.quiet() && b.quiet()) {
      SctpAssociation::tick(tick_ms);
      ++idle_ticks;
      continue;
    }
    idle_ticks = 0;
    while (auto p = a.next_outgoing()) {
      EXPECT_LE(p->size(), kSctpPacketLimit);
      EXPECT_TRUE(checksum_holds(*p));
      b.association->receive_packet(*p);
    }
    while (auto p = b.next_outgoing()) {
      EXPECT_LE(p->size(), kSctpPacketLimit);
      EXPECT_TRUE(checksum_holds(*p));
      a.association->receive_packet(*p);
    }
  }
}

struct Joined {
  explicit Joined(std::size_t max_message_size = 262'144) {
    a.association = std::move(*SctpAssociation::create(a.callbacks(), max_message_size));
    b.association = std::move(*SctpAssociation::create(b.callbacks(), max_message_size));
    EXPECT_TRUE(a.association->connect());
    EXPECT_TRUE(b.association->connect());
    pump(a, b);
  }
  End a, b;
};

// The published CRC32C check values (the catalogue's "123456789", the iSCSI test patterns of 32 bytes), then every
// length up to a full packet against usrsctp's table-driven CRC32C, at every alignment the packets can have.
TEST(Sctp, ChecksumIsCrc32c) {
  auto bytes_of = [](std::string_view text) {
    return velmora::Bytes(text.begin(), text.end());
  };
  velmora::Bytes rising(32), falling(32);
  for (std::size_t i = 0; i < 32; ++i) {
    rising[i] = static_cast<std::uint8_t>(i);
    falling[i] = static_cast<std::uint8_t>(31 - i);
  }
  const std::pair<velmora::Bytes, std::uint32_t> cases[] = {
      {bytes_of("123456789"), 0xE3069283u},         {velmora::Bytes(32, 0x00), 0x8A9136AAu},
      {velmora::Bytes(32, 0xFF), 0x62A8AB43u},       {rising, 0x46DD794Eu},
      {falling, 0x113FDB5Cu},                        {velmora::Bytes{}, 0x00000000u},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(sctp_crc32c(input), expected) << input.size();

  velmora::Bytes data(kSctpPacketLimit + 8);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + i / 7);
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t length = 0; length <= kSctpPacketLimit; ++length) {
      const std::span<const std::uint8_t> piece(data.data() + offset, length);
      velmora::Bytes copy(piece.begin(), piece.end());
      const std::uint32_t stored = usrsctp_crc32c(copy.data(), copy.size());
      std::uint8_t low_first[4];
      const std::uint32_t ours = sctp_crc32c(piece);
      for (int i = 0; i < 4; ++i) low_first[i] = static_cast<std::uint8_t>(ours >> (8 * i));
      ASSERT_EQ(std::memcmp(low_first, &stored, 4), 0) << "offset " << offset << " length " << length;
    }
  }
}

TEST(Sctp, AssociationComesUpAndCarriesMessages) {
  Joined joined;
  ASSERT_TRUE(joined.a.up);
  ASSERT_TRUE(joined.b.up);
  ASSERT_TRUE(joined.a.association->connected());

  const std::vector<std::size_t> sizes = {1, 1199, 1200, 60'001, 65'536, 262'144};
  for (std::size_t size : sizes) {
    velmora::Bytes message(size);
    for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i * 31 + size);
    ASSERT_TRUE(joined.a.association->send(0, kPpidBinary, message)) << size;
    pump(joined.a, joined.b);
  }
  ASSERT_EQ(joined.b.messages.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(joined.b.messages[i].bytes.size(), sizes[i]);
    EXPECT_EQ(joined.b.messages[i].ppid, kPpidBinary);
    EXPECT_EQ(joined.b.messages[i].stream, 0);
  }
  // A DCEP OPEN the other way on another stream, then its ACK.
  const auto open = write_dcep(DcepOpen{.label = "bootstrap"});
  ASSERT_TRUE(joined.b.association->send(1, kPpidDcep, open));
  pump(joined.a, joined.b);
  ASSERT_EQ(joined.a.messages.size(), 1u);
  EXPECT_EQ(joined.a.messages[0].stream, 1);
  EXPECT_EQ(joined.a.messages[0].ppid, kPpidDcep);
  EXPECT_EQ(joined.a.messages[0].bytes, open);
}

TEST(Sctp, ManyMessagesArriveInOrder) {
  Joined joined;
  int accepted = 0;
  for (int i = 0; i < 300; ++i) {
    velmora::Bytes message(1000, static_cast<std::uint8_t>(i));
    message[0] = static_cast<std::uint8_t>(i >> 8);
    auto sent = joined.a.association->send(0, kPpidBinary, message);
    if (!sent) {
      ASSERT_EQ(sent.error().kind, transport::IoErrorKind::WriteZero) << sent.error().message;
      pump(joined.a, joined.b);
      --i;
      continue;
    }
    ++accepted;
    if (i % 16 == 0) pump(joined.a, joined.b);
  }
  pump(joined.a, joined.b);
  ASSERT_EQ(joined.b.messages.size(), 300u);
  for (std::size_t i = 0; i < 300; ++i) {
    EXPECT_EQ(joined.b.messages[i].bytes[0], static_cast<std::uint8_t>(i >> 8));
    EXPECT_EQ(joined.b.messages[i].bytes[1], static_cast<std::uint8_t>(i)) << i;
  }
  EXPECT_EQ(accepted, 300);
}

// The timer tick runs on a thread of its own while packets arrive, as the runtime's ticker does: whichever thread
// hands the events out, the messages come out in the order they were sent (the ticking thread takes its messages
// slowly, so that a second thread handing out events at the same time would pass it). Timer time stands still
// meanwhile: acknowledgements held back by the slow thread must not look lost.
TEST(Sctp, ATickingThreadKeepsMessagesInOrder) {
  Joined joined;
  std::atomic<bool> stop{false};
  std::thread ticker([&stop] {
    while (!stop.load()) SctpAssociation::tick(0);
  });
  joined.b.slow_thread = ticker.get_id();
  constexpr int kCount = 3000;
  for (int i = 0; i < kCount; ++i) {
    const velmora::Bytes message{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    auto sent = joined.a.association->send(0, kPpidBinary, message);
    if (!sent) {
      ASSERT_EQ(sent.error().kind, transport::IoErrorKind::WriteZero) << sent.error().message;
      pump(joined.a, joined.b, 0);
      --i;
      continue;
    }
    if (i % 8 == 0) pump(joined.a, joined.b, 0);
  }
  stop = true;
  ticker.join();
  // What the slow thread handed out last still goes over; acknowledgements it held back may have sent the sender
  // into retransmission back-off, so this runs for up to two minutes of timer time.
  auto received = [&joined] {
    std::lock_guard lock(joined.b.mutex);
    return joined.b.messages.size();
  };
  for (int round = 0; round < 400 && received() < static_cast<std::size_t>(kCount); ++round) pump(joined.a, joined.b);
  std::lock_guard lock(joined.b.mutex);
  ASSERT_EQ(joined.b.messages.size(), static_cast<std::size_t>(kCount));
  int out_of_order = 0;
  for (int i = 0; i < kCount; ++i) {
    const auto& bytes = joined.b.messages[static_cast<std::size_t>(i)].bytes;
    if (bytes.size() != 2 || bytes[0] != static_cast<std::uint8_t>(i >> 8) || bytes[1] != static_cast<std::uint8_t>(i)) {
      ++out_of_order;
    }
  }
  EXPECT_EQ(out_of_order, 0);
}

TEST(Sctp, StreamResetAndMessageLimit) {
  Joined joined(65'536);
  auto over = joined.a.association->send(0, kPpidBinary, velmora::Bytes(65'537));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, transport::IoErrorKind::InvalidInput);
  ASSERT_TRUE(joined.a.association->send(0, kPpidBinary, velmora::Bytes(65'536)));
  ASSERT_TRUE(joined.a.association->send(2, kPpidBinaryEmpty, velmora::Bytes{0}));
  pump(joined.a, joined.b);
  ASSERT_TRUE(joined.a.association->reset_stream(2));
  pump(joined.a, joined.b);
  EXPECT_EQ(joined.b.resets, std::vector<std::uint16_t>{2});
  ASSERT_EQ(joined.b.messages.size(), 2u);
  EXPECT_EQ(joined.b.messages[1].ppid, kPpidBinaryEmpty);
}

// A peer that ignores our announced limit cannot grow the reassembly without bound: a message longer than it
// arrives cut to one byte over the limit (so any reader still finds it too long), and the association carries the
// next message whole.
TEST(Sctp, AMessageOverOurLimitIsKeptOnlyToOneByteOverIt) {
  Joined joined(std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(joined.a.association->send(0, kPpidBinary, velmora::Bytes(4 * kOwnMaxMessageSize, 7)));
  pump(joined.a, joined.b);
  const velmora::Bytes after(1000, 9);
  ASSERT_TRUE(joined.a.association->send(0, kPpidBinary, after));
  pump(joined.a, joined.b);
  ASSERT_EQ(joined.b.messages.size(), 2u);
  EXPECT_EQ(joined.b.messages[0].bytes.size(), kOwnMaxMessageSize + 1);
  EXPECT_EQ(joined.b.messages[1].bytes, after);
}

}  // namespace
}  // namespace service::webrtc
