/*
 * Checks that a Result holds either a value or an error, in plain functions and in Boost.Asio
 * coroutines. Failures start in parse_positive, which refuses zero and negative numbers; the
 * functions above it use the VELMORA_TRY macros to pass its error on or go on with its value. The
 * coroutines do the same through parse_later, which counts its runs, and run drives each of them
 * to its end.
 */
#include "velmora/base/result.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace {

enum class Kind { NotFound, Invalid };
struct Error {
  Kind kind;
  std::string message;
};

velmora::Result<int, Error> parse_positive(int raw) {
  if (raw <= 0) return velmora::err(Error{Kind::Invalid, "not positive"});
  return raw;
}

velmora::Result<int, Error> doubled(int raw) {
  // On failure the function returns here with the same error, so the doubling sees positive
  // numbers only: 21 gives 42, while -1 leaves with "not positive".
  VELMORA_TRY(int value, parse_positive(raw));
  return value * 2;
}

velmora::Result<void, Error> check(int raw) {
  VELMORA_TRY_VOID(parse_positive(raw));
  return {};
}

TEST(Result, ValueAndErrorPropagate) {
  EXPECT_EQ(doubled(21).value(), 42);
  auto failed = doubled(-1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::Invalid);
  EXPECT_EQ(failed.error().message, "not positive");
  EXPECT_TRUE(check(3));
  EXPECT_FALSE(check(0));
  EXPECT_EQ(doubled(0).value_or(7), 7);
}

TEST(Result, SameValueAndErrorTypeStayDistinct) {
  velmora::Result<std::string, std::string> ok = std::string("value");
  // With one type for both sides the text alone cannot tell them apart; the err wrapper marks this
  // one as the error.
  velmora::Result<std::string, std::string> bad = velmora::err(std::string("error"));
  EXPECT_TRUE(ok.has_value());
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "error");
}

TEST(Result, MoveOnlyValues) {
  velmora::Result<std::unique_ptr<int>, Error> r = std::make_unique<int>(5);
  // The Result is moved from because a unique_ptr cannot be copied out of it.
  std::unique_ptr<int> taken = std::move(r).value();
  EXPECT_EQ(*taken, 5);
}

// The coroutine forms: the error leaves through co_return, a value is bound, and the awaited expression runs once.
boost::asio::awaitable<velmora::Result<int, Error>> parse_later(int raw, int& calls) {
  ++calls;
  co_return parse_positive(raw);
}

boost::asio::awaitable<velmora::Result<int, Error>> tripled(int raw, int& calls) {
  VELMORA_CO_TRY(int value, co_await parse_later(raw, calls));
  co_return value * 3;
}

boost::asio::awaitable<velmora::Result<void, Error>> checked(int raw, int& calls) {
  VELMORA_CO_TRY_VOID(co_await parse_later(raw, calls));
  co_return velmora::Result<void, Error>{};
}

template <class T>
T run(boost::asio::awaitable<T> coro) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  // Asio's value completion wants a default-constructible value, which a Result is not: the value goes through `out`.
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(coro)); },
      [&](std::exception_ptr e) { failure = e; });
  // Returns once the coroutine has finished, so the locals the two lambdas hold by reference
  // outlive their use.
  io.run();
  // Has to come before the read of "out", which is still empty if the coroutine threw.
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

TEST(Result, CoroutineFormsPropagateOrBind) {
  int calls = 0;
  EXPECT_EQ(run(tripled(5, calls)).value(), 15);
  auto failed = run(tripled(-5, calls));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "not positive");
  EXPECT_TRUE(run(checked(1, calls)));
  EXPECT_FALSE(run(checked(0, calls)));
  // Four coroutines ran, two of them failing, and each awaited parse_later once. A macro that
  // evaluated its expression twice would raise the count.
  EXPECT_EQ(calls, 4);
}

}  // namespace
