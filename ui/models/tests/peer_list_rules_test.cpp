// What a peer tab's list shows: sorts in UTF-16 code-unit order and lower case as Python has them, the recent
// sessions in the core's order, an unknown sort type replaced, the search (trimmed, either case, the note only on
// the account tabs) and the cap on cards.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/common/formatters.hpp"
#include "velmora/ui/models/peer_list_rules.hpp"

namespace velmora::ui::models {
namespace {

using common::rvks::Peer;
using nlohmann::json;

Peer listed(const std::string& id, const std::string& alias = {}, const std::string& host = {},
          const std::string& user = {}, bool online = false) {
  Peer p;
  p.id = id;
  p.alias = alias;
  p.hostname = host;
  p.username = user;
  p.online = online;
  return p;
}

std::vector<std::string> shown_ids(const std::vector<Peer>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}

// Texts whose orders differ by code unit, code point and byte, and whose lower case needs more than ASCII.
const std::vector<std::string> kTexts = {
    "b", "B", "a", "Zeta", "\xEF\xBD\x9E" /* U+FF5E */, "\xF0\x9F\x98\x80" /* U+1F600 */, "\xC3\xA9" /* é */,
    "\xC3\x89t\xC3\xA9" /* Été */, "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3" /* ΟΔΟΣ */,
    "\xC4\xB0stanbul" /* İstanbul */,
    "ab", "a b", "\xE2\x84\xAA" /* Kelvin sign */, "", "10", "9"};

std::vector<std::string> python_lines(const std::string& program) {
  const auto result = velmora::testing::run_python(program, {}, json(kTexts).dump());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> out;
  for (const auto& item : json::parse(result.out)) out.push_back(item.get<std::string>());
  return out;
}

TEST(PeerListRules, SortsByCodeUnitsAndLowerCaseAsPythonDoes) {
  // Remote ID: the alias when set, as given, by UTF-16 code units.
  std::vector<Peer> by_id;
  for (std::size_t i = 0; i < kTexts.size(); ++i) by_id.push_back(listed("id" + std::to_string(i), kTexts[i]));
  sortPeers(by_id, "Remote ID");
  std::vector<std::string> got;
  for (const auto& p : by_id) got.push_back(p.getId());
  std::vector<std::string> expected = python_lines(
      "import json,sys\n"
      "t=json.load(sys.stdin)\n"
      "k=[x if x else 'id%d' % i for i,x in enumerate(t)]\n"
      "print(json.dumps(sorted(k, key=lambda s: s.encode('utf-16-be'))))\n");
  EXPECT_EQ(got, expected);

  // Remote Host and Username: lower-cased first (Python's str.lower), then by code units; equal keys keep order.
  for (const char* type : {"Remote Host", "Username"}) {
    std::vector<Peer> list;
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
      const bool host = std::string(type) == "Remote Host";
      list.push_back(listed(std::to_string(i), {}, host ? kTexts[i] : "", host ? "" : kTexts[i]));
    }
    sortPeers(list, type);
    expected = python_lines(
        "import json,sys\n"
        "t=json.load(sys.stdin)\n"
        "o=sorted(range(len(t)), key=lambda i: t[i].lower().encode('utf-16-be'))\n"
        "print(json.dumps([str(i) for i in o]))\n");
    EXPECT_EQ(shown_ids(list), expected) << type;
  }

  // The lower case itself, as the search uses it.
  expected = python_lines("import json,sys\nprint(json.dumps([s.lower() for s in json.load(sys.stdin)]))\n");
  for (std::size_t i = 0; i < kTexts.size(); ++i) EXPECT_EQ(common::lowerText(kTexts[i]), expected[i]) << kTexts[i];

  // Status: online first, each group in its former order.
  std::vector<Peer> status = {listed("1", {}, {}, {}, false), listed("2", {}, {}, {}, true),
                              listed("3", {}, {}, {}, false), listed("4", {}, {}, {}, true)};
  sortPeers(status, "Status");
  EXPECT_EQ(shown_ids(status), (std::vector<std::string>{"2", "4", "1", "3"}));
}

TEST(PeerListRules, MatchFiltersSortsSearchesAndCaps) {
  std::vector<Peer> list = {listed("300", "bravo", "Host-Ω"), listed("100", "", "alpha"), listed("200", "Alpha"),
                            listed("400", "", "ΟΔΟΣ")};
  list[1].note = "kitchen";
  std::vector<std::string> stored;
  PeerListQuery query;
  query.sortType = "";
  query.storeSortType = [&](const std::string& type) { stored.push_back(type); };

  // An unknown sort type sorts by Remote ID and is stored as that; a capital letter sorts before a small one.
  EXPECT_EQ(shown_ids(matchPeers(query, list)), (std::vector<std::string>{"100", "400", "200", "300"}));
  EXPECT_EQ(stored, (std::vector<std::string>{"Remote ID"}));

  // The recent sessions keep the core's order under every sort type.
  query.recentSource = true;
  for (const char* type : kPeerSortTypes) {
    query.sortType = type;
    EXPECT_EQ(shown_ids(matchPeers(query, list)), (std::vector<std::string>{"300", "100", "200", "400"})) << type;
  }
  query.recentSource = false;
  query.sortType = "Remote ID";

  struct Search {
    const char* text;
    PeerTabIndex tab;
    std::vector<std::string> ids;
  };
  const Search searches[] = {
      {"  \t ", PeerTabIndex::fav, {"100", "400", "200", "300"}},  // blanks: the whole list
      {"ALPHA", PeerTabIndex::fav, {"100", "200"}},
      {"alpha", PeerTabIndex::fav, {"100", "200"}},
      {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", PeerTabIndex::fav, {"400"}},  // οδος with its final sigma
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", PeerTabIndex::fav, {"400"}},  // ΟΔΟΣ
      {"host-\xCF\x89", PeerTabIndex::fav, {"300"}},                      // host-ω
      {"kitchen", PeerTabIndex::recent, {}},                               // the note not on the recent tab
      {"kitchen", PeerTabIndex::ab, {"100"}},
      {"KITCHEN", PeerTabIndex::group, {"100"}},
      {"00", PeerTabIndex::fav, {"100", "400", "200", "300"}},
  };
  for (const Search& s : searches) {
    query.searchText = s.text;
    query.tab = s.tab;
    EXPECT_EQ(shown_ids(matchPeers(query, list)), s.ids) << s.text;
  }

  // A filter first; at most 1000 of 1500 matches.
  query.searchText = "";
  query.filter = [](const Peer& p) { return p.id != "200"; };
  EXPECT_EQ(shown_ids(matchPeers(query, list)), (std::vector<std::string>{"100", "400", "300"}));
  query.filter = {};
  std::vector<Peer> many;
  for (int i = 0; i < 1500; ++i) many.push_back(listed(std::to_string(10000 + i)));
  const auto shown = matchPeers(query, many);
  ASSERT_EQ(shown.size(), kMaxShownPeers);
  EXPECT_EQ(shown.back().id, "10999");
}

}  // namespace
}  // namespace velmora::ui::models
