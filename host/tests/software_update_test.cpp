// The updater's state machine, its download, verification and installer steps, on a manual clock with the
// platform faked (update framework, download session, tools, workspace).

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <fstream>

#include "velmora/host/app/property_list.hpp"
#include "velmora/host/updater/velmora_software_update.hpp"
#include "fakes.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/ui/consts/consts.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::host {
namespace {

using namespace std::chrono_literals;
using ui::runtime::Value;

constexpr const char* kHost = "updates.velmora.test";
const std::string kImageUrl = "https://updates.velmora.test/apps/velmora/macos/Velmora-8.dmg";

std::string sha256(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return to_hex(std::span<const std::uint8_t>(digest, length));
}

// An image and the key that signs it.
struct SignedImage {
  std::string content;
  std::string public_key;
  std::string signature;
  static SignedImage make(std::string content) {
    if (sodium_init() < 0) ADD_FAILURE() << "libsodium";
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(content.data()), content.size(), sk);
    return SignedImage{std::move(content), velmora::base64_encode(pk), velmora::base64_encode(sig)};
  }
};

struct UpdaterTest : ::testing::Test {
  UpdaterTest() : image(SignedImage::make(std::string(1000, 'i'))) {
    bundle.identifier = std::string(ui::consts::kProductBundleIdentifier);
    bundle.path = dir.path() / "root" / "Applications" / "Velmora.app";
    bundle.version = "7";
    bundle.update_public_key = image.public_key;
    bundle.feed_url = "https://updates.velmora.test/appcast.xml";
    // The attach of the fake hdiutil puts the new version's app into the mount point.
    tools.on_run = [this](const std::string& tool, const std::vector<std::string>& arguments) {
      if (tool == kHdiutilTool && arguments.front() == "attach") {
        const std::filesystem::path app = std::filesystem::path(arguments[5]) / kInstallerName;
        std::filesystem::create_directories(app / "Contents");
        std::ofstream(app / "Contents" / "Info.plist")
            << *write_xml_property_list(PlistValue(PlistDict{{"CFBundleVersion", mounted_version}}));
      }
    };
  }

  void make() {
    SoftwareUpdateDeps deps;
    deps.main_queue = &main;
    deps.background = [this](std::function<void()> job) { background.push_back(std::move(job)); };
    deps.bundle = bundle;
    deps.product_bundle_path = dir.path() / "root" / "Applications" / "Velmora.app";
    deps.update_host = kHost;
    deps.signing_team = "TEAM000001";
    deps.framework = [this](UpdateFrameworkDelegate& delegate) -> std::unique_ptr<UpdateFramework> {
      framework->delegate = &delegate;
      ++frameworks_made;
      return std::make_unique<fakes::FakeUpdateFramework>(framework);
    };
    deps.downloads = [this](const DownloadOptions& options) -> std::unique_ptr<DownloadSession> {
      return std::make_unique<fakes::FakeDownloadSession>(downloads, options);
    };
    deps.tools = &tools;
    deps.workspace = &workspace;
    deps.caches_folder = [this]() -> Result<std::filesystem::path, std::string> {
      if (caches_error) return err(*caches_error);
      return caches;
    };
    updater = std::make_unique<VelmoraSoftwareUpdate>(std::move(deps));
  }

  // Runs the background jobs and what they hand back to the main queue, until both are idle.
  void run_background() {
    do {
      while (!background.empty()) {
        auto job = std::move(background.front());
        background.erase(background.begin());
        job();
      }
      main.run_pending();
    } while (!background.empty());
  }

  AppcastItem item(const std::string& version = "8") const {
    AppcastItem announced;
    announced.enclosure_url = kImageUrl;
    announced.enclosure = std::map<std::string, std::string>{{"sha256", sha256(image.content)},
                                                             {"velmora:signature", image.signature}};
    announced.content_length = static_cast<std::int64_t>(image.content.size());
    announced.version_string = version;
    announced.feed_signature_status = 1;
    return announced;
  }

  // The framework answers the check it was asked for.
  void found(const AppcastItem& announced) {
    framework->in_progress = false;
    framework->delegate->on_valid_update_found(announced);
  }
  void nothing_found() {
    framework->in_progress = false;
    framework->delegate->on_no_update_found();
  }
  void aborted() {
    framework->in_progress = false;
    framework->delegate->on_check_aborted(UpdateError::system("network down"));
  }

