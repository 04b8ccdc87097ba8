// The settings pages' reads of the session services against the stand-in core: the recordings folder (asked for
// this user, and marked when it is missing) and RDP session sharing, which reads back what was set.

#include <gtest/gtest.h>

#include <filesystem>

#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "velmora/ui/models/session_service_settings.hpp"

namespace velmora::ui::models {
namespace {

class SessionServiceSettings : public bridge::testing::CoreFixture {};

TEST_F(SessionServiceSettings, TheRecordingsFolderIsTheUsersAndSaysWhetherItExists) {
  RecordingDirectory missing = recordingDirectory(*impl);
  ASSERT_FALSE(missing.path.empty());
  ASSERT_TRUE(missing.path.starts_with(std::string(::getenv("HOME")) + "/")) << "only the test's own folder is touched";
  std::filesystem::remove_all(missing.path);
  EXPECT_FALSE(recordingDirectory(*impl).exists);
  std::filesystem::create_directories(missing.path);
  const RecordingDirectory there = recordingDirectory(*impl);
  EXPECT_EQ(there.path, missing.path);
  EXPECT_TRUE(there.exists);
  for (const auto& call : backdoor->calls_of("main_video_save_directory")) EXPECT_EQ(call["args"]["root"], false);
  // A core that names no folder, or fails, gives none.
  backdoor->script("main_video_save_directory", {{"error", {{"code", "SCRIPTED"}, {"message", "no folder"}}}});
  EXPECT_EQ(recordingDirectory(*impl).path, "");
}

TEST_F(SessionServiceSettings, RdpSharingReadsBackWhatWasSet) {
  EXPECT_FALSE(isShareRdp(*impl));
  for (bool enable : {true, false, true}) {
    runtime::Task<bool> setting = setShareRdp(*impl, enable);
    EXPECT_EQ(await(setting), enable);
    EXPECT_EQ(isShareRdp(*impl), enable);
  }
  // A change the core refuses answers the value it kept.
  backdoor->script("main_set_share_rdp", {{"error", {{"code", "SCRIPTED"}, {"message", "refused"}}}});
  runtime::Task<bool> refused = setShareRdp(*impl, false);
  EXPECT_TRUE(await(refused));
}

}  // namespace
}  // namespace velmora::ui::models
