// The display-modes helper as a process of the service, driven by a Python caller over pipes: replies byte-equal
// to Python's own sorted compact dump, the 4,096-byte line limit, the requests that end it, and the display back in
// its first mode at the end (read from the shared state).
#include <unistd.h>

#include "stand_in_machine.hpp"
#include "velmora/testing/oracle.hpp"

namespace service::macos {
namespace {

using service::testing::display_entry;
using service::testing::mode_entry;

class DisplayModesHelper : public service::testing::StandInMachine {
 protected:
  void SetUp() override {
    StandInMachine::SetUp();
    runner_ = ::geteuid() == 0 ? 65534 : ::geteuid();
    change([&](nlohmann::json& s) { s["session"]["user_id"] = runner_; });
    add_display(display_entry(5,
                              nlohmann::json::array({mode_entry(1, 1512, 982, 3024, 1964), mode_entry(2, 1440, 900, 2880, 1800),
                                                     mode_entry(3, 1920, 1080, 1920, 1080)}),
                              1));
  }

  nlohmann::json run(const nlohmann::json& requests, const std::string& display = "5") {
    std::vector<std::string> argv;
    if (::geteuid() == 0) {
      argv = {"setpriv", "--reuid=" + std::to_string(runner_), "--regid=" + std::to_string(runner_), "--clear-groups"};
    }
    argv.push_back((velmora::testing::bin_dir() / "service").string());
    argv.push_back("--velmora-display-modes");
    argv.push_back(display);
    auto result = velmora::testing::run_oracle("display_modes_peer.py", argv, requests.dump());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return nlohmann::json::parse(result.out);
  }
  int current_mode() {
    auto machine = state();
    return display_in(machine, 5)["current"].get<int>();
  }

  static std::string line(const nlohmann::json& request) { return request.dump() + "\n"; }
  static std::string set_line(int id, int width, int height) {
    return line({{"id", id}, {"action", "set"}, {"width", width}, {"height", height}});
  }

  uid_t runner_ = 0;
};

TEST_F(DisplayModesHelper, AnswersEachRequestAndRestoresAtTheEnd) {
  // A "get" padded with an extra member to exactly 4,096 bytes with its newline.
  std::string padded = R"({"id":8,"action":"get","pad":")";
  padded += std::string(4096 - padded.size() - 3, 'x') + "\"}\n";
  ASSERT_EQ(padded.size(), 4096u);
  const nlohmann::json requests = {
      line({{"id", 1}, {"action", "get"}}),
      line({{"id", 2}, {"action", "restore"}}),
      line({{"id", 3}, {"action", "modes"}, {"width", "ignored"}, {"extra", {1, 2}}}),
      set_line(4, 1440, 900),
      line({{"id", 5}, {"action", "get"}}),
      set_line(6, 1000, 1000),
      line({{"id", 18446744073709551615ull}, {"action", "get"}}),
      padded,
  };
  auto report = run(requests);
  const nlohmann::json expected = {
      "{\"height\":982,\"id\":1,\"ok\":true,\"width\":1512}\n",
      "{\"id\":2,\"ok\":false,\"result\":0}\n",
      "{\"id\":3,\"modes\":[{\"height\":982,\"width\":1512},{\"height\":900,\"width\":1440},"
      "{\"height\":1080,\"width\":1920}],\"ok\":true}\n",
      "{\"id\":4,\"ok\":true}\n",
      "{\"height\":900,\"id\":5,\"ok\":true,\"width\":1440}\n",
      "{\"id\":6,\"ok\":false}\n",
      "{\"height\":900,\"id\":18446744073709551615,\"ok\":true,\"width\":1440}\n",
      "{\"height\":900,\"id\":8,\"ok\":true,\"width\":1440}\n",
  };
  EXPECT_EQ(report["replies"], expected);
  for (const auto& same : report["canonical"]) EXPECT_TRUE(same.get<bool>());
  EXPECT_EQ(report["status"], 0);
  EXPECT_EQ(report["rest"], "");
  EXPECT_EQ(current_mode(), 1);  // the end put the first mode back
}

TEST_F(DisplayModesHelper, MalformedRequestsEndItWithoutAReply) {
  std::string long_line = R"({"id":9,"action":"get","pad":")";
  long_line += std::string(4097 - long_line.size() - 3, 'x') + "\"}\n";
  ASSERT_EQ(long_line.size(), 4097u);
  const std::pair<const char*, nlohmann::json> cases[] = {
      {"4,097 bytes", long_line},
      {"width 16385", set_line(9, 16385, 900)},
      {"height 0", set_line(9, 1440, 0)},
      {"width as text", line({{"id", 9}, {"action", "set"}, {"width", "1440"}, {"height", 900}})},
      {"no height", line({{"id", 9}, {"action", "set"}, {"width", 1440}})},
      {"id -1", line({{"id", -1}, {"action", "get"}})},
      {"id 1.5", line({{"id", 1.5}, {"action", "get"}})},
      {"no id", line({{"action", "get"}})},
      {"capital action", line({{"id", 9}, {"action", "GET"}})},
      {"action not text", line({{"id", 9}, {"action", 1}})},
      {"an array", "[1]\n"},
      {"not JSON", "{\"id\":9,\n"},
      {"not UTF-8", {{"hex", "7b226964223a392c22616374696f6e223a22676574222cff7d0a"}}},
  };
  for (const auto& [name, bad] : cases) {
    // The display was changed first: the end must restore it.
    auto report = run(nlohmann::json{set_line(1, 1920, 1080), bad, line({{"id", 10}, {"action", "get"}})});
    EXPECT_EQ(report["replies"], nlohmann::json{"{\"id\":1,\"ok\":true}\n"}) << name;
    EXPECT_EQ(report["status"], 0) << name;
    EXPECT_EQ(current_mode(), 1) << name;
  }
}

