// Damaged configuration files against the real programs: the user's agent (`Velmora --server` as a test uid) alone,
// and the root daemon (`service`) with the agent, which pulls the daemon's records at its start. The records are
// first made and shared by both programs; then each case damages one file and starts the programs again. After each
// start every record that can be read is unchanged, as Debian's Python tomllib reads the files: the other files are
// as they were, a damaged file that tomllib reads keeps every value that was not damaged, and one that holds no
// record keeps its bytes (with a copy beside it) or holds the daemon's records again. The one change a damaged root
// file may bring to the user's files is the synchronisation of a root file cut right after an entry of its last
// table, which reads as a whole record with fewer entries.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <sstream>

#include "daemon_fixture.hpp"
#include "service/config/protection.hpp"
#include "velmora/testing/oracle.hpp"

namespace service::testing {
namespace {

constexpr std::uint32_t kUser = 4321;

enum class Side { Root, User };
struct Target {
  bool with_daemon;
  Side side;
  std::string suffix;  // "" <app>.toml, "2" <app>2.toml, "_local" <app>_local.toml
};

std::string target_name(const ::testing::TestParamInfo<Target>& info) {
  const Target& t = info.param;
  const std::string file = t.suffix.empty() ? "First" : t.suffix == "2" ? "Second" : "Local";
  return std::string(t.with_daemon ? "DaemonAndAgent" : "AgentAlone") + (t.side == Side::Root ? "Root" : "User") + file;
}

// How one case damages a file, and what of it may then differ.
struct Damage {
  std::string name;
  std::function<void(const fs::path&)> apply;
  std::vector<std::string> damaged;  // JSON pointers of the values it damaged, which may read otherwise afterwards
  bool rejected = false;             // the store holds no record of it, so a copy is kept beside it
};

class DamagedRecordsTest : public DaemonTest, public ::testing::WithParamInterface<Target> {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    // The user is at the console: the daemon takes the records the user's agent pushes.
    install_app_for_console_user(kUser, user_home());
    if (HasFatalFailure()) return;
    make_shared_records();
  }
  void TearDown() override {
    if (agent_) agent_->stop();
    DaemonTest::TearDown();
  }

  fs::path user_home() const { return dir_.path() / "user-home"; }
  fs::path agent_socket() const { return root() / "tmp" / ("Velmora-" + std::to_string(kUser)) / "ipc"; }
  fs::path file(Side side, const std::string& suffix) const {
    return (side == Side::Root ? home() : user_home()) / "Library/Preferences/com.quorvel.Velmora" /
           ("Velmora" + suffix + ".toml");
  }
  // The files of both sides: the daemon keeps no local file.
  std::vector<std::pair<Side, std::string>> files() const {
    return {{Side::Root, ""}, {Side::Root, "2"}, {Side::User, ""}, {Side::User, "2"}, {Side::User, "_local"}};
  }

  void start_agent() {
    agent_ = std::make_unique<velmora::testing::BackgroundProcess>(
        std::vector<std::string>{"setpriv", "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
                                 "--clear-groups", (bundle() / "Velmora").string(), "--server"},
        [&] {
          auto env = agent_environment(user_home());
          env["QT_QPA_PLATFORM"] = "offscreen";
          return env;
        }(),
        "/dev/null", (dir_.path() / "agent.err").string());
    // The agent pulls the service's records before it serves: its pid in the pid file says both are done.
    ASSERT_TRUE(wait_for([&] { return read_text(agent_socket().string() + ".pid") == std::to_string(agent_->pid()); }))
        << "the agent did not start serving: " << read_text(dir_.path() / "agent.err");
  }
  void stop_all() {
    if (agent_) agent_->stop();
    agent_.reset();
    for (auto& daemon : daemons_) daemon->stop();
    daemons_.clear();
  }

