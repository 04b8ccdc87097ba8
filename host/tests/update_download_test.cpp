// Downloads over TLS from Debian's nginx on loopback (certificates by openssl), and the whole update path driven
// through the host channel: check, download, verification, the stand-in tools and the hand-over to the new
// version, which records that it started.

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <thread>

#include "velmora/host/app/host_application.hpp"
#include "fakes.hpp"
#include "image_fixtures.hpp"
#include "nginx_fixture.hpp"
#include "velmora/host/platform/curl_download_session.hpp"
#include "velmora/host/platform/feed_update_framework.hpp"
#include "velmora/host/updater/appcast_feed.hpp"
#include "small_tmpfs.hpp"
#include "update_fixtures.hpp"
#include "velmora/host/updater/update_installer.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/consts/consts.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::host {

namespace ui_engine = velmora::platform::ui_engine;

namespace {

using namespace std::chrono_literals;

using test_fixtures::kHost;
const std::string kBase = "https://updates.velmora.test/apps/velmora/macos/";

struct Recorder final : DownloadDelegate {
  void on_download_progress(DownloadTask&, std::int64_t total) override { progress.push_back(total); }
  void on_download_finished(DownloadTask& task, const std::filesystem::path& file) override {
    response = task.response();
    body = testing::read_file(file);
    finished = true;
  }
  void on_download_completed(DownloadTask&, const std::optional<UpdateError>& outcome) override {
    error = outcome;
    completed = true;
  }
  std::vector<std::int64_t> progress;
  bool finished = false;
  bool completed = false;
  DownloadResponse response;
  std::string body;
  std::optional<UpdateError> error;
};

struct DownloadTest : ::testing::Test {
  DownloadTest() {
    std::filesystem::create_directories(root / "apps" / "velmora" / "macos");
    content = test_fixtures::pattern(3'000'000);
    testing::write_file(root / "apps" / "velmora" / "macos" / "Velmora-8.dmg", content);
    server = std::make_unique<test_fixtures::TlsServer>(dir / "server", root, kHost,
                                                        "    location = /apps/velmora/macos/moved.dmg { return 302 "
                                                        "/apps/velmora/macos/Velmora-8.dmg; }\n"
                                                        "    location = /apps/velmora/macos/away.dmg { return 302 "
                                                        "https://mirror.velmora.test/apps/velmora/macos/Velmora-8.dmg; }\n"
                                                        "    location = /apps/velmora/macos/plain.dmg { return 302 "
                                                        "http://updates.velmora.test/apps/velmora/macos/Velmora-8.dmg; }\n"
                                                        "    location = /apps/velmora/macos/port.dmg { return 302 "
                                                        "https://updates.velmora.test:443/apps/velmora/macos/Velmora-8.dmg; }\n"
                                                        "    location = /apps/velmora/macos/outside.dmg { return 302 "
                                                        "/apps/velmora/Velmora-8.dmg; }\n"
                                                        "    location = /apps/velmora/macos/climb.dmg { return 302 "
                                                        "/apps/velmora/macos/../Velmora-8.dmg; }\n"
                                                        "    location = /apps/velmora/macos/loop.dmg { return 302 "
                                                        "/apps/velmora/macos/loop.dmg; }\n"
                                                        // A paced copy, so that a cancel at the first progress
                                                        // always comes before the end, however fast the machine.
                                                        "    location = /apps/velmora/macos/paced.dmg { alias " +
                                                            (root / "apps" / "velmora" / "macos" / "Velmora-8.dmg").string() +
                                                            "; limit_rate 512k; }\n");
    settings.ca_file = server->ca_file();
    settings.connect_to = {server->connect_to(kHost)};
    options.follow_redirect = [](std::string_view url) { return VelmoraUpdateRelease::permitted(url, kHost); };
    options.temporary_folder = dir.path();
  }

  // Downloads `url` to its end, running the main queue meanwhile.
  Recorder download(const std::string& url, const std::function<void(DownloadTask&, Recorder&)>& meanwhile = {}) {
    CurlDownloadSession session(options, settings, main);
    Recorder recorder;
    auto task = session.download(url, recorder);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!recorder.completed && std::chrono::steady_clock::now() < deadline) {
      main.run_pending();
      if (meanwhile) meanwhile(*task, recorder);
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(recorder.completed) << url;
    return recorder;
  }

