// The trackpad and touch gestures' pointer messages: their shape read by Python's json, the scale changes that are
// sent and those that are not, and what the stand-in core's remote side receives (nothing from a camera view).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "velmora/ui/models/pointer_messages.hpp"

namespace velmora::ui::models {
namespace {

using nlohmann::json;

TEST(PointerMessages, PythonReadsTheShapesAndTheHeldModifiers) {
  const std::string lines = scalePointerMessage(-120) + "\n" +
                            panPointerMessage(PanPhase::start, 3, -4, {}) + "\n" +
                            panPointerMessage(PanPhase::update, 10, 20, {.ctrl = true, .command = true}) + "\n" +
                            panPointerMessage(PanPhase::end, 0, 0, {.shift = true, .alt = true}) + "\n";
  auto python = velmora::testing::run_python(
      "import json, sys\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    m = json.loads(line)\n"
      "    extra = sorted(k for k in m if k not in ('k', 'v'))\n"
      "    print(m['k'], m['v']['t'], json.dumps(m['v']['v'], sort_keys=True), [(k, m[k]) for k in extra])\n",
      {}, lines);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out,
            "touch scale -120 []\n"
            "touch pan_start {\"x\": 3, \"y\": -4} []\n"
            "touch pan_update {\"x\": 10, \"y\": 20} [('command', 'true'), ('ctrl', 'true')]\n"
            "touch pan_end {\"x\": 0, \"y\": 0} [('alt', 'true'), ('shift', 'true')]\n");
}

TEST(PointerMessages, AScaleGestureSendsItsTruncatedChangesAndZeroAtTheEnd) {
  ScaleGesture gesture;
  struct Step {
    double scale;
    std::optional<int> sent;
  } steps[] = {{1.0004, std::nullopt}, {1.0012, 1}, {1.5, 498}, {1.2, -300}, {1.2, std::nullopt}, {0.9999, -200}};
  for (const Step& step : steps) {
    auto message = gesture.update(step.scale);
    ASSERT_EQ(message.has_value(), step.sent.has_value()) << step.scale;
    if (message) {
      EXPECT_EQ(json::parse(*message)["v"]["v"], *step.sent) << step.scale;
    }
  }
  EXPECT_EQ(json::parse(gesture.end())["v"]["v"], 0);
  auto next = gesture.update(1.25);
  ASSERT_TRUE(next);
  EXPECT_EQ(json::parse(*next)["v"]["v"], 250) << "the next gesture starts at 1.0";
}

class PointerMessagesToTheCore : public bridge::testing::CoreFixture {};

TEST_F(PointerMessagesToTheCore, TheRemoteSideReceivesThemExceptFromACameraView) {
  const bridge::SessionId sid{"3b241101-e2bb-4255-8caf-4136c566a962"};
  ASSERT_TRUE(impl->sessionAddSync(sid, "123456789", false, false, false, false, false, "", false, "", false, {}));
  sendPointer(impl.get(), sid, /*isViewCamera=*/true, scalePointerMessage(5));
  sendPointer(impl.get(), sid, false, panPointerMessage(PanPhase::update, 7, 8, {.alt = true}));
  settle();
  const json input = backdoor->take_json(backdoor->parlane_test_session_state(sid.text().c_str()))["input"];
  EXPECT_EQ(input, json::array({{{"kind", "pointer"},
                                 {"msg", {{"k", "touch"}, {"v", {{"t", "pan_update"}, {"v", {{"x", 7}, {"y", 8}}}}}, {"alt", "true"}}}}}))
      << input.dump();
}

}  // namespace
}  // namespace velmora::ui::models
