#pragma once
// A test service and helpers shared by the RPC tests.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "tarnwick/rpc/service_registry.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::rpc::testing {

// A common.Url message holding `text`, encoded: the request and response of every test method.
inline std::string url(const std::string& text) {
  ::common::Url u;
  u.set_url(text);
  return u.SerializeAsString();
}
inline std::string text_of(const std::string& bytes) {
  ::common::Url u;
  return u.ParseFromString(bytes) ? u.url() : std::string("<not a Url>");
}

// Methods: 1 echo (gives the request back), 2 slow (waits until released), 3 typed (prefixes "typed:").
struct TestServiceState {
  std::vector<BaseController> seen;
  std::atomic<int> slow_waiting{0};
  velmora::async::Notifier release;
};

class TestService final : public proto::Service {
 public:
  explicit TestService(std::shared_ptr<TestServiceState> state) : state_(std::move(state)) {}

  const proto::ServiceInfo& service_info() const override {
    static const proto::MethodInfo methods[] = {
        {1, "Echo", "echo", &::common::Url::default_instance(), &::common::Url::default_instance()},
        {2, "Slow", "slow", &::common::Url::default_instance(), &::common::Url::default_instance()},
        {3, "Typed", "typed", &::common::Url::default_instance(), &::common::Url::default_instance()},
    };
    static const proto::ServiceInfo info{"TestService", "TestService", methods};
    return info;
  }

  proto::RpcTask<std::unique_ptr<google::protobuf::Message>> call_method(
      std::uint8_t index, BaseController controller, std::unique_ptr<google::protobuf::Message> request) override {
    auto reply = std::make_unique<::common::Url>(static_cast<const ::common::Url&>(*request));
    switch (index) {
      case 1:
        state_->seen.push_back(controller);
        break;
      case 2:
        ++state_->slow_waiting;
        co_await state_->release.wait();
        --state_->slow_waiting;
        reply->set_url("late");
        break;
      case 3:
        reply->set_url("typed:" + reply->url());
        break;
      default: co_return velmora::err(RpcError::invalid_method_index(index, "TestService"));
    }
    co_return std::unique_ptr<google::protobuf::Message>(std::move(reply));
  }

 private:
  std::shared_ptr<TestServiceState> state_;
};

// Runs `coro` on `io` until it finishes, then lets the background tasks it cancelled wind down. Tests whose waits
// are all in memory (ring tunnels, fake transports) pass their ManualClock: it moves to its next deadline whenever
// nothing else can run, so "sleep 20 ms, then check" lets everything settle and their time-outs and periods take no
// real time. Tests over real sockets run on the real clock.
inline void run_test(boost::asio::io_context& io, velmora::async::ManualClock& clock,
                     boost::asio::awaitable<void> coro) {
  velmora::testing::run_coro(io, std::move(coro),
                             {.after_done = velmora::testing::AfterDone::Stop,
                              .when_idle = velmora::testing::advance_when_idle(clock)});
  io.restart();
  io.poll();
}
inline void run_test(boost::asio::io_context& io, boost::asio::awaitable<void> coro) {
  velmora::testing::run_coro(io, std::move(coro), {.after_done = velmora::testing::AfterDone::Stop});
  io.restart();
  io.poll();
}

}  // namespace tarnwick::rpc::testing
