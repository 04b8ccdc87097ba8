// The connection manager's file-action log, fed through the session dispatcher as the core reports actions: a
// log per client once its tab was selected, transfers updated in place with their state and sampled speed,
// deletions inside a deleted folder folded into it, created folders and renames, and the unread count on the
// client's tab unless the user is looking at that client's side page.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session_test_support.hpp"
#include "velmora/ui/models/cm_file_model.hpp"

namespace velmora::ui::models {
namespace {

class CmFileLogTest : public testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    context.role = WindowRole::kConnectionManager;
    start("");
    for (int64_t id : {1, 2}) {
      Json client{{"id", id},           {"authorized", true},   {"is_file_transfer", true}, {"is_view_camera", false},
                  {"is_terminal", false}, {"port_forward", ""},   {"name", "c"},              {"avatar", ""},
                  {"peer_id", std::to_string(100 + id)}, {"keyboard", false}, {"clipboard", false}, {"audio", false},
                  {"file", true},       {"restart", false},     {"recording", false},       {"block_input", false},
                  {"privacy_mode", false}, {"disconnected", false}, {"from_switch", false}, {"in_voice_call", false},
                  {"incoming_voice_call", false}};
      // The core lists them too, so that the connection manager's length check agrees with the window's list.
      ASSERT_TRUE(backdoor->parlane_test_add_cm_client(client.dump().c_str()));
      push({{"name", "add_connection"}, {"client", client.dump()}});
    }
    ASSERT_EQ(ffi->serverModel().clients.size(), 2u);
  }
  CmFileModel& files() { return ffi->cmFileModel(); }
  void report(const char* member, const Json& payload) {
    push({{"name", "cm_file_transfer_log"}, {member, payload.dump()}});
  }
  int unread(int64_t id) {
    for (const Client& c : ffi->serverModel().clients) {
      if (c.id == id) return c.unreadChatMessageCount;
    }
    return -1;
  }
  std::vector<CmFileLog> entries(int64_t id) {
    auto list = files().logOf(id);
    return list ? list->get() : std::vector<CmFileLog>{};
  }
};

TEST_F(CmFileLogTest, ReportsWaitForTheClientsTabAndTheShownLogFollowsItOneTurnLater) {
  report("transfer", {{"connId", 1}, {"id", 5}, {"dataSource", "/tmp/a"}, {"totalSize", 10}});
  EXPECT_TRUE(logged("jobTable should not be null"));
  EXPECT_TRUE(entries(1).empty());
  files().updateCurrentClientId(1);
  EXPECT_NE(files().shownLog.get(), files().logOf(1)) << "the switch happens on the next turn";
  scheduler.run_pending();
  EXPECT_EQ(files().shownLog.get(), files().logOf(1));
}

TEST_F(CmFileLogTest, ATransferIsUpdatedInPlaceWithItsStateAndSampledSpeed) {
  files().updateCurrentClientId(1);
  settle();
  struct Step {
    Json record;
    int advance_ms;
    CmJobState state;
    int64_t finished;
    double speed;
    std::string error;
    std::string display;
  };
  const Json base{{"connId", 1}, {"id", "7"}, {"dataSource", "/Users/ada/a.bin"}, {"isRemote", true}, {"totalSize", 1000}};
  auto at = [&](Json changes) {
    Json r = base;
    for (const auto& [k, v] : changes.items()) r[k] = v;
    return r;
  };
  const std::vector<Step> steps = {
      {at({{"finishedSize", 0}, {"transferred", 0}}), 0, CmJobState::none, 0, 0, "", "Waiting"},
      {at({{"finishedSize", 300}, {"transferred", 300}}), 400, CmJobState::inProgress, 300, 0, "", "Transfer file"},
      {at({{"finishedSize", 600}, {"transferred", 600}}), 600, CmJobState::inProgress, 600, 600, "", "Transfer file"},
      {at({{"finishedSize", 5000}, {"transferred", 1000}}), 100, CmJobState::done, 1000, 600, "", "Finished"},
      {at({{"error", "disk full"}}), 0, CmJobState::error, 0, 600, "disk full", "Error"},
      {at({{"cancel", true}}), 0, CmJobState::done, 0, 600, "skipped", "Skipped"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.record.dump());
    scheduler.advance(std::chrono::milliseconds(s.advance_ms));
    report("transfer", s.record);
    ASSERT_EQ(entries(1).size(), 1u);
    const CmFileLog e = entries(1)[0];
    EXPECT_EQ(e.id, 7);
    EXPECT_EQ(to_text(e.action), "CmFileAction.remoteToLocal");
    EXPECT_EQ(e.path, "/Users/ada/a.bin");
    EXPECT_EQ(static_cast<int>(e.state), static_cast<int>(s.state));
    EXPECT_EQ(e.finishedSize, s.finished);
    EXPECT_EQ(e.speed, s.speed);
    EXPECT_EQ(e.error, s.error);
    EXPECT_EQ(e.display(), s.display);
  }
  EXPECT_EQ(unread(1), 1) << "one entry, counted once";
}