  // Python's http.server as the update host instead of nginx, with nginx's certificate (oracles/redirect_peer.py
  // says what it serves); none when it does not come up.
  std::unique_ptr<testing::BackgroundProcess> start_python_peer() {
    const int port = testing::free_loopback_port();
    const std::filesystem::path certificates = dir / "server";
    auto peer = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{"python3", (testing::component_dir() / "oracles" / "redirect_peer.py").string(),
                                 std::to_string(port), (certificates / "server.pem").string(),
                                 (certificates / "server.key").string(), root.string()},
        std::map<std::string, std::string>{}, "/dev/null", (dir / "peer.stderr").string());
    for (int attempt = 0; attempt < 400 && !testing::loopback_accepts(port); ++attempt) {
      if (!peer->running()) break;
      std::this_thread::sleep_for(25ms);
    }
    if (!testing::loopback_accepts(port)) {
      ADD_FAILURE() << "the Python peer did not come up: " << testing::read_file(dir / "peer.stderr");
      return nullptr;
    }
    settings.connect_to = {std::string(kHost) + ":443:127.0.0.1:" + std::to_string(port)};
    return peer;
  }

  testing::TempDir dir;
  std::filesystem::path root = dir / "www";
  std::string content;
  std::unique_ptr<test_fixtures::TlsServer> server;
  CurlSettings settings;
  DownloadOptions options;
  ui::runtime::ManualScheduler main;
};

TEST_F(DownloadTest, TheBodyArrivesWithItsProgressAndFinalAddress) {
  const Recorder got = download(kBase + "Velmora-8.dmg");
  ASSERT_TRUE(got.finished);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.response.status, 200);
  EXPECT_EQ(got.response.final_url, kBase + "Velmora-8.dmg");
  EXPECT_TRUE(got.body == content) << got.body.size() << " bytes";
  ASSERT_FALSE(got.progress.empty());
  EXPECT_TRUE(std::is_sorted(got.progress.begin(), got.progress.end()));
  EXPECT_LE(got.progress.back(), static_cast<std::int64_t>(content.size()));
  // The temporary file is gone once the finished callback returned.
  std::size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left += entry.path().filename().string().starts_with("download-");
  EXPECT_EQ(left, 0u);
}

TEST_F(DownloadTest, RedirectsAreFollowedOnlyInsideTheAllowList) {
  const Recorder moved = download(kBase + "moved.dmg");
  EXPECT_EQ(moved.response.status, 200);
  EXPECT_EQ(moved.response.final_url, kBase + "Velmora-8.dmg");
  EXPECT_TRUE(moved.body == content) << moved.body.size() << " bytes";
  // Not followed: the transfer ends with the redirect itself, which the updater then refuses.
  for (const char* name : {"away.dmg",      // another host
                           "plain.dmg",     // http on the update host
                           "port.dmg",      // the update host with its port written out
                           "outside.dmg",   // the update host outside the update folder
                           "climb.dmg",     // a ".." piece out of the update folder
                           "loop.dmg"}) {   // itself, over and over: followed as far as the hop limit
    const Recorder refused = download(kBase + name);
    ASSERT_TRUE(refused.finished) << name;
    EXPECT_FALSE(refused.error) << name;
    EXPECT_EQ(refused.response.status, 302) << name;
    EXPECT_EQ(refused.response.final_url, kBase + name) << name;
    EXPECT_NE(refused.body, content) << name;
  }
}

TEST_F(DownloadTest, MissingFilesUntrustedServersAndCancelsEndAsTheyShould) {
  const Recorder missing = download(kBase + "missing.dmg");
  EXPECT_EQ(missing.response.status, 404);
  settings.ca_file.clear();  // the system's authorities do not know the test's
  const Recorder untrusted = download(kBase + "Velmora-8.dmg");
  EXPECT_FALSE(untrusted.finished);
  ASSERT_TRUE(untrusted.error);
  settings.ca_file = server->ca_file();
  const Recorder cancelled = download(kBase + "paced.dmg", [](DownloadTask& task, Recorder& recorder) {
    if (!recorder.progress.empty()) task.cancel();
  });
  EXPECT_FALSE(cancelled.finished);
  ASSERT_TRUE(cancelled.error);
  EXPECT_EQ(cancelled.error->description(), "cancelled");
}

