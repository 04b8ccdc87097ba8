#pragma once
// A session window against the stand-in core: the binding, the dialogs drawn by a recorder, the window's registry
// and state, and a session object (FFI) whose remote side the tests script through the core's backdoor.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "velmora/ui/common/dialog_body.hpp"
#include "velmora/ui/common/toast.hpp"
#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::models::testing {

// Two displays side by side, as a peer lists them, each with its id.
inline const nlohmann::json kTwoDisplays =
    nlohmann::json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"velmora_display_id", 5}},
                           {{"x", 1920}, {"y", 0}, {"width", 1280}, {"height", 1024}, {"velmora_display_id", 7}}});
// Three displays side by side, without ids.
inline const nlohmann::json kThreeDisplays = nlohmann::json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}},
                                                                    {{"x", 1920}, {"y", 0}, {"width", 1280}, {"height", 1024}},
                                                                    {{"x", 3200}, {"y", 0}, {"width", 800}, {"height", 600}}});

class RecordingOverlay final : public common::OverlayTarget {
 public:
  void insert(common::DialogEntry& entry) override { shown.push_back(&entry); }
  void remove(common::DialogEntry& entry) override { std::erase(shown, &entry); }
  void rebuild(common::DialogEntry&) override {}
  bool dark() const override { return false; }
  std::vector<common::DialogEntry*> shown;
};

// The nodes of kind T in a dialog's title, content and actions.
template <class T>
void collect(const common::Node& node, std::vector<const T*>& out) {
  if (const auto* found = std::get_if<T>(&node.v)) out.push_back(found);
  if (const auto* flex = std::get_if<common::FlexNode>(&node.v)) {
    for (const common::Node& child : flex->children) collect(child, out);
  }
  if (const auto* box = std::get_if<common::BoxNode>(&node.v)) {
    for (const common::Node& child : box->child) collect(child, out);
  }
}
template <class T>
std::vector<const T*> find_all(const common::CustomAlertDialog& dialog) {
  std::vector<const T*> out;
  if (dialog.title) collect(*dialog.title, out);
  collect(dialog.content, out);
  if (dialog.actions) {
    for (const common::Node& node : *dialog.actions) collect(node, out);
  }
  return out;
}

class SessionFixture : public bridge::testing::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    env.scheduler = &scheduler;
    env.toasts = &toasts;
    env.core = [this] { return impl.get(); };
    env.log = [this](const std::string& line) { log.push_back(line); };
    env.closeTab = [this](std::optional<std::string> id) -> velmora::Result<void, std::string> {
      closed_tabs.push_back(id.value_or("<selected>"));
      return {};
    };
  }
  void TearDown() override {
    if (ffi) ffi->dialogManager().dismissAll();
    ffi.reset();
    settle();
    CoreFixture::TearDown();
  }

  // A session object whose dialogs the recorder draws.
  std::shared_ptr<FFI> make_session(const std::string& sessionId = "3b241101-e2bb-4255-8caf-4136c566a962") {
    ffi = FFI::create(context, bridge::SessionId(sessionId));
    ffi->dialogManager().keyState().setOverlay(&overlay);
    return ffi;
  }
  // Starts the session for `peer` and lets the stream open.
  void start(const std::string& peer, StartOptions options = {}) {
    make_session();
    ffi->start(peer, std::move(options));
    settle();
  }
  const std::string& sid() const { return ffi->sessionId().text(); }

  void push(const nlohmann::json& event) { push_text(event.dump()); }
  void push_text(const std::string& text) {
    ASSERT_TRUE(backdoor->parlane_test_push_session_event(sid().c_str(), text.c_str())) << text;
    settle();
  }
  // Moves the manual clock by `ms` in 50 ms steps, letting the core answer in between.
  void drive(int ms) {
    for (int t = 0; t < ms; t += 50) {
      scheduler.advance(std::chrono::milliseconds(50));
      settle();
    }
  }
  std::vector<std::string> tags() const { return ffi->dialogManager().tags(); }
  const common::CustomAlertDialog* top() const {
    auto* entry = ffi->dialogManager().top();
    return entry ? &entry->body() : nullptr;
  }
  bool logged(const std::string& part) const {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::size_t calls(const std::string& fn) const { return backdoor->calls_of(fn).size(); }

  RecordingOverlay overlay;
  common::BackNavigation back;
  common::ToastLayer toasts{scheduler};
  common::DialogEnvironment env;
  runtime::ObjectRegistry registry;
  StateGlobal stateGlobal;
  std::vector<std::string> log, closed_tabs;
  SessionContext context{scheduler, env, back, registry, stateGlobal, WindowRole::kRemoteDesktop,
                         [this](const std::string& line) { log.push_back(line); }, {}};
  std::shared_ptr<FFI> ffi;
};

// A "peer_info" event as the core sends it: every structured field is a JSON text.
inline nlohmann::json peer_info_event(const nlohmann::json& displays, int current = 0) {
  return {{"name", "peer_info"},
          {"version", "1.3.0"},
          {"username", "ada"},
          {"hostname", "lab-mac"},
          {"platform", "Mac OS"},
          {"sas_enabled", "false"},
          {"current_display", std::to_string(current)},
          {"displays", displays.dump()},
          {"features", nlohmann::json{{"privacy_mode", true}}.dump()},
          {"resolutions", nlohmann::json{{"resolutions", {{{"width", 1280}, {"height", 720}}, {{"width", 1920}, {"height", 1080}}}}}.dump()},
          {"platform_additions", nlohmann::json{{"is_wayland", false}}.dump()}};
}

}  // namespace velmora::ui::models::testing
