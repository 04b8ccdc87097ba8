// Controller policy files against Debian's Python json and hashlib: the written form, fixtures made by Python and
// by hand, the limits, the names, and a failure at each step of a save.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "records_fixture.hpp"
#include "service/device_auth/allowed_accounts.hpp"
#include "service/device_auth/controller_policy.hpp"
#include "service/device_auth/policy_readers.hpp"
#include "service/history/incoming_history.hpp"
#include "velmora/testing/oracle.hpp"

namespace service::device_auth {
namespace {

using velmora::testing::run_oracle;

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_bytes(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
std::string oracle_line(const std::vector<std::string>& args) {
  auto result = run_oracle("policy_oracle.py", args);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::string out = result.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class PolicyTest : public service::testing::RecordsTest {};

TEST_F(PolicyTest, WrittenFormIsWhatPythonWrites) {
  Policy policy;
  policy.strict = true;
  policy.revision = 18446744073709551615u;
  // Keys that sort differently as signed bytes, escapes, and text beyond ASCII.
  policy.devices = {{"b", {true, 1}}, {"a\"\\\n\x01", {false, 0}}, {"zoë", {true, 7}}, {"\xe2\x82\xac", {false, 2}}};
  ASSERT_TRUE(save_controller_policy("alice", policy));
  const auto path = controller_policy_path("alice");
  EXPECT_EQ(oracle_line({"check", path.string()}), "ok");
  EXPECT_EQ(load_controller_policy(path).value(), policy);
  // The file's mode, its directory's mode, and no temporary file left.
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(oracle_line({"listdir", path.parent_path().string()}), path.filename().string());
  // The empty default too.
  ASSERT_TRUE(save_controller_policy("bob", Policy{}));
  EXPECT_EQ(read_bytes(controller_policy_path("bob")), R"({"strict":false,"revision":0,"devices":{}})");
  EXPECT_EQ(oracle_line({"check", controller_policy_path("bob").string()}), "ok");
}

TEST_F(PolicyTest, NamesAreTheAccountsDigest) {
  for (const std::string account : {"alice", "Alice", "zoë", "a b"}) {
    const auto path = controller_policy_path(account);
    EXPECT_EQ(path.parent_path(), config_dir());
    EXPECT_EQ(path.filename().string(), "Parlane.controllers-" + oracle_line({"sha256", account}) + ".json");
  }
  EXPECT_NE(controller_policy_path("alice"), controller_policy_path("Alice"));
}

TEST_F(PolicyTest, WithoutAConfigurationDirectoryNothingIsWrittenAnywhere) {
  facts_->home_env = "";
  facts_->real_user_home = velmora::err(system_facts::SystemError{system_facts::SystemErrorKind::NotFound, "none"});
  EXPECT_TRUE(controller_policy_path("alice").empty());
  EXPECT_TRUE(history::incoming_history_path("alice").empty());
  EXPECT_EQ(save_controller_policy("alice", Policy{}).error(), kPolicyPathInvalid);
  EXPECT_EQ(load_controller_policy(controller_policy_path("alice")).value(), Policy{});
}

TEST_F(PolicyTest, FixturesMadeByPythonAndByHand) {
  const auto path = dir_ / "p.json";
  struct Case {
    std::string text;
    std::optional<Policy> expected;  // none: refused
    std::string error;               // part of the refusal
  };
  const Policy one{false, 4, {{"k", {true, 2}}}};
  const std::vector<Case> cases = {
      {R"({"strict":false,"revision":4,"devices":{"k":{"allowed":true,"epoch":2}}})", one, ""},
      {R"({"devices":{"k":{"epoch":2,"allowed":true}},"revision":4,"strict":false})", one, ""},  // any order
      {R"([false,4,{"k":[true,2]}])", one, ""},                                                 // array forms
      {R"({"strict":false,"revision":4,"devices":{"k":{"allowed":false,"epoch":9},"k":{"allowed":true,"epoch":2}}})",
       one, ""},  // the later value of a repeated device
      {"{\"strict\":false,\"revision\":4,\"devices\":{\"k\":[true,2]}} \n\t", one, ""},
      {R"({"strict":false,"revision":4,"devices":{}} x)", std::nullopt, "trailing"},
      {R"({"strict":false,"strict":false,"revision":4,"devices":{}})", std::nullopt, "duplicate field `strict`"},
      {R"({"strict":false,"revision":4,"devices":{},"extra":1})", std::nullopt, "unknown field"},
      {R"({"strict":false,"devices":{}})", std::nullopt, "missing field `revision`"},
      {R"({"strict":false,"revision":4,"devices":{"k":{"allowed":true}}})", std::nullopt, "missing field `epoch`"},
      {R"({"strict":false,"revision":4,"devices":{"k":{"allowed":true,"epoch":1,"x":0}}})", std::nullopt, "unknown"},
      {R"({"strict":false,"revision":-1,"devices":{}})", std::nullopt, "u64"},
      {R"({"strict":0,"revision":1,"devices":{}})", std::nullopt, "boolean"},
      {R"([false,4])", std::nullopt, "invalid length"},
  };
  for (const auto& c : cases) {
    write_bytes(path, c.text);
    auto loaded = load_controller_policy(path);
    ASSERT_EQ(loaded.has_value(), c.expected.has_value()) << c.text;
    if (loaded) {
      EXPECT_EQ(*loaded, *c.expected) << c.text;
    } else {
      EXPECT_NE(loaded.error().find(c.error), std::string::npos) << c.text << " -> " << loaded.error();
      // Positions, never the file's own text.
      EXPECT_EQ(loaded.error().find("extra"), std::string::npos) << loaded.error();
    }
  }
  // Written by Python's json from a Python value.
  oracle_line({"write", path.string(), R"({"strict": true, "revision": 2, "devices": {"é\"": {"allowed": false, "epoch": 3}}})"});
  EXPECT_EQ(load_controller_policy(path).value(), (Policy{true, 2, {{"é\"", {false, 3}}}}));
}

TEST_F(PolicyTest, LimitsOfSizeAndDevices) {
  const auto path = dir_ / "p.json";
  oracle_line({"many", path.string(), "256"});
  EXPECT_EQ(load_controller_policy(path)->devices.size(), 256u);
  oracle_line({"many", path.string(), "257"});
  EXPECT_EQ(load_controller_policy(path).error(), kPolicyDataDamaged);
  // Exactly 131072 bytes (white space after the value) is read; one more byte is refused.
  const std::string body = R"({"strict":false,"revision":0,"devices":{}})";
  write_bytes(path, body + std::string(kPolicyMaxBytes - body.size(), ' '));
  EXPECT_TRUE(load_controller_policy(path));
  write_bytes(path, body + std::string(kPolicyMaxBytes + 1 - body.size(), ' '));
  EXPECT_EQ(load_controller_policy(path).error(), kPolicyDataDamaged);
  // Missing: the default, nothing made. A FIFO or a directory in its place: an error, not a hung read.
  std::filesystem::remove(path);
  EXPECT_EQ(load_controller_policy(path).value(), Policy{});
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(load_controller_policy(path));
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_FALSE(load_controller_policy(path));
}

// The reader of the written layout takes a text only when the general reader would read it to the same policy; any
// other text, however close, is left to the general reader, so what is refused and the messages stay its own.
TEST(PolicyReaders, TheWrittenLayoutReadsAsTheGeneralReaderReadsIt) {
  Policy many;
  for (int i = 0; i < 256; ++i) many.devices["key-" + std::to_string(1000 + i)] = {i % 2 == 0, static_cast<std::uint64_t>(i)};
  Policy too_many = many;
  too_many.devices["key-9999"] = {};
  const std::string u64_max = "18446744073709551615";
  const std::vector<std::string> taken = {
      R"({"strict":false,"revision":0,"devices":{}})",
      controller_policy_text(Policy{true, 18446744073709551615u, {{"zoë", {true, 18446744073709551615u}}}}),
      controller_policy_text(many),
      // Bytes the general reader copies as they are: DEL, bytes that are no UTF-8, an empty key.
      "{\"strict\":true,\"revision\":1,\"devices\":{\"\x7f\xff\xc0\":{\"allowed\":true,\"epoch\":0}}}",
      R"({"strict":true,"revision":1,"devices":{"":{"allowed":false,"epoch":0}}})",
      // Keys out of order and a key given twice (the later value counts).
      R"({"strict":false,"revision":3,"devices":{"b":{"allowed":true,"epoch":1},"a":{"allowed":false,"epoch":2},"b":{"allowed":false,"epoch":9}}})",
  };
  for (const auto& text : taken) {
    SCOPED_TRACE(text.substr(0, 120));
    const auto direct = detail::read_written_policy(text);
    const auto general = detail::read_policy_tree(text);
    ASSERT_TRUE(direct);
    ASSERT_TRUE(general) << general.error();
    EXPECT_EQ(*direct, *general);
    EXPECT_EQ(parse_controller_policy(text).value(), *general);
  }
  EXPECT_EQ(detail::read_written_policy(taken[5])->devices.at("b"), (PolicyEntry{false, 9}));

  const std::vector<std::string> left = {
      controller_policy_text(too_many),
      controller_policy_text(Policy{false, 0, {{"a\"\n", {true, 1}}}}),  // escapes
      R"({"strict":false,"revision":0,"devices":{}} )",
      R"( {"strict":false,"revision":0,"devices":{}})",
      R"({"strict":false, "revision":0,"devices":{}})",
      R"({"revision":0,"strict":false,"devices":{}})",
      R"({"strict":false,"revision":01,"devices":{}})",
      R"({"strict":false,"revision":-1,"devices":{}})",
      R"({"strict":false,"revision":1.0,"devices":{}})",
      R"({"strict":false,"revision":1e2,"devices":{}})",
      "{\"strict\":false,\"revision\":" + u64_max + "0,\"devices\":{}}",
      R"({"strict":false,"revision":0,"devices":{},"extra":1})",
      R"({"strict":false,"revision":0,"devices":{"a":{"allowed":true,"epoch":1,"x":0}}})",
      R"({"strict":false,"revision":0,"devices":{"a":{"allowed":true,"epoch":1},}})",
      R"({"strict":false,"revision":0,"devices":{"a":{"epoch":1,"allowed":true}}})",
      R"({"strict":false,"revision":0,"devices":{"a":{"allowed":1,"epoch":1}}})",
      "{\"strict\":false,\"revision\":0,\"devices\":{\"a\tb\":{\"allowed\":true,\"epoch\":1}}}",
      R"({"strict":false,"revision":0,"devices":{"a":{"allowed":true,"epoch":1}})",
      R"({"strict":false,"revision":0,"devices":{"a)",
      R"({"strict":false,"revision":0,"devices":{}}})",
      R"({"strict":false,"revision":0,"devices":{}})" + std::string(1, '\0'),
      R"([false,0,{}])",
      R"({"strict":null,"revision":0,"devices":{}})",
      "",
  };
  for (const auto& text : left) {
    SCOPED_TRACE(text.substr(0, 120));
    EXPECT_FALSE(detail::read_written_policy(text));
    const auto general = detail::read_policy_tree(text);
    const auto answer = parse_controller_policy(text);
    ASSERT_EQ(static_cast<bool>(answer), static_cast<bool>(general));
    if (general) {
      EXPECT_EQ(*answer, *general);
    } else {
      EXPECT_EQ(answer.error(), general.error());
    }
  }
  EXPECT_EQ(parse_controller_policy(left[0]).error(), kPolicyDataDamaged);
}

TEST_F(PolicyTest, AFailureAtEachSaveStepKeepsTheOldFile) {
  const Policy old_policy{false, 1, {{"k", {true, 0}}}};
  ASSERT_TRUE(save_controller_policy("alice", old_policy));
  const auto path = controller_policy_path("alice");
  const std::string before = read_bytes(path);
  const Policy changed{true, 2, {{"k", {false, 1}}}};
  for (SaveStep failing : {SaveStep::CreateDirectory, SaveStep::Entropy, SaveStep::CreateTemporary, SaveStep::Write,
                           SaveStep::SyncFile, SaveStep::Close, SaveStep::Rename}) {
    auto saved = save_controller_policy("alice", changed, [&](SaveStep step) { return step == failing; });
    EXPECT_FALSE(saved) << static_cast<int>(failing);
    EXPECT_EQ(read_bytes(path), before) << static_cast<int>(failing);
    EXPECT_EQ(oracle_line({"listdir", path.parent_path().string()}), path.filename().string())
        << static_cast<int>(failing);
  }
  // After the rename the new file stands; the failure is still reported, and no temporary file is left.
  EXPECT_FALSE(save_controller_policy("alice", changed, [](SaveStep step) { return step == SaveStep::SyncDirectory; }));
  EXPECT_EQ(load_controller_policy(path).value(), changed);
  EXPECT_EQ(oracle_line({"listdir", path.parent_path().string()}), path.filename().string());
}

TEST_F(PolicyTest, AllowedAccountGate) {
  struct Case {
    std::string setup;
    std::string accounts;
    std::string console;  // "loginwindow" for nobody
    std::string account;
    bool allowed;
  };
  const Case cases[] = {
      {"Y", R"(["alice","bob"])", "alice", "alice", true},
      {"Y", R"(["alice","bob"])", "loginwindow", "bob", true},
      {"Y", R"(["alice","bob"])", "alice", "bob", false},
      {"y", R"(["alice"])", "alice", "alice", false},
      {"Yes", R"(["alice"])", "alice", "alice", false},
      {"Y", R"("alice")", "alice", "alice", false},
      {"Y", R"(["alice",1])", "alice", "alice", false},
      {"Y", "", "alice", "alice", false},
      {"Y", R"(["Alice"])", "alice", "alice", false},
  };
  for (const auto& c : cases) {
    config::Config::set_option("velmora-setup-complete", c.setup);
    config::Config::set_option("velmora-allowed-accounts", c.accounts);
    set_console(c.console, 501);
    EXPECT_EQ(is_account_allowed_after_setup(c.account), c.allowed) << c.setup << " " << c.accounts << " " << c.console;
  }
  console_->set(velmora::err(console_session::ConsoleError{}));
  allow(R"(["alice"])");
  EXPECT_FALSE(is_account_allowed_after_setup("alice"));
}

}  // namespace
}  // namespace service::device_auth