  // Steps of the IPC oracle ("send" a request and read its answer, "tell" one that has none) to the agent's main
  // channel, on one connection, from Debian's python; a line for each step. The agent serves a connection's
  // requests in order, so an answer also says that everything told before it was done.
  std::vector<nlohmann::json> ask_agent_all(const std::vector<std::string>& requests) {
    std::vector<std::pair<std::string, std::string>> steps;
    for (const std::string& request : requests) steps.emplace_back("send", request);
    return talk_to_agent(steps);
  }
  std::vector<nlohmann::json> talk_to_agent(const std::vector<std::pair<std::string, std::string>>& steps) {
    std::vector<std::string> argv{velmora::testing::debian_python(),
                                  (velmora::testing::component_dir() / "tests/oracles/ipc_client.py").string(),
                                  agent_socket().string()};
    for (const auto& [step, message] : steps) {
      argv.push_back(step);
      argv.push_back(message);
    }
    auto result = velmora::testing::run_process(argv, velmora::testing::ProcessOptions{});
    EXPECT_EQ(result.exit_code, 0) << result.err << "\nagent: " << read_text(dir_.path() / "agent.err");
    std::vector<nlohmann::json> answers;
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);) answers.push_back(nlohmann::json::parse(line, nullptr, false));
    answers.resize(steps.size());
    return answers;
  }
  nlohmann::json ask_agent(const std::string& json) { return ask_agent_all({json})[0]; }

  // Every file of both sides as tomllib reads it: {"kind": "file"|"dir"|"missing", "toml": {...} or null}.
  nlohmann::json read_back() {
    std::vector<fs::path> paths;
    for (const auto& [side, suffix] : files()) paths.push_back(file(side, suffix));
    return read_back(paths);
  }
  nlohmann::json read_back(const std::vector<fs::path>& files) {
    std::vector<std::string> paths;
    for (const fs::path& path : files) paths.push_back(path.string());
    auto result = velmora::testing::run_python(
        "import datetime, json, os, sys, tomllib\n"
        "def plain(v):\n"
        "    if isinstance(v, dict): return {k: plain(x) for k, x in v.items()}\n"
        "    if isinstance(v, list): return [plain(x) for x in v]\n"
        "    if isinstance(v, (datetime.date, datetime.time)): return v.isoformat()\n"
        "    return v\n"
        "out = {}\n"
        "for path in sys.argv[1:]:\n"
        "    if os.path.isdir(path): out[path] = {'kind': 'dir', 'toml': None}; continue\n"
        "    if not os.path.exists(path): out[path] = {'kind': 'missing', 'toml': None}; continue\n"
        "    try: out[path] = {'kind': 'file', 'toml': plain(tomllib.load(open(path, 'rb')))}\n"
        "    except (tomllib.TOMLDecodeError, UnicodeDecodeError, RecursionError): out[path] = {'kind': 'file', 'toml': None}\n"
        "print(json.dumps(out))\n",
        paths);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    auto read = nlohmann::json::parse(result.out, nullptr, false);
    // The id in protected form differs from one store to the next (each seals anew): it counts as the id it opens
    // to, with this machine's key, which both programs use.
    for (auto& [path, entry] : read.items()) {
      auto& toml = entry["toml"];
      if (!toml.is_object() || !toml.contains("enc_id") || !toml["enc_id"].is_string()) continue;
      const auto opened = config::unprotect_text(toml["enc_id"].get<std::string>());
      if (opened.opened) toml["enc_id"] = "opens to " + opened.text;
    }
    return read;
  }

  // Both programs make and share the device's records: the id, key pair and salt the agent makes, a key
  // confirmation, the server settings and options of the second record (handed to the agent as another process
  // of the user would), and the user's local options. The shared state is then kept byte for byte.
  void make_shared_records() {
    start_daemon();
    start_agent();
    for (const char* key : {"velmora-public-key", "salt", "id"}) {
      auto answer = ask_agent(std::string(R"({"t":"Config","c":[")") + key + R"(",null]})");
      ASSERT_TRUE(answer.is_object() && answer["c"][1].is_string() && !answer["c"][1].get<std::string>().empty())
          << key << ": " << answer;
    }
    nlohmann::json records = ask_agent(R"({"t":"SyncConfig","c":null})");
    ASSERT_TRUE(records.is_object() && records["c"].is_array()) << records;
    records["c"][0]["keys_confirmed"] = {{"peer-9", true}};
    records["c"][1]["rendezvous_server"] = "rs.example.net";
    records["c"][1]["serial"] = 3;
    records["c"][1]["nat_type"] = 1;
    records["c"][1]["options"] = {{"custom-rendezvous-server", "rs.example.net:21116"},
                                  {"whitelist", "10.0.0.1,10.0.0.2"},
                                  {"direct-server", "Y"}};
    ASSERT_EQ(ask_agent(records.dump()), nlohmann::json::parse(R"({"t":"SyncConfig","c":null})"));
    const fs::path local = file(Side::User, "_local");
    std::ofstream(local) << "remote_id = 'peer-1'\nkb_layout_type = 'ISO'\nsize = [\n    10,\n    20,\n    800,\n    600,\n"
                            "]\nfav = [\n    'fav-a',\n    'fav-b',\n]\n\n[options]\ntheme = 'dark'\nlang = 'fr'\n\n"
                            "[ui_options]\nzoom-level = '2'\npeer-sorting = 'id'\n";
    ASSERT_EQ(::chown(local.c_str(), kUser, kUser), 0);
    ::chmod(local.c_str(), 0600);
    // The agent pushes its stores to the daemon: both sides hold the same two records.
    auto same_on_both_sides = [&] {
      const auto files = read_back();
      for (const std::string suffix : {"", "2"}) {
        const auto& root_file = files[file(Side::Root, suffix).string()]["toml"];
        if (root_file.is_null() || root_file != files[file(Side::User, suffix).string()]["toml"]) return false;
      }
      return true;
    };
    ASSERT_TRUE(wait_for(same_on_both_sides)) << read_back().dump(1) << log_text();
    stop_all();
    for (const auto& [side, suffix] : files()) shared_[file(side, suffix)] = read_text(file(side, suffix));
    shared_read_ = read_back();
  }

  // The shared state again, without the copies of damaged files kept before.
  void restore() {
    for (const auto& [path, bytes] : shared_) {
      fs::remove_all(path);
      fs::path kept = path;
      kept += ".bad";
      fs::remove_all(kept);
      std::ofstream(path, std::ios::binary) << bytes;
      ::chmod(path.c_str(), 0600);
      if (path.string().starts_with(user_home().string())) {
        ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0);
      }
    }
  }

  // The cases of a file: one value of the wrong type of each kind the file holds, truncations at every line (part
  // way into it and after it; of a run of lines of one form, the bytes of the key pair one a line, part way into
  // its first line and after its first and its last), a byte 0xE9 in a value and in a comment, nesting too deep,
  // binary garbage, the empty file, and a directory in its place.
  std::vector<Damage> damages(const std::string& bytes) const {
    const auto replacing = [](std::string find, std::string put) {
      return [find, put](const fs::path& path) {
        std::string text = read_text(path);
        const auto at = text.find(find);
        ASSERT_NE(at, std::string::npos) << find << " in\n" << text;
        text.replace(at, find.size(), put);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
      };
    };
    const auto writing = [](std::string text) {
      return [text](const fs::path& path) { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; };
    };
    std::vector<Damage> cases;
    const std::string suffix = GetParam().suffix;
    if (suffix.empty()) {
      cases.push_back({"text of the wrong type", replacing("salt = '", "salt = 5\nsalt_was = '"), {"/salt", "/salt_was"}});
      cases.push_back({"truth value of the wrong type", replacing("key_confirmed = false", "key_confirmed = 'false'"),
                       {"/key_confirmed"}});
      cases.push_back({"byte strings of the wrong type", replacing("key_pair = [", "key_pair = 'lost'\nkey_pair_was = ["),
                       {"/key_pair", "/key_pair_was"}});
      cases.push_back({"map entry of the wrong type", replacing("peer-9 = true", "peer-9 = 'yes'"),
                       {"/keys_confirmed/peer-9"}});
    } else if (suffix == "2") {
      cases.push_back({"text of the wrong type", replacing("rendezvous_server = 'rs.example.net'", "rendezvous_server = 5"),
                       {"/rendezvous_server"}});
      cases.push_back({"integer of the wrong type", replacing("serial = 3", "serial = 'three'"), {"/serial"}});
      cases.push_back({"integer given as a float", replacing("nat_type = 1", "nat_type = 1.5"), {"/nat_type"}});
      cases.push_back({"option of the wrong type", replacing("direct-server = 'Y'", "direct-server = 5"),
                       {"/options/direct-server"}});
    } else {
      cases.push_back({"text of the wrong type", replacing("remote_id = 'peer-1'", "remote_id = 1"), {"/remote_id"}});
      cases.push_back({"integers of the wrong count", replacing("size = [\n", "size = [\n    5,\n"), {"/size"}});
      cases.push_back({"list element of the wrong type", replacing("    'fav-b',", "    2,"), {"/fav"}});
      cases.push_back({"ui option of the wrong type", replacing("zoom-level = '2'", "zoom-level = 2"),
                       {"/ui_options/zoom-level"}});
    }
    std::vector<std::size_t> line_ends;
    for (std::size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1)) line_ends.push_back(at);
    const auto form = [](std::string line) {
      std::replace_if(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }, '0');
      line.erase(std::unique(line.begin(), line.end(), [](char a, char b) { return a == '0' && b == '0'; }), line.end());
      return line;
    };
    std::vector<std::string> forms;
    for (std::size_t n = 0, start = 0; n < line_ends.size(); start = line_ends[n++] + 1) {
      forms.push_back(form(bytes.substr(start, line_ends[n] - start)));
    }
    for (std::size_t n = 0, start = 0; n < line_ends.size(); start = line_ends[n++] + 1) {
      const std::size_t end = line_ends[n];
      const bool first_of_run = n == 0 || forms[n - 1] != forms[n];
      const bool last_of_run = n + 1 == line_ends.size() || forms[n + 1] != forms[n];
      if (first_of_run) {
        cases.push_back({"cut part way into line " + std::to_string(n + 1),
                         writing(bytes.substr(0, start + (end - start + 1) / 2)), {}});
      }
      if (first_of_run || last_of_run) {
        cases.push_back({"cut after line " + std::to_string(n + 1), writing(bytes.substr(0, end + 1)), {}});
      }
    }
    const auto quote = bytes.find('\'');
    EXPECT_NE(quote, std::string::npos) << bytes;
    std::string in_value = bytes;
    in_value.insert(quote + 1, "\xE9");
    cases.push_back({"0xE9 in a value", writing(in_value), {}, true});
    cases.push_back({"0xE9 in a comment", writing("# r\xE9glages\n" + bytes), {}, true});
    cases.push_back({"nesting too deep", writing("deep = " + std::string(200, '[') + std::string(200, ']') + "\n" + bytes),
                     {"/deep"}, true});
    std::mt19937 random(56);
    std::string garbage(512, '\0');
    for (char& c : garbage) c = static_cast<char>(random() & 0xFF);
    cases.push_back({"binary garbage", writing(garbage), {}, true});
    cases.push_back({"empty", writing(""), {}});
    cases.push_back({"a directory in its place", [](const fs::path& path) {
                       fs::remove(path);
                       fs::create_directories(path / "inside");
                     },
                     {}});
    return cases;
  }

  std::map<fs::path, std::string> shared_;
  nlohmann::json shared_read_;
  std::unique_ptr<velmora::testing::BackgroundProcess> agent_;
};

