// The product's device rules without a display: what a row derives from a record, the loopback rule against
// Python's urllib.parse and ipaddress, the stored orders, the forget value read by Python's json, the existing
// connection lookup with its key function, the installed version line, and the system-login prompt's edges
// (texts written by Python's json) with the comparison code against Python's re.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/common/login_dialogs.hpp"
#include "velmora/ui/common/velmora_devices.hpp"

namespace velmora::ui::common {
namespace {

using nlohmann::json;

// Each record goes through dump() and from_json, so the tests work on what the product's own
// parser makes of the JSON. A parse failure is only recorded: the caller carries on with a default
// record, and later mismatches in the same test may just follow from it.
VelmoraDevice device(const json& object) {
  auto parsed = VelmoraDevice::from_json(object.dump());
  EXPECT_TRUE(parsed.has_value());
  return parsed.value_or(VelmoraDevice{});
}

// Feeds input to the named Python script on stdin and splits its stdout into lines. A nonzero exit
// is recorded with the script's stderr but does not stop the caller, who gets whatever was
// printed. Callers therefore assert the number of lines before they index into them.
std::vector<std::string> oracle_lines(const std::string& script, const std::string& input) {
  const auto result = velmora::testing::run_oracle(script, {}, input);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(VelmoraDevices, KeyTargetAndNameComeFromTheFirstUsableMember) {
  struct Case {
    json record;
    const char* key;
    const char* target;
    // The name is looked for in alias, name and hostname, in that order, then in the address or
    // id, and ends at "电脑". Empty strings are passed over: alias "" with hostname "host" gives
    // "host".
    const char* name;
  } cases[] = {
      {{{"address", "10.0.0.5"}}, "10.0.0.5", "10.0.0.5", "10.0.0.5"},
      {{{"id", "vlr-1"}, {"address", "10.0.0.5:21118"}, {"name", "Office"}}, "vlr-1", "10.0.0.5:21118", "Office"},
      {{{"id", "vlr-2"}}, "vlr-2", "vlr-2", "vlr-2"},
      {json::object(), "", "", "电脑"},
      {{{"alias", ""}, {"name", ""}, {"hostname", ""}}, "", "", "电脑"},
      {{{"id", 7}, {"address", "h"}, {"alias", 3}, {"name", "n"}}, "h", "h", "n"},  // other types count as missing
      {{{"id", "a"}, {"alias", "Mine"}, {"name", "n"}, {"hostname", "host"}}, "a", "a", "Mine"},
      {{{"id", "a"}, {"alias", ""}, {"hostname", "host"}}, "a", "a", "host"},
  };
  for (const Case& c : cases) {
    const VelmoraDevice d = device(c.record);
    EXPECT_EQ(velmoraRecordKey(d), c.key) << c.record;
    EXPECT_EQ(velmoraRecordTarget(d), c.target) << c.record;
    EXPECT_EQ(velmoraDisplayName(d), c.name) << c.record;
  }
}

TEST(VelmoraDevices, ListsNeedAnArrayAndDropItemsThatAreNoObjects) {
  // Empty text is an empty device list and no error. The remote peers reader below differs: the
  // same empty text gives kNotJson there.
  auto empty = velmoraReadDeviceList("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto mixed = velmoraReadDeviceList(R"([{"id":"a"}, 3, "x", null, {"id":"b"}])");
  ASSERT_TRUE(mixed.has_value());
  // Two of the five items are objects. The size has to be asserted before index 1 is read, and
  // finding "b" there shows that the order of the kept items survives the dropping.
  ASSERT_EQ(mixed->size(), 2u);
  EXPECT_EQ(velmoraRecordKey((*mixed)[1]), "b");
  EXPECT_EQ(velmoraReadDeviceList("{}").error(), DeviceListError::kNotArray);
  EXPECT_EQ(velmoraReadDeviceList("[").error(), DeviceListError::kNotJson);

  // A missing or null "peers" means that there are no peers. A value of another type, or a top
  // level that is no object, is reported as kNotArray.
  EXPECT_TRUE(velmoraReadRemotePeers(R"({"available":true})")->empty());
  EXPECT_TRUE(velmoraReadRemotePeers(R"({"peers":null})")->empty());
  EXPECT_EQ(velmoraReadRemotePeers(R"({"peers":{}})").error(), DeviceListError::kNotArray);
  EXPECT_EQ(velmoraReadRemotePeers(R"([1])").error(), DeviceListError::kNotArray);
  EXPECT_EQ(velmoraReadRemotePeers("").error(), DeviceListError::kNotJson);
  EXPECT_EQ(velmoraReadRemotePeers(R"({"peers":[{"id":"vlr-1"},2]})")->size(), 1u);
}

TEST(VelmoraDevices, LoopbackHostsAgreeWithPythonsUrlParserAndIpaddress) {
  // The table holds no expected verdicts because the Python script supplies them. A new target
  // needs just its text here.
  const std::vector<std::string> targets = {
      "127.0.0.1", "127.0.0.1:21118", "127.1.2.3", "127.255.255.255", "127.0.0.256", "127.0.0", "127.0.0.1.5",
      "128.0.0.1", "localhost", "LOCALHOST:80", "[::1]", "[::1]:21118", "[::2]", "192.168.1.7:21118",
      "user@127.0.0.1:9", "127.0.0.1/path", "127.0.0.1:port", "[::1", "", "host.example", "0127.0.0.1",
      "127.0.0.-1", "127.a.0.1",
  };
  std::string input;
  // One JSON string per line keeps inputs and verdicts in step. The empty target, for instance, is
  // sent as a pair of quotes and still occupies a line of its own.
  for (const std::string& t : targets) input += json(t).dump() + "\n";
  const auto verdicts = oracle_lines("velmora_loopback.py", input);
  ASSERT_EQ(verdicts.size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The incoming flag is fixed to true, so the address alone decides the verdict in this loop.
    VelmoraDevice incoming = device({{"address", targets[i]}, {"incoming", true}});
    EXPECT_EQ(velmoraIncomingNeedsAddress(incoming) ? "1" : "0", verdicts[i]) << targets[i];
  }
  // Only records of incoming connections count: a controller record with a loopback address connects back.
  EXPECT_TRUE(velmoraIncomingNeedsAddress(device({{"address", "127.0.0.1"}, {"role", "controlled"}})));
  // The role outranks the flag: incoming is true here, yet "controller" gives false. In the check
  // above, "controlled" is enough without the flag, and in the one below a record with neither
  // gives false.
  EXPECT_FALSE(velmoraIncomingNeedsAddress(device({{"address", "127.0.0.1"}, {"incoming", true}, {"role", "controller"}})));
  EXPECT_FALSE(velmoraIncomingNeedsAddress(device({{"address", "127.0.0.1"}})));
}

TEST(VelmoraDevices, RowSubtitleNamesTheLoopbackRecordPlatformAndRole) {
  // A loopback address would tell the reader nothing about the peer, so a fixed text replaces it
  // and no role part follows. The missing platform reads as "电脑".
  EXPECT_EQ(velmoraRowSubtitle(device({{"address", "127.0.0.1:21118"}, {"incoming", true}})), "对方的连接记录 · 电脑");
  EXPECT_EQ(velmoraRowSubtitle(device({{"address", "10.0.0.2"}, {"platform", "Mac"}, {"role", "controlled"}})),
            "10.0.0.2 · Mac · 被控");
  // A role other than "controlled" is shown as "主控", here the unknown "other". The id stands in
  // for the missing address.
  EXPECT_EQ(velmoraRowSubtitle(device({{"id", "a"}, {"role", "other"}})), "a · 电脑 · 主控");
}

TEST(VelmoraDevices, StoredOrdersKeepStringsOnceAndSortKnownKeysFirst) {
  // The first occurrence fixes the position: "b" stands at 0 and 3 and stays at 0. The number and
  // the null are dropped without spoiling the rest of the order.
  EXPECT_EQ(velmoraReadOrder(R"(["b","a",3,"b",null,"c"])"), (std::vector<std::string>{"b", "a", "c"}));
  // Stored text that is empty, broken or of another JSON type yields an empty order and no error,
  // so the items then keep the order they came in.
  for (const char* unreadable : {"", "[", "{}", "\"a\"", "7"}) EXPECT_TRUE(velmoraReadOrder(unreadable).empty());
  const auto identity = [](const std::string& s) { return s; };
  struct Case {
    // Items named in the stored order come first, in that order, and the rest follow in their own
    // order. A stored key without an item is skipped: items a, c, b with order zz, c give c, a, b.
    std::vector<std::string> items, order, expected;
  } cases[] = {
      {{"a", "c", "b"}, {"b", "a"}, {"b", "a", "c"}},
      {{"a", "c", "b"}, {"zz", "c"}, {"c", "a", "b"}},
      {{"a", "b"}, {}, {"a", "b"}},
      {{"x", "y", "z"}, {"z", "y", "x"}, {"z", "y", "x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(velmoraOrdered(c.items, c.order, identity), c.expected);
  // The quote inside the second key must be escaped when written; otherwise the text would not
  // read back and the order would come out empty.
  EXPECT_EQ(velmoraReadOrder(velmoraOrderText({"b", "a\"q"})), (std::vector<std::string>{"b", "a\"q"}));
}

TEST(VelmoraDevices, DraggedRowsLandWhereTheDragEnds) {
  struct Case {
    // The value of to is a gap counted while the dragged row is still in place, so it may equal
    // the row count. For 0 to 3, taking "a" out leaves b, c; the gap shifts to 3 - 1 = 2 and "a"
    // lands last. Upward moves use to unchanged.
    std::size_t from, to;
    std::vector<std::string> expected;
  } cases[] = {
      {0, 2, {"b", "a", "c"}},  // down: inserted at to - 1
      {2, 0, {"c", "a", "b"}},
      {0, 3, {"b", "c", "a"}},
      {1, 1, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    // The rows are built anew for each case because velmoraMoveRow changes the vector in place.
    std::vector<std::string> rows{"a", "b", "c"};
    velmoraMoveRow(rows, c.from, c.to);
    EXPECT_EQ(rows, c.expected) << c.from << " -> " << c.to;
  }
}

TEST(VelmoraDevices, ForgetControllerCarriesExactlyAddressAndKey) {
  const std::string with_incoming = velmoraForgetControllerValue(
      device({{"address", "10.0.0.9"}, {"incoming_address", "10.0.0.1:5"}, {"controller_key", "k1"}, {"incoming", true}}));
  const std::string without = velmoraForgetControllerValue(device({{"address", "10.0.0.9"}, {"role", "controlled"}}));
  // The pairs hook makes Python return each object as a list of its members. Their order, a
  // repeated key or an extra member would then show in the comparison, where a dict would hide the
  // repetition.
  const auto result = velmora::testing::run_python(
      "import json,sys\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    print(json.dumps(json.loads(line, object_pairs_hook=lambda pairs: pairs)))\n",
      {}, with_incoming + "\n" + without + "\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "[[\"address\", \"10.0.0.1:5\"], [\"key\", \"k1\"]]\n[[\"address\", \"10.0.0.9\"], [\"key\", \"\"]]\n");
  // This reads inverted at first sight: the predicate holds for role "controlled" and fails for
  // "controller".
  EXPECT_TRUE(velmoraIsControllerRecord(device({{"role", "controlled"}})));
  EXPECT_FALSE(velmoraIsControllerRecord(device({{"role", "controller"}})));
}

// The map and the id are taken by value, so the coroutine frame owns them and does not depend on
// the caller's temporaries. The asked vector is written through a pointer and has to outlive the
// task. The id is logged before the throw, so a failed read counts as a read too. An unknown id
// yields an empty key.
runtime::Task<std::string> answer_key(std::map<std::string, std::string> keys, std::string id,
                                      std::vector<std::string>* asked) {
  asked->push_back(id);
  if (id == "broken") throw std::runtime_error("the core did not answer");
  auto found = keys.find(id);
  co_return found == keys.end() ? std::string() : found->second;
}

TEST(VelmoraDevices, ExistingConnectionIsTheIdItselfOrTheOneOpenIdOfTheSamePeerKey) {
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> open;
    std::map<std::string, std::string> keys;
    // nullopt stands for no connection to reuse. That covers an ambiguous match as well: when x
    // and y both share the target's key, neither is picked. An empty key matches nothing.
    std::optional<std::string> expected;
  } cases[] = {
      {"open under its own id, no key needed", "a", {"x", "a"}, {}, "a"},
      {"one open id shares the key", "a", {"x", "y"}, {{"a", "K"}, {"y", "K"}, {"x", "J"}}, "y"},
      {"two open ids share it", "a", {"x", "y"}, {{"a", "K"}, {"y", "K"}, {"x", "K"}}, std::nullopt},
      {"no key for the target", "a", {"x"}, {{"x", ""}}, std::nullopt},
      {"nothing open", "a", {}, {{"a", "K"}}, std::nullopt},
      {"a repeated open id counts once", "a", {"y", "y"}, {{"a", "K"}, {"y", "K"}}, "y"},
  };
  for (const Case& c : cases) {
    // A fresh log for each case, so that the reads compared below belong to this lookup alone.
    std::vector<std::string> asked;
    auto keys = c.keys;
    PeerKeyFunction key = [keys, &asked](std::string id) { return answer_key(keys, std::move(id), &asked); };
    auto lookup = velmoraExistingConnection(c.target, c.open, key);
    // answer_key never suspends, so the lookup has to be finished as soon as it returns. The
    // assertion guards the call to result() that follows.
    ASSERT_TRUE(lookup.is_ready()) << c.name;
    EXPECT_EQ(lookup.result(), c.expected) << c.name;
    // Holds when the target itself is open. The lookup must then answer without reading a single
    // key.
    if (c.expected == c.target) {
      EXPECT_TRUE(asked.empty()) << c.name;
    }
    // The form that answers at once gives the same result after the same reads in the same order.
    std::vector<std::string> asked_now;
    PeerKeyNow now = [&keys, &asked_now](const std::string& id) {
      asked_now.push_back(id);
      auto found = keys.find(id);
      return found == keys.end() ? std::string() : found->second;
    };
    EXPECT_EQ(velmoraExistingConnectionNow(c.target, c.open, now), c.expected) << c.name;
    EXPECT_EQ(asked_now, asked) << c.name;
  }
  // The target gets key "K", so the lookup goes on to the open id "broken" and fails there. The
  // exception has to reach the caller and must not pass for "no match".
  PeerKeyNow failing_now = [](const std::string& id) -> std::string {
    if (id == "broken") throw std::runtime_error("the core did not answer");
    return "K";
  };
  EXPECT_THROW((void)velmoraExistingConnectionNow("a", {"broken"}, failing_now), std::runtime_error);
  std::vector<std::string> asked;
  PeerKeyFunction failing = [&asked](std::string id) { return answer_key({{"a", "K"}}, std::move(id), &asked); };
  // In the task form the call itself does not throw. The lookup counts as ready, and the exception
  // comes out of result().
  auto lookup = velmoraExistingConnection("a", {"broken"}, failing);
  ASSERT_TRUE(lookup.is_ready());
  EXPECT_THROW((void)lookup.result(), std::runtime_error);
}

TEST(VelmoraDevices, InstalledVersionLineJoinsThePartsThatAreThere) {
  // The version is trimmed and an empty build adds neither a separator nor a label, so " 1.2.0 "
  // comes out as "1.2.0".
  EXPECT_EQ(velmoraInstalledVersion(R"({"installed":true,"version":" 1.2.0 ","build":""})"), "1.2.0");
  // The build may be a number or, as in the next check, a string.
  EXPECT_EQ(velmoraInstalledVersion(R"({"version":"1.2.0","build":42})"), "1.2.0 · Build 42");
  EXPECT_EQ(velmoraInstalledVersion(R"({"build":"7"})"), "Build 7");
  // Having no parts and having unreadable text both give the empty line, so a caller cannot tell
  // the two apart by it.
  EXPECT_EQ(velmoraInstalledVersion(R"({"installed":true})"), "");
  EXPECT_EQ(velmoraInstalledVersion("not json"), "");
}

TEST(VelmoraLoginPrompts, EdgesWrittenByPythonParseAsTheRulesSay) {
  // The script needs no input. Each line it prints is one case with its name, the prompt text and
  // the expected results, where "choices" is a count and "device" says just whether device data is
  // present.
  const auto lines = oracle_lines("velmora_login_prompts.py", "");
  // Without this check a script that printed nothing would let the loop pass with no case tested.
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    const json c = json::parse(line);
    const auto prompt = VelmoraLoginPrompt::parse(c["text"].get<std::string>());
    EXPECT_EQ(prompt.mode, c["mode"]) << c["name"];
    EXPECT_EQ(prompt.choices.size(), c["choices"].get<std::size_t>()) << c["name"];
    EXPECT_EQ(prompt.device_json.has_value(), c["device"].get<bool>()) << c["name"];
  }
}

TEST(VelmoraLoginPrompts, LegacyTextsSelectionFailureAndReason) {
  const auto failed = VelmoraLoginPrompt::parse("Velmora system login failed");
  EXPECT_EQ(failed.mode, "legacy");
  EXPECT_TRUE(failed.failed);
  EXPECT_FALSE(VelmoraLoginPrompt::parse("Velmora system login required").failed);
  // The legacy texts are matched whole: one trailing space turns a known text into "unavailable".
  EXPECT_EQ(VelmoraLoginPrompt::parse("Velmora system login failed ").mode, "unavailable");

  const json select{{"mode", "select"},
                    {"choices", {{{"id", "u1"}, {"label", "One"}}, {{"id", "u2"}, {"label", "Two"}}}},
                    {"selected", "u2"},
                    {"failed", true},
                    {"reason", std::string(700, 'r')}};
  const auto chosen = VelmoraLoginPrompt::parse("Velmora system login v2:" + select.dump());
  EXPECT_EQ(chosen.selected, std::optional<std::string>("u2"));
  EXPECT_TRUE(chosen.failed);
  // The reason is cut to 600 units, so 100 of the 700 letters are gone.
  EXPECT_EQ(chosen.reason, std::string(600, 'r'));
  json unknown = select;
  // The selected id must be one of the choices, so "nobody" is dropped. The failed member must be
  // a real boolean, so the string "yes" counts as false.
  unknown["selected"] = "nobody";
  unknown["failed"] = "yes";
  const auto none = VelmoraLoginPrompt::parse("Velmora system login v2:" + unknown.dump());
  EXPECT_FALSE(none.selected.has_value());
  EXPECT_FALSE(none.failed);
  // A reason cut inside a character keeps the whole characters before it (U+1F600 takes two units).
  const json wide{{"mode", "password"}, {"reason", std::string(599, 'a') + "\U0001F600"}};
  EXPECT_EQ(VelmoraLoginPrompt::parse("Velmora system login v2:" + wide.dump()).reason, std::string(599, 'a'));
}

TEST(VelmoraLoginPrompts, AnswersUseTheAccountPrefixesAndValidation) {
  const auto password = VelmoraLoginPrompt::parse(R"(Velmora system login v2:{"mode":"password"})");
  // Password mode sends the bare prefix, and select mode appends the chosen id to it. A legacy
  // prompt passes the typed name on unchanged, except for kDeviceAccount, which becomes the device
  // prefix.
  EXPECT_EQ(password.requestedAccount(""), "@Velmora-v2:");
  const auto select = VelmoraLoginPrompt::parse(
      R"(Velmora system login v2:{"mode":"select","choices":[{"id":"u1","label":"a"},{"id":"u2","label":"b"}]})");
  EXPECT_EQ(select.requestedAccount("u2"), "@Velmora-v2:u2");
  const auto legacy = VelmoraLoginPrompt::parse("Velmora system login required");
  EXPECT_EQ(legacy.requestedAccount("bob"), "bob");
  EXPECT_EQ(legacy.requestedAccount(VelmoraLoginPrompt::kDeviceAccount), "@Velmora-device-v1:");

  struct Case {
    const VelmoraLoginPrompt* prompt;
    std::string typed;
    std::optional<std::string> selected;
    std::string password;
    bool send;
    // Read according to send: the account when the answer goes out, otherwise the message shown to
    // the user. The last check in the loop picks the matching field.
    const char* account_or_error;
  } cases[] = {
      {&password, "", std::nullopt, "pw", true, ""},
      {&password, "", std::nullopt, "", false, "请填写系统登录信息。"},
      {&select, "", std::nullopt, "pw", false, "请选择要登录的账号。"},
      {&select, "", std::nullopt, "", false, "请选择要登录的账号。"},
      {&select, "", "u1", "pw", true, "u1"},
      {&legacy, "  bob ", std::nullopt, "pw", true, "bob"},
      {&legacy, "   ", std::nullopt, "pw", false, "请填写系统登录信息。"},
  };
  for (const Case& c : cases) {
    const auto decided = velmoraLoginSubmission(*c.prompt, c.typed, c.selected, c.password);
    EXPECT_EQ(decided.send, c.send) << c.prompt->mode << " " << c.typed;
    EXPECT_EQ(c.send ? decided.account : decided.error, c.account_or_error) << c.prompt->mode << " " << c.typed;
  }
  const auto unavailable = VelmoraLoginPrompt::parse("");
  // An unavailable prompt is not answered even when a password was entered.
  EXPECT_FALSE(velmoraLoginSubmission(unavailable, "", std::nullopt, "pw").send);
}

TEST(VelmoraLoginPrompts, ComparisonCodesAgreeWithPythonsRe) {
  // The variants differ from the grouped form in letter case, separators, group length and digits.
  // The one with a trailing newline matters because "$" in Python's re also matches just before a
  // final newline.
  const std::vector<std::string> codes = {
      "0A1B · 2C3D · 4E5F", "0a1b · 2c3d · 4e5f", "0A1B·2C3D·4E5F", "0A1B - 2C3D - 4E5F", "0A1B · 2C3D · 4E5",
      "0A1B · 2C3D · 4E5F0", "0A1B · 2C3D · 4E5F\n", "", "GGGG · 0000 · 0000", "FFFF · FFFF · FFFF",
  };
  std::string input;
  // JSON escaping keeps the code that ends in a newline on one input line. Sent raw it would take
  // up two, and the verdicts after it would shift.
  for (const std::string& c : codes) input += json(c).dump() + "\n";
  const auto verdicts = oracle_lines("velmora_codes.py", input);
  ASSERT_EQ(verdicts.size(), codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(isVelmoraComparisonCode(codes[i]) ? "1" : "0", verdicts[i]) << json(codes[i]).dump();
  }
}

}  // namespace
}  // namespace velmora::ui::common
