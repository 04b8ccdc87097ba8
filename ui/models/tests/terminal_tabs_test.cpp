// Terminal tab keys, labels and numbering.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/models/terminal_tabs.hpp"

namespace velmora::ui::models {
namespace {

TEST(TerminalTabsTest, KeysParseAtTheirLastUnderscore) {
  struct Case {
    std::string key;
    std::optional<TerminalTabKey> parsed;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"123456789_2", TerminalTabKey{"123456789", 2}, ""},
      {"a_b_17", TerminalTabKey{"a_b", 17}, ""},  // a peer id may hold "_"
      {"p_2147483647", TerminalTabKey{"p", 2147483647}, ""},
      {"p_-3", TerminalTabKey{"p", -3}, ""},
      {"_5", std::nullopt, "[TerminalTabPage] Invalid tabKey format: _5"},
      {"12345", std::nullopt, "[TerminalTabPage] Invalid tabKey format: 12345"},
      {"", std::nullopt, "[TerminalTabPage] Invalid tabKey format: "},
      {"p_", std::nullopt, "[TerminalTabPage] Invalid terminalId in tabKey: p_"},
      {"p_1x", std::nullopt, "[TerminalTabPage] Invalid terminalId in tabKey: p_1x"},
      {"p_ 1", std::nullopt, "[TerminalTabPage] Invalid terminalId in tabKey: p_ 1"},
      {"p_2147483648", std::nullopt, "[TerminalTabPage] Invalid terminalId in tabKey: p_2147483648"},
      {"p_1_", std::nullopt, "[TerminalTabPage] Invalid terminalId in tabKey: p_1_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::vector<std::string> logs;
    EXPECT_EQ(parseTerminalTabKey(c.key, [&](const std::string& line) { logs.push_back(line); }), c.parsed);
    EXPECT_EQ(logs, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
    if (c.parsed) {
      EXPECT_EQ(terminalTabKey(c.parsed->peerId, c.parsed->terminalId), c.key);
    }
  }
}

TEST(TerminalTabsTest, LabelsTakeTheAliasWhenThereIsOne) {
  EXPECT_EQ(terminalTabLabel("Office", "123456789", 1), "Office #1");
  EXPECT_EQ(terminalTabLabel("", "123456789", 2), "123456789 #2");
}

TEST(TerminalTabsTest, NumbersOnlyGrowAndJumpPastGivenOnes) {
  TerminalIdCounter ids;
  EXPECT_EQ(ids.take(), 1);
  EXPECT_EQ(ids.take(), 2);
  EXPECT_EQ(ids.take(3), 3);  // restored 3: the next new one is 4
  EXPECT_EQ(ids.take(1), 1);  // a smaller given one leaves the counter
  EXPECT_EQ(ids.take(), 4);
  EXPECT_EQ(ids.take(2147483647), 2147483647);
  EXPECT_EQ(ids.take(), 2147483647);  // at the top it stays (no wrap to a negative number)
}

// Requests are written here with Python's json module, which no code of ours wrote.
TEST(TerminalTabsTest, RestoreRequestsKeepTheirNumbersAscendingOnce) {
  struct Case {
    std::string python;  // a Python expression of the request
    std::string peer;
    std::vector<int32_t> ids;
  };
  const std::vector<Case> cases = {
      {R"({"peer_id": "p", "persistent_sessions": [3, 1, 2]})", "p", {1, 2, 3}},
      {R"({"peer_id": "p", "persistent_sessions": [2, 2, "4", 1.5, None, True, 5]})", "p", {2, 5}},
      {R"({"persistent_sessions": [0, -1, 2**31 - 1, 2**31, 2**63, 2**64 - 1]})", "", {2147483647}},
      {R"({"peer_id": 7, "persistent_sessions": {"a": 1}})", "", {}},
      {R"({})", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.python);
    const auto text = velmora::testing::run_python("import json,sys; sys.stdout.write(json.dumps(" + c.python + "))");
    ASSERT_EQ(text.exit_code, 0) << text.err;
    const auto decoded = decodeTerminalRestoreRequest(text.out);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->peerId, c.peer);
    EXPECT_EQ(decoded->terminalIds, c.ids);
  }
  for (const std::string refused : {"", "[1, 2]", "\"p\"", "{\"peer_id\": ", "null"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(decodeTerminalRestoreRequest(refused));
  }
}

}  // namespace
}  // namespace velmora::ui::models