TEST_F(CmFileLogTest, FoldersRenamesAndTheUnreadCount) {
  files().updateCurrentClientId(2);
  settle();
  report("remove", {{"connId", 2}, {"id", 1}, {"path", "/d/x.txt"}});
  report("remove", {{"connId", 2}, {"id", 2}, {"path", "C:\\d\\y.txt"}});
  report("remove", {{"connId", 2}, {"id", 3}, {"path", "/dx/z.txt"}});
  EXPECT_EQ(unread(2), 3);
  report("remove", {{"connId", 2}, {"id", 4}, {"path", "/d"}, {"dir", true}});
  ASSERT_EQ(entries(2).size(), 3u) << "the deletions inside /d fold into it";
  EXPECT_EQ(entries(2)[2].path, "/d");
  EXPECT_EQ(unread(2), 3) << "one folded entry gone, the folder's added";
  report("remove", {{"connId", 2}, {"id", 5}, {"path", "C:\\d"}, {"dir", true}});
  EXPECT_EQ(entries(2).size(), 3u);
  report("create_dir", {{"connId", 2}, {"id", 6}, {"path", "/new"}, {"dir", true}});
  report("rename", {{"connId", 2}, {"path", "/a.txt"}, {"newName", "b.txt"}});
  ASSERT_EQ(entries(2).size(), 5u);
  EXPECT_EQ(to_text(entries(2)[3].action), "CmFileAction.createDir");
  EXPECT_EQ(entries(2)[4].path, "/a.txt -> b.txt");
  EXPECT_EQ(entries(2)[4].id, 0);
  EXPECT_EQ(unread(2), 5);

  // The user looks at this client's side page: nothing more counts.
  ffi->chatModel().isShowCMSidePage = true;
  report("rename", {{"connId", 2}, {"path", "/b.txt"}, {"newName", "c.txt"}});
  report("transfer", {{"connId", 2}, {"id", 9}, {"dataSource", "/big"}, {"totalSize", 1}});
  EXPECT_EQ(entries(2).size(), 7u);
  EXPECT_EQ(unread(2), 5);
  EXPECT_EQ(unread(1), 0);
}

// A client that names file after file fills its log up to the newest 10,000 entries of any kind, not beyond.
TEST_F(CmFileLogTest, AClientsLogKeepsItsNewestTenThousandEntries) {
  files().updateCurrentClientId(1);
  settle();
  const int64_t more = static_cast<int64_t>(CmFileModel::kMaxEntries) + 5;
  for (int64_t i = 0; i < more; ++i) {
    const Json made{{"connId", 1}, {"id", i}, {"path", "/d" + std::to_string(i)}, {"dir", true}};
    files().onFileTransferLog(Json{{"name", "cm_file_transfer_log"}, {"create_dir", made.dump()}});
  }
  const Json moved{{"connId", 1}, {"id", more}, {"dataSource", "/last"}, {"isRemote", true}, {"totalSize", 1},
                   {"finishedSize", 0}, {"transferred", 0}, {"done", false}, {"cancel", false}, {"error", ""}};
  files().onFileTransferLog(Json{{"name", "cm_file_transfer_log"}, {"transfer", Json::array({moved}).dump()}});
  const std::vector<CmFileLog> kept = entries(1);
  ASSERT_EQ(kept.size(), CmFileModel::kMaxEntries);
  EXPECT_EQ(kept.front().path, "/d6");
  EXPECT_EQ(kept.back().path, "/last");
}

TEST_F(CmFileLogTest, AMistypedReportChangesNothingPastItsError) {
  files().updateCurrentClientId(1);
  settle();
  report("transfer", Json::array({{{"connId", 1}, {"id", 1}, {"totalSize", 5}},
                                  {{"connId", 1}, {"id", 2}, {"totalSize", "5"}},
                                  {{"connId", 1}, {"id", 3}, {"totalSize", 5}}}));
  EXPECT_TRUE(logged("onFileTransferLog:"));
  ASSERT_EQ(entries(1).size(), 1u) << "records before the error stay applied";
  EXPECT_EQ(entries(1)[0].id, 1);
  log.clear();
  push({{"name", "cm_file_transfer_log"}, {"transfer", "{not json"}});
  EXPECT_TRUE(logged("onFileTransferLog:"));
  log.clear();
  report("remove", {{"connId", "1"}, {"id", 1}, {"path", "/x"}});
  report("create_dir", {{"connId", 1}, {"id", 1}, {"path", 5}});
  report("rename", {{"connId", 1}, {"path", "/x"}, {"newName", false}});
  EXPECT_EQ(entries(1).size(), 1u);
  EXPECT_EQ(log.size(), 3u);
  report("transfer", {{"connId", 1}, {"id", "x"}, {"totalSize", 5}});
  EXPECT_EQ(entries(1).size(), 2u) << "an id that is not an integer counts as 0";
  EXPECT_EQ(entries(1)[1].id, 0);
}

}  // namespace
}  // namespace velmora::ui::models
