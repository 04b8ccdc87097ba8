// The key mapper's kinds for a held key, whatever Qt's auto-repeat marks say.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <vector>

#include "velmora/platform/ui_engine/key_events.hpp"

namespace velmora::platform::ui_engine {
namespace {

constexpr quint32 kJ = 44;  // the XKB keycode of J (evdev 36 + 8)
constexpr quint32 kK = 45;

struct Step {
  QEvent::Type type = QEvent::KeyPress;
  quint32 scan = kJ;
  bool autoRepeat = false;
  bool focusLost = false;  // instead of an event: the view lost the focus
};

// The kinds the mapper gives for the steps; "-" for an event it swallows.
std::vector<std::string> kinds_of(const std::vector<Step>& steps) {
  KeyEventMapper mapper;
  std::vector<std::string> kinds;
  for (const Step& step : steps) {
    if (step.focusLost) {
      mapper.forget_held_keys();
      continue;
    }
    const int key = step.scan == kJ ? Qt::Key_J : Qt::Key_K;
    const QString text = step.scan == kJ ? QStringLiteral("j") : QStringLiteral("k");
    const QKeyEvent event(step.type, key, Qt::NoModifier, step.scan, 0, 0, text, step.autoRepeat);
    const std::optional<EngineKeyEvent> mapped = mapper.map(event);
    if (!mapped) {
      kinds.emplace_back("-");
      continue;
    }
    switch (mapped->kind) {
      case EngineKeyKind::down: kinds.emplace_back("down"); break;
      case EngineKeyKind::repeat: kinds.emplace_back("repeat"); break;
      case EngineKeyKind::up: kinds.emplace_back("up"); break;
    }
  }
  return kinds;
}

constexpr QEvent::Type kPress = QEvent::KeyPress;
constexpr QEvent::Type kRelease = QEvent::KeyRelease;

TEST(KeyEventMapper, HeldKeyKindsDoNotDependOnQtsRepeatMarks) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases = {
      // The server sends a held key's repeats as presses only (detectable auto-repeat): Qt marks none of them.
      {"presses without marks", {{kPress}, {kPress}, {kPress}, {kRelease}}, {"down", "repeat", "repeat", "up"}},
      // Qt found each repeat's press queued behind its release and marked both.
      {"marked release and press",
       {{kPress}, {kRelease, kJ, true}, {kPress, kJ, true}, {kRelease}},
       {"down", "-", "repeat", "up"}},
      // A key pressed again after its release is a new press.
      {"press after release", {{kPress}, {kRelease}, {kPress}, {kRelease}}, {"down", "up", "down", "up"}},
      // The key went up while another widget had the focus: its next press is a new one.
      {"focus lost between", {{kPress}, {.focusLost = true}, {kPress}, {kRelease}}, {"down", "down", "up"}},
      // Each key is held on its own.
      {"two keys",
       {{kPress, kJ}, {kPress, kK}, {kPress, kJ}, {kRelease, kK}, {kPress, kK}, {kRelease, kJ}},
       {"down", "down", "repeat", "up", "down", "up"}},
      // A key without a scan code (a synthetic event) is never taken as held.
      {"no scan code", {{kPress, 0}, {kPress, 0}}, {"down", "down"}},
  };
  for (const Case& c : cases) EXPECT_EQ(kinds_of(c.steps), c.kinds) << c.name;
}

}  // namespace
}  // namespace velmora::platform::ui_engine
