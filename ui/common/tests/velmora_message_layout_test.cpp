// The product's message layout rules without a display: the title "提示" for an empty one, the spinner only while
// busy and motion is not reduced, "checkCircle" for a success in the regular density only, and which dialogs the
// frame lays out compact.

#include <gtest/gtest.h>

#include "velmora/ui/common/velmora_message_layout.hpp"

namespace velmora::ui::common {
namespace {

// The symbol is always "lock", so a look that shows something else must have replaced it. The
// three flags are set independently, which allows combinations such as an error that is busy.
MessageNode product_message(bool error, bool busy, bool success, std::string title = "标题") {
  MessageNode m;
  m.product = true;
  m.title = std::move(title);
  m.symbol = "lock";
  m.error = error;
  m.busy = busy;
  m.success = success;
  return m;
}

TEST(VelmoraMessageLayout, LooksByDensityBusyAndSuccess) {
  struct Case {
    bool compact, busy, success, reduce;
    const char* symbol;
    bool spinner;
    int square, icon, title;
    double line_height;
  };
  // The sizes follow density alone: 40, 21, 18 and 1.65 regular, 32, 18, 17 and 1.6 compact. Busy
  // takes the symbol away in favour of the spinner, but with reduced motion "lock" stays. In
  // compact density neither busy nor success changes the symbol.
  for (const Case& c : {Case{false, false, false, false, "lock", false, 40, 21, 18, 1.65},
                        Case{false, true, false, false, "", true, 40, 21, 18, 1.65},
                        Case{false, true, false, true, "lock", false, 40, 21, 18, 1.65},
                        Case{false, false, true, false, "checkCircle", false, 40, 21, 18, 1.65},
                        Case{true, false, true, false, "lock", false, 32, 18, 17, 1.6},
                        Case{true, true, false, false, "lock", false, 32, 18, 17, 1.6}}) {
    const VelmoraMessageLook look = velmoraMessageLook(product_message(false, c.busy, c.success), c.compact, c.reduce);
    // The trace names the combination in the message of each check that fails in this round, since
    // the table rows have no names of their own.
    SCOPED_TRACE(std::string(c.compact ? "compact" : "regular") + (c.busy ? " busy" : "") + (c.success ? " success" : "") +
                 (c.reduce ? " reduced" : ""));
    EXPECT_EQ(look.symbol, c.symbol);
    EXPECT_EQ(look.spinner, c.spinner);
    EXPECT_EQ(look.square, c.square);
    EXPECT_EQ(look.icon_size, c.icon);
    EXPECT_EQ(look.title_size, c.title);
    EXPECT_DOUBLE_EQ(look.body_line_height, c.line_height);
  }
  EXPECT_EQ(velmoraMessageLook(product_message(true, false, false, ""), true, false).title, "提示");
  EXPECT_EQ(velmoraMessageLook(product_message(true, false, false, ""), false, false).title, "提示");
  EXPECT_TRUE(velmoraMessageLook(product_message(true, false, false), false, false).error_accent);
}

TEST(VelmoraMessageLayout, CompactOnlyForUntitledPlainErrorsAndTheWaitingContent) {
  CustomAlertDialog plain;
  plain.content = product_message(true, false, false);
  EXPECT_TRUE(velmoraMessageCompact(plain));
  // A copy of the dialog just found compact, so the added title is the one difference that can
  // turn the result.
  CustomAlertDialog titled = plain;
  titled.title = text("框标题");
  EXPECT_FALSE(velmoraMessageCompact(titled));
  CustomAlertDialog busy;
  // Still an error without a dialog title; being busy is enough to keep the regular layout.
  busy.content = product_message(true, true, false);
  EXPECT_FALSE(velmoraMessageCompact(busy));
  CustomAlertDialog info;
  info.content = product_message(false, false, false);
  EXPECT_FALSE(velmoraMessageCompact(info));
  CustomAlertDialog waiting;
  // The dialog gets no settings beyond this content, so the content itself must bring on the
  // compact layout.
  waiting.content = velmoraWaitingForImageContent();
  EXPECT_TRUE(velmoraMessageCompact(waiting));
  EXPECT_EQ(velmoraWaitingGreen(Brightness::light), 0xFF477E69u);
  EXPECT_EQ(velmoraWaitingGreen(Brightness::dark), 0xFF83B7A3u);
}

}  // namespace
}  // namespace velmora::ui::common
