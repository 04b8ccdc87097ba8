// The connection manager's chat side page over a chat model whose wall clock the test sets: day separators between
// messages of different days (and one kept at the top when the oldest messages are dropped), each message's time
// with a leading zero in the product and without in the standard look, the product header and send button, the
// empty text, and a send through the button.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/desktop/pages/cm_chat_bubbles.hpp"
#include "velmora/ui/desktop/pages/server_page.hpp"
#include "velmora/ui/models/shared_states.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"
#include "velmora/ui/runtime/object_registry.hpp"

namespace velmora::ui::desktop::pages {
namespace {

// Builds the instant from local time, so the expected clock texts hold in whatever time zone the
// test runs.
int64_t local_ms(int year, int month, int day, int hour, int minute) {
  return QDateTime(QDate(year, month, day), QTime(hour, minute)).toMSecsSinceEpoch();
}

// The product look pads the hour and the standard look does not: midnight is 00:00 in one and 0:00
// in the other. Month and day are never padded in the separator.
TEST(CmChatRows, DaysAndTimesInBothLooks) {
  struct Case {
    int64_t at;
    const char* productTime;
    const char* standardTime;
    const char* productDay;
  };
  const std::vector<Case> cases = {
      {local_ms(2026, 3, 4, 9, 5), "09:05", "9:05", "3月4日"},
      {local_ms(2026, 12, 30, 23, 59), "23:59", "23:59", "12月30日"},
      {local_ms(2027, 1, 1, 0, 0), "00:00", "0:00", "1月1日"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chatTimeText(c.at, true), QString::fromUtf8(c.productTime));
    EXPECT_EQ(chatTimeText(c.at, false), QString::fromUtf8(c.standardTime));
    EXPECT_EQ(chatDaySeparator(chatDay(c.at), true), QString::fromUtf8(c.productDay));
  }
}

// Runs a real chat model with client 5 as the current chat.
class CmChatPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::testing_qt::qt_app();
    // The clock reads now at each call, so a test moves time by assigning to it before the next
    // message.
    chat.wallClockMs = [this] { return now; };
    chat.changeCurrentId(5);
  }
  // Reads the list as texts, with "--" in front of the rows that carry the separator role.
  std::vector<QString> rows(QListWidget* list) {
    std::vector<QString> out;
    for (int i = 0; i < list->count(); ++i) {
      const bool separator = list->item(i)->data(kChatSeparatorRole).toBool();
      out.push_back((separator ? QStringLiteral("--") : QString()) + list->item(i)->text());
    }
    return out;
  }
  runtime::ManualScheduler scheduler;
  common::DialogEnvironment env;
  common::BackNavigation back;
  runtime::ObjectRegistry registry;
  models::StateGlobal state;
  // Built from the members above and used by chat below, so this order of declaration has to stay.
  models::SessionContext context{scheduler, env, back, registry, state, models::WindowRole::kConnectionManager, {}, {}};
  models::ChatModel chat{context, {}};
  int64_t now = local_ms(2026, 3, 4, 9, 5);
};

TEST_F(CmChatPageTest, MessagesOfDifferentDaysGetTheirSeparators) {
  CmCardDeps deps;
  deps.chat = &chat;
  deps.product = true;
  CmChatPage page(deps);
  page.resize(400, 490);
  page.show();
  // The empty text is checked before the first message, since any message hides it.
  EXPECT_TRUE(page.findChild<QLabel*>(QStringLiteral("cmChatEmpty"))->isVisible());
  EXPECT_NE(page.findChild<QWidget*>(QStringLiteral("velmoraChatHeader")), nullptr);
  EXPECT_EQ(page.sendButton()->toolTip(), QString::fromUtf8("发送"));
  EXPECT_EQ(page.input()->placeholderText(), QString::fromUtf8("输入聊天消息"));

  chat.receive(5, "<b>hi</b>");
  now = local_ms(2026, 3, 4, 18, 0);
  chat.receive(5, "evening");
  now = local_ms(2026, 3, 5, 8, 0);
  chat.receive(5, "next day");
  // 09:05 and 18:00 fall on the same day and share one separator; 08:00 on the next day gets its
  // own. Three messages thus make five rows, and the markup stays literal.
  EXPECT_EQ(rows(page.list()), (std::vector<QString>{QString::fromUtf8("--3月4日"), QStringLiteral("<b>hi</b>"),
                                                     QStringLiteral("evening"), QString::fromUtf8("--3月5日"),
                                                     QStringLiteral("next day")}));
  // The time is held in a role of its own, not in the row's text. Row 0 is the separator, so the
  // first message is row 1.
  EXPECT_EQ(page.list()->item(1)->data(kChatTimeRole).toString(), QStringLiteral("09:05"));
  EXPECT_FALSE(page.findChild<QLabel*>(QStringLiteral("cmChatEmpty"))->isVisible());

  // The spaces around the text are trimmed on sending, and the input is emptied afterwards.
  page.input()->setPlainText(QStringLiteral("  sent by the button "));
  page.sendButton()->click();
  EXPECT_EQ(chat.messages(5).back().text, "sent by the button");
  EXPECT_TRUE(chat.messages(5).back().outgoing);
  EXPECT_TRUE(page.input()->toPlainText().isEmpty());
}

TEST_F(CmChatPageTest, DroppingTheOldestMessagesKeepsASeparatorOnTop) {
  CmCardDeps deps;
  deps.chat = &chat;
  // deps.product is left at its default, which gives the standard look checked at the end.
  CmChatPage page(deps);
  page.show();
  // Three messages more than the model keeps, so m0, m1 and m2 are dropped. The clock stands
  // still, so all of them belong to one day.
  for (std::size_t i = 0; i < models::kChatMessagesKept + 3; ++i) chat.receive(5, "m" + std::to_string(i));
  const std::vector<QString> shown = rows(page.list());
  // The kept messages plus a single separator. It once stood above m0 and must now stand above m3.
  ASSERT_EQ(shown.size(), models::kChatMessagesKept + 1);
  EXPECT_TRUE(shown.front().startsWith(QStringLiteral("--")));
  EXPECT_EQ(shown[1], QStringLiteral("m3"));
  EXPECT_EQ(page.list()->item(1)->data(kChatTimeRole).toString(), QStringLiteral("9:05"));
  EXPECT_EQ(page.findChild<QWidget*>(QStringLiteral("velmoraChatHeader")), nullptr) << "the standard look has none";
}

}  // namespace
}  // namespace velmora::ui::desktop::pages
