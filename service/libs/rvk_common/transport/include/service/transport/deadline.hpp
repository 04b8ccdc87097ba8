#pragma once
// Bounds an asynchronous operation with a time limit on the runtime's `Clock`: whichever finishes first wins and
// the other is cancelled. When the limit wins the result is the runtime's "deadline has elapsed"; an operation that
// finished at the same wake-up as the limit keeps its result, so nothing it read is lost.
//
// The operations report failures as values, so an operation cut off by the limit ends with a value too: its own
// "operation canceled" error. That error, once the deadline has passed, is the time-out; any other result stands.
//
// Limits come in milliseconds as the callers give them (u64). A limit that does not fit the clock's time type from
// now on (callers pass the largest value for "no limit") leaves the operation without a practical deadline instead
// of wrapping around into an immediate time-out.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "service/transport/io_error.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/select.hpp"
#include "velmora/base/result.hpp"

namespace service::transport {

namespace asio = boost::asio;

// The limit of `ms` milliseconds from the clock's now, or none when now plus the limit cannot be represented.
inline std::optional<velmora::async::Duration> deadline_limit(const velmora::async::Clock& clock, uint64_t ms) {
  using std::chrono::milliseconds;
  const auto room = std::chrono::duration_cast<milliseconds>(velmora::async::MonoTime::max() - clock.now()).count();
  if (room < 0 || ms > static_cast<uint64_t>(room)) return std::nullopt;
  return std::chrono::duration_cast<velmora::async::Duration>(milliseconds(static_cast<milliseconds::rep>(ms)));
}

template <class T>
asio::awaitable<velmora::Result<T, IoError>> with_deadline(velmora::async::Clock& clock, uint64_t limit_ms,
                                                           asio::awaitable<velmora::Result<T, IoError>> operation) {
  auto limit = deadline_limit(clock, limit_ms);
  if (!limit) co_return co_await std::move(operation);
  const velmora::async::MonoTime deadline = clock.now() + *limit;
  auto outcome = co_await velmora::async::timeout(clock, *limit, std::move(operation));
  if (!outcome) co_return velmora::err(deadline_elapsed());
  velmora::Result<T, IoError>& result = *outcome;
  if (!result && result.error().os_code == ECANCELED && clock.now() >= deadline)
    co_return velmora::err(deadline_elapsed());
  co_return std::move(result);
}

}  // namespace service::transport
