// The overlay dialog manager's rules, without a display: tags, closing from inside and outside, one dialog per
// tag, the mask's click rule, the keyboard rules of the dialog body, back navigation and the busy dialog.

#include <gtest/gtest.h>

#include "dialog_test_support.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::common {
namespace {

using testing::DialogWindow;

// Handlers left out stay empty std::functions, and the body's keyboard rules depend on that: a
// dialog from a bare plain() has no onSubmit, so it does not take Enter.
CustomAlertDialog plain(std::function<void()> submit = {}, std::function<void()> cancel = {}) {
  CustomAlertDialog d;
  d.content = text("body");
  d.onSubmit = std::move(submit);
  d.onCancel = std::move(cancel);
  return d;
}

// One counter serves both kinds of dialog: two show calls take "0" and "1", so showLoading gets
// "2" and returns it as the handle to its entry.
TEST(OverlayDialogManager, AutomaticTagsCountFromZeroAcrossShowAndShowLoading) {
  DialogWindow w;
  auto a = w.manager.show<bool>([](DialogControls<bool>&) { return plain(); });
  auto b = w.manager.show<bool>([](DialogControls<bool>&) { return plain(); });
  const std::string loading = w.manager.showLoading("Waiting", {}, false, w.env.translate);
  EXPECT_EQ(w.manager.tags(), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(loading, "2");
  EXPECT_EQ(w.overlay.shown.size(), 3u) << "each dialog has its own entry, newest on top";
  EXPECT_EQ(w.overlay.shown.back(), w.manager.entry("2"));
}

TEST(OverlayDialogManager, CloseCompletesWithTheResultAndDismissAllWithNone) {
  DialogWindow w;
  // The controls reach the test only through the builder's argument, so a copy is kept here. The
  // optional lets it be declared before show has produced one.
  std::optional<DialogControls<int>> controls;
  auto answered = w.manager.show<int>([&](DialogControls<int>& c) {
    controls.emplace(c);
    return plain();
  }, {.tag = "answer"});
  auto dismissed = w.manager.show<int>([](DialogControls<int>&) { return plain(); }, {.tag = "other"});
  controls->close(42);
  // Closing and completing are checked only after the scheduler has run its pending work, so a
  // test that reads the task must run it first.
  w.scheduler.run_pending();
  ASSERT_TRUE(answered.is_ready());
  // The result has two layers: the outer one says whether the task failed, the inner optional
  // holds the answer. A dismissed dialog is therefore a success with nullopt, not an error.
  EXPECT_EQ(answered.result().value(), std::optional<int>(42));
  EXPECT_FALSE(w.manager.existing("answer")) << "the tag is free once its dialog is gone";
  w.manager.dismissAll();
  w.scheduler.run_pending();
  ASSERT_TRUE(dismissed.is_ready());
  EXPECT_EQ(dismissed.result().value(), std::nullopt);
  EXPECT_TRUE(w.manager.tags().empty());
  EXPECT_TRUE(w.overlay.shown.empty());
  EXPECT_EQ(w.back.has("answer") || w.back.has("other"), false) << "back interceptors go with their dialogs";
}

TEST(OverlayDialogManager, ShowingATagAgainClosesTheEarlierDialog) {
  DialogWindow w;
  auto first = w.manager.show<bool>([](DialogControls<bool>&) { return plain(); }, {.tag = "same"});
  // The second show takes over the tag and ends the first dialog as a dismissal would, with no
  // result. Only the second entry is then left on the overlay, and dismissByTag reaches that one.
  auto second = w.manager.show<bool>([](DialogControls<bool>&) { return plain(); }, {.tag = "same"});
  w.scheduler.run_pending();
  ASSERT_TRUE(first.is_ready()) << "the earlier dialog would otherwise stay on screen with nothing to close it";
  EXPECT_EQ(first.result().value(), std::nullopt);
  EXPECT_EQ(w.overlay.shown.size(), 1u);
  w.manager.dismissByTag("same");
  w.scheduler.run_pending();
  EXPECT_TRUE(second.is_ready());
  EXPECT_TRUE(w.overlay.shown.empty());
}

TEST(OverlayDialogManager, WithoutAnOverlayTheTaskFailsAtOnceAndNothingIsShown) {
  DialogWindow w;
  // Taking the page's overlay away leaves show nowhere to insert an entry. The task must then be
  // ready without a scheduler run, carry kNoOverlayError and leave no tag behind.
  w.manager.keyState().setOverlay(nullptr);
  auto shown = w.manager.show<bool>([](DialogControls<bool>&) { return plain(); });
  ASSERT_TRUE(shown.is_ready());
  ASSERT_FALSE(shown.result());
  EXPECT_EQ(shown.result().error(), kNoOverlayError);
  EXPECT_TRUE(w.manager.tags().empty());
  // The window's root overlay serves while no page registered one.
  w.manager.keyState().setRootOverlay([&]() -> OverlayTarget* { return &w.overlay; });
  auto again = w.manager.show<bool>([](DialogControls<bool>&) { return plain(); });
  // A task that is not ready means the dialog is open and waiting for an answer, unlike the failed
  // call above, which was ready at once.
  EXPECT_FALSE(again.is_ready());
  EXPECT_EQ(w.overlay.shown.size(), 1u);
}

TEST(OverlayDialogManager, OnlyAReleaseOnTheMaskClosesAndOnlyWithClickMaskDismiss) {
  struct Case {
    bool mask_dismiss;
    bool inside;
    bool closes;
  };
  // The four cases cover both switches. Only a mask release with no inside release before it, on a
  // dialog with clickMaskDismiss, closes at the first try.
  for (const Case c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}, Case{false, true, false}}) {
    DialogWindow w;
    auto shown = w.manager.show<bool>([](DialogControls<bool>&) { return plain(); },
                                      {.tag = "d", .clickMaskDismiss = c.mask_dismiss});
    DialogEntry* entry = w.manager.entry("d");
    // The inside release has to be reported before the mask's, because it sets the flag that makes
    // the next mask release count as a click on the dialog itself.
    if (c.inside) entry->pointer_up_inside();
    entry->pointer_up_on_mask();
    w.scheduler.run_pending();
    EXPECT_EQ(shown.is_ready(), c.closes) << c.mask_dismiss << c.inside;
    // The entry is used again only while its dialog is still open; after a close the pointer must
    // not be touched.
    if (!c.closes) {
      // The flag is cleared by every release: a following release on the mask alone decides again.
      entry->pointer_up_on_mask();
      w.scheduler.run_pending();
      // With the flag cleared, clickMaskDismiss alone decides. The case {true, true} stayed open
      // at the first release and closes now, while the two cases without clickMaskDismiss stay
      // open again.
      EXPECT_EQ(shown.is_ready(), c.mask_dismiss) << "second release";
    }
  }
}

