// The display-modes helper's end on a manual clock: the restore repeated while it answers "not now", six calls
// with a second between them, and the exit status; the helper loop over a pipe with display functions that fail.
#include "service/platform/display_modes_helper.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <deque>

#include "velmora/async/clock.hpp"
#include "velmora/testing/run_coro.hpp"

namespace service::platform {
namespace {

using namespace std::chrono_literals;

struct RestoreScript {
  std::deque<std::int32_t> answers;  // then 1 for ever
  std::vector<velmora::async::MonoTime> calls;
};

DisplayModeFunctions scripted(RestoreScript& script, velmora::async::Clock& clock) {
  DisplayModeFunctions functions;
  functions.session_active = [] { return true; };
  functions.get_mode = [](std::uint32_t, std::int32_t*, std::int32_t*) { return false; };
  functions.get_mode_count = [](std::uint32_t, std::int32_t* count) {
    *count = 4097;
    return true;
  };
  functions.get_modes = [](std::uint32_t, std::uint32_t*, std::uint32_t*, std::uint8_t*, std::uint32_t,
                           std::uint32_t*) { return false; };
  functions.set_mode = [](std::uint32_t, std::uint32_t, std::uint32_t) { return false; };
  functions.restore_mode = [&script, &clock](std::uint32_t) {
    script.calls.push_back(clock.now());
    if (script.answers.empty()) return 1;
    const auto answer = script.answers.front();
    script.answers.pop_front();
    return answer;
  };
  return functions;
}

TEST(DisplayModesHelperEnd, RestoresUpToSixTimesASecondApart) {
  struct Case {
    std::deque<std::int32_t> answers;
    std::size_t calls;
    int status;
  };
  const Case cases[] = {
      {{0}, 1, 0},
      {{2}, 1, 0},           // changed by someone else: forgotten, not an error
      {{1, 1, 0}, 3, 0},
      {{1, 1, 1, 1, 1, 2}, 6, 0},
      {{}, 6, 1},            // never back: about five seconds, then status 1
  };
  for (const auto& c : cases) {
    velmora::async::ManualClock clock;
    RestoreScript script{c.answers, {}};
    const auto functions = scripted(script, clock);
    boost::asio::io_context io;
    clock.attach(io);
    const int status = velmora::testing::run_coro(io, restore_at_end(3, functions, clock),
                                                  {.when_idle = velmora::testing::advance_when_idle(clock)});
    clock.detach(io);
    EXPECT_EQ(status, c.status);
    ASSERT_EQ(script.calls.size(), c.calls);
    for (std::size_t i = 1; i < script.calls.size(); ++i) EXPECT_EQ(script.calls[i] - script.calls[i - 1], 1s);
  }
}

TEST(DisplayModesHelperEnd, FailingFunctionsAreAnsweredAndTheEndStillRestores) {
  velmora::async::ManualClock clock;
  RestoreScript script{{0}, {}};
  const auto functions = scripted(script, clock);
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  const std::string requests = "{\"id\":1,\"action\":\"get\"}\n{\"id\":2,\"action\":\"modes\"}\n"
                               "{\"id\":3,\"action\":\"set\",\"width\":1,\"height\":16384}\n";
  ASSERT_EQ(::write(in[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  ::close(in[1]);
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* out = ::open_memstream(&buffer, &length);
  ASSERT_NE(out, nullptr);
  const int status = run_display_modes_helper(3, in[0], out, functions, clock);
  ::close(in[0]);
  std::fclose(out);
  const std::string written(buffer, length);
  std::free(buffer);
  EXPECT_EQ(written,
            "{\"height\":0,\"id\":1,\"ok\":false,\"width\":0}\n"
            "{\"id\":2,\"ok\":false}\n"  // more than 4,096 modes
            "{\"id\":3,\"ok\":false}\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(script.calls.size(), 1u);

  // The session check fails: status 2, nothing read or written, no restore.
  auto inactive = functions;
  inactive.session_active = [] { return false; };
  std::FILE* none = std::tmpfile();
  EXPECT_EQ(run_display_modes_helper(3, -1, none, inactive, clock), 2);
  EXPECT_EQ(std::ftell(none), 0);
  std::fclose(none);
  EXPECT_EQ(script.calls.size(), 1u);
}

}  // namespace
}  // namespace service::platform
