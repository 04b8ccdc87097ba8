#include "service/webrtc/answer_wait.hpp"

#include <gtest/gtest.h>

namespace service::webrtc {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A generous bound for one look that finds nothing: the window plus what a busy machine may take to give the
// processor back after a yield. It only has to tell a bounded look from one that goes on.
constexpr auto kLookEndsWithin = 1s;

TEST(AnswerWait, NoSendMeansNoLooking) {
  SendClock never;
  int tries = 0;
  EXPECT_FALSE(look_for_answer(never, [&] {
    ++tries;
    return false;
  }));
  EXPECT_EQ(tries, 1);
}

TEST(AnswerWait, AnAnswerInTheWindowEndsTheLook) {
  SendClock sent;
  sent.sent_now();
  int tries = 0;
  // Each try sends again, so that a busy machine that keeps this thread off its processor for a whole window
  // between two tries does not end the look before the answer.
  EXPECT_TRUE(look_for_answer(sent, [&] {
    sent.sent_now();
    return ++tries == 5;
  }));
  EXPECT_EQ(tries, 5);
}

TEST(AnswerWait, LookingStopsOnceTheWindowAfterTheLastSendHasPassed) {
  SendClock sent;
  const auto start = Clock::now();  // no later than the send
  sent.sent_now();
  EXPECT_FALSE(look_for_answer(sent, [] { return false; }));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, kAnswerLookFor);
  EXPECT_LT(took, kLookEndsWithin);
}

TEST(AnswerWait, ASendWhileLookingKeepsTheAnswerDue) {
  // Another thread's send (the ICE thread looks on behalf of every connection) moves the window on.
  SendClock sent;
  sent.sent_now();
  const auto start = Clock::now();
  constexpr int kSends = 20;
  Clock::time_point last_send = start;
  int tries = 0;
  EXPECT_FALSE(look_for_answer(sent, [&] {
    if (++tries <= kSends) {
      last_send = Clock::now();  // no later than the send
      sent.sent_now();
    }
    return false;
  }));
  const auto end = Clock::now();
  EXPECT_GT(tries, kSends);
  EXPECT_GE(end, last_send + kAnswerLookFor);
  EXPECT_LT(end - last_send, kLookEndsWithin);
}

}  // namespace
}  // namespace service::webrtc
