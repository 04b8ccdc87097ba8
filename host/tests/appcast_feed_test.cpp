// The appcast feed: its items as the updater reads them, the feed's own signature made by openssl, and the
// framework's choice of the newest update.

#include <gtest/gtest.h>

#include "velmora/host/updater/appcast_feed.hpp"
#include "update_fixtures.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::host {
namespace {

// Three items, each with its own edge: a padded version with a plus sign and a foreign-namespace
// attribute, a delta with a negative length, and a version with no enclosure at all.
constexpr const char* kFeed = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:velmora="urn:velmora:appcast:1" xmlns:other="urn:other">
  <channel>
    <title>Velmora</title>
    <item>
      <title>Build 8</title>
      <velmora:version> +8 </velmora:version>
      <enclosure url="https://updates.velmora.test/apps/velmora/macos/Velmora-8.dmg" length="12345"
                 type="application/octet-stream" sha256="ab" velmora:signature="c2ln" other:size="9"/>
    </item>
    <item>
      <velmora:version>9</velmora:version>
      <velmora:delta/>
      <enclosure url="https://updates.velmora.test/apps/velmora/macos/Velmora-9.delta" length="-5"/>
    </item>
    <item><title>no enclosure</title><velmora:version>10</velmora:version></item>
  </channel>
</rss>
)";

TEST(AppcastFeed, ReadsTheItemsTheUpdaterUses) {
  // The 1 is the signature verdict handed in by the caller. Nothing is verified during this parse;
  // the test expects the number back on the item.
  auto items = parse_appcast(kFeed, 1);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 3u);
  const AppcastItem& first = (*items)[0];
  // The spaces around the version are trimmed but its plus sign stays, so later comparisons have
  // to cope with "+8".
  EXPECT_EQ(first.version_string, "+8");
  EXPECT_EQ(first.enclosure_url, "https://updates.velmora.test/apps/velmora/macos/Velmora-8.dmg");
  EXPECT_EQ(first.content_length, 12345);
  EXPECT_FALSE(first.delta);
  EXPECT_EQ(first.feed_signature_status, 1);
  // The map keeps plain attributes under their own names and the feed's namespaced one with its
  // prefix. The attribute other:size is left out, and because the whole map is compared, an extra
  // entry would fail here.
  EXPECT_EQ(*first.enclosure, (std::map<std::string, std::string>{
                                  {"url", "https://updates.velmora.test/apps/velmora/macos/Velmora-8.dmg"},
                                  {"length", "12345"},
                                  {"type", "application/octet-stream"},
                                  {"sha256", "ab"},
                                  {"velmora:signature", "c2ln"}}));
  EXPECT_TRUE((*items)[1].delta);
  // A negative length is passed on as read, neither clamped nor a reason to drop the item.
  EXPECT_EQ((*items)[1].content_length, -5);
  // An item without an enclosure still counts among the three, so code that uses the items must
  // check both fields before reading them.
  EXPECT_FALSE((*items)[2].enclosure);
  EXPECT_FALSE((*items)[2].enclosure_url);
}

// `depth` elements inside each other.
std::string nested(int depth) {
  // Both strings grow together, so the result stays well formed: a depth of 2 gives
  // <x><x></x></x>.
  std::string open;
  std::string close;
  for (int i = 0; i < depth; ++i) {
    open += "<x>";
    close += "</x>";
  }
  return open + close;
}

// A feed whose version is an entity of ten entities of ten ... of ten characters: 10^10 characters in all.
std::string entity_bomb() {
  std::string declarations = "<!DOCTYPE rss [<!ENTITY a0 \"8888888888\">";
  // Each level refers to the one before it ten times: a1 stands for 100 characters, a2 for 1,000
  // and a9 for 10^10. The document itself is shorter than kFeed, which parses, so its refusal has
  // to come from the expansion and not from the size limit.
  for (int i = 1; i < 10; ++i) {
    declarations += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) declarations += "&a" + std::to_string(i - 1) + ";";
    declarations += "\">";
  }
  return "<?xml version=\"1.0\"?>" + declarations +
         "]><rss xmlns:velmora=\"urn:velmora:appcast:1\"><channel><item><velmora:version>&a9;</velmora:version>"
         "</item></channel></rss>";
}

