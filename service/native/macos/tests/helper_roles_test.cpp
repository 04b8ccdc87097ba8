// The virtual-display owner and the drag-out owner as processes of the service, driven by Python peers that know
// only their JSON lines, on a machine of the display-system stand-in (no outside peer exists for the platform's
// display facilities themselves). The roles refuse root, so they run under an unprivileged uid when the test is root.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "stand_in_machine.hpp"
#include "velmora/testing/oracle.hpp"

namespace service::macos {
namespace {

namespace fs = std::filesystem;
using service::testing::display_entry;
using service::testing::mode_entry;

class HelperRoles : public service::testing::StandInMachine {
 protected:
  void SetUp() override {
    StandInMachine::SetUp();
    runner_ = ::geteuid() == 0 ? 65534 : ::geteuid();
    change([&](nlohmann::json& s) { s["session"]["user_id"] = runner_; });
    add_display(display_entry(1, nlohmann::json::array({mode_entry(1, 1440, 900, 2880, 1800)}), 1));
  }

  std::vector<std::string> service_command(const std::string& role) const {
    std::vector<std::string> argv;
    if (::geteuid() == 0) {
      argv = {"setpriv", "--reuid=" + std::to_string(runner_), "--regid=" + std::to_string(runner_), "--clear-groups"};
    }
    argv.push_back((velmora::testing::bin_dir() / "service").string());
    argv.push_back(role);
    return argv;
  }