TEST_F(DownloadTest, TheBodyOfAFollowedRedirectIsNoPartOfTheDownload) {
  // Python's http.server as the update host; its redirects carry 4,000,000 bytes each, more than the
  // 3,000,000-byte image.
  const auto peer = start_python_peer();
  ASSERT_TRUE(peer);

  // Followed: only the image's bytes are written and reported, so an updater holding the image's length sees
  // no more than that many.
  const Recorder moved = download(kBase + "Velmora-8-bulky.dmg");
  ASSERT_TRUE(moved.finished);
  EXPECT_FALSE(moved.error);
  EXPECT_EQ(moved.response.status, 200);
  EXPECT_EQ(moved.response.final_url, kBase + "Velmora-8.dmg");
  EXPECT_TRUE(moved.body == content) << moved.body.size() << " bytes";
  ASSERT_FALSE(moved.progress.empty());
  EXPECT_LE(*std::max_element(moved.progress.begin(), moved.progress.end()),
            static_cast<std::int64_t>(content.size()));
  // Not followed (another host): the redirect is the download's end, and its body is what arrived.
  const Recorder away = download(kBase + "Velmora-8-away-bulky.dmg");
  ASSERT_TRUE(away.finished);
  EXPECT_EQ(away.response.status, 302);
  EXPECT_EQ(away.response.final_url, kBase + "Velmora-8-away-bulky.dmg");
  EXPECT_EQ(away.body.size(), 4'000'000u);
  ASSERT_FALSE(away.progress.empty());
  EXPECT_LE(away.progress.back(), 4'000'000);
}

TEST_F(DownloadTest, ARedirectWhoseBodyNeverEndsNeitherHoldsTheDownloadNorGrowsPastWhatTheUpdaterAllows) {
  // Python's http.server as the update host; these redirects send a body without a length for 20 s (or until
  // the client goes), as a host that lies can.
  const auto peer = start_python_peer();
  ASSERT_TRUE(peer);
  const auto image_size = static_cast<std::int64_t>(content.size());

  // Followed: the next hop begins as soon as the redirect's head is read; its body is neither waited for nor
  // written to disk.
  auto began = std::chrono::steady_clock::now();
  const Recorder moved = download(kBase + "Velmora-8-endless.dmg");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  ASSERT_TRUE(moved.finished);
  EXPECT_FALSE(moved.error);
  EXPECT_EQ(moved.response.status, 200);
  EXPECT_EQ(moved.response.final_url, kBase + "Velmora-8.dmg");
  EXPECT_TRUE(moved.body == content) << moved.body.size() << " bytes";

  // Not followed (another host): the redirect is the answer, so its bytes are reported as they arrive, and the
  // updater, which cancels a download once it holds more than the image's length, stops it there.
  began = std::chrono::steady_clock::now();
  const Recorder away = download(kBase + "Velmora-8-away-endless.dmg", [&](DownloadTask& task, Recorder& recorder) {
    if (!recorder.progress.empty() && recorder.progress.back() > image_size) task.cancel();
  });
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_FALSE(away.finished);
  ASSERT_TRUE(away.error);
  EXPECT_EQ(away.error->description(), "cancelled");
  ASSERT_FALSE(away.progress.empty());
  EXPECT_GT(away.progress.back(), image_size);
}

TEST_F(DownloadTest, ABodyThatFallsSilentOrBreaksOffEndsInAnErrorAndIsNeverFinished) {
  // Both answers announce 1,000,000 bytes and send 1,000: one then sends nothing more, the other hangs up.
  const auto peer = start_python_peer();
  ASSERT_TRUE(peer);
  options.request_timeout = 2s;
  struct Case {
    const char* path;
    std::chrono::seconds at_least;  // the silent one ends by the request time-out, not before
  } cases[] = {{"Velmora-8-silent.dmg", 2s}, {"Velmora-8-cut.dmg", 0s}};
  for (const Case& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    const Recorder got = download(kBase + c.path);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(got.finished) << c.path;
    ASSERT_TRUE(got.error) << c.path;
    EXPECT_FALSE(got.error->failure) << c.path << ": the transfer's own error, " << got.error->description();
    EXPECT_GE(took, c.at_least) << c.path;
    EXPECT_LT(took, 30s) << c.path;
    ASSERT_FALSE(got.progress.empty()) << c.path;
    EXPECT_EQ(got.progress.back(), 1000) << c.path;
  }
}