  std::string phase() { return updater->state().string_at("phase", "?"); }
  std::string message() { return updater->state().string_at("message", "?"); }

  // Finishes the current download with `content` under `status` from `final_url`.
  void finish_download(const std::string& content, int status = 200, const std::string& final_url = kImageUrl) {
    ASSERT_FALSE(downloads->tasks.empty());
    auto* task = downloads->tasks.back();
    task->response_value = DownloadResponse{status, final_url};
    const std::filesystem::path file = dir.path() / "download-body";
    std::ofstream(file, std::ios::binary) << content;
    task->delegate->on_download_finished(*task, file);
    task->delegate->on_download_completed(*task, std::nullopt);
  }

  // Everything up to an available release held after a manual check.
  void reach_available() {
    make();
    updater->check_manually();
    found(item());
    ASSERT_EQ(phase(), "available");
  }
  // Downloads the image, whose installer then fails to open: "error" with the installer still attached.
  void reach_failed_open() {
    reach_available();
    workspace.error = "the application cannot be opened";
    updater->activate();
    finish_download(image.content);
    run_background();
    ASSERT_EQ(phase(), "error");
    ASSERT_EQ(message(), "the application cannot be opened");
    ASSERT_TRUE(updater->mounted_installer());
  }
  // With the installer attached, activating opens it again without a new download.
  void expect_reopened_without_download() {
    workspace.error.reset();
    updater->activate();
    main.run_pending();
    EXPECT_EQ(workspace.opened.size(), 2u);
    EXPECT_EQ(phase(), "ready");
    EXPECT_EQ(downloads->tasks.size(), 1u);
  }

  testing::TempDir dir;
  std::filesystem::path caches = dir.path() / "caches";
  std::optional<std::string> caches_error;
  SignedImage image;
  BundleInfo bundle;
  std::string mounted_version = "8";
  ui::runtime::ManualScheduler main;
  std::vector<std::function<void()>> background;
  std::shared_ptr<fakes::FakeUpdateFramework::Control> framework =
      std::make_shared<fakes::FakeUpdateFramework::Control>();
  std::shared_ptr<fakes::FakeDownloadSession::Control> downloads =
      std::make_shared<fakes::FakeDownloadSession::Control>();
  fakes::FakeToolRunner tools;
  fakes::FakeWorkspace workspace;
  int frameworks_made = 0;
  std::unique_ptr<VelmoraSoftwareUpdate> updater;
};

TEST_F(UpdaterTest, OutsideTheProductOrItsPlaceTheUpdaterStaysInert) {
  for (int variant = 0; variant < 3; ++variant) {
    bundle.identifier = std::string(ui::consts::kProductBundleIdentifier);
    bundle.path = dir.path() / "root" / "Applications" / "Velmora.app";
    if (variant == 0) bundle.identifier = "local.velmora.other";
    if (variant == 1) bundle.identifier.reset();
    if (variant == 2) bundle.path = dir.path() / "elsewhere" / "Velmora.app";
    frameworks_made = 0;
    make();
    EXPECT_EQ(updater->state(), Value::map({{"phase", "current"},
                                            {"current", "7"},
                                            {"target", ""},
                                            {"percent", 0},
                                            {"message", ""}}));
    EXPECT_EQ(frameworks_made, 0);
    updater->check_manually();
    EXPECT_EQ(phase(), "checkError");
    EXPECT_EQ(message(), "暂时无法检查更新，请稍后重试");
    main.advance(2999ms);
    EXPECT_EQ(phase(), "checkError");
    main.advance(1ms);
    EXPECT_EQ(phase(), "current");
    EXPECT_EQ(message(), "");
  }
}

TEST_F(UpdaterTest, AFrameworkThatCannotStartLeavesOnlyItsMessage) {
  framework->start_error = "no feed";
  make();
  EXPECT_EQ(phase(), "current");
  EXPECT_EQ(message(), "暂时无法检查更新");
  EXPECT_FALSE(updater->has_framework());
  main.advance(7h);
  EXPECT_EQ(framework->checks, 0);
}

