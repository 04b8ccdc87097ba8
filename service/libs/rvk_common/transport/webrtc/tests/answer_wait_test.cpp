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
  EXPECT_TRUE(look_for_answer(sent, [&] { return ++tries == 5; }));
  EXPECT_EQ(tries, 5);
}

TEST(AnswerWait, LookingStopsOnceTheWindowAfterTheLastSendHasPassed) {
  SendClock sent;
  sent.sent_now();
  const auto start = Clock::now();
  EXPECT_FALSE(look_for_answer(sent, [] { return false; }));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, kAnswerLookFor - 1us);
  EXPECT_LT(took, kLookEndsWithin);
}

TEST(AnswerWait, ASendWhileLookingKeepsTheAnswerDue) {
  // Another thread's send (the ICE thread looks on behalf of every connection) moves the window on.
  SendClock sent;
  sent.sent_now();
  const auto start = Clock::now();
  constexpr auto kSendingFor = 3 * kAnswerLookFor;
  EXPECT_FALSE(look_for_answer(sent, [&] {
    if (Clock::now() - start < kSendingFor) sent.sent_now();
    return false;
  }));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, kSendingFor + kAnswerLookFor - 1us);
  EXPECT_LT(took, kLookEndsWithin + kSendingFor);
}

}  // namespace
}  // namespace service::webrtc
