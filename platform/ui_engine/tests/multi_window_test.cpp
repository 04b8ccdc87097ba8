#include <gtest/gtest.h>

#include <QPointer>

#include "velmora/platform/ui_engine/multi_window.hpp"
#include "velmora/testing_qt/qt_app.hpp"

namespace velmora::platform::ui_engine {
namespace {

using velmora::testing_qt::spin_turns;
using velmora::testing_qt::spin_until;

// Each engine records its launch arguments and answers "whoami" with its id and the caller's.
struct MultiWindowTest : velmora::testing_qt::WithQtApp, ::testing::Test {
  MultiWindowTest() {
    host = std::make_unique<MultiWindowHost>([this](EngineView& view, const std::vector<std::string>& args) {
      launches.push_back(args);
      auto multi = find_plugin<MultiWindow>(view.ui(), PluginKind::kMultiWindow);
      ASSERT_NE(multi, nullptr);
      const WindowId own = multi->window_id();
      multi->set_method_handler([own](const runtime::MethodCall& call, WindowId from, runtime::ReplySink reply) {
        if (call.method != "whoami") {
          reply.not_implemented();
          return;
        }
        reply.success(runtime::Value::list({own, from, call.arguments}));
      });
    });
    main_window = std::make_unique<ManagedWindow>();
    main_view = new EngineView([](EngineView&, const std::vector<std::string>&) {}, {}, main_window.get());
    main_window->setCentralWidget(main_view);
    main_multi = host->attach_main_window(*main_window, *main_view);
  }
  ~MultiWindowTest() override {
    host.reset();
    main_window.reset();
  }

  std::unique_ptr<MultiWindowHost> host;
  std::unique_ptr<ManagedWindow> main_window;
  EngineView* main_view = nullptr;
  std::shared_ptr<MultiWindow> main_multi;
  std::vector<std::vector<std::string>> launches;
};

TEST_F(MultiWindowTest, SubWindowsGetIncreasingIdsTheirLaunchArgumentsAndTheHostCallbackFirst) {
  std::vector<std::string> order;
  host->set_sub_window_created([&](EngineView& view) {
    order.push_back("callback " + view.launch_arguments()[1]);
    EXPECT_TRUE(launches.empty() || launches.back()[1] != view.launch_arguments()[1]);
  });
  const WindowId first = main_multi->create_window(R"({"type":1,"id":"123"})");
  const WindowId second = main_multi->create_window("");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  ASSERT_TRUE(spin_until([&] { return launches.size() == 2; }));
  EXPECT_EQ(launches[0], (std::vector<std::string>{"multi_window", "1", R"({"type":1,"id":"123"})"}));
  EXPECT_EQ(launches[1], (std::vector<std::string>{"multi_window", "2", ""}));
  EXPECT_EQ(order, (std::vector<std::string>{"callback 1", "callback 2"}));
  EXPECT_EQ(host->sub_window_ids(), (std::vector<WindowId>{1, 2}));
  // Sub-windows start hidden; the UI shows them through their controller.
  auto controller = main_multi->controller(1);
  ASSERT_TRUE(controller.has_value());
  EXPECT_FALSE(controller->is_visible());
  controller->set_frame(QRect(0, 0, 1300, 740));
  controller->show();
  EXPECT_TRUE(controller->is_visible());
  EXPECT_EQ(controller->frame().size(), QSize(1300, 740));
}

TEST_F(MultiWindowTest, MethodCallsBetweenWindowsAnswerThroughTasksWithTheCallersId) {
  const WindowId sub = main_multi->create_window("{}");
  ASSERT_TRUE(spin_until([&] { return launches.size() == 1; }));
  auto sub_multi = find_plugin<MultiWindow>(host->view(sub)->ui(), PluginKind::kMultiWindow);

  runtime::Task<runtime::Reply> to_sub = main_multi->invoke_method(sub, "whoami", "hello");
  runtime::Task<runtime::Reply> unknown_method = main_multi->invoke_method(sub, "nothing");
  runtime::Task<runtime::Reply> to_missing = main_multi->invoke_method(42, "whoami");
  runtime::Task<runtime::Reply> to_main_without_handler = sub_multi->invoke_method(kMainWindowId, "whoami");
  EXPECT_FALSE(to_sub.is_ready());
  ASSERT_TRUE(spin_until([&] {
    return to_sub.is_ready() && unknown_method.is_ready() && to_missing.is_ready() &&
           to_main_without_handler.is_ready();
  }));
  EXPECT_EQ(to_sub.result(), runtime::Reply::success(runtime::Value::list({sub, kMainWindowId, "hello"})));
  EXPECT_TRUE(unknown_method.result().is_not_implemented());
  ASSERT_TRUE(to_missing.result().is_error());
  EXPECT_EQ(to_missing.result().error().code, "-1");
  EXPECT_TRUE(to_main_without_handler.result().is_not_implemented());
}

TEST_F(MultiWindowTest, ClosingASubWindowDestroysItsEngineAndForgetsItsId) {
  const WindowId sub = main_multi->create_window("{}");
  ASSERT_TRUE(spin_until([&] { return launches.size() == 1; }));
  QPointer<EngineView> view = host->view(sub);
  auto controller = main_multi->controller(sub);
  controller->set_prevent_close(true);
  controller->show();
  controller->close();  // closes for good even with prevent-close on
  ASSERT_TRUE(spin_until([&] { return view.isNull(); }));
  EXPECT_TRUE(host->sub_window_ids().empty());
  EXPECT_FALSE(controller->exists());
  controller->show();  // a controller of a gone window does nothing
  runtime::Task<runtime::Reply> late = main_multi->invoke_method(sub, "whoami");
  ASSERT_TRUE(spin_until([&] { return late.is_ready(); }));
  EXPECT_TRUE(late.result().is_error());
}

TEST_F(MultiWindowTest, AReplyToAWindowThatWentAwayIsDropped) {
  const WindowId sub = main_multi->create_window("{}");
  ASSERT_TRUE(spin_until([&] { return launches.size() == 1; }));
  auto sub_multi = find_plugin<MultiWindow>(host->view(sub)->ui(), PluginKind::kMultiWindow);
  bool answered = false;
  main_multi->set_method_handler([&](const runtime::MethodCall&, WindowId, runtime::ReplySink reply) {
    // Answer only after the caller is gone.
    host->controller(sub)->close();
    answered = reply.success(true);
  });
  auto waiting = sub_multi->invoke_method(kMainWindowId, "late");
  waiting.cancel();  // its window goes, and with it every task of the window
  sub_multi.reset();
  ASSERT_TRUE(spin_until([&] { return answered; }));
  spin_turns();
  EXPECT_TRUE(host->sub_window_ids().empty());
}

}  // namespace
}  // namespace velmora::platform::ui_engine