  nlohmann::json run_owner(bool terminal = false) {
    std::vector<std::string> args = {state_dir_.path().string()};
    if (terminal) args.push_back("--tty");
    for (auto& a : service_command("--velmora-display-owner")) args.push_back(a);
    auto result = velmora::testing::run_oracle("owner_phases.py", args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return nlohmann::json::parse(result.out);
  }

  nlohmann::json run_drop(const nlohmann::json& job, bool as_root = false) {
    std::vector<std::string> args = {state_dir_.path().string(), job.dump()};
    if (as_root) {
      args.push_back((velmora::testing::bin_dir() / "service").string());
      args.push_back("--velmora-drop-owner");
    } else {
      for (auto& a : service_command("--velmora-drop-owner")) args.push_back(a);
    }
    auto result = velmora::testing::run_oracle("drop_owner.py", args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return nlohmann::json::parse(result.out);
  }

  // A staging directory of the runner with `count` files in it.
  fs::path staging(const std::string& name, int count, mode_t mode = 0700) {
    const fs::path root = state_dir_.path() / name;
    fs::create_directory(root);
    for (int i = 0; i < count; ++i) velmora::testing::write_file(root / ("file" + std::to_string(i) + ".txt"), "x");
    for (const auto& entry : fs::recursive_directory_iterator(root)) ::chown(entry.path().c_str(), runner_, runner_);
    ::chown(root.c_str(), runner_, runner_);
    ::chmod(root.c_str(), mode);
    return root;
  }
  nlohmann::json files(const fs::path& root, int count) {
    nlohmann::json out = nlohmann::json::array();
    for (int i = 0; i < count; ++i) out.push_back((root / ("file" + std::to_string(i) + ".txt")).string());
    return out;
  }
  void add_window(std::int64_t number, const char* drop) {
    change([&](nlohmann::json& s) {
      s["windows"] = nlohmann::json::array({{{"number", number},
                                             {"name", "Document"},
                                             {"pid", 4321},
                                             {"layer", 0},
                                             {"bounds", {{"X", 100}, {"Y", 100}, {"Width", 600}, {"Height", 400}}},
                                             {"alpha", 1.0},
                                             {"drop", drop}}});
    });
  }
  static std::vector<std::string> phases(const nlohmann::json& report) {
    std::vector<std::string> out;
    for (const auto& line : report["lines"]) out.push_back(line.value("phase", std::string("?")));
    return out;
  }

  uid_t runner_ = 0;
};

TEST_F(HelperRoles, OwnerCreatesChecksAndHoldsItsDisplayUntilItsInputEnds) {
  auto report = run_owner();
  ASSERT_EQ(phases(report), (std::vector<std::string>{"created", "mode_checked", "mode_checked", "mode_checked",
                                                      "owner_ready"}));
  for (std::size_t i = 0; i < report["raw"].size(); ++i) {
    // One compact object per line.
    EXPECT_EQ(report["raw"][i].get<std::string>(), report["lines"][i].dump() + "\n");
  }
  const auto& created = report["lines"][0];
  const auto id = created["display_id"].get<std::uint32_t>();
  EXPECT_NE(id, 1u);
  EXPECT_TRUE(created["settings_applied"].get<bool>());
  const nlohmann::json sizes = {{1920, 1080}, {2048, 1152}, {2560, 1440}};
  for (int i = 0; i < 3; ++i) {
    const auto& check = report["lines"][1 + i];
    EXPECT_EQ(check["display_id"], id);
    EXPECT_EQ((nlohmann::json{check["width"], check["height"]}), sizes[i]);
    EXPECT_TRUE(check["success"].get<bool>());
    EXPECT_EQ(created["actual_modes"][i]["pixel_width"], sizes[i][0]);
  }
  const auto& ready = report["lines"][4];
  EXPECT_EQ(ready["display_id"], id);
  EXPECT_EQ(ready["modes"].size(), 3u);
  EXPECT_EQ(report["held"], (nlohmann::json{1, id}));
  EXPECT_EQ(report["status"], 0);
  EXPECT_EQ(report["after"], nlohmann::json{1});  // the display went with its owner
  EXPECT_EQ(report["rest"], "");
}

TEST_F(HelperRoles, OwnerFailures) {
  struct Case {
    const char* name;
    nlohmann::json api;           // the "virtual_display_api" member
    std::vector<std::string> phases;
    nlohmann::json last;          // members the last line must have
  };
  const Case cases[] = {
      {"refused", {{"faults", {"refuse"}}}, {"creation_failed"},
       {{"reason", "WindowServer refused virtual display"}}},
      {"id zero", {{"faults", {"id_zero"}}}, {"creation_failed"},
       {{"reason", "Invalid or pre-existing display identifier"}}},
      {"existing id", {{"faults", {"id_existing"}}}, {"creation_failed"},
       {{"reason", "Invalid or pre-existing display identifier"}}},
      {"raises", {{"faults", {"raise"}}}, {"failed"},
       {{"reason", "Private display API exception"}, {"type", "NSInvalidArgumentException"}}},
      {"settings refused", {{"faults", {"settings_fail"}}}, {"created"}, {{"settings_applied", false}}},
      // The settings leave the display in its first mode, so the first size checks out without a change.
      {"mode does not take", {{"display_faults", {"mode_does_not_take"}}}, {"created", "mode_checked", "mode_checked"},
       {{"width", 2048}, {"height", 1152}, {"success", false}}},
      {"interface missing", {{"missing", {"CGVirtualDisplayMode"}}}, {}, nullptr},
      {"selector missing", {{"missing", {"CGVirtualDisplayDescriptor.setSerialNum:"}}}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    change([&](nlohmann::json& s) { s["virtual_display_api"] = c.api; });
    auto report = run_owner();
    EXPECT_EQ(phases(report), c.phases);
    EXPECT_EQ(report["status"], 1);
    if (!c.last.is_null()) {
      for (auto it = c.last.begin(); it != c.last.end(); ++it) EXPECT_EQ(report["lines"].back()[it.key()], it.value());
    }
    EXPECT_EQ(report["after"], nlohmann::json{1});
  }
  // Another user's session, and a terminal on standard input: status 1 without a word.
  change([&](nlohmann::json& s) {
    s["virtual_display_api"] = nlohmann::json::object();
    s["session"]["user_id"] = runner_ + 1;
  });
  auto other = run_owner();
  EXPECT_EQ(other["status"], 1);
  EXPECT_TRUE(other["lines"].empty());
  change([&](nlohmann::json& s) { s["session"]["user_id"] = runner_; });
  auto terminal = run_owner(true);
  EXPECT_EQ(terminal["status"], 1);
  EXPECT_EQ(terminal["rest"], "");
}

TEST_F(HelperRoles, DropReachesTheWindowUnderThePoint) {
  add_window(10, "copy");
  const auto root = staging("Velmora-drop-a1", 2);
  nlohmann::json request = {{"display_id", 1}, {"width", 2880}, {"height", 1800}, {"x", 600.5}, {"y", 500},
                            {"root", root.string()}, {"files", files(root, 2)}};
  auto report = run_drop({{"request", request}});
  ASSERT_EQ(phases(report), (std::vector<std::string>{"source_window_check", "mouse_down", "drag_started", "drag_ready",
                                                      "mouse_up", "accepted"}))
      << report.dump();
  EXPECT_EQ(report["status"], 0);
  const auto& check = report["lines"][0];
  EXPECT_EQ(check["top"], check["source"]);  // the panel was the topmost window under the point
  EXPECT_EQ(check["layer"], 26);
  EXPECT_EQ(report["lines"].back()["detail"], "已交给落点所在的应用。");
  EXPECT_EQ(report["target"]["window"], 10);
  EXPECT_EQ(report["target"]["point_x"], 300.25);
  const auto drops = state()["drops"];
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0]["window"], 10);
  EXPECT_EQ(drops[0]["pid"], 4321);
  EXPECT_EQ(drops[0]["files"], files(fs::canonical(root), 2));

  add_window(10, "refuse");
  auto refused = run_drop({{"request", request}});
  EXPECT_EQ(phases(refused).back(), "rejected");
  EXPECT_EQ(refused["lines"].back()["detail"], "目标未接收文件，可能不支持此类型，或操作已取消。");
  EXPECT_EQ(refused["status"], 0);
}

TEST_F(HelperRoles, DropRefusesStagingAndFilesSilently) {
  add_window(10, "copy");
  const auto good = staging("Velmora-drop-ok", 129);
  const auto open_root = staging("Velmora-drop-open", 1, 0755);
  const auto badly_named = staging("drop-x", 1);
  fs::create_directory_symlink(good, state_dir_.path() / "Velmora-drop-link");
  const fs::path outside = state_dir_.path() / "outside.txt";
  velmora::testing::write_file(outside, "secret");
  fs::create_symlink(outside, good / "escape.txt");
  auto base = [&](const fs::path& root, nlohmann::json list) {
    return nlohmann::json{{"display_id", 1}, {"width", 1440}, {"height", 900}, {"x", 300}, {"y", 300},
                          {"root", root.string()}, {"files", std::move(list)}};
  };
  nlohmann::json many = files(good, 129);
  nlohmann::json escape = files(good, 1);
  escape.push_back((good / "escape.txt").string());
  const std::pair<const char*, nlohmann::json> cases[] = {
      {"group and others may read the root", base(open_root, files(open_root, 1))},
      {"the root is a symbolic link", base(state_dir_.path() / "Velmora-drop-link", files(state_dir_.path() / "Velmora-drop-link", 1))},
      {"the root is a symbolic link written with a trailing slash",
       base(state_dir_.path().string() + "/Velmora-drop-link/", files(state_dir_.path() / "Velmora-drop-link", 1))},
      {"the root is not a staging directory", base(badly_named, files(badly_named, 1))},
      {"129 files", base(good, many)},
      {"no files", base(good, nlohmann::json::array())},
      {"a link out of the root", base(good, escape)},
      {"a file that is not there", base(good, nlohmann::json::array({(good / "missing").string()}))},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    auto report = run_drop({{"request", request}});
    EXPECT_EQ(report["status"], 2);
    EXPECT_TRUE(report["lines"].empty()) << report.dump();
  }
  many.erase(many.begin());
  auto accepted = run_drop({{"request", base(good, many)}});
  EXPECT_EQ(phases(accepted).back(), "accepted");
  // A root written with a trailing slash names the same staging directory.
  auto slashed = run_drop({{"request", base(good.string() + "/", files(good, 1))}});
  EXPECT_EQ(slashed["status"], 0);
  ASSERT_FALSE(phases(slashed).empty()) << slashed.dump();
  EXPECT_EQ(phases(slashed).back(), "accepted");
  EXPECT_FALSE(state().contains("drops") && state()["drops"].dump().find("outside") != std::string::npos);
}

TEST_F(HelperRoles, DropTargetChangesAndRefusals) {
  // The point left the display: the owner's target is the error object, unlike what the sender saw.
  nlohmann::json request = {{"display_id", 1}, {"width", 1440}, {"height", 900}, {"x", 300}, {"y", 300},
                            {"root", staging("Velmora-drop-t", 1).string()}};
  request["files"] = files(state_dir_.path() / "Velmora-drop-t", 1);
  auto real_target = run_drop({{"request", request}, {"resolve_only", true}});
  auto off_display = request;
  off_display["x"] = 1440;
  off_display["target"] = real_target;
  auto report = run_drop({{"request", off_display}});
  ASSERT_EQ(phases(report), (std::vector<std::string>{"target_changed", "error"}));
  EXPECT_EQ(report["lines"][0]["fields"], nlohmann::json{"error"});
  EXPECT_EQ(report["lines"][1]["detail"], "传输期间落点窗口或屏幕已变化，请重新拖放。");
  EXPECT_EQ(report["status"], 2);

  // The sender saw the point off its display too: both targets are the error object, which names no point to
  // drop at, so nothing is shown, clicked or dropped.
  for (const auto& [name, x, y] : {std::tuple{"x equal to the width", 1440.0, 300.0},
                                   std::tuple{"a negative y", 300.0, -1.0}}) {
    SCOPED_TRACE(name);
    auto off = request;
    off["x"] = x;
    off["y"] = y;
    auto unusable = run_drop({{"request", off}});
    EXPECT_EQ(unusable["target"], (nlohmann::json{{"error", "屏幕或落点已失效，请重新拖放。"}}));
    EXPECT_EQ(unusable["lines"], (nlohmann::json::array({{{"phase", "error"}, {"detail", "屏幕或落点已失效，请重新拖放。"}}})));
    EXPECT_EQ(unusable["status"], 2);
  }
  EXPECT_FALSE(state().contains("drops"));

  // A window came over the point after the sender resolved it.
  add_window(11, "copy");
  auto stale = request;
  stale["target"] = real_target;
  auto covered = run_drop({{"request", stale}});
  EXPECT_EQ(covered["lines"][0]["fields"], (nlohmann::json{"bounds", "pid", "window"}));

  // Root never gets as far as the role (the entry refuses it without a word); another user's session, no
  // permission to post events, or no JSON object: the accessibility line.
  const std::string kNoEvents = "屏幕辅助组件无法投递鼠标事件，请检查辅助功能权限。";
  if (::geteuid() == 0) {
    auto as_root = run_drop({{"request", stale}}, true);
    EXPECT_TRUE(as_root["lines"].empty());
    EXPECT_EQ(as_root["status"], 2);
  }
  auto not_json = run_drop({{"request", "[1, 2]"}});
  EXPECT_EQ(not_json["lines"], (nlohmann::json::array({{{"phase", "error"}, {"detail", kNoEvents}}})));
  change([&](nlohmann::json& s) { s["permissions"]["post_event"] = false; });
  auto no_posting = run_drop({{"request", stale}});
  EXPECT_EQ(no_posting["lines"], (nlohmann::json::array({{{"phase", "error"}, {"detail", kNoEvents}}})));
  change([&](nlohmann::json& s) {
    s["permissions"]["post_event"] = true;
    s["session"]["on_console"] = false;
  });
  auto no_session = run_drop({{"request", stale}});
  EXPECT_EQ(no_session["status"], 2);
  EXPECT_EQ(no_session["lines"][0]["detail"], kNoEvents);
}

}  // namespace
}  // namespace service::macos
