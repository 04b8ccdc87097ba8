// Which thread each new connection goes to: the instance thread takes the first one and never another, the workers
// take the rest in turn (past the first worker once the I/O loops are on workers); with the workers alone they take
// every one; with none, every one stays on the instance.
// The node-wide I/O loops leave the instance thread only with three workers or more. Work on a worker knows which
// one it runs on.
#include "tarnwick/common/conn_workers.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace tarnwick::common {
namespace {

TEST(ConnWorkers, TheTurnsPlaceConnectionsAsTheirRuleSays) {
  struct Case {
    std::size_t workers;
    ConnWorkers::Turns turns;
    std::string expected;  // one letter per pick: 'i' the instance, '1'... a worker
    bool io_loops_on_workers;
  };
  for (const Case& c : {Case{2, ConnWorkers::Turns::InstanceThreadFirst, "i121212", false},
                        Case{4, ConnWorkers::Turns::InstanceThreadFirst, "i23423423", true},
                        Case{3, ConnWorkers::Turns::WorkersOnly, "1231231", true},
                        Case{0, ConnWorkers::Turns::InstanceThreadFirst, "iiii", false}}) {
    SCOPED_TRACE(c.expected);
    boost::asio::io_context instance_io{1};
    const boost::asio::any_io_executor instance = instance_io.get_executor();
    ConnWorkers workers(c.workers, "tw-test-", c.turns);
    std::string got;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const boost::asio::any_io_executor picked = workers.pick(instance);
      if (picked == instance) {
        got += 'i';
        continue;
      }
      char which = '?';
      for (std::size_t w = 0; w < workers.size(); ++w) {
        if (picked == workers.executor_of(w)) which = static_cast<char>('1' + w);
      }
      got += which;
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(workers.io_loops_on_workers(), c.io_loops_on_workers);
  }
}

TEST(ConnWorkers, WorkOnAWorkerKnowsItsIndex) {
  ConnWorkers workers(3, "tw-test-");
  for (std::size_t w = 0; w < workers.size(); ++w) {
    std::promise<std::size_t> seen;
    boost::asio::post(workers.executor_of(w), [&seen] { seen.set_value(ConnWorkers::current_index()); });
    EXPECT_EQ(seen.get_future().get(), w);
  }
  EXPECT_EQ(ConnWorkers::current_index(), ConnWorkers::kNotAWorker);
}

}  // namespace
}  // namespace tarnwick::common
