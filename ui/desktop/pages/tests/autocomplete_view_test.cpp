// The remote-ID field's suggestions on screen (offscreen Qt): the drop-down's heights, the progress indicator, the
// entries of the matching known peers (alias or grouped id, the id in parentheses, user@host, tags as an escaped
// tooltip, the online dot), the debounced online query on the manual clock and its answer redrawing the entries, a
// press on an entry putting its grouped id into the field, and an empty text closing the list.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/pages/autocomplete_view.hpp"
#include "velmora/ui/desktop/pages/remote_id_box.hpp"
#include "velmora/ui/models/peers.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::desktop::pages {
namespace autocomplete_view_test {

using common::rvks::Peer;
using runtime::Value;
using namespace std::chrono_literals;

std::string label_text(QWidget* tile, const char* name) {
  auto* label = tile->findChild<QLabel*>(QString::fromLatin1(name));
  return label == nullptr ? std::string("<none>") : label->text().toStdString();
}

// The height grows by uneven steps (52, 48, 46, 47) and stays at 200 from five entries on; the
// million shows that the cap also holds for a huge count.
TEST(AutocompleteDropdown, HeightByOptionCount) {
  const std::pair<std::size_t, int> cases[] = {{0, 0},   {1, 52},  {2, 100}, {3, 146},
                                               {4, 193}, {5, 200}, {6, 200}, {1000000, 200}};
  for (const auto& [count, height] : cases) EXPECT_EQ(autocompleteDropdownHeight(count), height) << count;
}

class AutocompleteView : public testing_qt::WithQtApp, public ::testing::Test {};

TEST_F(AutocompleteView, ProgressInsteadOfEntriesWhileNothingWasLoaded) {
  AutocompleteOptionsView view(AutocompleteLook{});
  // While loading, the given peer is not drawn: the indicator takes its place at the height of one
  // entry, 52.
  view.setOptions({Peer{}}, true, {});
  EXPECT_TRUE(view.showsProgress());
  EXPECT_TRUE(view.tiles().empty());
  EXPECT_EQ(view.height(), 52);
  Peer one;
  one.id = "1";
  // The same peer three times still gives three tiles, so the view itself does not remove
  // duplicates.
  view.setOptions({one, one, one}, false, {});
  EXPECT_FALSE(view.showsProgress());
  EXPECT_EQ(view.tiles().size(), 3u);
  EXPECT_EQ(view.height(), 146);
}

// Puts a real peers loader behind the ID field, with time moved by hand and the online query
// replaced by a recorder.
class RemoteIdSuggestions : public testing_qt::WithQtApp, public ::testing::Test {
 protected:
  void SetUp() override {
    // The ids list also names 123888, which has no record, while 555 is there as a peer that a
    // search for "12" must leave out.
    recent.updatePeers(
        {{"peers",
          Value(R"([{"id":"123456789","alias":"My <b>Mac</b>","username":"anna","hostname":"mac"},)"
                R"({"id":"123999","tags":["work","<i>x</i>"],"hostname":"only-host"},{"id":"555"}])")},
         {"ids", Value("123456789,123888")}});
    models::AllPeersLoader::Deps s;
    s.scheduler = &scheduler;
    s.recent = &recent;
    // Records the ids and completes without a result; online states reach the loader through
    // onOnlineEvent in the test instead.
    s.queryOnlines = [this](std::vector<std::string> ids) -> runtime::Task<std::optional<std::string>> {
      queries.push_back(std::move(ids));
      co_return std::nullopt;
    };
    s.loadRecent = [this] { ++recentLoads; };
    RemoteIdBox::Deps d;
    d.translate = [](const std::string& key) { return key; };
    // The box takes over the loader, which keeps pointing at the fixture's scheduler and recent
    // peers.
    d.suggestions = std::make_unique<models::AllPeersLoader>(std::move(s));
    d.tagColor = [](const std::string&) { return int64_t{0xFF00FF00}; };
    box = std::make_unique<RemoteIdBox>(std::move(d));
    box->show();
    box->activateWindow();
    // Gaining focus is what makes the loader load, so each test starts with the peers in place.
    // The focus may arrive only after some events, hence the wait.
    box->field()->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(testing_qt::spin_until([&] { return box->field()->hasFocus(); }));
  }
  // Destroys the box while the whole fixture is alive. Left to member order, queries would go
  // before the box although the loader's callback writes to it.
  void TearDown() override { box.reset(); }

