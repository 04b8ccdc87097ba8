// The dialog frame in the product and the upstream look.

#include <gtest/gtest.h>

#include "velmora/ui/common/dialog_frame.hpp"

namespace velmora::ui::common {
namespace {

// Checks the sizes, corners and paddings that frame_of derives from a dialog description, without
// drawing anything. The helper builds a message dialog whose flags the tests vary one at a time,
// and frame_of's second argument picks the product look (true) or the upstream one (false).
// Special dialogs are told apart by the role of their content box.
CustomAlertDialog message(bool error, bool busy, bool titled, double width = 500) {
  MessageNode m;
  m.error = error;
  m.busy = busy;
  m.product = true;
  CustomAlertDialog d;
  BoxNode selectable;  // boxes around the content are looked through
  selectable.child.push_back(m);
  d.content = selectable;
  if (titled) d.title = text("Title");
  d.max_width = width;
  return d;
}

TEST(DialogFrame, ProductMessageStyleNarrowsAndRoundsPlainErrorBoxes) {
  // The message style needs an error that is neither busy nor titled; the cases below each break
  // one of these conditions.
  const DialogFrame error = frame_of(message(true, false, false), true);
  EXPECT_TRUE(error.message_style);
  EXPECT_EQ(error.content_width, 336);
  EXPECT_EQ(error.radius, 18);
  EXPECT_EQ(error.elevation, 3);
  const DialogFrame titled = frame_of(message(true, false, true), true);
  EXPECT_FALSE(titled.message_style);
  EXPECT_EQ(titled.content_width, 500);
  EXPECT_EQ(titled.radius, 20);
  EXPECT_EQ(titled.elevation, 0);
  EXPECT_FALSE(frame_of(message(false, false, false), true).message_style) << "a non-error message is not";
  EXPECT_FALSE(frame_of(message(true, true, false), true).message_style) << "nor a busy one";
  // A dialog without a width limit of its own gets 520 here.
  EXPECT_EQ(frame_of(message(false, false, true, kUnbounded), true).content_width, 520);

  CustomAlertDialog waiting;
  BoxNode content;
  content.role = "velmora-waiting-for-image";
  content.child.push_back(text("picture"));
  waiting.content = content;
  waiting.max_width = 500;
  // The role on the content box narrows the requested 500 to 360.
  EXPECT_EQ(frame_of(waiting, true).content_width, 360);

  CustomAlertDialog login;
  BoxNode form;
  form.role = "velmora-login-form";
  login.content = form;
  login.title = text("登录对方电脑");
  EXPECT_EQ(frame_of(login, true).title_padding.bottom, 5);
  EXPECT_EQ(frame_of(message(false, false, true), true).title_padding.bottom, 16);
}

TEST(DialogFrame, UpstreamLookUsesTheThemesPaddings) {
  CustomAlertDialog d = message(true, false, false);
  const DialogFrame plain = frame_of(d, false);
  EXPECT_EQ(plain.content_padding, (Insets{24, 24, 24, 24}));
  // An action list that is present but empty already counts: the bottom content padding goes from
  // 24 to 20.
  d.actions = Nodes{};
  EXPECT_EQ(frame_of(d, false).content_padding, (Insets{24, 24, 24, 20}));
  EXPECT_EQ(frame_of(d, false).title_padding, (Insets{24, 24, 24, 0}));
  EXPECT_EQ(frame_of(d, false).actions_padding, (Insets{24, 0, 24, 20}));
}

}  // namespace
}  // namespace velmora::ui::common
