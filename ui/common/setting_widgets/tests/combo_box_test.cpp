// The settings' drop-down offscreen: the value shown first (a key not among the keys shows the first value), a
// choice of the shown value that calls nothing, a choice of another that passes its key on, a disabled box that
// never calls, the product form's select made anew for each value, and the frame by the product look (the theme's
// marker or the window's).

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QMenu>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/setting_widgets/combo_box.hpp"
#include "velmora/ui/common/views/qt_theme.hpp"
#include "velmora/ui/desktop/widgets/preference_sections.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

namespace velmora::ui::common::setting_widgets {
namespace {

ThemeData product_theme() {
  return desktop::widgets::VelmoraTheme::of(desktop::widgets::ThemeContext{MyTheme::lightTheme()});
}

ComboBoxSpec modes(std::vector<std::string>* changed, std::string initial, bool product) {
  ComboBoxSpec spec;
  spec.keys = {"password", "click", ""};
  spec.values = {"Accept sessions via password", "Accept sessions via click", "Accept sessions via both"};
  spec.initialKey = std::move(initial);
  spec.onChanged = [changed](const std::string& key) { changed->push_back(key); };
  spec.productStyle = product;
  return spec;
}

TEST(ComboBoxRules, TheInitialKeyPicksItsValueAndAnUnknownKeyTheFirst) {
  std::vector<std::string> changed;
  EXPECT_EQ(combo_initial_value(modes(&changed, "click", false)), "Accept sessions via click");
  EXPECT_EQ(combo_initial_value(modes(&changed, "", false)), "Accept sessions via both");
  EXPECT_EQ(combo_initial_value(modes(&changed, "password-click", false)), "Accept sessions via password");
  EXPECT_EQ(combo_initial_value(ComboBoxSpec{}), "");
}

TEST(ComboBoxRules, TheFrameFollowsTheProductLook) {
  const ComboFrame product = combo_frame(product_theme(), true, true);
  EXPECT_EQ(product.height, 48);
  EXPECT_EQ(product.radius, 12);
  EXPECT_EQ(product.border, with_opacity(product_theme().colorScheme.onSurface, 7));
  ASSERT_TRUE(product.fill.has_value());
  const ThemeData upstream = MyTheme::lightTheme();
  const ComboFrame plain = combo_frame(upstream, true, false);
  EXPECT_EQ(plain.height, 42);
  EXPECT_EQ(plain.radius, 8);
  EXPECT_EQ(plain.border, upstream.colorExtension->comboBorder);
  EXPECT_FALSE(plain.fill.has_value());
  EXPECT_EQ(combo_frame(upstream, false, false).border, 0xFFCCCCCCu);
}

// The product look is the theme's marker or the window's: an upstream-themed box inside a window drawn in the
// product look takes the product's frame once shown, and the same box in an upstream window keeps its own.
TEST(ComboBox, TheDropDownTakesTheProductFrameFromItsThemeOrItsWindow) {
  velmora::testing_qt::qt_app();
  std::vector<std::string> changed;
  for (bool product_window : {false, true}) {
    QWidget window;
    views::apply_theme(window, product_window ? product_theme() : MyTheme::lightTheme());
    auto* combo = new ComboBox(MyTheme::lightTheme(), modes(&changed, "click", false), &window);
    window.resize(400, 100);
    window.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(combo->productLook(), product_window);
    EXPECT_EQ(combo->height(), product_window ? 48 : 42);
  }
  ComboBox own(product_theme(), modes(&changed, "click", false));
  EXPECT_TRUE(own.productLook());
  EXPECT_EQ(own.height(), 48);
}

TEST(ComboBox, ChoosingTheShownValueCallsNothingAndAnotherPassesItsKey) {
  velmora::testing_qt::qt_app();
  std::vector<std::string> changed;
  ComboBox combo(MyTheme::lightTheme(), modes(&changed, "nothing-like-it", false));
  ASSERT_NE(combo.box(), nullptr);
  EXPECT_EQ(combo.select(), nullptr);
  EXPECT_EQ(combo.box()->currentText().toStdString(), "Accept sessions via password");
  EXPECT_EQ(combo.height(), 42);
  combo.choose("Accept sessions via password");
  EXPECT_TRUE(changed.empty());
  // The box's own activation is a choice like any other.
  emit combo.box()->activated(2);
  EXPECT_EQ(changed, std::vector<std::string>{""});
  EXPECT_EQ(combo.shownValue(), "Accept sessions via both");
  EXPECT_EQ(combo.box()->currentIndex(), 2);
  emit combo.box()->activated(2);
  EXPECT_EQ(changed.size(), 1u);
}

TEST(ComboBox, ADisabledBoxNeverCalls) {
  velmora::testing_qt::qt_app();
  for (bool product : {false, true}) {
    std::vector<std::string> changed;
    ComboBoxSpec spec = modes(&changed, "click", product);
    spec.enabled = false;
    ComboBox combo(product_theme(), std::move(spec));
    combo.choose("Accept sessions via both");
    EXPECT_TRUE(changed.empty()) << product;
    EXPECT_EQ(combo.shownValue(), "Accept sessions via click");
    if (product) {
      ASSERT_NE(combo.select(), nullptr);
      EXPECT_FALSE(combo.select()->isEnabled());
    } else {
      EXPECT_FALSE(combo.box()->isEnabled());
    }
  }
}

TEST(ComboBox, TheProductFormIsTheKitsSelectMadeAnewForEachValue) {
  velmora::testing_qt::qt_app();
  std::vector<std::string> changed;
  ComboBox combo(product_theme(), modes(&changed, "click", true));
  ASSERT_NE(combo.select(), nullptr);
  EXPECT_EQ(combo.box(), nullptr);
  EXPECT_EQ(combo.select()->current(), "Accept sessions via click");
  combo.resize(400, 60);
  combo.show();
  // The kit's select calls back also for its current value: the combo box then does nothing.
  combo.select()->open();
  ASSERT_NE(combo.select()->menu(), nullptr);
  QList<QAction*> items = combo.select()->menu()->actions();
  ASSERT_EQ(items.size(), 3);
  items[1]->trigger();
  EXPECT_TRUE(changed.empty());
  combo.select()->menu()->close();
  QCoreApplication::processEvents();
  combo.select()->open();
  ASSERT_NE(combo.select()->menu(), nullptr);
  combo.select()->menu()->actions()[0]->trigger();
  EXPECT_EQ(changed, std::vector<std::string>{"password"});
  EXPECT_EQ(combo.shownValue(), "Accept sessions via password");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_NE(combo.select(), nullptr);
  EXPECT_EQ(combo.select()->current(), "Accept sessions via password");
  EXPECT_EQ(combo.findChildren<desktop::widgets::VelmoraPreferenceSelect*>().size(), 1);
}

}  // namespace
}  // namespace velmora::ui::common::setting_widgets
