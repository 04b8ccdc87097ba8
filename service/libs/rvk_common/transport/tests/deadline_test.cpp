// Time limits of the transport and IPC calls on the runtime's manual clock.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "service/transport/deadline.hpp"

namespace service::transport {
namespace {

using std::chrono::milliseconds;

// A limit of 0 is a real limit of zero length; only a value too large for the clock turns into
// nullopt.
TEST(Deadline, LimitsThatDoNotFitTheClockMeanNoLimit) {
  velmora::async::ManualClock clock;
  EXPECT_EQ(deadline_limit(clock, 0), velmora::async::Duration::zero());
  EXPECT_EQ(deadline_limit(clock, 1500), milliseconds(1500));
  // The milliseconds left between now and the clock's last representable time: exactly this many
  // still fit, one more does not. The two larger values in the loop below also exceed a signed
  // 64-bit count, so a plain conversion would make them negative.
  const auto room = std::chrono::duration_cast<milliseconds>(velmora::async::MonoTime::max() - clock.now()).count();
  EXPECT_EQ(deadline_limit(clock, static_cast<uint64_t>(room)), milliseconds(room));
  for (uint64_t ms : {static_cast<uint64_t>(room) + 1, uint64_t{1} << 63, UINT64_MAX}) {
    EXPECT_EQ(deadline_limit(clock, ms), std::nullopt) << ms;
  }
}

// An operation that takes `takes` on the clock and then ends with `outcome`; cancelled, it ends with the
// "operation canceled" error value, as socket operations do.
asio::awaitable<velmora::Result<int, IoError>> operation(velmora::async::Clock& clock, milliseconds takes,
                                                         velmora::Result<int, IoError> outcome) {
  try {
    co_await clock.sleep_for(takes);
  } catch (const boost::system::system_error& e) {
    co_return velmora::err(os_error(e.code()));
  }
  co_return outcome;
}

TEST(Deadline, TheLimitCutsOffOnlyWhatIsStillPending) {
  struct Case {
    const char* name;
    milliseconds takes;
    velmora::Result<int, IoError> outcome;
    milliseconds ends_at;
    velmora::Result<int, IoError> expected;
  };
  const IoError refused = os_error_from_errno(ECONNREFUSED);
  // Every row runs under a limit of 1000 ms. When operation and limit fall due at the same
  // wake-up, the operation's own result wins; the one taking 5000 ms is cut off at 1000 with the
  // deadline error.
  const Case cases[] = {
      {"finishes first", milliseconds(400), 7, milliseconds(400), 7},
      {"fails first", milliseconds(200), velmora::err(refused), milliseconds(200), velmora::err(refused)},
      {"finishes at the same wake-up", milliseconds(1000), 7, milliseconds(1000), 7},
      {"still pending", milliseconds(5000), 7, milliseconds(1000), velmora::err(deadline_elapsed())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    velmora::async::ManualClock clock;
    clock.attach(io);
    const auto start = clock.now();
    std::optional<velmora::Result<int, IoError>> result;
    std::optional<velmora::async::MonoTime> ended;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result.emplace(co_await with_deadline(clock, 1000, operation(clock, c.takes, c.outcome)));
          // Taken inside the coroutine, because by the time advance() returns the clock has moved
          // on to 6000 ms.
          ended = clock.now();
        },
        asio::detached);
    // Nothing here calls io.run(): advancing the attached clock is what drives the coroutine. 6000
    // ms lies past the longest operation, so a limit that failed to cut it off would show as an
    // end at 5000.
    clock.advance(milliseconds(6000));
    ASSERT_TRUE(result);
    EXPECT_EQ(*ended - start, c.ends_at);
    ASSERT_EQ(result->has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(**result, *c.expected);
    } else {
      EXPECT_EQ(result->error().message, c.expected.error().message);
      EXPECT_EQ(result->error().kind, c.expected.error().kind);
    }
    // Whichever side loses, the limit's timer or the operation's sleep, must be gone from the
    // clock and not left waiting.
    EXPECT_EQ(clock.sleepers(), 0u);
    clock.detach(io);
  }
}

}  // namespace
}  // namespace service::transport