TEST_F(UpdaterTest, AutomaticChecksAfterThreeSecondsAndEverySixHours) {
  make();
  updater->state();
  main.advance(2999ms);
  EXPECT_EQ(framework->checks, 0);
  main.advance(1ms);
  EXPECT_EQ(framework->checks, 1);
  nothing_found();
  EXPECT_EQ(phase(), "current");
  EXPECT_EQ(message(), "当前已是最新版本");
  main.advance(6h);
  EXPECT_EQ(framework->checks, 2);
  // A check still running when the timer fires is not asked again.
  main.advance(6h);
  EXPECT_EQ(framework->checks, 2);
  nothing_found();
  main.advance(6h);
  EXPECT_EQ(framework->checks, 3);
}

TEST_F(UpdaterTest, ManualCheckFindsAnUpdateAndShowsTheVersionAsWritten) {
  make();
  updater->check_manually();
  EXPECT_EQ(phase(), "checking");
  EXPECT_EQ(message(), "正在检查更新");
  updater->check_manually();  // the second does nothing while the first runs
  EXPECT_EQ(framework->checks, 1);
  found(item("+8"));
  EXPECT_EQ(updater->state(), Value::map({{"phase", "available"},
                                          {"current", "7"},
                                          {"target", "8"},
                                          {"percent", 0},
                                          {"message", "下载并更新至 Build +8"}}));
}

TEST_F(UpdaterTest, ManualCheckFeedbackReturnsToWhatTheReleaseAllows) {
  reach_available();
  // A failed manual check shows its error for 3 s, then the held release again (its build in decimal).
  updater->check_manually();
  aborted();
  EXPECT_EQ(phase(), "checkError");
  main.advance(3s);
  EXPECT_EQ(phase(), "available");
  EXPECT_EQ(message(), "下载并更新至 Build 8");
  // Nothing found: "latest" for 2.2 s, the release dropped, then current with no message.
  updater->check_manually();
  nothing_found();
  EXPECT_EQ(phase(), "latest");
  EXPECT_EQ(message(), "当前已是最新版本");
  EXPECT_FALSE(updater->release());
  main.advance(2199ms);
  EXPECT_EQ(phase(), "latest");
  main.advance(1ms);
  EXPECT_EQ(phase(), "current");
  EXPECT_EQ(message(), "");
}

TEST_F(UpdaterTest, AutomaticCheckThatFindsNothingDropsTheHeldRelease) {
  reach_available();
  main.advance(3s);  // the first automatic check
  ASSERT_EQ(framework->checks, 2);
  nothing_found();
  EXPECT_EQ(phase(), "current");
  EXPECT_EQ(message(), "当前已是最新版本");
  EXPECT_EQ(updater->state().string_at("target", "?"), "");
}

TEST_F(UpdaterTest, ActivateDependsOnThePhase) {
  make();
  // No release: activate checks.
  updater->activate();
  EXPECT_EQ(phase(), "checking");
  // While checking (and while latest is shown) it does nothing.
  updater->activate();
  EXPECT_EQ(framework->checks, 1);
  nothing_found();
  ASSERT_EQ(phase(), "latest");
  updater->activate();
  EXPECT_EQ(phase(), "latest");
  EXPECT_EQ(framework->checks, 1);
  main.advance(3s);
  // From checkError it starts a new manual check.
  updater->check_manually();
  aborted();
  ASSERT_EQ(phase(), "checkError");
  updater->activate();
  EXPECT_EQ(phase(), "checking");
  EXPECT_EQ(framework->checks, 3);
}

TEST_F(UpdaterTest, AManualCheckDuringARunningSessionAsksNothingMore) {
  make();
  updater->state();
  main.advance(3s);
  ASSERT_EQ(framework->checks, 1);
  updater->check_manually();
  EXPECT_EQ(framework->checks, 1);
  found(item());
  EXPECT_EQ(phase(), "available");
}

TEST_F(UpdaterTest, RefusedItemsAreErrorsOnlyWhenTheUserAskedToUpdate) {
  make();
  updater->state();
  main.advance(3s);
  AppcastItem unsigned_feed = item();
  unsigned_feed.feed_signature_status = 0;
  found(unsigned_feed);
  EXPECT_EQ(phase(), "current");
  EXPECT_EQ(message(), "更新信息未通过验证，请稍后重试。");
  // The user asked (activate found no release, then the check's item is refused): error.
  updater->activate();
  ASSERT_EQ(phase(), "checking");
  found(unsigned_feed);
  EXPECT_EQ(phase(), "checkError");
  // An aborted automatic check the user did not ask for is dropped.
  main.advance(3s);
  main.advance(6h);
  aborted();
  EXPECT_EQ(phase(), "current");
}

