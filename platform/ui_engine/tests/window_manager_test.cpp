#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include "velmora/platform/ui_engine/engine_view.hpp"
#include "velmora/platform/ui_engine/window_manager.hpp"
#include "velmora/testing_qt/qt_app.hpp"

namespace velmora::platform::ui_engine {
namespace {

using velmora::testing_qt::spin_until;

struct WindowManagerFixture : velmora::testing_qt::WithQtApp, ::testing::Test {
  WindowManagerFixture() {
    view = new EngineView([](EngineView&, const std::vector<std::string>&) {}, {}, &window);
    window.setCentralWidget(view);
    plugin = std::make_shared<WindowManagerPlugin>(*view);
  }
  ManagedWindow window;
  EngineView* view = nullptr;
  std::shared_ptr<WindowManagerPlugin> plugin;
};

TEST_F(WindowManagerFixture, ReadyToShowNormalisesTheWindowAppliesOptionsThenStartsTheCallback) {
  window.show();
  window.showMaximized();
  bool callback_ran = false;
  bool applied_before_callback = false;
  WindowOptions options;
  options.size = QSize(300, 490);
  options.always_on_top = true;
  options.background = QColor(Qt::transparent);
  options.title_bar_style = TitleBarStyle::kHidden;
  runtime::Task<void> ready = plugin->wait_until_ready_to_show(options, [&]() -> runtime::Task<void> {
    applied_before_callback = window.size() == QSize(300, 490) && window.always_on_top();
    callback_ran = true;
    co_return;
  });
  EXPECT_FALSE(ready.is_ready());  // never inside the call
  ASSERT_TRUE(spin_until([&] { return ready.is_ready() && callback_ran; }));
  EXPECT_TRUE(applied_before_callback);
  EXPECT_FALSE(window.isMaximized());
  EXPECT_EQ(window.title_bar_style(), TitleBarStyle::kHidden);
  ASSERT_TRUE(window.background().has_value());
  EXPECT_EQ(window.background()->alpha(), 0);
}

TEST_F(WindowManagerFixture, OperationsActOnTheViewsWindowAndNeutralValuesWithoutOne) {
  plugin->set_title(QStringLiteral("Velmora"));
  plugin->set_opacity(0.0);
  plugin->set_prevent_close(true);
  plugin->set_resizable(false);
  plugin->show();
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Velmora"));
  EXPECT_EQ(plugin->opacity(), 0.0);
  EXPECT_TRUE(plugin->is_prevent_close());
  EXPECT_FALSE(plugin->is_resizable());
  EXPECT_TRUE(plugin->is_visible());
  std::vector<WindowEvent> events;
  runtime::Subscription listening = plugin->listen([&](WindowEvent e) { events.push_back(e); });
  plugin->close();
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(std::count(events.begin(), events.end(), WindowEvent::kCloseRequested), 1);
  plugin->hide();
  EXPECT_FALSE(plugin->is_visible());

  EngineView bare([](EngineView&, const std::vector<std::string>&) {}, {});
  WindowManagerPlugin windowless(bare);
  windowless.show();
  EXPECT_FALSE(windowless.is_visible());
  EXPECT_EQ(windowless.opacity(), 1.0);
  EXPECT_EQ(windowless.bounds(), QRect());
}

TEST_F(WindowManagerFixture, CentreUsesTheScreensAvailableArea) {
  window.resize(300, 200);
  window.show();
  plugin->center();
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_LE(std::abs(window.frameGeometry().center().x() - area.center().x()), 1);
  EXPECT_LE(std::abs(window.frameGeometry().center().y() - area.center().y()), 1);
}

}  // namespace
}  // namespace velmora::platform::ui_engine