TEST(OverlayDialogManager, EnterSubmitsUntilTabAndEscIsAlwaysConsumed) {
  DialogWindow w;
  int submits = 0, cancels = 0;
  auto shown = w.manager.show<bool>([&](DialogControls<bool>&) {
    return plain([&] { ++submits; }, [&] { ++cancels; });
  }, {.tag = "k"});
  DialogEntry* entry = w.manager.entry("k");
  EXPECT_TRUE(entry->key_event(kKeyEnter, true));
  EXPECT_TRUE(entry->key_event(kKeyEnter, false)) << "the release is consumed too";
  EXPECT_TRUE(entry->key_event(kKeyKeypadEnter, true));
  // Return and the keypad's Enter each submit once on the press. The release in between was
  // consumed without submitting, otherwise this would be 3.
  EXPECT_EQ(submits, 2);
  EXPECT_TRUE(entry->key_event(kKeyTab, true));
  EXPECT_FALSE(entry->key_event(kKeyEnter, true)) << "after Tab, Enter goes to the focused control";
  EXPECT_EQ(submits, 2);
  // Tab's effect lasts only as long as the current build of the body, so setState brings Enter
  // back to submitting without any other key.
  entry->setState();
  EXPECT_TRUE(entry->key_event(kKeyEnter, true)) << "a rebuild starts with a new Tab flag";
  EXPECT_EQ(submits, 3);
  EXPECT_TRUE(entry->key_event(kKeyEscape, true));
  EXPECT_EQ(cancels, 1);

  auto bare = w.manager.show<bool>([](DialogControls<bool>&) { return plain(); }, {.tag = "bare"});
  DialogEntry* without = w.manager.entry("bare");
  EXPECT_TRUE(without->key_event(kKeyEscape, true)) << "Esc without onCancel is consumed and closes nothing";
  // Without onSubmit there is nothing for Enter to do, so it is passed on, whereas Esc is
  // swallowed even without a handler.
  EXPECT_FALSE(without->key_event(kKeyEnter, true));
  EXPECT_TRUE(w.manager.existing("bare"));
}

