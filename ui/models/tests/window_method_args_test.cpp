// The session windows' method arguments: secrets masked in the log form (checked by Python's json reading it back),
// and the two requests read only from the shapes they need; a "close" or "display" of another type is refused or
// read as false, never thrown on (a number under "close" threw out of the window's handler).

#include <gtest/gtest.h>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/models/window_method_args.hpp"

namespace velmora::ui::models {
namespace {

TEST(WindowMethodArgs, SecretsAreMaskedAndRequestsReadOnlyTheirShapes) {
  const std::string launch =
      R"({"id":"123","password":"pw","switch_uuid":"sw","connToken":null,"forceRelay":false,"x":"\u00e9"})";
  const std::string logged = maskedWindowArguments(launch);
  const auto read = velmora::testing::run_python(
      "import json,sys\nv=json.loads(sys.stdin.read())\nprint(v['password'],v['switch_uuid'],v['connToken'],v['id'],v['x'])",
      {}, logged);
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "*** *** None 123 \xC3\xA9\n") << logged;
  for (const char* text : {"not json", "[\"password\"]", "\"password\"", ""}) EXPECT_EQ(maskedWindowArguments(text), text);

  struct Cached {
    const char* text;
    std::optional<bool> close;  // none: refused
  };
  const Cached cached[] = {
      {R"({"id":"1","close":true})", true}, {R"({"id":"1","close":false})", false}, {R"({"id":"1"})", false},
      {R"({"id":"1","close":1})", false},   {R"({"id":"1","close":"yes"})", false}, {R"({"id":1})", std::nullopt},
      {"[]", std::nullopt},                 {"", std::nullopt},
  };
  for (const Cached& c : cached) {
    const auto request = parseCachedSessionRequest(c.text);
    ASSERT_EQ(request.has_value(), c.close.has_value()) << c.text;
    if (request) {
      EXPECT_EQ(request->close, *c.close) << c.text;
    }
  }
  struct Display {
    const char* text;
    std::optional<int> display;
  };
  const Display displays[] = {
      {R"({"id":"1","display":2})", 2},           {R"({"id":"1","display":-1})", -1},
      {R"({"id":"1","display":2147483648})", std::nullopt}, {R"({"id":"1","display":1.5})", std::nullopt},
      {R"({"id":"1","display":"2"})", std::nullopt},        {R"({"display":2})", std::nullopt},
  };
  for (const Display& d : displays) {
    const auto request = parseDisplaySessionRequest(d.text);
    ASSERT_EQ(request.has_value(), d.display.has_value()) << d.text;
    if (request) {
      EXPECT_EQ(request->display, *d.display) << d.text;
    }
  }
}

// A dragged tab joins another window only from the window that held it, for a peer the target has no tab for, with
// a UUID session id.
TEST(WindowMethodArgs, ATabTransferIsAllowedOnlyFromItsOwnWindow) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto request = [&](const std::string& id, const std::string& session, const std::string& window) {
    return "{\"id\":\"" + id + "\",\"session_id\":\"" + session + "\",\"tab_window_id\":" + window + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    std::int64_t own;
    std::int64_t sender;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"valid", request("123", uuid, "7"), 3, 7, true},
      {"upper-case UUID", request("123", "0F8FAD5B-D9CB-469F-A165-70867728950E", "7"), 3, 7, true},
      {"512 characters", request(std::string(512, 'a'), uuid, "7"), 3, 7, true},
      {"512 two-byte characters", request([] { std::string s; for (int i = 0; i < 512; ++i) s += "\u00e9"; return s; }(), uuid, "7"), 3, 7, true},
      {"513 characters", request(std::string(513, 'a'), uuid, "7"), 3, 7, false},
      {"empty id", request("", uuid, "7"), 3, 7, false},
      {"id already a tab", request("222", uuid, "7"), 3, 7, false},
      {"window id not the sender's", request("123", uuid, "8"), 3, 7, false},
      {"window id as text", request("123", uuid, "\"7\""), 3, 7, false},
      {"same window", request("123", uuid, "3"), 3, 3, false},
      {"sender 0", request("123", uuid, "0"), 3, 0, false},
      {"own id 0", request("123", uuid, "7"), 0, 7, false},
      {"no UUID", request("123", "not-a-uuid", "7"), 3, 7, false},
      {"UUID with a tail", request("123", uuid + "0", "7"), 3, 7, false},
      {"no object", "[1,2]", 3, 7, false},
      {"not JSON", "{", 3, 7, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tabTransferAllowed(c.text, c.own, {"222"}, c.sender), c.allowed) << c.name;
  }
}

}  // namespace
}  // namespace velmora::ui::models