TEST_F(UpdaterTest, DownloadVerifyAttachAndOpenTheInstaller) {
  reach_available();
  updater->activate();
  EXPECT_EQ(phase(), "downloading");
  EXPECT_EQ(message(), "正在下载完整安装包，当前连接保持。");
  ASSERT_EQ(downloads->tasks.size(), 1u);
  EXPECT_EQ(downloads->tasks[0]->url, kImageUrl);
  const DownloadOptions& options = downloads->sessions.at(0);
  EXPECT_EQ(options.request_timeout, 60s);
  EXPECT_EQ(options.resource_timeout, 3600s);
  EXPECT_TRUE(options.follow_redirect("https://updates.velmora.test/apps/velmora/macos/mirror/Velmora-8.dmg"));
  EXPECT_FALSE(options.follow_redirect("https://mirror.test/apps/velmora/macos/Velmora-8.dmg"));

  auto* task = downloads->tasks[0];
  task->delegate->on_download_progress(*task, 505);
  EXPECT_EQ(updater->state().int_at("percent", -1), 50);
  task->delegate->on_download_progress(*task, 1000);
  EXPECT_EQ(updater->state().int_at("percent", -1), 99);  // 100 comes only with the verification
  // A valid update announced while downloading never replaces the release being downloaded.
  found(item("9"));
  EXPECT_EQ(updater->release()->build(), 8);

  finish_download(image.content);
  EXPECT_EQ(phase(), "verifying");
  EXPECT_EQ(message(), "正在校验安装包");
  EXPECT_EQ(updater->state().int_at("percent", -1), 100);
  EXPECT_EQ(downloads->invalidated, 1);
  run_background();

  ASSERT_EQ(tools.calls.size(), 5u);
  EXPECT_EQ(tools.calls[0].executable, kCodesignTool);
  EXPECT_EQ(tools.calls[0].arguments.at(2), R"(-R=anchor apple generic and certificate leaf[subject.OU] = "TEAM000001")");
  EXPECT_EQ(tools.calls[1].executable, kSpctlTool);
  EXPECT_EQ(tools.calls[2].executable, kHdiutilTool);
  EXPECT_EQ(tools.calls[3].arguments.at(3),
            R"(-R=anchor apple generic and identifier "local.velmora.desktop" and certificate leaf[subject.OU] = )"
            R"("TEAM000001")");
  EXPECT_EQ(tools.calls[4].arguments, (std::vector<std::string>{"--assess", "--type", "execute",
                                                                 updater->mounted_installer()->string()}));
  ASSERT_EQ(workspace.opened.size(), 1u);
  EXPECT_EQ(workspace.opened[0].filename(), "Velmora.app");
  EXPECT_EQ(workspace.opened[0].parent_path().filename(), "Installer");
  EXPECT_EQ(phase(), "ready");
  EXPECT_EQ(message(), "安装器已打开，点击可再次打开。已有连接由安装器确认后结束。");
  // The image itself went once the installer was attached; the mount point stays for opening it again.
  const std::filesystem::path folder = workspace.opened[0].parent_path().parent_path();
  EXPECT_FALSE(std::filesystem::exists(folder / "Velmora.dmg"));
  EXPECT_TRUE(std::filesystem::exists(folder / "Installer"));

  // Activate again: the same installer opens, nothing is downloaded.
  updater->activate();
  EXPECT_EQ(phase(), "installing");
  main.run_pending();
  EXPECT_EQ(workspace.opened.size(), 2u);
  EXPECT_EQ(downloads->tasks.size(), 1u);
  EXPECT_EQ(phase(), "ready");
}

