#include "service/webrtc/answer_wait.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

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
  // No window was open, so nothing was missed: the next send is looked for again.
  EXPECT_TRUE(never.looking_pays());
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

TEST(AnswerWait, ATaskLookingForItsAnswerLetsTheOtherWorkOfItsRuntimeRun) {
  // One thread runs both: a handler queued behind the looking task runs while the look is still on, and its
  // answer ends the look (a look that held the thread would see nothing until its window had passed).
  boost::asio::io_context io(1);
  SendClock sent;
  bool answered = false;
  bool other_ran_while_looking = false;
  std::optional<bool> found;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        sent.sent_now();
        int tries = 0;
        found = co_await look_for_answer_async(sent, [&] {
          // Sending again keeps the window open however slowly a busy machine gives the thread back, for a
          // bounded number of tries so that a look that holds the thread still ends.
          if (++tries < 1000) sent.sent_now();
          return answered;
        });
      },
      boost::asio::detached);
  boost::asio::post(io, [&] {
    other_ran_while_looking = !found.has_value();
    answered = true;
  });
  io.run_for(5s);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(*found);
  EXPECT_TRUE(other_ran_while_looking);
}

TEST(AnswerWait, ATaskLooksNoLongerThanTheWindow) {
  boost::asio::io_context io(1);
  SendClock sent;
  const auto start = Clock::now();
  sent.sent_now();
  std::optional<bool> found;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { found = co_await look_for_answer_async(sent, [] { return false; }); },
      boost::asio::detached);
  io.run_for(5s);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(*found);
  EXPECT_GE(took, kAnswerLookFor);
  EXPECT_LT(took, kLookEndsWithin);
}

TEST(AnswerWait, AWindowWithoutAnswerEndsLookingUntilAnAnswerIsSeenInsideAWindow) {
  SendClock sent;
  sent.sent_now();
  EXPECT_FALSE(look_for_answer(sent, [] { return false; }));
  EXPECT_FALSE(sent.looking_pays());
  // The next sends are not looked for: one try each, however many there are.
  for (int send = 0; send < 3; ++send) {
    sent.sent_now();
    int tries = 0;
    EXPECT_FALSE(look_for_answer(sent, [&] {
      ++tries;
      return false;
    }));
    EXPECT_EQ(tries, 1);
  }
  // An answer a sleeping wait saw after its window does not bring the looking back; one inside the window does.
  sent.sent_now();
  sent.answer_seen(sent.answer_due_until() + 1ms);
  EXPECT_FALSE(sent.looking_pays());
  sent.answer_seen(sent.answer_due_until() - 1us);
  EXPECT_TRUE(sent.looking_pays());
  const auto start = Clock::now();
  sent.sent_now();
  EXPECT_FALSE(look_for_answer(sent, [] { return false; }));
  EXPECT_GE(Clock::now() - start, kAnswerLookFor);
}

TEST(AnswerWait, ATaskWhoseWindowEndsWithoutAnswerStopsLookingToo) {
  boost::asio::io_context io(1);
  SendClock sent;
  std::optional<bool> first, second;
  int second_tries = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        sent.sent_now();
        first = co_await look_for_answer_async(sent, [] { return false; });
        sent.sent_now();
        second = co_await look_for_answer_async(sent, [&] {
          ++second_tries;
          return false;
        });
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(first, std::optional<bool>(false));
  EXPECT_EQ(second, std::optional<bool>(false));
  EXPECT_EQ(second_tries, 1);
}

}  // namespace
}  // namespace service::webrtc
