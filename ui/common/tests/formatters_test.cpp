// The shared formatters and small rules, on the cases their callers depend on.

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/common/formatters.hpp"

namespace velmora::ui::common {
namespace {

// Feeds fixed inputs to the formatters, label builders and small decision functions and compares
// each result with an exact expected value. Only the file-size check starts another process: it
// runs the same numbers through Node and compares the two outputs. The tests share no data, so
// they can run in any order. Within the peer search test a single TextController carries state,
// and each setValue prepares the selection that the following update starts from.
TEST(Formatters, SizesDurationsAndConnectionTexts) {
  EXPECT_EQ(readableFileSize(1023), "1023.00 B");
  EXPECT_EQ(readableFileSize(1024), "1.00 KB");
  EXPECT_EQ(readableFileSize(1048576), "1.00 MB");
  EXPECT_EQ(readableFileSize(1073741824), "1.00 GB");
  // Rounding to two decimals against Node's Number.prototype.toFixed (an exact tie goes away from zero): sizes that
  // land on a tie (1152 B is 1.125 KB), just below or above one, carries into a new digit and each unit's bounds.
  const std::vector<double> sizes{0,       0.125,      0.005,       1.005,      1023.995,   1152,
                                  1153,    1151,       2047.99,     1048575,    1049.6,     1048576.0 * 1.125,
                                  1048576.0 * 9.995,   1073741823,  1073741824.0 * 1.125,   1073741824.0 * 999.999,
                                  1099511627776.0,     -1152,       12.345,     1023.5};
  std::string script = "const s=[";
  for (double size : sizes) {
    char number[64];
    // Seventeen significant digits let a double survive the trip through text, so Node rounds
    // exactly the value the formatter gets. With fewer, a case such as 1.005 could land on the
    // other side of its tie. The trailing comma this leaves after the last number adds no element
    // to a JavaScript array.
    std::snprintf(number, sizeof(number), "%.17g,", size);
    script += number;
  }
  // The unit is picked before rounding: 1048575 is under 1048576, so it is divided by 1024 and
  // prints as "1024.00 KB", not "1.00 MB". A negative size is below 1024 and stays in bytes, so
  // -1152 gives "-1152.00 B".
  script += "];for(const v of s){const [d,u]=v<1024?[v,'B']:v<1048576?[v/1024,'KB']:"
            "v<1073741824?[v/1048576,'MB']:[v/1073741824,'GB'];console.log(d.toFixed(2)+' '+u);}";
  const auto node = velmora::testing::run_process({velmora::testing::node_program(), "-e", script});
  // Without Node's output there is nothing to compare, so a failed run ends the whole test here,
  // including the unrelated checks further down.
  ASSERT_EQ(node.exit_code, 0) << node.err;
  std::string expected;
  // This gathers the formatter's own results, one per line as console.log prints them; Node's
  // output is the reference.
  for (double size : sizes) expected += readableFileSize(size) + "\n";
  EXPECT_EQ(expected, node.out);
  // 3725 s is 1 × 3600 + 2 × 60 + 5.
  EXPECT_EQ(formatDurationToTime(std::chrono::seconds(3725)), "01:02:05");
  EXPECT_EQ(formatDurationToTime(std::chrono::hours(100)), "100:00:00") << "hours are not wrapped at 24";
  const auto tr = [](const std::string& k) { return k; };
  // The first flag selects "encrypted" and the second "direct". "Relay" as the third argument adds
  // the "(TCP)" suffix, an empty text adds nothing.
  EXPECT_EQ(getConnectionText(true, false, "Relay", tr), "Relayed and encrypted connection (TCP)");
  EXPECT_EQ(getConnectionText(false, true, "", tr), "Direct and unencrypted connection");
  EXPECT_EQ(toCapitalized(""), "");
  // The first letter takes two bytes in UTF-8, so changing the case of the first byte alone would
  // not do.
  EXPECT_EQ(toCapitalized("élan"), "Élan");
  // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
  // C2 A0 is the UTF-8 form of the no-break space.
  EXPECT_EQ(nonBreaking("a b"), "a\xC2\xA0" "b");
  EXPECT_TRUE(isPointInRect({0, 0}, {0, 0, 10, 10})) << "edges included";
  EXPECT_FALSE(isPointInRect({10.5, 0}, {0, 0, 10, 10}));
}

TEST(Formatters, ConnectionTooltipsShowTheWholeFingerprint) {
  const std::string forty(40, 'A');
  struct Case {
    std::string fingerprint;
    bool product;
    std::string tail;  // what follows the connection text
  };
  // Only one break is made, after the first 40 characters: 41 characters give 40 and 1, while 82
  // give 40 and 42. Exactly 40 get no trailing break, and the product flag drops the whole block
  // even when a fingerprint is present.
  const Case cases[] = {
      {"", false, "\nFingerprint:\nN/A"},
      {forty, false, "\nFingerprint:\n" + forty},
      {forty + "B", false, "\nFingerprint:\n" + forty + "\nB"},
      {forty + forty + "CD", false, "\nFingerprint:\n" + forty + "\n" + forty + "CD"},
      {forty, true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connectionTooltip(true, true, "", c.fingerprint, c.product, {}), "Direct and encrypted connection" + c.tail)
        << c.fingerprint;
  }
  EXPECT_EQ(connectionTooltip(false, false, "Relay", "", true, {}), "Relayed and unencrypted connection (TCP)");
}

TEST(Formatters, UpstreamTabLabels) {
  const std::string record = R"({"info":{"hostname":"Office-PC"}})";
  EXPECT_EQ(upstream_tab_label("123", "work", record, {}), "work@Office-PC");
  EXPECT_EQ(upstream_tab_label("123", "my office-pc", record, {}), "my office-pc") << "the label holds it (any case)";
  EXPECT_EQ(upstream_tab_label("123", "", record, {}), "123@Office-PC");
  // Without a host name the label stands alone, with no dangling "@".
  EXPECT_EQ(upstream_tab_label("123", "work", R"({"info":{}})", {}), "work");
  std::string logged;
  EXPECT_EQ(upstream_tab_label("123", "work", "not json", [&](const std::string& l) { logged = l; }), "work");
  EXPECT_TRUE(logged.starts_with("Failed to get hostname:"));
}

TEST(Formatters, ProductSessionNames) {
  EXPECT_EQ(velmoraSessionName("  ", "host", "p", ""), "host");
  // A name equal to the peer's id is passed over for the next source.
  EXPECT_EQ(velmoraSessionName("vlr-abc", "", "vlr-abc", "Laptop"), "Laptop");
  EXPECT_EQ(velmoraSessionName("a\tb", "", "vlr-x", ""), "远程电脑") << "control characters disqualify";
  EXPECT_EQ(velmoraSessionName("", "", "12345", ""), "12345");
  // U+009B is a control character too, but its UTF-8 bytes, C2 9B, both lie above the ASCII range.
  EXPECT_EQ(velmoraSessionName("De\u009bsk", "", "12345", ""), "De\u009bsk") << "only ASCII controls disqualify";
  EXPECT_EQ(velmoraSessionName("\u3000Desk\u3000", "", "12345", ""), "Desk");
  const std::string state = R"({"peers":[{"id":"vlr-1","name":"Studio"}]})";
  EXPECT_EQ(product_tab_label("vlr-1", "", "", state), "Studio");
  EXPECT_EQ(product_tab_label("vlr-2", "", "", state), "远程电脑");
  EXPECT_EQ(product_tab_label("7", "", R"({"info":{"hostname":"Desk"}})", ""), "Desk");
  // Two unreadable records still give a label, the id itself; a "vlr-" id in the same position
  // gets the generic text instead.
  EXPECT_EQ(product_tab_label("7", "", "broken", "broken"), "7");
  // The list is walked entry by entry: an entry whose id is no text (or that has none) is another peer, an entry
  // that is no object, or a "peers" that is no list, leaves the remote name empty.
  const struct {
    const char* state;
    const char* shown;
  } walks[] = {
      {R"({"peers":[{"id":5,"name":"Five"},{"id":"vlr-1","name":"Studio"}]})", "Studio"},
      {R"({"peers":[{"name":"Nameless"},{"id":"vlr-1","name":"Studio"}]})", "Studio"},
      {R"({"peers":[{"id":"vlr-1"}]})", "远程电脑"},
      {R"({"peers":[{"id":"vlr-1","name":7}]})", "远程电脑"},
      {R"({"peers":["vlr-1",{"id":"vlr-1","name":"Studio"}]})", "远程电脑"},
      {R"({"peers":{"a":{"id":"vlr-1","name":"Studio"}}})", "远程电脑"},
      {R"({"other":1})", "远程电脑"},
  };
  // The id asked for stays the same, so only the state decides. An entry that matches but has a
  // number as its name counts as having no name.
  for (const auto& walk : walks) EXPECT_EQ(product_tab_label("vlr-1", "", "", walk.state), walk.shown) << walk.state;
}

TEST(Formatters, PeerSearchSelectionAvatarsAndPictures) {
  const PeerSearchFields peer{"123", "Office", "alice", "Work PC", "the note"};
  EXPECT_TRUE(matchPeer("", peer, false));
  EXPECT_TRUE(matchPeer("office", peer, false));
  EXPECT_FALSE(matchPeer("note", peer, false));
  EXPECT_TRUE(matchPeer("note", peer, true)) << "the note counts on the address-book and group tabs";
  TextController id("123 456");
  id.setValue(TextEditingValue{"123 456", 0, 7});
  updateTextAndPreserveSelection(id, "1 234 567");
  EXPECT_EQ(id.value().selection_base, 0u);
  EXPECT_EQ(id.value().selection_extent, 9u) << "a selected ID stays selected when it is reformatted";
  // Base 9 and extent 2 is a backward selection that leaves out "1 ". It still becomes the whole
  // new text, in forward order from 0 to 7.
  id.setValue(TextEditingValue{"1 234 567", 9, 2});
  updateTextAndPreserveSelection(id, "1234567");
  EXPECT_EQ(id.value().selection_base, 0u);
  EXPECT_EQ(id.value().selection_extent, 7u) << "so does one made from its end back";
  id.setValue(TextEditingValue{"1234567", 3, 3});
  updateTextAndPreserveSelection(id, "1 234 567");
  EXPECT_EQ(id.value().selection_base, 9u);
  EXPECT_EQ(id.value().selection_extent, 9u) << "without a selection the cursor goes to the end";
  EXPECT_EQ(avatar_source("data:image/png;base64,iVBORw0KGgo="), AvatarSource::data);
  EXPECT_EQ(avatar_source("data:image/png;base64,@@@"), AvatarSource::none) << "a bad encoding shows the fallback";
  EXPECT_EQ(avatar_source("data:image/png"), AvatarSource::none);
  // Surrounding spaces are ignored when the scheme is recognised.
  EXPECT_EQ(avatar_source(" https://example.invalid/a.png "), AvatarSource::url);
  EXPECT_EQ(avatar_source("ftp://x"), AvatarSource::none);
  EXPECT_EQ(platform_image_asset("Windows"), "assets/win.svg");
  EXPECT_EQ(platform_image_asset("iOS"), "assets/win.svg");
  EXPECT_EQ(platform_image_asset("Mac OS"), "assets/mac.svg");
  EXPECT_EQ(platform_image_asset(""), "");
  EXPECT_EQ(logoAssetCandidatesForBrightness(true).front(), "assets/logo_dark.png");
}

TEST(Formatters, SharedEnumerationsAndTheirTextForms) {
  const std::pair<std::string, std::string> forms[] = {
      {toText(AccessMode::custom), "_AccessMode.custom"},
      {toText(AccessMode::view), "_AccessMode.view"},
      {toText(LocationStatus::bread), "LocationStatus.bread"},
      {toText(LocationStatus::pathLocation), "LocationStatus.pathLocation"},
      {toText(LocationStatus::fileSearchBar), "LocationStatus.fileSearchBar"},
      {toText(SwitchType::scheckbox), "SwitchType.scheckbox"},
      {toText(MouseButtons::left), "MouseButtons.left"},
      {toText(MouseButtons::right), "MouseButtons.right"},
      {toText(MouseButtons::wheel), "MouseButtons.wheel"},
      {toText(MouseButtons::back), "MouseButtons.back"},
  };
  for (const auto& [made, expected] : forms) EXPECT_EQ(made, expected);
  // accessModeOf does not reverse toText: it takes "custom", while toText writes
  // "_AccessMode.custom".
  EXPECT_EQ(accessModeOf("full"), AccessMode::full);
  EXPECT_EQ(accessModeOf("custom"), AccessMode::custom);
  EXPECT_EQ(accessModeOf(""), std::nullopt);
  EXPECT_EQ(accessModeOf("_AccessMode.full"), std::nullopt) << "the option holds the member's name only";
}

TEST(Formatters, RemoteInputBlock) {
  // The core's answer is inverted: "false" blocks and "true" does not. Both cases pair it with a
  // mode that alone would give the opposite result.
  EXPECT_TRUE(canBeBlocked("false", "full", "Y")) << "the core's answer decides whatever the access mode";
  EXPECT_FALSE(canBeBlocked("true", "view", ""));
  EXPECT_TRUE(canBeBlocked("", "view", ""));
  EXPECT_FALSE(canBeBlocked("", "full", ""));
  // Custom mode turns to the third argument, where "Y" lifts the block and an empty text keeps it.
  EXPECT_TRUE(canBeBlocked("", "custom", ""));
  EXPECT_FALSE(canBeBlocked("", "custom", "Y"));
  // Modes are matched by exact case: read as "view", this would block.
  EXPECT_FALSE(canBeBlocked("", "View", "Y")) << "an unknown mode reads the remote-configuration option";
  EXPECT_TRUE(blocked_by_mouse_time(10'000, 9'950));
  // The gap here is 120 ms and no longer blocks, while 119 ms does, so the limit is strictly below
  // 120.
  EXPECT_FALSE(blocked_by_mouse_time(10'000, 9'880));
  EXPECT_FALSE(blocked_by_mouse_time(10'000, std::nullopt));
  EXPECT_TRUE(blocked_by_mouse_time(10'000, 9'881)) << "119 ms before the noted time blocks";
  // Comparisons with NaN are false, so a "less than" test lets the input through; rewritten as
  // "not at least 120" it would block.
  EXPECT_FALSE(blocked_by_mouse_time(10'000, std::numeric_limits<double>::quiet_NaN())) << "no number: not blocked";
}

}  // namespace
}  // namespace velmora::ui::common
