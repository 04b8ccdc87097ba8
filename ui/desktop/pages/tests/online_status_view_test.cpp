// The online-status strip: the dot, message, start link and setup hint for each service state, following the
// observables the window's poll and the home page keep, and the two links' actions.

#include "velmora/ui/desktop/pages/online_status_view.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include "velmora/testing_qt/qt_app.hpp"

namespace velmora::ui::desktop::pages {
namespace {

using models::SvcStatus;

// Runs the pure status_strip_look() over a table, without a widget. The first two rows keep a
// stopped service from being masked by its last known status: stopped with ready still gives the
// orange dot and the start link. The last three rows differ only in the server and incoming_only
// flags, and just one pair of values gives the hint.
TEST(StatusStripLook, AStoppedServiceWinsAndTheHintNeedsThePublicServerWhileReady) {
  struct Case {
    bool stopped;
    SvcStatus status;
    bool public_server;
    bool incoming_only;
    StatusDot dot;
    const char* message;
    bool start, hint;
  };
  const Case cases[] = {
      {true, SvcStatus::ready, true, false, StatusDot::orange, "Service is not running", true, false},
      {true, SvcStatus::notReady, false, false, StatusDot::orange, "Service is not running", true, false},
      {false, SvcStatus::connecting, true, false, StatusDot::orange, "connecting_status", false, false},
      {false, SvcStatus::notReady, true, false, StatusDot::red, "not_ready_status", false, false},
      {false, SvcStatus::ready, true, false, StatusDot::green, "Ready", false, true},
      {false, SvcStatus::ready, false, false, StatusDot::green, "Ready", false, false},
      {false, SvcStatus::ready, true, true, StatusDot::green, "Ready", false, false},
  };
  for (const Case& c : cases) {
    const StatusStripLook look = status_strip_look(c.stopped, c.status, c.public_server, c.incoming_only);
    // Three rows share the message "Ready", so the flags are added to tell them apart in a
    // failure: "Ready public in" is the last row.
    const std::string what = std::string(c.message) + (c.public_server ? " public" : "") + (c.incoming_only ? " in" : "");
    EXPECT_EQ(look.dot, c.dot) << what;
    EXPECT_EQ(look.message, c.message) << what;
    EXPECT_EQ(look.startLink, c.start) << what;
    EXPECT_EQ(look.setupHint, c.hint) << what;
  }
}

// The observables are declared before the view that holds pointers to them, so they are destroyed
// after it.
TEST(OnlineStatusViewTest, TheStripFollowsItsObservablesAndItsLinksAct) {
  testing_qt::qt_app();
  runtime::Observable<bool> stopped{false};
  runtime::Observable<SvcStatus> status{SvcStatus::notReady};
  runtime::Observable<bool> public_server{true};
  int starts = 0, plans = 0, told = 0;
  OnlineStatusView::Deps d;
  d.svcStopped = &stopped;
  d.status = &status;
  d.usingPublicServer = &public_server;
  // The brackets prove that a text went through translate. In ", <setup_server_tip>" the comma
  // stands outside them, so the view adds it after translating.
  d.translate = [](const std::string& key) { return "<" + key + ">"; };
  d.startService = [&] { ++starts; };
  d.openServerPlans = [&] { ++plans; };
  d.onSvcStatusChanged = [&] { ++told; };
  OnlineStatusView view(std::move(d));
  // Needed for the isVisible() checks below: a child of a window that was never shown reports
  // false whatever its own state.
  view.show();
  EXPECT_EQ(view.message()->text().toStdString(), "<not_ready_status>");
  EXPECT_EQ(view.height(), 42);
  status.set(SvcStatus::ready);
  EXPECT_EQ(view.message()->text().toStdString(), "<Ready>");
  ASSERT_TRUE(view.setupHint()->isVisible());
  EXPECT_EQ(view.setupHint()->text().toStdString(), ", <setup_server_tip>");
  QTest::mouseClick(view.setupHint(), Qt::LeftButton);
  EXPECT_EQ(plans, 1);
  stopped.set(true);
  EXPECT_EQ(view.message()->text().toStdString(), "<Service is not running>");
  EXPECT_FALSE(view.setupHint()->isVisible());
  ASSERT_TRUE(view.startLink()->isVisible());
  QTest::mouseClick(view.startLink(), Qt::LeftButton);
  EXPECT_EQ(starts, 1);
  // One for the build in the constructor, one for ready and one for stopped. The two link clicks
  // add none.
  EXPECT_EQ(told, 3) << "told at each build of the message";
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