TEST(AppcastFeed, RefusesDocumentsThatAreNoFeed) {
  struct Case {
    const char* what;
    std::string xml;
  } cases[] = {
      {"empty", ""},
      {"not XML", "feed"},
      {"other root", "<feed/>"},
      {"no channel", "<rss version=\"2.0\"></rss>"},
      {"unclosed", "<rss><channel><item>"},
      {"second root", "<rss><channel/></rss><rss/>"},
      {"deep nesting", "<rss><channel><item>" + nested(100) + "</item></channel></rss>"},
      {"too large", "<rss><channel>" + std::string(kMaximumFeedBytes, ' ') + "</channel></rss>"},
      {"entities that expand without end", entity_bomb()},
  };
  // The deep and oversized cases are otherwise well-formed feeds, so only their limits can refuse
  // them. The padding alone fills kMaximumFeedBytes, and the tags around it take the text past the
  // limit.
  for (const Case& c : cases) EXPECT_FALSE(parse_appcast(c.xml, 1)) << c.what;
}

TEST(AppcastFeed, AnExternalEntityIsNeverFetched) {
  testing::TempDir dir;
  // The file holds a version newer than the 7 checked below, so if the entity were read the item
  // would be offered and the last expectation would fail.
  testing::write_file(dir / "secret", "9");
  const std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY x SYSTEM \"file://" + (dir / "secret").string() +
                          "\">]><rss xmlns:velmora=\"urn:velmora:appcast:1\"><channel><item>"
                          "<velmora:version>&x;</velmora:version></item></channel></rss>";
  auto items = parse_appcast(xml, 1);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 1u);
  // Read as nothing: an item without a version, which no check offers.
  EXPECT_EQ(items->front().version_string, "");
  EXPECT_EQ(newest_update(*items, "7"), nullptr);
}

TEST(AppcastFeed, TheFeedSignatureIsOpensslsEd25519OverTheExactBytes) {
  testing::TempDir dir;
  const auto key = test_fixtures::OpensslKey::generate(dir.path());
  const std::filesystem::path feed = dir / "appcast.xml";
  testing::write_file(feed, kFeed);
  const std::string signature = key.sign_base64(feed);
  EXPECT_EQ(feed_signature_status(kFeed, signature, key.public_base64()), 1);
  EXPECT_EQ(feed_signature_status(kFeed, signature + "\n", key.public_base64()), 1);
  // One added space leaves the XML meaning the same but changes the signed bytes, so the status
  // drops to 0. The line break after the signature text, by contrast, is tolerated.
  EXPECT_EQ(feed_signature_status(std::string(kFeed) + " ", signature, key.public_base64()), 0);
  const auto other = test_fixtures::OpensslKey::generate(dir.path(), "other");
  EXPECT_EQ(feed_signature_status(kFeed, signature, other.public_base64()), 0);
  // An empty signature or an empty key gives the same 0 as a wrong one, not an error of its own.
  EXPECT_EQ(feed_signature_status(kFeed, "", key.public_base64()), 0);
  EXPECT_EQ(feed_signature_status(kFeed, signature, ""), 0);
}

TEST(AppcastFeed, VersionsOrderByTheirNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"8", "7", 1}, {"7", "8", -1}, {"8", "8", 0}, {"+8", "8", 0}, {"10", "9", 1}, {"008", "8", 0},
      {"1.10", "1.9", 1}, {"1.2.3", "1.2", 1}, {"2.0b1", "2.0", 1}, {"1.0", "1.0", 0}, {"1.b", "1.a", 1}, {"1.a", "1.2", 1},
  };
  // Parts compare as numbers, so 1.10 is above 1.9 and 008 equals 8. An extra part or a letter
  // suffix ranks higher, which puts 2.0b1 after 2.0, and a text part ranks above a numeric one.
  // The result must be exactly -1, 0 or 1.
  for (const Case& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(AppcastFeed, TheNewestItemNewerThanTheRunningBuildIsTheUpdate) {
  std::vector<AppcastItem> items(4);
  items[0].version_string = "8";
  items[1].version_string = "12";
  items[2].version_string = "";
  items[3].version_string = "+12";
  // Against build 7, "8" qualifies, "12" beats it, the empty version is passed over and "+12" only
  // ties. The result points into the vector, so it is valid only while that vector is alive and
  // unchanged.
  const AppcastItem* newest = newest_update(items, "7");
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(newest, &items[1]);  // the first of equal ones
  EXPECT_EQ(newest_update(items, "12"), nullptr);
  EXPECT_EQ(newest_update({}, "7"), nullptr);
}

}  // namespace
}  // namespace velmora::host