TEST(OverlayDialogManager, BackNavigationIsConsumedByTheNewestDialogAndClosesOnlyWithBackDismiss) {
  DialogWindow w;
  auto keeps = w.manager.show<bool>([](DialogControls<bool>&) { return plain(); }, {.tag = "keeps"});
  EXPECT_TRUE(w.back.navigate_back()) << "consumed";
  EXPECT_TRUE(w.manager.existing("keeps"));
  // Two dialogs are open now, and one back press reaches the newer one alone. It closes "goes"
  // because of backDismiss and leaves "keeps" untouched.
  auto goes = w.manager.show<bool>([](DialogControls<bool>&) { return plain(); }, {.tag = "goes", .backDismiss = true});
  EXPECT_TRUE(w.back.navigate_back());
  w.scheduler.run_pending();
  EXPECT_FALSE(w.manager.existing("goes"));
  EXPECT_TRUE(w.manager.existing("keeps"));
  w.manager.dismissAll();
  // No scheduler run stands between dismissAll and this press: the interceptors have to be gone as
  // soon as dismissAll returns.
  EXPECT_FALSE(w.back.navigate_back()) << "nothing left to consume it";
}

TEST(OverlayDialogManager, LoadingCancelClosesEveryDialogThenRunsOnCancel) {
  for (bool product : {false, true}) {
    DialogWindow w;
    std::vector<std::string> order;
    auto other = w.manager.show<bool>([](DialogControls<bool>&) { return plain(); }, {.tag = "other"});
    // The callback records how many tags exist at the moment it runs. A count of 0 shows that both
    // the loading dialog and "other" were closed before it was called.
    w.manager.showLoading("Connecting...", [&] { order.push_back("onCancel with " + std::to_string(w.manager.tags().size())); },
                          product, w.env.translate);
    const auto& body = w.top();
    if (product) {
      // The variant is checked with an ASSERT first, since std::get on another alternative would
      // throw instead of giving a readable failure.
      ASSERT_TRUE(std::holds_alternative<MessageNode>(body.content.v));
      const auto& m = std::get<MessageNode>(body.content.v);
      EXPECT_EQ(m.title, "请稍候");
      // The T(...) wrapper marks text that went through the environment's translate function. The
      // title above arrives without it, so only the message is translated.
      EXPECT_EQ(m.body, "T(Connecting...)");
      EXPECT_TRUE(m.busy);
      EXPECT_EQ(body.max_width, 420);
    } else {
      EXPECT_EQ(body.max_width, 500);
    }
    // The reference to the body must not be used after this press, which closes the dialog it
    // belongs to.
    w.press("T(Cancel)");
    EXPECT_EQ(order, (std::vector<std::string>{"onCancel with 0"}));
    EXPECT_TRUE(other.is_ready());
  }
}

TEST(OverlayDialogManager, MobileActionsFlagLoadsVisibleUnlessStoredN) {
  DialogWindow w;
  // std::pair deduces const char* for each of these literals whatever their length, which gives
  // the list one element type.
  for (const auto& [stored, visible] : {std::pair{"", true}, std::pair{"Y", true}, std::pair{"N", false}}) {
    w.manager.loadMobileActionsOverlayVisible(stored);
    EXPECT_EQ(w.manager.mobileActionsOverlayVisible().get(), visible) << stored;
  }
  std::string written;
  // The setter does two things: it updates the observable value and hands the text to be stored to
  // the callback, "Y" for visible and "N" for hidden.
  w.manager.setMobileActionsOverlayVisible(true, [&](const std::string& v) { written = v; });
  EXPECT_EQ(written, "Y");
  w.manager.setMobileActionsOverlayVisible(false, [&](const std::string& v) { written = v; });
  EXPECT_EQ(written, "N");
  EXPECT_FALSE(w.manager.mobileActionsOverlayVisible().get());
}

TEST(Toasts, ShowForThreeSecondsAndStack) {
  DialogWindow w;
  w.toasts.show("one");
  w.scheduler.advance(std::chrono::milliseconds(1000));
  w.toasts.show("two");
  EXPECT_EQ(w.toast_texts(), (std::vector<std::string>{"one", "two"})) << "toasts do not replace each other";
  // The clock is now at 2999 ms, one short of the end of "one". The next step of 1 ms removes it,
  // and "two", shown at 1000 ms, goes at 4000 ms.
  w.scheduler.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(w.toast_texts().size(), 2u);
  w.scheduler.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(w.toast_texts(), (std::vector<std::string>{"two"}));
  w.scheduler.advance(std::chrono::milliseconds(1000));
  EXPECT_TRUE(w.toast_texts().empty());
  showToast(nullptr, "a window without an overlay shows nothing and raises nothing");
}

}  // namespace
}  // namespace velmora::ui::common