TEST_F(DownloadTest, AFileAKilledDownloadLeftGoesAtTheNextStartWhileARunningOneStays) {
  // The bodies arrive in the updates folder, as the updater's do.
  const std::filesystem::path caches = dir / "caches";
  options.temporary_folder = updates_folder(caches);
  std::filesystem::create_directories(options.temporary_folder);
  // What a download killed part-way leaves: its partial body under the transfer's name, held by no one.
  const std::filesystem::path left = options.temporary_folder / "download-Kq93Zx";
  testing::write_file(left, std::string(200'000, 'p'));
  fakes::FakeToolRunner tools;
  bool cleaned = false;
  const Recorder running = download(kBase + "paced.dmg", [&](DownloadTask&, Recorder& recorder) {
    if (cleaned || recorder.progress.empty()) return;
    cleaned = true;
    // Another start's clean-up while this transfer writes its file.
    remove_abandoned_update_folders(caches, tools);
    EXPECT_FALSE(std::filesystem::exists(left));
  });
  EXPECT_TRUE(cleaned);
  ASSERT_TRUE(running.finished);
  EXPECT_FALSE(running.error);
  EXPECT_TRUE(running.body == content) << running.body.size() << " bytes";
  EXPECT_TRUE(std::filesystem::is_empty(options.temporary_folder));
  EXPECT_TRUE(tools.calls.empty());
}

TEST_F(DownloadTest, AFullDiskEndsTheDownloadInItsErrorAndGivesTheRoomBack) {
  // The 3,000,000-byte image into a folder of 1 MiB.
  options.temporary_folder = dir / "disk";
  std::filesystem::create_directories(options.temporary_folder);
  const std::string failure = test_fixtures::in_small_tmpfs(options.temporary_folder, 1 << 20, [&]() -> std::string {
    const Recorder full = download(kBase + "Velmora-8.dmg");
    if (!full.completed) return "the download never ended";
    if (full.finished) return "a body the disk could not hold was handed over as finished";
    if (!full.error) return "the download ended without an error";
    if (full.error->description() != "cannot write the download: No space left on device") {
      return "the error does not say why: " + full.error->description();
    }
    if (!std::filesystem::is_empty(options.temporary_folder)) return "the partial body stayed";
    struct statvfs disk {};
    if (::statvfs(options.temporary_folder.c_str(), &disk) != 0 || disk.f_bfree != disk.f_blocks) {
      return "the disk's room did not come back";
    }
    // An image that fits arrives whole on the same disk afterwards.
    testing::write_file(root / "apps" / "velmora" / "macos" / "small.dmg", content.substr(0, 500'000));
    const Recorder fits = download(kBase + "small.dmg");
    if (!fits.finished || fits.error || fits.body != content.substr(0, 500'000)) return "a download that fits failed";
    return "";
  });
  EXPECT_EQ(failure, "");
}

// What a check of the feed reported.
struct CheckRecorder final : UpdateFrameworkDelegate {
  void on_valid_update_found(const AppcastItem& item) override { outcome = "found " + item.version_string; }
  void on_no_update_found() override { outcome = "none"; }
  void on_check_aborted(const UpdateError& error) override { outcome = "aborted: " + error.description(); }
  std::string outcome;
};

TEST_F(DownloadTest, AFeedThatCannotBeReadEndsTheCheckAsAbortedWithItsCause) {
  const std::filesystem::path feeds = root / "apps" / "velmora";
  testing::write_file(feeds / "huge.xml", "<rss><channel>" + std::string(kMaximumFeedBytes, ' ') + "</channel></rss>");
  testing::write_file(feeds / "page.xml", "<html><body>Not here</body></html>");
  testing::write_file(feeds / "old.xml", R"(<rss version="2.0" xmlns:velmora="urn:velmora:appcast:1"><channel>
<item><velmora:version>7</velmora:version></item></channel></rss>)");
  struct Case {
    std::string feed;  // below https://updates.velmora.test/apps/velmora/
    bool python;       // served by the Python peer instead of nginx
    std::string outcome;
  } cases[] = {
      {"missing.xml", false, "aborted: https://updates.velmora.test/apps/velmora/missing.xml: HTTP status 404"},
      {"huge.xml", false, "aborted: https://updates.velmora.test/apps/velmora/huge.xml: the response is too large"},
      {"page.xml", false, "aborted: https://updates.velmora.test/apps/velmora/page.xml: the root is not <rss>"},
      {"old.xml", false, "none"},
      // Announces 1,000,000 bytes, sends 1,000 and hangs up.
      {"macos/Velmora-8-cut.dmg", true,
       "aborted: https://updates.velmora.test/apps/velmora/macos/Velmora-8-cut.dmg: Transferred a partial file"},
  };
  std::unique_ptr<testing::BackgroundProcess> peer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feed);
    if (c.python && !peer) {
      peer = start_python_peer();
      ASSERT_TRUE(peer);
    }
    BundleInfo bundle;
    bundle.version = "7";
    bundle.feed_url = "https://updates.velmora.test/apps/velmora/" + c.feed;
    CheckRecorder recorder;
    FeedUpdateFramework framework(bundle, settings, main, recorder);
    ASSERT_TRUE(framework.start());
    framework.check_for_update_information();
    EXPECT_TRUE(framework.session_in_progress());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (recorder.outcome.empty() && std::chrono::steady_clock::now() < deadline) {
      main.run_pending();
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(recorder.outcome, c.outcome);
    EXPECT_FALSE(framework.session_in_progress());
  }
}

TEST_F(DownloadTest, AFrameworkWhoseFeedFallsSilentEndsAtOnceWhenTheAppDoes) {
  // The feed announces 1,000,000 bytes, sends 1,000 and then nothing; the app quits meanwhile.
  const auto peer = start_python_peer();
  ASSERT_TRUE(peer);
  BundleInfo bundle;
  bundle.version = "7";
  bundle.feed_url = kBase + "Velmora-8-silent.dmg";
  CheckRecorder recorder;
  auto framework = std::make_unique<FeedUpdateFramework>(bundle, settings, main, recorder);
  ASSERT_TRUE(framework->start());
  framework->check_for_update_information();
  std::this_thread::sleep_for(500ms);
  const auto began = std::chrono::steady_clock::now();
  framework.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  main.run_pending();
  EXPECT_EQ(recorder.outcome, "");
}

// What the feed says of the image, where a test makes it lie.
struct Announced {
  std::int64_t length_change = 0;
  std::optional<std::string> sha256;
  const test_fixtures::OpensslKey* signer = nullptr;  // the update key when none
};

// The whole path, as the user interface drives it.
struct EndToEnd : testing_qt::WithQtApp, ::testing::Test {
  EndToEnd() {
    // The host makes its folder of promised files in the temporary folder: this test's own, not the machine's /tmp.
    std::filesystem::create_directories(dir / "tmp");
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    ::setenv("VELMORA_STATE_DIR", (dir / "tool-state").c_str(), 1);
    ::setenv("VELMORA_TEST_INSTALLER_RECORD", (dir / "installer-started").c_str(), 1);
    key = test_fixtures::OpensslKey::generate(dir.path());
    test_fixtures::write_anchors(dir / "anchors", key);
    ::setenv("VELMORA_CODESIGN_ANCHORS", (dir / "anchors").c_str(), 1);
    const std::filesystem::path www = dir / "www" / "apps" / "velmora" / "macos";
    std::filesystem::create_directories(www);
    test_fixtures::build_image(dir / "work", www / "Velmora-8.dmg", key);
    server = std::make_unique<test_fixtures::TlsServer>(
        dir / "server", dir / "www", kHost,
        "    location = /apps/velmora/macos/away.dmg { return 302 "
        "https://mirror.velmora.test/apps/velmora/macos/Velmora-8.dmg; }\n");
  }
  ~EndToEnd() override {
    host.reset();
    for (const char* name : {"XDG_CACHE_HOME", "VELMORA_STATE_DIR", "VELMORA_TEST_INSTALLER_RECORD",
                             "VELMORA_CODESIGN_ANCHORS"}) {
      ::unsetenv(name);
    }
  }

  // The feed announcing build 8 at `image_path` (below the update folder), signed by openssl.
  void publish_feed(const std::string& image_path, const Announced& announced = Announced()) {
    const std::filesystem::path image = dir / "www" / "apps" / "velmora" / "macos" / "Velmora-8.dmg";
    const auto length = static_cast<std::int64_t>(std::filesystem::file_size(image)) + announced.length_change;
    const test_fixtures::OpensslKey& signer = announced.signer != nullptr ? *announced.signer : key;
    const std::string feed = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:velmora="urn:velmora:appcast:1"><channel><title>Velmora</title>
<item><velmora:version>8</velmora:version>
<enclosure url=")" + kBase + image_path + R"(" length=")" + std::to_string(length) +
                             R"(" type="application/octet-stream" sha256=")" +
                             announced.sha256.value_or(test_fixtures::sha256sum(image)) +
                             R"(" velmora:signature=")" + signer.sign_base64(image) + R"("/></item>
</channel></rss>
)";
    const std::filesystem::path path = dir / "www" / "apps" / "velmora" / "appcast.xml";
    testing::write_file(path, feed);
    testing::write_file(path.string() + ".sig", key.sign_base64(path) + "\n");
  }

  void start_host() {
    HostOptions options;
    options.core_library_path = (dir / "no-core.so").string();
    options.bundle_identifier = std::string(ui::consts::kProductBundleIdentifier);
    options.build = "7";
    options.platform_root = dir / "root";
    options.bundle_path = dir / "root" / "Applications" / "Velmora.app";
    options.feed_url = "https://updates.velmora.test/apps/velmora/appcast.xml";
    options.update_public_key = key.public_base64();
    options.tool_folder = std::filesystem::path(std::getenv("VELMORA_TOOL_DIR"));
    options.update.update_host = kHost;
    options.update.signing_team = test_fixtures::kTeam;
    options.update.network.ca_file = server->ca_file();
    options.update.network.connect_to = {server->connect_to(kHost)};
    options.ui_entry = [](ui_engine::EngineView&, const std::vector<std::string>&) {};
    host = std::make_unique<HostApplication>(std::move(options));
    host->start();
    channel.emplace(host->main_window()->engine_view()->messenger(), ui::runtime::MessengerEnd::kUi,
                    std::string(ui::consts::kHostChannelName));
  }

  ui::runtime::Value call(const std::string& method) {
    std::optional<ui::runtime::Reply> reply;
    channel->invoke_method(method, {}, [&](ui::runtime::Reply answer) { reply = answer; });
    EXPECT_TRUE(testing_qt::spin_until([&] { return reply.has_value(); })) << method;
    return reply ? reply->value() : ui::runtime::Value();
  }

  // Polls the state as the user interface does until `phase` shows.
  ui::runtime::Value wait_for(const std::string& phase) {
    ui::runtime::Value state;
    const bool reached = testing_qt::spin_until(
        [&] {
          state = call("velmoraUpdateState");
          return state.string_at("phase", "") == phase;
        },
        60s);
    EXPECT_TRUE(reached) << "waiting for " << phase << ", the state is " << state.debug_string();
    return state;
  }

  testing::TempDir dir;
  test_fixtures::OpensslKey key;
  std::unique_ptr<test_fixtures::TlsServer> server;
  std::unique_ptr<HostApplication> host;
  std::optional<ui::runtime::MethodChannel> channel;
};

TEST_F(EndToEnd, CheckDownloadVerifyAndHandOverToTheNewVersion) {
  publish_feed("Velmora-8.dmg");
  start_host();
  EXPECT_EQ(call("velmoraUpdateCheck"), ui::runtime::Value());
  const ui::runtime::Value available = wait_for("available");
  EXPECT_EQ(available.string_at("target", ""), "8");
  EXPECT_EQ(available.string_at("message", ""), "下载并更新至 Build 8");
  call("velmoraUpdateActivate");
  const ui::runtime::Value ready = wait_for("ready");
  EXPECT_EQ(ready.int_at("percent", -1), 100);
  EXPECT_EQ(ready.string_at("message", ""), "安装器已打开，点击可再次打开。已有连接由安装器确认后结束。");
  // The new version, started from the attached image, wrote its record (the file appears before its line).
  const auto record = [&] {
    return std::filesystem::exists(dir / "installer-started") ? testing::read_file(dir / "installer-started") : "";
  };
  ASSERT_TRUE(testing_qt::spin_until([&] { return record() == "started\n"; }, 10s)) << record();
  // Opening again starts it once more, without a second download.
  call("velmoraUpdateActivate");
  wait_for("ready");
  ASSERT_TRUE(testing_qt::spin_until([&] { return record() == "started\nstarted\n"; }, 10s)) << record();
}

TEST_F(EndToEnd, AnImageThatRedirectsOffTheUpdateHostIsRefused) {
  publish_feed("away.dmg");
  start_host();
  call("velmoraUpdateCheck");
  wait_for("available");
  call("velmoraUpdateActivate");
  const ui::runtime::Value failed = wait_for("error");
  EXPECT_EQ(failed.string_at("message", ""), "安装包下载不完整或校验失败，请重新下载。");
  EXPECT_FALSE(std::filesystem::exists(dir / "installer-started"));
}

TEST_F(EndToEnd, EveryRefusedImageEndsInItsOwnMessageAndLeavesNothingBehind) {
  const std::filesystem::path image = dir / "www" / "apps" / "velmora" / "macos" / "Velmora-8.dmg";
  const auto stranger = test_fixtures::OpensslKey::generate(dir.path(), "stranger");
  const std::string invalid_download = "安装包下载不完整或校验失败，请重新下载。";
  const std::string installer = "无法打开可信安装器，当前版本与连接已保留。";
  struct Case {
    const char* what;
    std::string image_path;
    Announced announced;
    std::function<void()> build;  // the image on the server; the update key's build 8 when none
    std::string message;
  } cases[] = {
      {"an image the server does not have", "Velmora-9.dmg", Announced{}, {}, invalid_download},
      {"a digest of other bytes", "Velmora-8.dmg", Announced{0, std::string(64, 'a'), nullptr}, {},
       invalid_download},
      {"one byte more announced than served", "Velmora-8.dmg", Announced{1, std::nullopt, nullptr}, {},
       invalid_download},
      {"one byte less announced than served", "Velmora-8.dmg", Announced{-1, std::nullopt, nullptr}, {},
       invalid_download},
      {"a signature by another key", "Velmora-8.dmg", Announced{0, std::nullopt, &stranger}, {}, invalid_download},
      {"an image code-signed by a key that is not trusted", "Velmora-8.dmg", Announced{},
       [&] { test_fixtures::build_image(dir / "work", image, stranger); }, installer},
      {"an app whose build is written with a leading zero", "Velmora-8.dmg", Announced{},
       [&] {
         test_fixtures::ImageOptions options;
         options.build = "08";
         test_fixtures::build_image(dir / "work", image, key, options);
       },
       invalid_download},
  };
  bool started = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.build) {
      c.build();
    } else {
      test_fixtures::build_image(dir / "work", image, key);
    }
    publish_feed(c.image_path, c.announced);
    if (!started) start_host();
    started = true;
    // From the last case's "error" the user checks again and asks for the update once more.
    call("velmoraUpdateCheck");
    wait_for("available");
    call("velmoraUpdateActivate");
    const ui::runtime::Value failed = wait_for("error");
    EXPECT_EQ(failed.string_at("message", ""), c.message);
    EXPECT_EQ(failed.string_at("target", ""), "8");
    EXPECT_FALSE(std::filesystem::exists(dir / "installer-started"));
    // The refused image, its folder and its mount point go; nothing is left in the updates folder.
    const std::filesystem::path updates = updates_folder(dir / "cache");
    EXPECT_TRUE(testing_qt::spin_until(
        [&] { return !std::filesystem::exists(updates) || std::filesystem::is_empty(updates); },
        std::chrono::seconds(10)));
  }
}

TEST_F(EndToEnd, AFeedWithoutItsSignatureAnnouncesNothingToInstall) {
  publish_feed("Velmora-8.dmg");
  std::filesystem::remove(dir / "www" / "apps" / "velmora" / "appcast.xml.sig");
  start_host();
  call("velmoraUpdateCheck");
  const ui::runtime::Value refused = wait_for("checkError");
  EXPECT_EQ(refused.string_at("message", ""), "暂时无法检查更新，请稍后重试");
  EXPECT_EQ(refused.string_at("target", "?"), "");
}

}  // namespace
}  // namespace velmora::host
