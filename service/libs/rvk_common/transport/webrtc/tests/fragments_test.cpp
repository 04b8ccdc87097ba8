/*
 * Checks how messages are cut into fragments with a one-byte header and joined again. Splitting is
 * driven by a cursor that is handed from call to call until the last fragment is reported, and
 * joining by a Reassembler that keeps the unfinished part between pushes. The tests cover the
 * sizes around the payload limit, malformed fragments and the limit on a whole message. After a
 * message or an error the reassembler must be empty, so that the next message starts clean.
 */
#include "service/webrtc/fragments.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace service::webrtc {
namespace {

using transport::IoErrorKind;

// A pattern that makes misplaced fragments visible. With i * 7 alone the bytes would repeat every
// 256 positions; i / 251 shifts them. Bytes 60,000 apart, the payload of one fragment, differ by
// 143 or 144 modulo 256, so two neighbouring fragments in the wrong order cannot compare equal.
velmora::Bytes message_of(std::size_t length) {
  velmora::Bytes message(length);
  for (std::size_t i = 0; i < length; ++i) message[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return message;
}

// Asks for fragments until one is reported as the last. The flag is tested only after a call, so
// an empty message also gives one fragment. The buffer is reused for each call, hence the copy
// into the list.
std::vector<velmora::Bytes> fragments_of(const velmora::Bytes& message) {
  std::vector<velmora::Bytes> fragments;
  FragmentCursor cursor;
  velmora::Bytes fragment;
  bool last = false;
  while (!last) {
    last = next_fragment(message, cursor, fragment);
    fragments.push_back(fragment);
  }
  return fragments;
}

TEST(Fragments, SplitAndJoinedAgain) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> sizes;  // every fragment's size, header included
  };
  // A fragment holds at most 60,000 payload bytes after its header. 60,001 bytes thus become
  // 60,001 and 2, while 120,000 fill two fragments exactly with no empty third. For 1,000,001
  // bytes, 16 full fragments take 960,000 and the remaining 40,001 plus the header give 40,002.
  const Case cases[] = {
      {0, {1}},
      {1, {2}},
      {59'999, {60'000}},
      {60'000, {60'001}},
      {60'001, {60'001, 2}},
      {120'000, {60'001, 60'001}},
      {1'000'001, {60'001, 60'001, 60'001, 60'001, 60'001, 60'001, 60'001, 60'001, 60'001, 60'001, 60'001,
                   60'001, 60'001, 60'001, 60'001, 60'001, 40'002}},
  };
  for (const auto& c : cases) {
    const velmora::Bytes message = message_of(c.length);
    const auto fragments = fragments_of(message);
    ASSERT_EQ(fragments.size(), c.sizes.size()) << c.length;
    EXPECT_EQ(fragment_count(c.length), c.sizes.size()) << c.length;
    Reassembler reassembler;
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      EXPECT_EQ(fragments[i].size(), c.sizes[i]) << c.length << " fragment " << i;
      const bool last = i + 1 == fragments.size();
      EXPECT_EQ(fragments[i][0], last ? kFragEnd : kFragMore) << c.length << " fragment " << i;
      auto joined = reassembler.push(fragments[i]);
      ASSERT_TRUE(joined) << joined.error().message;
      // A push has three outcomes: an error, an empty optional while more is to come, or the
      // complete message. Only the last fragment may give the message.
      EXPECT_EQ(joined->has_value(), last) << c.length << " fragment " << i;
      if (last) {
        EXPECT_EQ(**joined, message) << c.length;
      }
    }
    EXPECT_EQ(reassembler.pending(), 0u);
  }
  // An empty message still travels as a lone header byte, so the receiver can tell it from no
  // message at all.
  EXPECT_EQ(fragments_of({}), std::vector<velmora::Bytes>{velmora::Bytes{0}});
}

TEST(Fragments, ReceivedFaults) {
  struct Case {
    const char* name;
    std::vector<velmora::Bytes> received;
    std::vector<std::optional<velmora::Bytes>> outcomes;  // per fragment: a message, or nullopt for "more"
    const char* error;                                    // of the last fragment, nullptr when none
  };
  // In rows with an error, outcomes lists only the fragments before the failing one, because the
  // last is compared with the error instead.
  const Case cases[] = {
      {"lone FRAG_END is the empty message", {{0}}, {velmora::Bytes{}}, nullptr},
      {"lone FRAG_END ends a pending message", {{1, 5, 6}, {0}}, {std::nullopt, velmora::Bytes{5, 6}}, nullptr},
      {"lone FRAG_MORE", {{1}}, {}, "WebRTC FRAG_MORE fragment carries no payload"},
      {"header 2", {{2, 9}}, {}, "WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE"},
      {"header 255 after a pending part", {{1, 1}, {255}}, {std::nullopt},
       "WebRTC fragment header 255 is neither FRAG_END nor FRAG_MORE"},
  };
  for (const auto& c : cases) {
    Reassembler reassembler;
    for (std::size_t i = 0; i < c.received.size(); ++i) {
      auto outcome = reassembler.push(c.received[i]);
      const bool last = i + 1 == c.received.size();
      if (last && c.error != nullptr) {
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error().kind, IoErrorKind::InvalidData) << c.name;
        EXPECT_EQ(outcome.error().message, c.error) << c.name;
        // An error also drops what had been gathered: {1, 1} leaves one byte pending, and the bad
        // header 255 must clear it.
        EXPECT_EQ(reassembler.pending(), 0u) << c.name;
      } else {
        ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message;
        EXPECT_EQ(*outcome, c.outcomes[i]) << c.name << " fragment " << i;
      }
    }
  }
}

TEST(Fragments, MaximumFrameSize) {
  // The limit of 5 counts payload only, since a fragment of six bytes including its header is
  // still accepted.
  Reassembler reassembler(5);
  // Exactly the limit is accepted, in one fragment or in several.
  EXPECT_EQ(*reassembler.push(velmora::Bytes{0, 1, 2, 3, 4, 5}), velmora::Bytes({1, 2, 3, 4, 5}));
  ASSERT_TRUE(reassembler.push(velmora::Bytes{1, 1, 2, 3}));
  EXPECT_EQ(*reassembler.push(velmora::Bytes{0, 4, 5}), velmora::Bytes({1, 2, 3, 4, 5}));
  // One byte more fails, drops the pending part, and the next message starts afresh.
  ASSERT_TRUE(reassembler.push(velmora::Bytes{1, 1, 2, 3}));
  // Three bytes are pending and three more arrive, 6 in all against a limit of 5.
  auto over = reassembler.push(velmora::Bytes{0, 4, 5, 6});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "WebRTC reassembled message exceeded maximum frame size");
  EXPECT_EQ(reassembler.pending(), 0u);
  EXPECT_EQ(*reassembler.push(velmora::Bytes{0, 7}), velmora::Bytes({7}));
  // Six payload bytes in a single fragment: the limit holds even when nothing is pending.
  auto single = reassembler.push(velmora::Bytes{0, 1, 2, 3, 4, 5, 6});
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message, "WebRTC reassembled message exceeded maximum frame size");
  // This is 2^30 - 1, written out so that a change to the constant is noticed.
  EXPECT_EQ(kMaxFrameSize, 1'073'741'823u);
}

}  // namespace
}  // namespace service::webrtc
