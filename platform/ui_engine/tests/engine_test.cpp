/*
 * Drives an EngineView hosted in a ManagedWindow, then the window's close, move and resize rules
 * on their own. The view's entry callback is deferred to the event loop, so a host can register
 * channels and plugins between constructing the view and the first turn. Results come back through
 * locals captured by reference, and the tests turn the loop by hand before reading them. Each test
 * calls qt_app() before it makes a widget.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>

#include "velmora/platform/ui_engine/engine_view.hpp"
#include "velmora/platform/ui_engine/managed_window.hpp"
#include "velmora/testing_qt/qt_app.hpp"

namespace velmora::platform::ui_engine {
namespace {

using velmora::testing_qt::qt_app;
using velmora::testing_qt::spin_turns;
using velmora::testing_qt::spin_until;

TEST(EngineView, EntryRunsAfterTheHostSetUpAndSeesItsPlugins) {
  qt_app();
  ManagedWindow window;
  std::vector<std::string> seen_args;
  bool saw_plugin = false;
  bool saw_channel = false;
  auto* view = new EngineView(
      [&](EngineView& engine, const std::vector<std::string>& args) {
        seen_args = args;
        // Both lookups ask for things registered only after the constructor returned, so they
        // succeed only if the entry runs late enough.
        saw_plugin = find_plugin<PlaceholderPlugin>(engine.ui(), PluginKind::kPathProvider) != nullptr;
        saw_channel = engine.messenger().has_handler(runtime::MessengerEnd::kHost, "host");
        engine.set_root_widget(new QLabel(QStringLiteral("root")));
      },
      {"--cm"}, &window);
  // The window owns its central widget and deletes it, so the test never deletes the view.
  window.setCentralWidget(view);
  // The host's set-up right after creating the view, before the event loop turns.
  auto registrar = view->registrar("ParlanePlugin");
  registrar.messenger().set_handler(runtime::MessengerEnd::kHost, "host",
                                    [](const runtime::MethodCall&, runtime::ReplySink r) { r.success(); });
  registrar.add_plugin(std::make_shared<PlaceholderPlugin>(PluginKind::kPathProvider));
  // Still empty here: neither the constructor nor the registrations ran the entry. The arguments
  // double as the "has run" flag, which works because the list passed in is not empty.
  EXPECT_TRUE(seen_args.empty());
  ASSERT_TRUE(spin_until([&] { return !seen_args.empty(); }));
  EXPECT_EQ(seen_args, (std::vector<std::string>{"--cm"}));
  EXPECT_TRUE(saw_plugin);
  EXPECT_TRUE(saw_channel);
  EXPECT_EQ(view->plugin_kinds(), (std::vector<PluginKind>{PluginKind::kPathProvider}));
  EXPECT_EQ(view->registrar_keys(), (std::vector<std::string>{"ParlanePlugin"}));
  EXPECT_EQ(view->host_window(), &window);
  ASSERT_NE(view->root_widget(), nullptr);
  EXPECT_EQ(view->root_widget()->parentWidget(), view);
}

TEST(EngineView, ABareViewIsInNoWindowAndItsEntryDoesNotRunAfterItIsGone) {
  qt_app();
  bool ran = false;
  {
    // `ran` outlives the view, so an entry still queued after the view's destruction would be
    // caught by the turns below.
    EngineView bare([&](EngineView&, const std::vector<std::string>&) { ran = true; }, {});
    EXPECT_EQ(bare.host_window(), nullptr);
  }
  spin_turns();
  EXPECT_FALSE(ran);
}

TEST(ManagedWindow, PreventCloseHoldsTheCloseAndReportsIt) {
  qt_app();
  ManagedWindow window;
  std::vector<WindowEvent> events;
  QObject::connect(&window, &ManagedWindow::window_event, [&](WindowEvent e) { events.push_back(e); });
  window.show();
  window.set_prevent_close(true);
  EXPECT_FALSE(window.close());
  EXPECT_TRUE(window.isVisible());
  EXPECT_NE(std::find(events.begin(), events.end(), WindowEvent::kCloseRequested), events.end());
  // The prevent-close flag is still set here, so close_now() has to get past it.
  window.close_now();
  EXPECT_FALSE(window.isVisible());
  EXPECT_NE(std::find(events.begin(), events.end(), WindowEvent::kClosed), events.end());

  window.set_movable(false);
  EXPECT_FALSE(window.move_if_movable(QPoint(10, 10)));
  window.set_movable(true);
  EXPECT_TRUE(window.move_if_movable(QPoint(10, 10)));
}

TEST(ManagedWindow, ANewSizeOfAWindowThatIsNotResizableStaysFixed) {
  qt_app();
  ManagedWindow window;
  window.set_frame(QRect(20, 30, 400, 300));
  EXPECT_EQ(window.frame(), QRect(20, 30, 400, 300));
  EXPECT_NE(window.minimumSize(), window.maximumSize());  // resizable: no fixed size
  window.set_resizable(false);
  // Qt clamps a resize to the minimum and maximum sizes. Bounds left at 400x300 would hold the
  // window there, so both must move to 320x240 with the new size.
  window.set_size(QSize(320, 240));
  EXPECT_EQ(window.size(), QSize(320, 240));
  EXPECT_EQ(window.minimumSize(), QSize(320, 240));
  EXPECT_EQ(window.maximumSize(), QSize(320, 240));
  window.set_resizable(true);
  window.set_size(QSize(500, 400));
  EXPECT_EQ(window.size(), QSize(500, 400));
  EXPECT_NE(window.minimumSize(), window.maximumSize());
}

}  // namespace
}  // namespace velmora::platform::ui_engine
