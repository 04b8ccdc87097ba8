#pragma once
// Scriptable fakes of the services behind the host channel, for the channel's own tests: each records its calls
// and answers what the test set (by default what the channel allows when a service cannot act: false, null, the
// "current" update state, a failed login-item change).

#include <atomic>
#include <mutex>
#include <vector>

#include "velmora/host/channel/host_services.hpp"

namespace velmora::host {

class StandInLoginStartup final : public LoginStartupService {
 public:
  // Reads report the item as off; changes fail, since nothing can register the item yet.
  Result<StartupState, LoginStartupError> state() override;
  Result<StartupState, LoginStartupError> set_enabled(bool enabled) override;

  // For tests: the next answers (any thread).
  void script(std::optional<StartupState> state_answer, std::optional<StartupState> set_answer);
  std::vector<bool> set_calls() const;

 private:
  mutable std::mutex script_mutex_;  // guards the fields below
  std::optional<StartupState> state_answer_ = StartupState{};
  std::optional<StartupState> set_answer_;
  std::vector<bool> set_calls_;
};

class StandInSoftwareUpdate final : public SoftwareUpdateService {
 public:
  explicit StandInSoftwareUpdate(std::string current_build) : current_build_(std::move(current_build)) {}
  ui::runtime::Value state() override;
  void check_manually() override { ++checks; }
  void activate() override { ++activations; }

  int checks = 0;
  int activations = 0;

 private:
  std::string current_build_;
};

class StandInRemoteCommandRouting final : public CommandRoutingService {
 public:
  struct Route {
    QWidget* window;
    std::string owner;
    bool enabled;
    bool voice_enabled;
    std::string voice_json;
  };
  void set(QWidget* window, const std::string& owner, bool enabled, bool voice_enabled,
           const std::string& voice_json) override {
    calls.push_back(Route{window, owner, enabled, voice_enabled, voice_json});
  }
  std::vector<Route> calls;
};

class StandInNetworkCheck final : public NetworkCheckService {
 public:
  void start(std::function<void(bool)> completion) override;
  void cancel(std::function<void()> completion) override;
  void script(bool answer) { answer_ = answer; }
  int starts() const { return starts_; }

 private:
  std::atomic<bool> answer_{false};
  std::atomic<int> starts_{0};
};

class StandInRelativeMouse final : public NativeRelativeMouse {
 public:
  bool bump_mouse(std::int64_t dx, std::int64_t dy) override {
    bumps.emplace_back(dx, dy);
    return bump_answer;
  }
  bool enable(MouseDeltaChannel channel) override {
    enabled_channel = std::move(channel.channel);
    return enable_answer;
  }
  void disable() override {
    ++disables;
    enabled_channel.reset();
  }

  bool bump_answer = false;
  bool enable_answer = false;
  std::vector<std::pair<std::int64_t, std::int64_t>> bumps;
  std::shared_ptr<ui::runtime::MethodChannel> enabled_channel;
  int disables = 0;
};

}  // namespace velmora::host
