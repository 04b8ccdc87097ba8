// The stand-in core's options live in the configuration files that the service uses: what the user interface writes
// through the core's option functions is in the TOML files (read here with Python's tomllib), and what the
// configuration store of another process wrote reads back through the core.
//
// The test process links the configuration store itself; the core carries its own copy, as the service's process
// and the app's process each do, so the two meet only in the files.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/config/app_name.hpp"
#include "service/config/config.hpp"
#include "service/config/local_config.hpp"
#include "service/config/protection.hpp"
#include "service/config/testing.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Every TOML file under a folder, read by tomllib: {"<path relative to the folder>": document}.
constexpr const char* kReadTomlFiles = R"(
import json, pathlib, sys, tomllib
root = pathlib.Path(sys.argv[1])
out = {}
for path in sorted(root.rglob('*.toml')):
    with open(path, 'rb') as f:
        out[str(path.relative_to(root))] = tomllib.load(f)
print(json.dumps(out))
)";

// Writes a document given as JSON to a TOML file with python3-toml, a writer no one here wrote.
constexpr const char* kWriteTomlFile = R"(
import json, pathlib, sys, toml
path = pathlib.Path(sys.argv[1])
path.parent.mkdir(parents=True, exist_ok=True)
path.write_text(toml.dumps(json.loads(sys.stdin.read())), encoding='utf-8')
)";

// One option family: how the user interface writes and reads it, and where its value is kept.
struct Family {
  const char* what;
  std::function<void(const std::string&, const std::string&)> write;
  std::function<std::string(const std::string&)> read;
  const char* file;   // relative to the configuration directory
  const char* table;  // the table of the file that holds the family's options
  const char* key;
  const char* value;
};

class CoreConfigStoreTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // The test's own copy of the store, as the service would hold it: the product's name, nothing loaded yet.
    service::config::testing::reset_config_store();
    service::config::set_product_app_name();
  }
  void TearDown() override {
    CoreFixture::TearDown();
    service::config::testing::reset_config_store();
  }

  fs::path config_dir() const { return home.path() / "Library/Preferences/com.quorvel.Velmora"; }

  json toml_files() {
    const auto result = velmora::testing::run_python(kReadTomlFiles, {config_dir().string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return json::parse(result.out.empty() ? std::string("{}") : result.out);
  }

  void write_toml(const fs::path& path, const json& document) {
    const auto result = velmora::testing::run_python(kWriteTomlFile, {path.string()}, document.dump());
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  // Awaits an asynchronous write and fails when the core failed it.
  void wait(CoreFuture<void> write) {
    auto done = await(write);
    EXPECT_TRUE(done) << (done ? std::string() : done.error().message);
  }

  std::string text(CoreResult<std::string> read) { return read ? *read : "<failed: " + read.error().message + ">"; }
  std::string text(CoreFuture<std::string> read) { return text(await(read)); }

  std::vector<Family> families();
};

std::vector<Family> CoreConfigStoreTest::families() {
  return {
      {"main", [this](auto& k, auto& v) { wait(impl->mainSetOption(k, v)); },
       [this](auto& k) { return text(impl->mainGetOption(k)); }, "Velmora2.toml", "options", "whitelist",
       "10.0.0.1,10.0.0.2"},
      {"local", [this](auto& k, auto& v) { wait(impl->mainSetLocalOption(k, v)); },
       [this](auto& k) { return text(impl->mainGetLocalOption(k)); }, "Velmora_local.toml", "options",
       "velmora-local-voice-shortcut", R"({"platform":"macos","keycode":54,"modifiers":[],"label":"右⌘"})"},
      {"ui", [this](auto& k, auto& v) { wait(impl->setLocalUiOption(k, v)); },
       [this](auto& k) { return text(impl->getLocalUiOption(k)); }, "Velmora_local.toml", "ui_options", "wm_Main",
       R"({"width":1280.0,"height":800.0,"offsetWidth":10.0,"isMaximized":false})"},
      {"peer", [this](auto& k, auto& v) { wait(impl->mainSetPeerOption("123456789", k, v)); },
       [this](auto& k) { return text(impl->mainGetPeerOptionSync("123456789", k)); }, "peers/123456789.toml",
       "options", "alias", "Büro \"Mac\" \\ 'eins'"},
      {"peer ui",
       [this](auto& k, auto& v) {
         auto written = impl->mainSetPeerUiOptionSync("vlr-7f3a", k, v);
         EXPECT_TRUE(written) << (written ? std::string() : written.error().message);
       },
       [this](auto& k) { return text(impl->mainGetPeerUiOptionSync("vlr-7f3a", k)); }, "peers/vlr-7f3a.toml",
       "ui_options", "velmora-last-screen", R"({"currentDisplay":0,"displayId":7})"},
      {"user default", [this](auto& k, auto& v) { wait(impl->mainSetUserDefaultOption(k, v)); },
       [this](auto& k) { return text(impl->mainGetUserDefaultOption(k)); }, "Velmora_default.toml", "options",
       "view_style", "adaptive"},
  };
}

TEST_F(CoreConfigStoreTest, CoreWritesOfEveryFamilyLandInTheirFileAndTable) {
  for (const auto& family : families()) family.write(family.key, family.value);
  json files = toml_files();
  for (const auto& family : families()) {
    ASSERT_TRUE(files.contains(family.file)) << family.what << ": no " << family.file << " in " << files.dump();
    EXPECT_EQ(files[family.file][family.table][family.key], family.value) << family.what << " " << files.dump();
    EXPECT_EQ(family.read(family.key), family.value) << family.what;
  }
  // Each family keeps to its own table: the UI option is not a local option, nor the peer UI option a peer option.
  EXPECT_FALSE(files["Velmora_local.toml"]["options"].contains("wm_Main"));
  EXPECT_FALSE(files["Velmora_local.toml"]["ui_options"].contains("velmora-local-voice-shortcut"));
  EXPECT_TRUE(files["peers/vlr-7f3a.toml"]["options"].empty());
  EXPECT_EQ(text(impl->mainGetPeerOptionSync("vlr-7f3a", "alias")), "");
  auto all = impl->mainGetOptions();
  EXPECT_EQ(json::parse(text(await(all))), (json{{"whitelist", "10.0.0.1,10.0.0.2"}}));

  // The empty text removes an option from its file.
  for (const auto& family : families()) family.write(family.key, "");
  files = toml_files();
  for (const auto& family : families()) {
    EXPECT_FALSE(files[family.file][family.table].contains(family.key)) << family.what << " " << files.dump();
    EXPECT_EQ(family.read(family.key), "") << family.what;
  }
}

TEST_F(CoreConfigStoreTest, ValuesWrittenByTheStoreOfAnotherProcessReadBackThroughTheCore) {
  // The service's side: its configuration store writes the main and local options...
  service::config::Config::set_option("access-mode", "view");
  service::config::Config::set_option("verification-method", "use-permanent-password");
  service::config::LocalConfig::set_option("theme", "dark");
  service::config::LocalConfig::set_ui_option("peer-sorting", "Remote ID");
  // ...and the core's own files, written by python3-toml.
  write_toml(config_dir() / "peers/192.168.1.9.toml",
             {{"options", {{"alias", "Studio"}, {"force-always-relay", "Y"}}},
              {"ui_options", {{"velmora-last-screen", R"({"currentDisplay":1})"}}}});
  write_toml(config_dir() / "Velmora_default.toml", {{"options", {{"image_quality", "best"}, {"trackpad-speed", "150"}}}});
  // A core that starts now loads what the files hold.
  backdoor->parlane_test_reset();

  auto mode = impl->mainGetOption("access-mode");
  EXPECT_EQ(text(await(mode)), "view");
  EXPECT_EQ(text(impl->mainGetOptionSync("verification-method")), "use-permanent-password");
  auto all = impl->mainGetOptions();
  EXPECT_EQ(json::parse(text(await(all))),
            (json{{"access-mode", "view"}, {"verification-method", "use-permanent-password"}}));
  EXPECT_EQ(text(impl->mainGetLocalOption("theme")), "dark");
  EXPECT_EQ(text(impl->getLocalUiOption("peer-sorting")), "Remote ID");
  EXPECT_EQ(text(impl->mainGetPeerOptionSync("192.168.1.9", "alias")), "Studio");
  auto relay = impl->mainGetPeerOption("192.168.1.9", "force-always-relay");
  EXPECT_EQ(text(await(relay)), "Y");
  EXPECT_EQ(text(impl->mainGetPeerUiOptionSync("192.168.1.9", "velmora-last-screen")), R"({"currentDisplay":1})");
  EXPECT_EQ(text(impl->mainGetUserDefaultOption("image_quality")), "best");
  EXPECT_EQ(text(impl->mainGetUserDefaultOption("trackpad-speed")), "150");

  // A core write keeps what the other process stored beside it in the same file.
  wait(impl->mainSetOption("whitelist", "10.0.0.9"));
  wait(impl->mainSetPeerOption("192.168.1.9", "alias", "Atelier"));
  const json files = toml_files();
  EXPECT_EQ(files["Velmora2.toml"]["options"],
            (json{{"access-mode", "view"}, {"verification-method", "use-permanent-password"}, {"whitelist", "10.0.0.9"}}));
  EXPECT_EQ(files["peers/192.168.1.9.toml"]["options"], (json{{"alias", "Atelier"}, {"force-always-relay", "Y"}}));
  EXPECT_EQ(files["peers/192.168.1.9.toml"]["ui_options"], (json{{"velmora-last-screen", R"({"currentDisplay":1})"}}));
}

TEST_F(CoreConfigStoreTest, BuildSettingsFixOptionsOfEveryClass) {
  struct Fixed {
    const char* key;
    const char* value;
    std::function<void(const std::string&)> write;
    std::function<std::string()> read;
  };
  const Fixed fixed[] = {
      {"access-mode", "view", [&](auto& v) { wait(impl->mainSetOption("access-mode", v)); },
       [&] { return text(impl->mainGetOptionSync("access-mode")); }},
      {"theme", "light", [&](auto& v) { wait(impl->mainSetLocalOption("theme", v)); },
       [&] { return text(impl->mainGetLocalOption("theme")); }},
      {"peer-card-ui-type", "1", [&](auto& v) { wait(impl->setLocalUiOption("peer-card-ui-type", v)); },
       [&] { return text(impl->getLocalUiOption("peer-card-ui-type")); }},
      {"view_style", "original", [&](auto& v) { wait(impl->mainSetUserDefaultOption("view_style", v)); },
       [&] { return text(impl->mainGetUserDefaultOption("view_style")); }},
  };
  for (const auto& option : fixed) {
    EXPECT_FALSE(*impl->mainIsOptionFixed(option.key)) << option.key;
    backdoor->parlane_test_fix_option(option.key, option.value);
    EXPECT_TRUE(*impl->mainIsOptionFixed(option.key)) << option.key;
    option.write("changed");
    EXPECT_EQ(option.read(), option.value) << option.key << ": a fixed option reads the build's value";
  }
  const json files = toml_files();
  for (const auto& [file, document] : files.items()) {
    for (const auto& option : fixed) {
      for (const char* table : {"options", "ui_options"}) {
        EXPECT_FALSE(document.contains(table) && document[table].contains(option.key))
            << option.key << " was stored in " << file << ": " << document.dump();
      }
    }
  }
  EXPECT_FALSE(*impl->mainIsOptionFixed("whitelist"));
  backdoor->parlane_test_set_buildin_option("hide-security-settings", "Y");
  EXPECT_EQ(text(impl->mainGetBuildinOption("hide-security-settings")), "Y");
  EXPECT_EQ(text(impl->mainGetBuildinOption("hide-network-settings")), "");
  EXPECT_FALSE(*impl->mainIsOptionFixed("hide-security-settings")) << "a built-in value fixes no option";
}

TEST_F(CoreConfigStoreTest, PeerIdsNameFilesOnlyInsideThePeersFolder) {
  struct Case {
    const char* id;
    const char* file;
  };
  const Case cases[] = {
      {"123456789", "123456789.toml"},
      {"vlr-7f3a", "vlr-7f3a.toml"},
      {"192.168.1.9", "192.168.1.9.toml"},
      {"[::1]:21118", "%5B%3A%3A1%5D%3A21118.toml"},
      {"../../escape", "%2E.%2F..%2Fescape.toml"},
      {"a/b", "a%2Fb.toml"},
      {"a%2Fb", "a%252Fb.toml"},
      {".", "%2E.toml"},
      {"..", "%2E..toml"},
      {".hidden", "%2Ehidden.toml"},
  };
  for (const auto& c : cases) wait(impl->mainSetPeerOption(c.id, "alias", std::string("alias of ") + c.id));
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    if (entry.is_regular_file()) found.push_back(fs::relative(entry.path(), config_dir()).string());
  }
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(std::string("peers/") + c.file);
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  for (const auto& c : cases) {
    EXPECT_EQ(text(impl->mainGetPeerOptionSync(c.id, "alias")), std::string("alias of ") + c.id) << c.id;
  }
  // The empty id has no file: its writes are dropped and it reads as unset.
  wait(impl->mainSetPeerOption("", "alias", "nobody"));
  EXPECT_TRUE(impl->mainSetPeerUiOptionSync("", "wm_RemoteDesktop", "x"));
  EXPECT_EQ(text(impl->mainGetPeerUiOptionSync("", "wm_RemoteDesktop")), "");
  EXPECT_EQ(text(impl->mainGetPeerOptionSync("", "alias")), "");
  EXPECT_FALSE(fs::exists(config_dir() / "peers/.toml"));
}

TEST_F(CoreConfigStoreTest, CoreFilesAreReadFieldByFieldAndADamagedOneIsKept) {
  velmora::testing::write_file(config_dir() / "peers/p1.toml",
                               "[options]\nalias = 'A'\nforce-always-relay = 1\n[ui_options]\nwm_RemoteDesktop = 'F'\n");
  velmora::testing::write_file(config_dir() / "peers/p2.toml", "[options\nalias = 'B'\n");
  // A value of another kind empties only its own table.
  EXPECT_EQ(text(impl->mainGetPeerOptionSync("p1", "alias")), "");
  EXPECT_EQ(text(impl->mainGetPeerUiOptionSync("p1", "wm_RemoteDesktop")), "F");
  // A file that is no TOML reads as empty and is kept beside itself before the next write replaces it.
  EXPECT_EQ(text(impl->mainGetPeerOptionSync("p2", "alias")), "");
  wait(impl->mainSetPeerOption("p2", "alias", "C"));
  EXPECT_EQ(velmora::testing::read_file(config_dir() / "peers/p2.toml.bad"), "[options\nalias = 'B'\n");
  EXPECT_EQ(toml_files()["peers/p2.toml"], (json{{"options", {{"alias", "C"}}}, {"ui_options", json::object()}}));
}

// Remembered passwords of a peer ("password", "os-password") are kept sealed under the machine key in the peer's
// file: the file never holds what was typed, every read through the core gives it back, and a file written before
// (plain text) still reads as written.
TEST_F(CoreConfigStoreTest, PeerPasswordsAreSealedInThePeersFile) {
  const std::string secret = "s3cret pass \xc3\xa9 \"quoted\"";
  for (const char* key : {"password", "os-password"}) {
    wait(impl->mainSetPeerOption("4242", key, secret));
    EXPECT_EQ(text(impl->mainGetPeerOptionSync("4242", key)), secret) << key;
  }
  const std::string file = velmora::testing::read_file(config_dir() / "peers/4242.toml");
  EXPECT_EQ(file.find("s3cret"), std::string::npos) << file;
  // Python reads the stored form: "00" + standard Base64 of version, nonce, authenticator and sealed text.
  const json stored = toml_files()["peers/4242.toml"]["options"];
  for (const char* key : {"password", "os-password"}) {
    const std::string value = stored.value(key, "");
    ASSERT_TRUE(value.starts_with("00")) << key << ": " << value;
    const auto decoded = velmora::testing::run_python(
        "import base64,sys\nraw=base64.b64decode(sys.argv[1], validate=True)\nprint(len(raw), raw[0])\n",
        {value.substr(2)});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    EXPECT_EQ(decoded.out, std::to_string(1 + 24 + 16 + secret.size()) + " 1\n") << key;
  }
  // Writing the same password again keeps the file as it is; a changed one is sealed anew; the empty text removes it.
  wait(impl->mainSetPeerOption("4242", "password", secret));
  EXPECT_EQ(velmora::testing::read_file(config_dir() / "peers/4242.toml"), file);
  wait(impl->mainSetPeerOption("4242", "password", "other"));
  EXPECT_EQ(text(impl->mainGetPeerOptionSync("4242", "password")), "other");
  wait(impl->mainSetPeerOption("4242", "password", ""));
  EXPECT_FALSE(toml_files()["peers/4242.toml"]["options"].contains("password"));

  write_toml(config_dir() / "peers/legacy.toml", {{"options", {{"os-password", "plain old"}}}});
  EXPECT_EQ(text(impl->mainGetPeerOptionSync("legacy", "os-password")), "plain old");
}

// The names of this process's threads that begin with `prefix`.
std::vector<std::string> threads_named(const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// The writes of options are saved on the core's own lane, not on the window's thread, and still every read made
// after a write finds it, whether the write was awaited or not: a synchronous read waits for the saves before it, an
// asynchronous call queues behind them. Large peer writes go first each time, so that the lane is still busy when
// the reads are made.
TEST_F(CoreConfigStoreTest, WritesAreSavedOffTheWindowsThreadAndEveryLaterReadFindsThem) {
  std::vector<CoreFuture<void>> writes;
  const std::string large(512 * 1024, 'x');
  auto queue_peer_writes = [&](const std::string& round) {
    for (int i = 0; i < 20; ++i) {
      writes.push_back(impl->mainSetPeerOption("lane-" + round + std::to_string(i), "large", large));
    }
  };
  queue_peer_writes("a");
  writes.push_back(impl->mainSetOption("whitelist", "10.0.0.5"));
  EXPECT_EQ(text(impl->mainGetOptionSync("whitelist")), "10.0.0.5") << "a synchronous read after the write";
  queue_peer_writes("b");
  writes.push_back(impl->mainSetOption("whitelist", "10.0.0.6"));
  auto later = impl->mainGetOption("whitelist");
  auto all = impl->mainGetOptions();
  writes.push_back(impl->mainSetLocalOption("theme", "dark"));
  EXPECT_EQ(text(impl->mainGetLocalOption("theme")), "dark");
  EXPECT_EQ(text(impl->mainGetPeerOptionSync("lane-b19", "large")).size(), large.size());
  EXPECT_FALSE(threads_named("parlane-lane").empty()) << "the saves ran on the window's thread";
  EXPECT_EQ(text(await(later)), "10.0.0.6") << "an asynchronous read after the write";
  EXPECT_EQ(json::parse(text(await(all))), (json{{"whitelist", "10.0.0.6"}}));
  for (auto& write : writes) wait(std::move(write));
  const json files = toml_files();
  EXPECT_EQ(files["Velmora2.toml"]["options"]["whitelist"], "10.0.0.6");
  EXPECT_EQ(files["Velmora_local.toml"]["options"]["theme"], "dark");
  for (const char* peer : {"peers/lane-a0.toml", "peers/lane-b19.toml"}) {
    EXPECT_EQ(files[peer]["options"]["large"].get<std::string>().size(), large.size()) << peer;
  }
}

// The app's process as it starts its core: the core's own file logger, and the service socket looked for under
// the test's own platform root (there is none, so nothing is asked of a service this machine may run).
class CoreStartedAsTheAppTest : public CoreConfigStoreTest {
 protected:
  CoreStartedAsTheAppTest() { ::setenv("VELMORA_PLATFORM_ROOT", platform_root.path().c_str(), 1); }
  ~CoreStartedAsTheAppTest() override { ::unsetenv("VELMORA_PLATFORM_ROOT"); }

  // Every line of the log files under the app's log folder.
  std::string logged() const {
    std::string all;
    const fs::path dir = home.path() / "Library/Logs/Velmora";
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      std::ostringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }

  velmora::testing::TempDir platform_root;
};

// A configuration folder the store cannot write to (here a plain file stands where the folder belongs, which even
// root cannot write into): the write answers its failure, with the text of the store's failure line, so that the
// window can show it; and the failure is in the app's log instead of being dropped unseen. The core's logger is set
// up once per process, under the HOME of that moment: ctest runs each test as its own process.
TEST_F(CoreStartedAsTheAppTest, AWriteTheStoreCannotKeepFailsItsCallAndIsInTheAppsLog) {
  std::error_code ec;
  fs::remove_all(config_dir(), ec);
  fs::create_directories(config_dir().parent_path());
  velmora::testing::write_file(config_dir(), "not a folder");
  void* core = ::dlopen((velmora::testing::bin_dir() / "liblibparlane.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(core, nullptr) << "the stand-in core is loaded";
  auto core_main = reinterpret_cast<void (*)()>(::dlsym(core, "parlane_core_main"));
  ASSERT_NE(core_main, nullptr);
  core_main();
  ::dlclose(core);

  auto refused_write = impl->mainSetOption("whitelist", "10.0.0.9");
  auto refused = await(refused_write);
  ASSERT_FALSE(refused) << "a write that reached no file answered success";
  EXPECT_EQ(refused.error().code, "NOT_STORED");
  const std::string failure = refused.error().message;
  EXPECT_TRUE(failure.starts_with("Failed to store 2 config: ")) << failure;
  // The store keeps the change in memory, as the service's does: this process still reads it.
  EXPECT_EQ(text(impl->mainGetOptionSync("whitelist")), "10.0.0.9");
  // A product write that sets a main option leaves the same failure as its outcome.
  wait(impl->mainSetCommon("velmora-setup-complete", "Y"));
  auto outcome = impl->mainGetCommon("velmora-setting-result");
  EXPECT_TRUE(text(await(outcome)).starts_with("Failed to store 2 config: "));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (logged().find("Failed to store") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string log = logged();
  EXPECT_NE(log.find(failure), std::string::npos) << "the answer is the log's line: " << failure << "\n" << log;
  EXPECT_TRUE(fs::is_regular_file(config_dir())) << "nothing was written in its place";
}

}  // namespace
}  // namespace velmora::ui::bridge::testing

namespace velmora::ui::bridge::testing {
namespace {

// The proxy password and the unlock PIN as the settings store them: Python's tomllib finds only the protected
// "00..." forms in the main file, and PyNaCl opens them under the machine key to exactly what was typed.
TEST_F(CoreConfigStoreTest, TheProxyPasswordAndThePinAreStoredProtected) {
  auto socks = impl->mainSetSocks("socks5://127.0.0.1:1080", "ada", "pr0xy secret");
  wait(std::move(socks));
  ASSERT_EQ(impl->mainSetUnlockPin("4826").value_or("?"), "");
  const json files = toml_files();
  ASSERT_TRUE(files.contains("Velmora2.toml")) << files.dump();
  const json& main = files["Velmora2.toml"];
  ASSERT_TRUE(main.contains("socks")) << main.dump();
  EXPECT_EQ(main["socks"].value("proxy", ""), "socks5://127.0.0.1:1080");
  EXPECT_EQ(main["socks"].value("username", ""), "ada");
  const std::string password = main["socks"].value("password", "");
  const std::string pin = main.value("unlock_pin", "");
  const velmora::Bytes source = service::config::machine_key_source();
  std::string key_hex;
  for (std::uint8_t b : source) {
    static const char* digits = "0123456789abcdef";
    key_hex += digits[b >> 4];
    key_hex += digits[b & 15];
  }
  const std::string oracle =
      (velmora::testing::source_dir() / "service/libs/rvk_common/config/tests/oracles/nacl_fields.py").string();
  const struct {
    std::string stored;
    std::string typed;
  } cases[] = {{password, "pr0xy secret"}, {pin, "4826"}};
  for (const auto& c : cases) {
    EXPECT_TRUE(c.stored.starts_with("00")) << c.stored;
    EXPECT_EQ(c.stored.find(c.typed), std::string::npos) << "stored in the clear";
    const auto opened = velmora::testing::run_oracle(oracle, {"open", key_hex, c.stored});
    ASSERT_EQ(opened.exit_code, 0) << opened.err;
    std::string typed_hex;
    for (unsigned char ch : c.typed) {
      static const char* digits = "0123456789abcdef";
      typed_hex += digits[ch >> 4];
      typed_hex += digits[ch & 15];
    }
    EXPECT_EQ(opened.out, typed_hex + "\n");
  }
}

}  // namespace
}  // namespace velmora::ui::bridge::testing

namespace velmora::ui::bridge::testing {
namespace {

// The allowed accounts are the service's option in the main file (as tomllib reads it), and the local accounts are
// the user database's login accounts as Python's pwd module lists them, the running user current.
TEST_F(CoreConfigStoreTest, TheAllowedAccountsAreTheServicesOptionAndTheLocalOnesComeFromTheUserDatabase) {
  auto stored = impl->mainSetCommon("velmora-accounts", R"(["alice", "bob"])");
  wait(std::move(stored));
  const json files = toml_files();
  ASSERT_TRUE(files.contains("Velmora2.toml")) << files.dump();
  EXPECT_EQ(files["Velmora2.toml"]["options"].value("velmora-allowed-accounts", ""), R"(["alice","bob"])");

  const auto users = velmora::testing::run_python(R"(
import json, os, pwd
me = pwd.getpwuid(os.getuid()).pw_name
names = [p.pw_name for p in pwd.getpwall()
         if p.pw_shell and not p.pw_shell.endswith(('/nologin', '/false'))
         and (1000 <= p.pw_uid < 65534 or p.pw_uid == os.getuid())]
if me not in names:
    names.insert(0, me)
print(json.dumps({"names": names, "me": me}))
)");
  ASSERT_EQ(users.exit_code, 0) << users.err;
  const json expected = json::parse(users.out);
  const json local = json::parse(impl->mainGetCommonSync("velmora-local-accounts").value_or("{}"));
  std::vector<std::string> names, current;
  for (const json& account : local.value("accounts", json::array())) {
    names.push_back(account.value("id", ""));
    if (account.value("current", false)) current.push_back(account.value("id", ""));
  }
  EXPECT_EQ(json(names), expected["names"]);
  EXPECT_EQ(current, std::vector<std::string>{expected["me"].get<std::string>()});
}

}  // namespace
}  // namespace velmora::ui::bridge::testing