TEST_F(UpdaterTest, AnAutomaticChecksOutcomeDuringTheUpdateLeavesItsStateAsItIs) {
  // The six-hour check asks the framework while "available" is shown; the user starts the update before the
  // check's outcome arrives.
  struct Case {
    const char* what;
    bool abort;             // the check fails, else it finds nothing
    bool after_download;    // the outcome arrives while the image is verified, else while it downloads
  } cases[] = {
      {"aborted while downloading", true, false},
      {"aborted while verifying", true, true},
      {"nothing found while verifying", false, true},
  };
  for (const Case& c : cases) {
    downloads->tasks.clear();
    reach_available();
    main.advance(3s);
    ASSERT_TRUE(framework->in_progress) << c.what;
    updater->activate();
    ASSERT_EQ(phase(), "downloading") << c.what;
    if (c.after_download) {
      finish_download(image.content);
      ASSERT_EQ(phase(), "verifying") << c.what;
    }
    const std::string before = message();
    if (c.abort) {
      aborted();
    } else {
      nothing_found();
    }
    EXPECT_EQ(phase(), c.after_download ? "verifying" : "downloading") << c.what;
    EXPECT_EQ(message(), before) << c.what;
    EXPECT_TRUE(updater->release()) << c.what;
    if (!c.after_download) finish_download(image.content);
    run_background();
    EXPECT_EQ(phase(), "ready") << c.what;
    EXPECT_EQ(downloads->tasks.size(), 1u) << c.what;
  }
}

TEST_F(UpdaterTest, MoreBytesThanAnnouncedCancelAndStayAnInvalidDownload) {
  reach_available();
  updater->activate();
  auto* task = downloads->tasks.at(0);
  task->delegate->on_download_progress(*task, 1001);
  EXPECT_TRUE(task->cancelled);
  EXPECT_EQ(phase(), "error");
  EXPECT_EQ(message(), "安装包下载不完整或校验失败，请重新下载。");
  // The cancellation that follows is that same failure: it does not replace the message.
  task->delegate->on_download_completed(*task, UpdateError::system("cancelled"));
  EXPECT_EQ(message(), "安装包下载不完整或校验失败，请重新下载。");
}

TEST_F(UpdaterTest, FinishedResponsesOtherThanAPermittedOkAreRefused) {
  struct Case {
    int status;
    std::string final_url;
  } cases[] = {
      {302, kImageUrl},
      {404, kImageUrl},
      {200, ""},
      {200, "https://mirror.test/apps/velmora/macos/Velmora-8.dmg"},
  };
  for (const Case& c : cases) {
    downloads->tasks.clear();
    reach_available();
    updater->activate();
    finish_download(image.content, c.status, c.final_url);
    EXPECT_EQ(phase(), "error") << c.status << " " << c.final_url;
    EXPECT_EQ(message(), "安装包下载不完整或校验失败，请重新下载。");
    run_background();
    EXPECT_TRUE(tools.calls.empty());
  }
}