  runtime::ManualScheduler scheduler;
  models::Peers recent{nullptr, {}, "load_recent_peers", "recent peer"};
  std::unique_ptr<RemoteIdBox> box;
  std::vector<std::vector<std::string>> queries;
  int recentLoads = 0;
};

TEST_F(RemoteIdSuggestions, TypingShowsTheMatchingPeersAndAPressPicksOne) {
  ASSERT_NE(box->suggestionsView(), nullptr);
  EXPECT_TRUE(box->suggestions()->isPeersLoaded()) << "the first focus loads";
  EXPECT_EQ(recentLoads, 0) << "the recent list was not empty";
  // Matches 123456789, 123999 and 123888, but not 555.
  QTest::keyClicks(box->field(), "12");
  AutocompleteOptionsView* view = box->suggestionsView();
  ASSERT_TRUE(view->isVisible());
  auto tiles = view->tiles();
  ASSERT_EQ(tiles.size(), 3u) << "the recent id without a record is offered too";
  EXPECT_EQ(view->height(), 146);
  EXPECT_LE(view->width(), kAutocompleteMaxWidth);
  EXPECT_EQ(label_text(tiles[0], "tileName"), "My <b>Mac</b>") << "shown as plain text";
  EXPECT_EQ(label_text(tiles[0], "tileId"), "(123456789)");
  EXPECT_EQ(label_text(tiles[0], "tileUserHost"), "anna@mac");
  EXPECT_EQ(label_text(tiles[1], "tileName"), "123 999");
  EXPECT_EQ(label_text(tiles[1], "tileId"), "<none>");
  EXPECT_EQ(label_text(tiles[1], "tileUserHost"), "only-host") << "no @ without a user name";
  // The tag's angle brackets are escaped because a tooltip could otherwise take them as markup.
  EXPECT_EQ(tiles[1]->toolTip().toStdString(), "Tags: work, &lt;i&gt;x&lt;/i&gt;");
  EXPECT_TRUE(tiles[0]->toolTip().isEmpty());
  EXPECT_EQ(label_text(tiles[2], "tileName"), "123 888");
  EXPECT_EQ(tiles[1]->findChild<QLabel*>(QStringLiteral("onlineDot"))->toolTip().toStdString(), "Offline");

  // Both keys were typed at the same manual time, so a single query is due 300 ms later: nothing
  // at 299, one at 300.
  scheduler.advance(299ms);
  EXPECT_TRUE(queries.empty());
  scheduler.advance(1ms);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0], (std::vector<std::string>{"123456789", "123999", "123888"}));
  box->suggestions()->onOnlineEvent({{"onlines", Value("123999")}, {"offlines", Value("123456789")}});
  // Fetched again because the redraw may replace the tiles, so the earlier pointers must not be
  // used.
  tiles = view->tiles();
  ASSERT_EQ(tiles.size(), 3u);
  EXPECT_EQ(tiles[1]->findChild<QLabel*>(QStringLiteral("onlineDot"))->toolTip().toStdString(), "Online")
      << "the answer redraws the entries";

  // The field then holds the digits 1234, regrouped as "1 234". The search uses them without the
  // space, which leaves only 123456789.
  QTest::keyClicks(box->field(), "3 4");
  EXPECT_EQ(box->field()->text().toStdString(), "1 234");
  tiles = view->tiles();
  ASSERT_EQ(tiles.size(), 1u) << "the spaces of a number are not searched";
  EXPECT_EQ(view->height(), 52);
  // The press alone picks the entry, with no release needed. The field shows the grouped id, the
  // controller keeps the bare digits, and the focus leaves the field.
  QTest::mousePress(tiles[0], Qt::LeftButton);
  EXPECT_FALSE(view->isVisible());
  EXPECT_EQ(box->field()->text().toStdString(), "123 456 789");
  EXPECT_EQ(box->controller().id(), "123456789");
  EXPECT_FALSE(box->field()->hasFocus());
}

TEST_F(RemoteIdSuggestions, ANameSearchIsLowerCasedAndAnEmptyTextClosesTheList) {
  // Typed in capitals, it still finds the alias "My <b>Mac</b>", the only one of the peers that
  // matches.
  QTest::keyClicks(box->field(), "MY ");
  ASSERT_TRUE(box->suggestionsView()->isVisible());
  ASSERT_EQ(box->suggestionsView()->tiles().size(), 1u);
  QTest::keyClicks(box->field(), "x");
  EXPECT_FALSE(box->suggestionsView()->isVisible()) << "no match, no list";
  // Emptying the field must not bring the list back, even though an empty text would match any
  // peer.
  box->field()->selectAll();
  QTest::keyClick(box->field(), Qt::Key_Backspace);
  EXPECT_TRUE(box->field()->text().isEmpty());
  EXPECT_FALSE(box->suggestionsView()->isVisible());
}

}  // namespace autocomplete_view_test
}  // namespace velmora::ui::desktop::pages
