// The address-book page's rules: the selector's items and search, the tag menu per book, the chips' order (against
// Python's sort by UTF-16 code units), the tag filter, the permission strip and the web console's address.

#include "velmora/ui/models/ab_page_rules.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmora/testing/oracle.hpp"

namespace velmora::ui::models {
namespace {

using Strings = std::vector<std::string>;

// Flattens the items into plain strings so that one comparison covers both the order and the place
// of the divider, which appears as "--" whatever its name holds.
Strings names_of(const std::vector<AbSelectorItem>& items) {
  Strings out;
  for (const auto& item : items) out.push_back(item.divider ? "--" : item.name);
  return out;
}

TEST(AbPageRules, TheSelectorPutsThePersonalBookFirstAndSortsTheRestIgnoringCase) {
  // The personal book comes third in no particular place of the input, yet leads the result, and
  // the divider follows it only because other books remain.
  EXPECT_EQ(names_of(ab_selector_items({"beta", "My address book", "Alpha", "alpha2"})),
            (Strings{"My address book", "--", "Alpha", "alpha2", "beta"}));
  EXPECT_EQ(names_of(ab_selector_items({"My address book"})), (Strings{"My address book"})) << "no divider alone";
  // Without a personal book there is nothing to set apart, so no divider appears here either.
  EXPECT_EQ(names_of(ab_selector_items({"b", "A"})), (Strings{"A", "b"}));
  // The search matches any part of the stored name and ignores case.
  EXPECT_TRUE(ab_selector_matches("My address book", "address"));
  EXPECT_TRUE(ab_selector_matches("My address book", "ADDRESS"));
  EXPECT_FALSE(ab_selector_matches("My address book", "Adressbuch")) << "the translation is not searched";
}

TEST(AbPageRules, TheTagMenuFollowsLegacyModeAndWriteAccess) {
  using E = AbTagMenuEntry;
  // The first flag is legacy mode, the second write access. Sorting is offered here in legacy
  // mode, while the web console and its divider come with a writable book outside it.
  EXPECT_EQ(ab_tag_menu(true, true),
            (std::vector<E>{E::addId, E::addTag, E::unselectAllTags, E::sortTags, E::syncWithRecent,
                            E::filterByIntersection}));
  EXPECT_EQ(ab_tag_menu(false, false), (std::vector<E>{E::unselectAllTags, E::filterByIntersection}));
  EXPECT_EQ(ab_tag_menu(false, true), (std::vector<E>{E::addId, E::addTag, E::unselectAllTags, E::syncWithRecent,
                                                      E::filterByIntersection, E::divider, E::webConsole}));
}

TEST(AbPageRules, SortedTagsFollowUtf16CodeUnitsAsPythonSortsThem) {
  // The last characters separate code-unit order from code-point order: U+1F600 starts with the
  // unit D83D and U+10400 with D801, so both sort before U+FF21, although their code points are
  // higher.
  const Strings tags{"b", "A", "a", "😀x", "\uff21", "é", "Z", "\U00010400"};
  // "Untagged" is not part of the input; it is put in front and takes no part in the sort.
  EXPECT_EQ(ab_shown_tags({"b", "A", "a"}, true), (Strings{"Untagged", "A", "a", "b"}));
  EXPECT_EQ(ab_shown_tags({"b", "A"}, false), (Strings{"Untagged", "b", "A"}));
  // Big-endian encoding makes Python's byte comparison equal to a comparison of 16-bit units;
  // little-endian would compare the low byte first.
  const auto result = velmora::testing::run_python(
      "import sys, json\n"
      "tags = json.loads(sys.stdin.read())\n"
      "print(json.dumps(sorted(tags, key=lambda t: t.encode('utf-16-be'))))\n",
      {}, nlohmann::json(tags).dump());
  // A fatal check, because the output is parsed next and a failed script leaves nothing usable
  // there.
  ASSERT_EQ(result.exit_code, 0) << result.err;
  Strings expected{"Untagged"};
  for (const auto& t : nlohmann::json::parse(result.out)) expected.push_back(t.get<std::string>());
  EXPECT_EQ(ab_shown_tags(tags, true), expected);
}

TEST(AbPageRules, TheTagFilterInUnionAndIntersectionModes) {
  struct Case {
    Strings selected, peer;
    bool unionShown, intersectionShown;
  };
  // An empty selection shows every peer. "Untagged" matches a peer without tags and is passed over
  // for one that has some, so {"Untagged", "x"} accepts {"x", "y"} even as an intersection. Only
  // {"x", "y"} against {"x"} tells the two modes apart.
  for (const Case& c : {Case{{}, {"x"}, true, true},
                        Case{{"Untagged"}, {}, true, true},
                        Case{{"Untagged"}, {"x"}, false, false},
                        Case{{"Untagged", "x"}, {}, true, true},
                        Case{{"Untagged", "x"}, {"x", "y"}, true, true},
                        Case{{"Untagged", "x"}, {"y"}, false, false},
                        Case{{"x", "y"}, {"x"}, true, false},
                        Case{{"x", "y"}, {"y", "x"}, true, true},
                        Case{{"x", "y"}, {}, false, false}}) {
    EXPECT_EQ(ab_hit_tag(c.selected, c.peer, false), c.unionShown) << nlohmann::json(c.selected) << nlohmann::json(c.peer);
    EXPECT_EQ(ab_hit_tag(c.selected, c.peer, true), c.intersectionShown)
        << nlohmann::json(c.selected) << nlohmann::json(c.peer);
  }
  // A selected tag is removed; an unselected one is appended at the end, so the order of selection
  // is kept.
  EXPECT_EQ(ab_toggle_tag({"a", "b"}, "a"), (Strings{"b"}));
  EXPECT_EQ(ab_toggle_tag({"b"}, "a"), (Strings{"b", "a"}));
}

TEST(AbPageRules, ThePermissionStripAndTheWebConsoleAddress) {
  // The wrapper makes each translation visible: "T(T(Owner): ann)" shows that the word is
  // translated first and the finished text once more.
  auto tr = [](const std::string& key) { return "T(" + key + ")"; };
  EXPECT_TRUE(ab_permission_icons({true, true, 1, "x"}, tr).empty()) << "a legacy server shows none";
  // A personal book shows its own icon alone, although rule 1 would otherwise mean read-only.
  EXPECT_EQ(ab_permission_icons({false, true, 1, ""}, tr), (std::vector<AbPermissionIcon>{{"cloud_off", "T(Personal)"}}));
  // The owner's icon follows the rule's icon and needs a name that is not empty.
  EXPECT_EQ(ab_permission_icons({false, false, 1, "ann"}, tr),
            (std::vector<AbPermissionIcon>{{"visibility", "T(Read-only)"}, {"person", "T(T(Owner): ann)"}}));
  EXPECT_EQ(ab_permission_icons({false, false, 3, ""}, tr), (std::vector<AbPermissionIcon>{{"security", "T(Full Control)"}}));
  EXPECT_TRUE(ab_permission_icons({false, false, 7, ""}, tr).empty()) << "an unknown rule has no icon";
  // The description falls back to the number as text where the icons leave the rule out.
  EXPECT_EQ(share_rule_desc(7), "7");
  // An accepted address comes back unchanged, so the upper-case scheme is recognised but not
  // rewritten.
  for (const char* ok : {"http://127.0.0.1:21114", "https://api.example", "HTTPS://api.example/path"}) {
    EXPECT_EQ(web_console_address(ok), std::optional<std::string>(ok)) << ok;
  }
  for (const char* refused : {"", "file:///etc/passwd", "javascript:alert(1)", "ftp://host", "api.example",
                              "http://", "smb://host/share"}) {
    EXPECT_EQ(web_console_address(refused), std::nullopt) << refused;
  }
}

}  // namespace
}  // namespace velmora::ui::models
