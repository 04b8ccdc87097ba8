// The peer records and the decoders of the core's texts; the JSON the model writes is read back by Python's json.

#include "velmora/ui/models/peer_info.hpp"

#include <gtest/gtest.h>

#include "velmora/testing/oracle.hpp"

namespace velmora::ui::models {
namespace {

std::vector<Display> with_ids(std::initializer_list<int64_t> ids) {
  std::vector<Display> out;
  for (int64_t id : ids) {
    Display d;
    d.velmoraDisplayId = id;
    out.push_back(d);
  }
  return out;
}

TEST(PeerInfoDecoders, DisplayScaleFollowsTheScaledWidthOnlyWhenItIsAPositiveInteger) {
  struct Case {
    Json object;
    double scale;
    bool noted;
  } cases[] = {
      {{{"width", 3840}}, 1.0, false},
      {{{"width", 3840}, {"scaled_width", 1920}}, 2.0, false},
      {{{"width", 1920}, {"scaled_width", 3840}}, 1.0, false},
      {{{"width", 3840}, {"scaled_width", "1920"}}, 2.0, false},  // its text form counts
      {{{"width", 3840}, {"scaled_width", 0}}, 1.0, true},
      {{{"width", 3840}, {"scaled_width", "wide"}}, 1.0, true},
      {{{"width", 0}, {"scaled_width", 1920}}, 1.0, true},
  };
  for (const auto& c : cases) {
    std::string note;
    auto d = evtToDisplay(c.object, &note);
    ASSERT_TRUE(d) << c.object.dump() << ": " << d.error();
    EXPECT_DOUBLE_EQ(d->scale, c.scale) << c.object.dump();
    EXPECT_EQ(!note.empty(), c.noted) << c.object.dump() << " " << note;
  }
  auto defaults = evtToDisplay(Json::object());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->width, 1080);
  EXPECT_EQ(defaults->height, 720);
  EXPECT_EQ(defaults->originalWidth, -1);
  EXPECT_FALSE(defaults->isOriginalResolutionSet());
}

TEST(PeerInfoDecoders, ADisplayListWithOneBadEntryIsRefusedWhole) {
  for (const char* text : {"not json", "{}", R"([{"width":1920},{"width":"wide"}])", R"([{"x":"left"}])", "[1]"}) {
    EXPECT_FALSE(decode_displays(text)) << text;
  }
  auto two = decode_displays(R"([{"x":0,"y":0,"width":1920,"height":1080,"cursor_embedded":1},
                                 {"x":1920.5,"y":-10,"width":1280,"height":720,"velmora_display_id":7,
                                  "original_width":0,"original_height":0}])");
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_TRUE((*two)[0].cursorEmbedded);
  EXPECT_DOUBLE_EQ((*two)[1].x, 1920.5);
  EXPECT_EQ((*two)[1].velmoraDisplayId, 7);
  EXPECT_TRUE((*two)[1].isVirtualDisplayResolution());
}

TEST(PeerInfoDecoders, ResolutionsKeepPositiveSizesSortedLargestFirst) {
  auto sorted = decode_resolutions(
      R"([{"width":1280,"height":720},{"width":1920,"height":1080},{"width":1920,"height":1200},{"width":0,"height":600},
          {"width":"800","height":600}])");
  ASSERT_TRUE(sorted) << sorted.error();
  std::vector<std::string> texts;
  for (const auto& r : *sorted) texts.push_back(r.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"Resolution(1920,1200)", "Resolution(1920,1080)", "Resolution(1280,720)"}));
  EXPECT_TRUE(decode_resolutions(R"({"resolutions":[]})"));
  EXPECT_FALSE(decode_resolutions(R"({"other":[]})"));
  EXPECT_FALSE(decode_resolutions("12"));
}

