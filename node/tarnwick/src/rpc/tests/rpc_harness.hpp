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

#include "rpc/service_registry.hpp"
#include "velmora/async/notifier.hpp"

namespace tarnwick::rpc::testing {

// Methods: 1 echo (gives the input back), 2 slow (waits until released), 3 typed (decodes a common.Url).
struct TestServiceState {
  std::vector<BaseController> seen;
  std::atomic<int> slow_waiting{0};
  velmora::async::Notifier release;
};

class TestService final : public ServiceHandler {
 public:
  explicit TestService(std::shared_ptr<TestServiceState> state, std::string name = "TestService")
      : state_(std::move(state)), name_(std::move(name)) {}
  std::string service_name() const override { return name_; }
  boost::asio::awaitable<RpcBytes> call_method(BaseController controller, std::uint8_t method_index,
                                               std::string input) override {
    switch (method_index) {
      case 1:
        state_->seen.push_back(controller);
        co_return RpcBytes(std::move(input));
      case 2:
        ++state_->slow_waiting;
        co_await state_->release.wait();
        --state_->slow_waiting;
        co_return RpcBytes(std::string("late"));
      case 3: {
        ::common::Url url;
        if (!url.ParseFromString(input)) co_return velmora::err(RpcError::decode_error("Url"));
        co_return RpcBytes(url.url());
      }
      default: co_return velmora::err(RpcError::invalid_method_index(method_index, name_));
    }
  }
  velmora::Result<std::string, RpcError> get_method_name(std::uint8_t method_index) const override {
    static const char* names[] = {"echo", "slow", "typed"};
    if (method_index >= 1 && method_index <= 3) return std::string(names[method_index - 1]);
    return velmora::err(RpcError::invalid_method_index(method_index, name_));
  }

 private:
  std::shared_ptr<TestServiceState> state_;
  std::string name_;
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
