// The preference kit's controls offscreen: the short labels and symbols of section titles, the action card's texts
// by state, its guard against a second press and its recovery from a failed action, and a toggle without a
// callback that ignores presses on its whole row.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>
#include <stdexcept>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/widgets/preference_kit.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"
#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

// The light theme in its product form. Each control below gets one from here, so colours compared
// between two controls differ by their state and not by their theme.
common::ThemeData product() { return VelmoraTheme::of(ThemeContext{common::MyTheme::lightTheme()}); }

TEST(PreferenceKitRules, SectionTitlesGetTheirShortLabelsAndSymbols) {
  struct Case {
    const char* title;
    const char* label;
    const char* symbol;
  };
  // Label and symbol are looked up apart, so one can be known without the other: "Permissions"
  // keeps its own text yet gets the mouse, and "默认图像质量" gets the short label "默认画质" but only the
  // general settings symbol, while the title "默认画质" gets the monitor. An unknown or empty title
  // stays as it is and gets the settings symbol.
  for (const Case& c : std::vector<Case>{
           {"Theme", "外观模式", "palette"},
           {"主题", "外观模式", "palette"},
           {"外观", "外观", "palette"},
           {"Hardware Codec", "硬件加速", "cpu"},
           {"硬件编解码器", "硬件加速", "cpu"},
           {"服务", "后台服务", "service"},
           {"后台服务", "后台服务", "service"},
           {"录制", "录制", "record"},
           {"Default Image Quality", "默认画质", "monitor"},
           {"默认图像质量", "默认画质", "settings"},
           {"默认画质", "默认画质", "monitor"},
           {"Default Codec", "视频编码", "cpu"},
           {"连接与软件偏好", "连接行为", "settings"},
           {"双重认证", "双重认证", "shield"},
           {"Permissions", "Permissions", "mouse"},
           {"Default trackpad speed", "Default trackpad speed", "settings"},
           {"", "", "settings"},
       }) {
    EXPECT_EQ(velmora_setting_label(c.title), c.label) << c.title;
    EXPECT_EQ(velmora_settings_symbol(c.title), c.symbol) << c.title;
  }
}

TEST(PreferenceKitRules, AnActionCardsTextsFollowItsState) {
  const auto off = action_card_texts(false, false, false, std::nullopt, std::nullopt);
  EXPECT_EQ(off.hint, "点击开启");
  EXPECT_EQ(off.status, "已关闭");
  EXPECT_FALSE(off.status_primary);
  const auto on = action_card_texts(true, false, false, std::nullopt, std::nullopt);
  EXPECT_EQ(on.hint, "点击关闭");
  EXPECT_EQ(on.status, "已开启");
  EXPECT_TRUE(on.status_primary);
  const auto given = action_card_texts(true, false, false, std::string("登录电脑后自动打开"), std::string("待系统允许"));
  EXPECT_EQ(given.hint, "登录电脑后自动打开");
  EXPECT_EQ(given.status, "待系统允许");
  // Each of the two flags is enough to make the card busy, and being busy wins over texts given by
  // the owner: "x" and "y" are dropped, and the status is left empty.
  for (const auto& busy : {action_card_texts(true, true, false, std::string("x"), std::string("y")),
                           action_card_texts(false, false, true, std::nullopt, std::nullopt)}) {
    EXPECT_TRUE(busy.busy);
    EXPECT_EQ(busy.hint, "正在处理…");
    EXPECT_EQ(busy.status, "");
  }
}

class PreferenceKitTest : public ::testing::Test, public testing_qt::WithQtApp {
 protected:
  runtime::ManualScheduler scheduler;
};

