/*
 * Checks how the parent process id is read from text and that the watch started on it ends a
 * process whose parent has gone. The second test needs three processes: the test itself, a middle
 * one that exits, and the watched one below it. As a grandchild cannot be reaped with waitpid
 * here, its exit is seen through a pipe.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tarnwick/core/node_entry.hpp"

namespace tarnwick::core {
namespace {

TEST(ParentPid, Forms) {
  // Success without a pid means "treat as unset". The largest value that fits 32 signed bits is
  // accepted and the next one, 2147483648, is refused.
  const struct {
    const char* text;
    bool ok;
    std::optional<std::int32_t> pid;
  } cases[] = {
      {nullptr, true, std::nullopt}, {"\xff", true, std::nullopt}, {"1234", true, 1234}, {"+77", true, 77},
      {"2147483647", true, 2147483647}, {"", false, {}}, {"+", false, {}}, {"-", false, {}}, {" 12", false, {}},
      {"12a", false, {}}, {"2147483648", false, {}}, {"-5", false, {}}, {"0x10", false, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_parent_pid(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << (c.text ? c.text : "(unset)");
    if (c.ok) {
      EXPECT_EQ(parsed->given, c.pid.has_value()) << (c.text ? c.text : "(unset)");
      EXPECT_EQ(parsed->pid, c.pid.value_or(0)) << (c.text ? c.text : "(unset)");
    }
  }
}

TEST(ParentWatch, EndsTheProcessOnceItsParentIsGone) {
  // No byte is ever written to this pipe; its write end stays open while the watched process
  // lives, and end of file reports the exit.
  int alive[2];
  int ready[2];
  ASSERT_EQ(::pipe(alive), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    const pid_t watched = ::fork();
    if (watched == 0) {
      ::close(alive[0]);
      // The middle process is still waiting for the byte at this point, so getppid() names it and
      // not the process that adopts orphans.
      if (!start_parent_watch(static_cast<std::int32_t>(::getppid()))) ::_exit(2);
      (void)!::write(ready[1], "r", 1);
      std::this_thread::sleep_for(std::chrono::seconds(20));  // the watch ends this process long before
      ::_exit(3);
    }
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);
    ::_exit(0);  // the watched process's parent goes away once the watch is armed
  }
  ::close(alive[1]);
  ::close(ready[0]);
  ::close(ready[1]);
  int status = 0;
  // Once this returns the middle process is gone, which is what the watch has to notice.
  ASSERT_EQ(::waitpid(middle, &status, 0), middle);
  // The write end closes when the watched process exits: end of file within about a second.
  pollfd fd{alive[0], POLLIN, 0};
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(::poll(&fd, 1, 5000), 1);
  char byte = 0;
  // Zero bytes means end of file, so every copy of the write end is closed.
  EXPECT_EQ(::read(alive[0], &byte, 1), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ::close(alive[0]);
}

}  // namespace
}  // namespace tarnwick::core