// Every value of `before` that the damage left readable is in `after` with the same value.
void expect_kept(nlohmann::json before, const nlohmann::json& after, const std::vector<std::string>& damaged) {
  for (const std::string& pointer : damaged) {
    const nlohmann::json::json_pointer at(pointer);
    if (before.contains(at)) before[at.parent_pointer()].erase(at.back());
  }
  const nlohmann::json flat = before.flatten();
  const nlohmann::json after_flat = after.is_object() ? after.flatten() : nlohmann::json::object();
  for (const auto& [key, value] : flat.items()) {
    if (value.is_null()) continue;  // an empty table: no value to keep
    EXPECT_TRUE(after_flat.contains(key) && after_flat[key] == value)
        << key << " was " << value << ", is " << (after_flat.contains(key) ? after_flat[key].dump() : "gone");
  }
}

TEST_P(DamagedRecordsTest, EveryReadableRecordIsUnchangedAfterAStart) {
  const Target target = GetParam();
  const fs::path damaged_file = file(target.side, target.suffix);
  const std::vector<Damage> cases = damages(shared_.at(damaged_file));
  // Each damaged file as tomllib reads it, all read at once beforehand: each case's copy made under scratch/.
  std::vector<fs::path> copies;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    copies.push_back(dir_.path() / "scratch" / std::to_string(i) / damaged_file.filename());
    fs::create_directories(copies.back().parent_path());
    std::ofstream(copies.back(), std::ios::binary) << shared_.at(damaged_file);
    cases[i].apply(copies.back());
  }
  const nlohmann::json befores = read_back(copies);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Damage& damage = cases[i];
    SCOPED_TRACE(damage.name);
    restore();
    damage.apply(damaged_file);
    const std::string damaged_bytes = read_text(damaged_file);
    ASSERT_EQ(damaged_bytes, read_text(copies[i]));
    const nlohmann::json& before = befores[copies[i].string()];
    if (target.with_daemon) start_daemon();
    start_agent();
    if (HasFatalFailure()) return;
    // Requests the agent answers from its records, the local one among them: it serves after its start.
    const auto answers =
        ask_agent_all({R"({"t":"Config","c":["id",null]})", R"({"t":"WaylandScreencastRestoreToken","c":["theme","get"]})"});
    for (const auto& answer : answers) EXPECT_TRUE(answer.is_object() && answer["c"][1].is_string()) << answer;
    // The agent alone writes nothing more once it has answered: its files are read while it runs, and it then
    // takes the changes below. The daemon and the agent are both ended first.
    if (target.with_daemon) stop_all();
    const nlohmann::json after = read_back();
    for (const auto& [side, suffix] : files()) {
      const fs::path path = file(side, suffix);
      const nlohmann::json& now = after[path.string()];
      if (path != damaged_file) {
        const bool users_copy = target.side == Side::Root && side == Side::User && suffix == target.suffix;
        if (users_copy && now["toml"] != shared_read_[path.string()]["toml"]) {
          // The agent took the daemon's record: only a file the daemon read whole is handed out, and that holds
          // what tomllib reads there. A root file cut right after one of the entries of its last table reads
          // whole, and is synchronised as the device's record: nothing tells it from a record that has fewer.
          EXPECT_EQ(now["toml"], after[damaged_file.string()]["toml"]) << path << " changed";
          EXPECT_TRUE(damage.name.starts_with("cut after line")) << path << " took the daemon's record";
          continue;
        }
        EXPECT_EQ(now["toml"], shared_read_[path.string()]["toml"]) << path << " changed";
        continue;
      }
      if (!before["toml"].is_null()) {
        expect_kept(before["toml"], now["toml"], damage.damaged);
      } else if (now["toml"] != shared_read_[path.string()]["toml"]) {
        // Not the records again (the daemon's, pulled by the agent): then the damaged file as it was.
        EXPECT_EQ(now["kind"], before["kind"]) << path;
        EXPECT_EQ(read_text(path), damaged_bytes) << path << " was replaced by " << now.dump();
      }
      fs::path kept = path;
      kept += ".bad";
      if (damage.rejected) {
        EXPECT_EQ(read_text(kept), damaged_bytes) << "no copy of the damaged file";
      } else if (fs::exists(kept)) {
        EXPECT_EQ(read_text(kept), damaged_bytes);
      }
    }
    if (!target.with_daemon && !HasFailure()) {
      // A change after the start stores each record whole: it keeps everything that was read from the file. A
      // table that lost its entry of the wrong type to the reading, say, must come back without that entry only.
      const auto changed = talk_to_agent({{"tell", R"({"t":"Config","c":["salt","changed-salt"]})"},
                                          {"tell", R"({"t":"Config","c":["unlock-pin","2468"]})"},
                                          {"send", R"({"t":"WaylandScreencastRestoreToken","c":["lang","clear"]})"},
                                          {"send", R"({"t":"Config","c":["salt",null]})"}});
      EXPECT_EQ(changed[3], nlohmann::json::parse(R"({"t":"Config","c":["salt","changed-salt"]})"));
      stop_all();
      const nlohmann::json stored = read_back();
      for (const auto& [side, suffix] : files()) {
        if (side != Side::User) continue;
        const fs::path path = file(side, suffix);
        // A file the store could not read (tomllib may: it reads nesting deeper than the store takes) was
        // replaced by the record, its text kept in the copy beside it.
        if (path == damaged_file && damage.rejected) {
          fs::path kept = path;
          kept += ".bad";
          EXPECT_EQ(read_text(kept), damaged_bytes) << "no copy of the damaged file after a change";
          continue;
        }
        const nlohmann::json& prior = path == damaged_file ? before : shared_read_[path.string()];
        if (prior["toml"].is_null()) continue;
        std::vector<std::string> left_out = path == damaged_file ? damage.damaged : std::vector<std::string>{};
        left_out.push_back(suffix.empty() ? "/salt" : suffix == "2" ? "/unlock_pin" : "/options/lang");
        SCOPED_TRACE("after a change, " + path.string());
        expect_kept(prior["toml"], stored[path.string()]["toml"], left_out);
      }
    }
    stop_all();
    if (HasFailure()) {
      std::string agent_log;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(user_home() / "Library/Logs", ec);
           it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file()) agent_log += read_text(it->path());
      }
      ADD_FAILURE() << "the daemon's log:\n" << log_text() << "\nthe agent's:\n" << agent_log
                    << read_text(dir_.path() / "agent.err");
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedRecordsTest,
    ::testing::Values(Target{false, Side::User, ""}, Target{false, Side::User, "2"}, Target{false, Side::User, "_local"},
                      Target{true, Side::Root, ""}, Target{true, Side::Root, "2"}, Target{true, Side::User, ""},
                      Target{true, Side::User, "2"}, Target{true, Side::User, "_local"}),
    target_name);

}  // namespace
}  // namespace service::testing