TEST_F(PreferenceKitTest, AnActionRunsOnceAtATimeAndAFailureLeavesTheCardAsBefore) {
  int presses = 0;
  bool fail = false;
  // The gate holds the action at its wait until the test completes it, which gives time to look at
  // the card while it runs. It is a pointer captured by reference, so the same action picks up a
  // fresh gate on a later press.
  auto gate = std::make_shared<runtime::Completer<void>>(scheduler);
  ActionCardSpec spec;
  spec.title = "开机自动启动";
  spec.on = false;
  // The press is counted before the wait and the failure is thrown after it, so presses tells how
  // often the action was started, and an error arrives through the task rather than from the click
  // itself.
  spec.action = [&]() -> runtime::Task<void> {
    ++presses;
    runtime::Task<void> waiting = gate->task();
    co_await std::move(waiting);
    if (fail) throw std::runtime_error("refused");
  };
  VelmoraSettingActionCard card(product(), spec);
  card.show();
  EXPECT_TRUE(card.isCheckable());
  EXPECT_FALSE(card.isChecked());
  EXPECT_GE(card.minimumHeight(), 76);
  EXPECT_EQ(card.hintLabel()->text(), QStringLiteral("点击开启"));
  const QString hint_before = card.hintLabel()->text(), status_before = card.statusLabel()->text();

  // The action runs up to its wait inside the click, so the running state shows before the
  // scheduler has done anything.
  card.click();
  EXPECT_TRUE(card.running());
  EXPECT_EQ(card.hintLabel()->text(), QStringLiteral("正在处理…"));
  // isVisibleTo asks about the child in relation to the card, so the answer does not depend on
  // whether the card itself is on a screen.
  EXPECT_TRUE(card.progressRing()->isVisibleTo(&card));
  EXPECT_FALSE(card.statusLabel()->isVisibleTo(&card));
  EXPECT_FALSE(card.isChecked()) << "a press does not flip the shown value; the owner's value does";
  card.click();
  EXPECT_EQ(presses, 1) << "a second press while the action runs does nothing";
  gate->complete();
  scheduler.run_pending();
  EXPECT_FALSE(card.running());
  EXPECT_TRUE(card.isEnabled());

  // A failing action: the card is usable again at once with the texts it had.
  fail = true;
  // The first gate is already completed and would not hold the action again, so the second run
  // needs a new one.
  gate = std::make_shared<runtime::Completer<void>>(scheduler);
  card.click();
  EXPECT_EQ(presses, 2);
  gate->complete();
  scheduler.run_pending();
  EXPECT_FALSE(card.running());
  EXPECT_TRUE(card.isEnabled());
  EXPECT_EQ(card.hintLabel()->text(), hint_before);
  EXPECT_EQ(card.statusLabel()->text(), status_before);

  // The owner's busy flag blocks presses too; no action means no press at all.
  spec.busy = true;
  // Here no action is running; the card is blocked by the owner's flag alone and shows the same
  // text as during its own run.
  card.setSpec(spec);
  EXPECT_FALSE(card.isEnabled());
  EXPECT_EQ(card.hintLabel()->text(), QStringLiteral("正在处理…"));
  ActionCardSpec inert;
  inert.title = "x";
  inert.on = true;
  VelmoraSettingActionCard without(product(), inert);
  EXPECT_FALSE(without.isEnabled());
  // A card without an action still shows the owner's value: disabled, but checked.
  EXPECT_TRUE(without.isChecked());
  EXPECT_EQ(without.statusLabel()->text(), QStringLiteral("已开启"));
}

TEST_F(PreferenceKitTest, AToggleFlipsFromItsWholeRowAndIgnoresPressesWithoutACallback) {
  std::vector<bool> calls;
  VelmoraPreferenceToggle toggle(product(), "Enable clipboard", true, [&](bool v) { calls.push_back(v); });
  toggle.resize(300, 32);
  toggle.show();
  // The box takes no focus and the row does, so the control is a single tab stop and the Space key
  // below is handled by the row.
  EXPECT_EQ(toggle.box()->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(toggle.focusPolicy(), Qt::StrongFocus);
  QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(250, 16));  // on the label's side of the row
  QTest::keyClick(&toggle, Qt::Key_Space);
  toggle.box()->click();  // the box unchecks: its new value
  // Three ways to press give false each time, the opposite of the shown true. The toggle only
  // reports the wanted value and keeps showing the owner's; had the first click flipped it, the
  // second call would have been true.
  EXPECT_EQ(calls, (std::vector<bool>{false, false, false}));

  // An empty callback is what turns the toggle off as a whole, the row as well as its box.
  VelmoraPreferenceToggle fixed(product(), "Enable clipboard", false, {});
  fixed.resize(300, 32);
  fixed.show();
  QTest::mouseClick(&fixed, Qt::LeftButton, {}, QPoint(250, 16));
  EXPECT_FALSE(fixed.isEnabled());
  EXPECT_FALSE(fixed.box()->isEnabled());
  EXPECT_NE(fixed.label()->palette().color(QPalette::WindowText),
            toggle.label()->palette().color(QPalette::WindowText)) << "the label is dimmed";
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