TEST_F(UpdaterTest, AFinishedDownloadThatCannotBeStoredShowsTheSystemsErrorAndCanBeTriedAgain) {
  struct Case {
    const char* what;
    std::function<void()> break_it;
    std::function<void()> mend_it;
    std::string message;  // the start of the system's description shown
    bool body_there;      // the transfer's file exists when it is handed over
  } cases[] = {
      {"no caches folder", [&] { caches_error = "no caches folder"; }, [&] { caches_error.reset(); },
       "no caches folder", true},
      {"a file where the updates folder belongs",
       [&] {
         std::filesystem::remove_all(updates_folder(caches));
         testing::write_file(updates_folder(caches), "x");
       },
       [&] { std::filesystem::remove(updates_folder(caches)); }, updates_folder(caches).string() + "/", true},
      {"a body that is gone before it is moved", [] {}, [] {}, "No such file or directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    downloads->tasks.clear();
    reach_available();
    // The start's clean-up detaches the installer the case before left attached.
    run_background();
    tools.calls.clear();
    c.break_it();
    updater->activate();
    auto* task = downloads->tasks.back();
    task->response_value = DownloadResponse{200, kImageUrl};
    const std::filesystem::path body = dir.path() / "download-body";
    std::filesystem::remove(body);
    if (c.body_there) testing::write_file(body, image.content);
    task->delegate->on_download_finished(*task, body);
    task->delegate->on_download_completed(*task, std::nullopt);
    run_background();
    EXPECT_EQ(phase(), "error");
    EXPECT_NE(message().find(c.message), std::string::npos) << message();
    EXPECT_EQ(updater->state().string_at("target", ""), "8");
    EXPECT_TRUE(tools.calls.empty());
    // Nothing of the failed attempt stays in the updates folder.
    c.mend_it();
    if (std::filesystem::is_directory(updates_folder(caches))) {
      EXPECT_TRUE(std::filesystem::is_empty(updates_folder(caches)));
    }
    // Asked again, the update downloads anew and goes through.
    updater->activate();
    EXPECT_EQ(phase(), "downloading");
    finish_download(image.content);
    run_background();
    EXPECT_EQ(phase(), "ready");
    updater.reset();
  }
}

TEST_F(UpdaterTest, AnImageWithTheRightDigestButAWrongSignatureIsRefusedBeforeAnyTool) {
  // The app trusts another key: length and digest match, the signature does not.
  bundle.update_public_key = SignedImage::make(image.content).public_key;
  reach_available();
  updater->activate();
  finish_download(image.content);
  run_background();
  EXPECT_TRUE(tools.calls.empty());
  EXPECT_EQ(phase(), "error");
  EXPECT_EQ(message(), "安装包下载不完整或校验失败，请重新下载。");
  // The refused image and its folder are gone.
  EXPECT_TRUE(std::filesystem::is_empty(updates_folder(caches)));
}

TEST_F(UpdaterTest, AFailedCheckOfTheMountedAppDetachesAndRemovesTheImage) {
  struct Case {
    const char* what;
    bool app_signature_fails;
    std::string version;
    std::string message;
  } cases[] = {
      {"app signature", true, "8", "无法打开可信安装器，当前版本与连接已保留。"},
      {"build with a leading zero", false, "08", "安装包下载不完整或校验失败，请重新下载。"},
      {"other build", false, "9", "安装包下载不完整或校验失败，请重新下载。"},
  };
  for (const Case& c : cases) {
    tools.calls.clear();
    mounted_version = c.version;
    // The app's check is the one with "--deep".
    tools.fails = [&c](const std::string& tool, const std::vector<std::string>& arguments) {
      return c.app_signature_fails && tool == kCodesignTool && arguments.at(1) == "--deep";
    };
    reach_available();
    updater->activate();
    finish_download(image.content);
    run_background();
    EXPECT_EQ(phase(), "error") << c.what;
    EXPECT_EQ(message(), c.message) << c.what;
    ASSERT_FALSE(tools.calls.empty());
    EXPECT_EQ(tools.calls.back().executable, kHdiutilTool) << c.what;
    EXPECT_EQ(tools.calls.back().arguments.front(), "detach") << c.what;
    EXPECT_FALSE(updater->mounted_installer()) << c.what;
    EXPECT_TRUE(std::filesystem::is_empty(updates_folder(caches))) << c.what;
  }
}

TEST_F(UpdaterTest, AnInstallerThatDoesNotOpenCanBeOpenedAgainAfterACheck) {
  reach_failed_open();
  // A manual check that finds nothing while the installer is attached ends where it began.
  updater->check_manually();
  nothing_found();
  EXPECT_EQ(phase(), "error");
  EXPECT_EQ(message(), "the application cannot be opened");
  EXPECT_TRUE(updater->release());
  expect_reopened_without_download();
}

TEST_F(UpdaterTest, ACheckFromAFailedChecksFeedbackWithTheInstallerAttachedEndsWhereActivateOpensIt) {
  reach_failed_open();
  // A check fails; while its feedback shows, the user's click starts the next check, which finds nothing.
  updater->check_manually();
  aborted();
  ASSERT_EQ(phase(), "checkError");
  updater->activate();
  ASSERT_EQ(phase(), "checking");
  nothing_found();
  // Not a lasting "checkError": what the held release allows, as once the feedback has ended.
  EXPECT_EQ(phase(), "available");
  EXPECT_EQ(message(), "下载并更新至 Build 8");
  main.advance(3s);
  EXPECT_EQ(phase(), "available");
  EXPECT_TRUE(updater->release());
  ASSERT_TRUE(updater->mounted_installer());
  expect_reopened_without_download();
}

TEST_F(UpdaterTest, FoldersLeftByAnEarlierRunGoAtStartButHeldOnesStay) {
  const std::filesystem::path left = updates_folder(caches) / "LEFT-BEHIND";
  std::filesystem::create_directories(left / "Installer" / "Velmora.app");
  auto held = HeldFolder::create(updates_folder(caches));
  ASSERT_TRUE(held);
  make();
  updater->state();
  run_background();
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(held->path()));
  // The left mount point was detached before its folder went.
  ASSERT_FALSE(tools.calls.empty());
  EXPECT_EQ(tools.calls[0].arguments, (std::vector<std::string>{"detach", (left / "Installer").string()}));
}

}  // namespace
}  // namespace velmora::host