TEST_F(DisplayModesHelper, ALastLineWithoutItsNewlineIsNotProcessed) {
  auto report = run(nlohmann::json{set_line(1, 1920, 1080), R"({"id":9,"action":"get"})"});
  EXPECT_EQ(report["replies"], nlohmann::json{"{\"id\":1,\"ok\":true}\n"});
  EXPECT_EQ(report["rest"], "");
  EXPECT_EQ(report["status"], 0);
  EXPECT_EQ(current_mode(), 1);
}

TEST_F(DisplayModesHelper, TheEndAfterACallerOrADisplayThatFailed) {
  struct Case {
    const char* name;
    nlohmann::json after_set;  // what the caller and the machine do once the display was set to 1920 by 1080
    nlohmann::json replies;    // after the set's own
    int status;
    int mode;                  // the display's mode once the helper ended
    double least_seconds;      // from the end of its input to its exit
  };
  const nlohmann::json set_reply = "{\"id\":1,\"ok\":true}\n";
  const Case cases[] = {
      // The answer cannot be written: the loop ends and the display is restored all the same.
      {"the caller stops reading", {{{"stop_reading", true}}, line({{"id", 2}, {"action", "get"}})},
       nlohmann::json::array(), 0, 1, 0},
      // Someone else chose another mode: the restore says so, and neither it nor the end changes the display.
      {"another program changes the mode",
       {{{"edit", {{"display", 5}, {"member", "current"}, {"value", 2}}}}, line({{"id", 2}, {"action", "restore"}})},
       {"{\"id\":2,\"ok\":false,\"result\":2}\n"}, 0, 2, 0},
      // The display cannot be restored: six attempts a second apart, then status 1 with the mode as it was set.
      {"the display goes offline", {{{"edit", {{"display", 5}, {"member", "online"}, {"value", false}}}}},
       nlohmann::json::array(), 1, 3, 4.5},
  };
  for (const auto& c : cases) {
    SetUp();  // a fresh machine: display 5 in its first mode
    nlohmann::json requests = {set_line(1, 1920, 1080)};
    for (const auto& step : c.after_set) requests.push_back(step);
    auto report = run(requests);
    nlohmann::json replies = {set_reply};
    for (const auto& reply : c.replies) replies.push_back(reply);
    EXPECT_EQ(report["replies"], replies) << c.name;
    EXPECT_EQ(report["status"], c.status) << c.name;
    EXPECT_EQ(current_mode(), c.mode) << c.name;
    EXPECT_GE(report["seconds"].get<double>(), c.least_seconds) << c.name;
    EXPECT_LT(report["seconds"].get<double>(), c.least_seconds + 20) << c.name;
  }
}

TEST_F(DisplayModesHelper, EmptyInputAndAnotherSession) {
  auto empty = run(nlohmann::json::array());
  EXPECT_EQ(empty["replies"], nlohmann::json::array());
  EXPECT_EQ(empty["rest"], "");
  EXPECT_EQ(empty["status"], 0);
  // The console belongs to someone else: status 2 before anything is read.
  change([&](nlohmann::json& s) { s["session"]["user_id"] = runner_ + 1; });
  auto refused = run(nlohmann::json{line({{"id", 1}, {"action", "get"}})});
  EXPECT_EQ(refused["replies"], nlohmann::json::array());
  EXPECT_EQ(refused["status"], 2);
}

}  // namespace
}  // namespace service::macos
