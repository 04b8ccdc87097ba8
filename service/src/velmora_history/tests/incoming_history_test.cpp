// History files written by python3-toml, python3-tomli-w and by hand, read by ours and by tomllib with the
// record schema: the same answer, "[]" exactly where Python refuses, one error line per damaged file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "records_fixture.hpp"
#include "service/history/incoming_history.hpp"
#include "velmora/testing/oracle.hpp"

namespace service::history {
namespace {

using velmora::log::Level;
using velmora::testing::run_oracle;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class HistoryTest : public service::testing::RecordsTest {
 protected:
  // Error lines whose message begins with `prefix` ("" counts them all).
  std::size_t error_lines(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& record : logs_.records()) {
      if (record.level == Level::Error && record.message.starts_with(prefix)) ++n;
    }
    return n;
  }
  std::filesystem::path place(const std::filesystem::path& fixture, const std::string& account) {
    const auto path = incoming_history_path(account);
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(fixture, path, std::filesystem::copy_options::overwrite_existing);
    return path;
  }
};

TEST_F(HistoryTest, AnswersEqualPythonsReading) {
  const auto fixtures = dir_ / "fixtures";
  std::filesystem::create_directories(fixtures);
  auto made = run_oracle("history_oracle.py", {"make", fixtures.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const auto names = lines_of(made.out);
  ASSERT_FALSE(names.empty());
  int refused_seen = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto expected = run_oracle("history_oracle.py", {"expect", (fixtures / name).string()});
    ASSERT_EQ(expected.exit_code, 0) << expected.err;
    const auto expect = lines_of(expected.out);
    ASSERT_EQ(expect.size(), 2u) << expected.out;
    const auto path = place(fixtures / name, "alice");
    logs_.clear();
    EXPECT_EQ(incoming_history_json(), expect[1]);
    const bool refused = expect[0] == "refused";
    refused_seen += refused;
    EXPECT_EQ(error_lines("Failed to load config '" + path.string() + "': "), refused ? 1u : 0u);
    EXPECT_EQ(error_lines(""), refused ? 1u : 0u);
    for (const auto& record : logs_.records()) EXPECT_EQ(record.message.find("secret-address"), std::string::npos);
  }
  EXPECT_GT(refused_seen, 0);
}

TEST_F(HistoryTest, ConsoleAndFileConditions) {
  // A missing file: "[]" without a word; no file made.
  EXPECT_EQ(incoming_history_json(), "[]");
  EXPECT_TRUE(logs_.records().empty());
  EXPECT_FALSE(std::filesystem::exists(incoming_history_path("alice")));
  const auto path = incoming_history_path("alice");
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "[[records]]\naddress = \"a\"\nname = \"n\"\nplatform = \"p\"\ntime = 1\n";
  const std::string one = R"([{"address":"a","name":"n","platform":"p","time":1,"controller_key":""}])";
  EXPECT_EQ(incoming_history_json(), one);
  // Nobody at the console, or no console: "[]" and no file read.
  for (const char* nobody : {"loginwindow", "root"}) {
    set_console(nobody, 0);
    EXPECT_EQ(incoming_history_json(), "[]");
  }
  console_->set(velmora::err(console_session::ConsoleError{}));
  EXPECT_EQ(incoming_history_json(), "[]");
  // Another account's file is its own: letter case counts.
  set_console("Alice", 501);
  EXPECT_EQ(incoming_history_json(), "[]");
  set_console("alice", 501);
  EXPECT_EQ(incoming_history_json(), one);
  // A FIFO in the file's place: one error line, no hung read.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  logs_.clear();
  EXPECT_EQ(incoming_history_json(), "[]");
  EXPECT_EQ(error_lines("Failed to load config '" + path.string() + "': "), 1u);
  // A broken lock answers "[]".
  std::filesystem::remove(path);
  std::ofstream(path) << "[[records]]\naddress = \"a\"\nname = \"n\"\nplatform = \"p\"\ntime = 1\n";
  history_lock().mark_broken();
  EXPECT_EQ(incoming_history_json(), "[]");
}

TEST_F(HistoryTest, PathIsTheAccountsDigest) {
  auto digest = velmora::testing::run_python(
      "import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest())", {"zoë"});
  ASSERT_EQ(digest.exit_code, 0) << digest.err;
  digest.out.pop_back();
  EXPECT_EQ(incoming_history_path("zoë"), config_dir() / ("Parlane.incoming-" + digest.out + ".toml"));
}

}  // namespace
}  // namespace service::history
