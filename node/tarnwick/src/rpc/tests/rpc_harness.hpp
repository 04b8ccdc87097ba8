#pragma once
// A test service and helpers shared by the RPC tests.

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnwick/rpc/service_registry.hpp"
#include "velmora/async/notifier.hpp"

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

// Runs `coro` on `io` until it finishes, then lets cancelled background tasks wind down.
inline void run_test(boost::asio::io_context& io, boost::asio::awaitable<void> coro) {
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();
  });
  io.restart();
  io.run_for(std::chrono::seconds(60));
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  if (!done) throw std::runtime_error("test coroutine did not finish within 60 s");
  if (failure) std::rethrow_exception(failure);
}

inline boost::asio::awaitable<void> sleep_ms(int ms) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace tarnwick::rpc::testing