TEST(PeerInfoDecoders, SavedDisplayFindsTheDisplayByIdThenByIndex) {
  struct Case {
    std::string saved;
    std::vector<Display> displays;
    int index;
  } cases[] = {
      {R"({"currentDisplay":1,"displayId":7})", with_ids({5, 7}), 1},
      {R"({"currentDisplay":1,"displayId":7})", with_ids({5, 6}), 0},
      {R"({"currentDisplay":1,"displayId":7})", with_ids({0, 0}), 1},
      {R"({"currentDisplay":-1})", with_ids({5, 7}), -1},
      {R"({"currentDisplay":4})", with_ids({5, 7}), 0},
      {"not json", with_ids({5, 7}), 0},
      {R"({"currentDisplay":"1"})", with_ids({5, 7}), 0},
      {"", with_ids({5, 7}), 0},
      {R"({"currentDisplay":1})", {}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(velmoraSavedDisplay(c.saved, c.displays), c.index) << c.saved;
  EXPECT_EQ(encodeVelmoraDisplay(1, with_ids({5, 7})), R"({"currentDisplay":1,"displayId":7})");
  EXPECT_EQ(encodeVelmoraDisplay(-1, with_ids({5, 7})), R"({"currentDisplay":-1})");
}

TEST(PeerInfoDecoders, CurrentDisplaysAndRectanglesStayInsideTheList) {
  PeerInfo pi;
  pi.displays = *decode_displays(R"([{"x":0,"y":0,"width":100,"height":50},{"x":100,"y":0,"width":200,"height":80}])");
  pi.currentDisplay = 5;
  EXPECT_TRUE(pi.getCurDisplays().empty());
  EXPECT_EQ(pi.tryGetDisplay()->width, 100) << "falls back to the first display";
  EXPECT_FALSE(pi.tryGetDisplayIfNotAllDisplay());
  pi.currentDisplay = -1;
  EXPECT_EQ(pi.getCurDisplays().size(), 2u);
  EXPECT_FALSE(pi.tryGetDisplayIfNotAllDisplay()) << "-1 is all displays, never an index";
  EXPECT_DOUBLE_EQ(pi.scaleOfDisplay(-1), 1.0);
  EXPECT_EQ(pi.getDisplayRect(1), (Rect{100, 0, 200, 80}));
}

TEST(PeerInfoDecoders, CachedPeerDataTextHasItsKeysInOrderForPython) {
  CachedPeerData data;
  data.peerInfo = Json{{"version", "1.3.0"}};
  data.permissions = {{"keyboard", false}, {"clipboard", true}};
  data.secure = true;
  data.streamType = "tcp";
  const std::string text = data.toString();
  auto read = velmora::testing::run_python(
      "import json,sys\n"
      "d=json.loads(sys.stdin.read())\n"
      "print(','.join(d.keys()))\n"
      "print(d['permissions']['keyboard'], d['secure'], d['direct'], d['streamType'], d['peerInfo']['version'])\n",
      {}, text);
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out,
            "updatePrivacyMode,peerInfo,lastCursorId,permissions,secure,direct,streamType\nFalse True False tcp 1.3.0\n");
  auto back = CachedPeerData::fromString(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->permissions, data.permissions);
  EXPECT_EQ(back->toString(), text);
  for (const char* bad : {"[]", "nope", R"({"updatePrivacyMode":{},"peerInfo":{},"lastCursorId":{},"permissions":{"a":1},
                          "secure":false,"direct":false,"streamType":""})"}) {
    auto refused = CachedPeerData::fromString(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().rfind("Failed to parse CachedPeerData: ", 0), 0u) << refused.error();
  }
}

TEST(VelmoraSessionName, TheFirstUsableNameWinsElseThePeerId) {
  struct Case {
    std::string alias, hostname, peerId, label, expected;
  } cases[] = {
      {"  Office PC ", "lab-mac", "123", "123", "Office PC"},
      {"", "lab-mac", "123", "123", "lab-mac"},
      {" \t", "vlr-host", "123", "tab label", "tab label"},
      {"bad\x01name", "", "123", "", "123"},
      {"vlr-alias", "", "vlr-9", "vlr-9", "远程电脑"},
      {"", "", "", "", ""},
      // White space of any script is trimmed (an ideographic space, a no-break space); a line feed inside a name
      // disqualifies it, a control character of the C1 range does not (only code points 0 to 31 and 127 do).
      {"\u3000\u00a0", " 书房\u3000", "123", "", "书房"},
      {"two\nlines", "Desk", "123", "", "Desk"},
      {"De\u009bsk", "", "123", "", "De\u009bsk"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velmoraSessionName(c.alias, c.hostname, c.peerId, c.label), c.expected) << c.alias << "|" << c.hostname;
  }
}

}  // namespace
}  // namespace velmora::ui::models
