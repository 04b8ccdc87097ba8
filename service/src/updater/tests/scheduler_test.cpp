// The update scheduler's cycle as root in a temporary platform root, against Python's http.server and ssl serving
// the version endpoint and the release files as "localhost" on port 443 inside a network namespace of the test's
// own (the allowlist admits no port), with sha256sum manifests and openssl signatures.
#include "service/updater/scheduler.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "../../common/tests/service_sandbox.hpp"
#include "../../rvks_http/tests/api_server_fixture.hpp"
#include "service/common/tls_cache.hpp"
#include "service/config/app_name.hpp"
#include "service/config/settings.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/process.hpp"

namespace service::updater {
namespace {

constexpr const char* kImage = "parlane-1.6.0-x86_64.dmg";

class Scheduler : public service::testing::ServiceSandbox {
 protected:
  void SetUp() override {
    ServiceSandbox::SetUp();
    common::reset_tls_cache();
    for (const char* dir : {"var/run", "var/root", "tmp"}) std::filesystem::create_directories(root() / dir);
    config::set_app_name("Parlane");
    config::override_settings().set("allow-auto-update", "Y");
    certs_ = rvks_http::testing::make_certificates(dir_.path() / "certs");
    release_ = dir_.path() / "files/parlane/parlane/releases/download/1.6.0";
    std::filesystem::create_directories(release_);
    std::ofstream(release_ / kImage, std::ios::binary) << image_;
    run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (dir_ / "key.pem").string()});
    auto der = run({"openssl", "pkey", "-in", (dir_ / "key.pem").string(), "-pubout", "-outform", "DER"});
    settings_.release_key.assign(der.end() - 32, der.end());
    settings_.version_host = "localhost";
    settings_.release_host = "localhost";
    sign(kImage);

    env_.root_uid = ::geteuid();
    env_.no_active_sessions = [] { return true; };
    env_.wall_now = [] { return std::chrono::system_clock::now(); };
    env_.sleep = [this](std::chrono::duration<double> wait) { sleeps_.push_back(wait.count()); };
    env_.install = [this](const std::filesystem::path& image, const std::string& version)
        -> velmora::Result<void, std::string> {
      installed_.emplace_back(image.filename().string(), version);
      installed_bytes_ = velmora::testing::read_file(image);
      return {};
    };
  }
  void TearDown() override {
    common::reset_tls_cache();
    ServiceSandbox::TearDown();
  }
  static std::string run(const std::vector<std::string>& argv) {
    auto result = velmora::testing::run_process(argv);
    if (result.exit_code != 0) throw velmora::testing::TestSetupError(argv[0] + " failed: " + result.err);
    return result.out;
  }
  void sign(const std::string& name, const std::string& key = "key.pem") {
    velmora::testing::ProcessOptions in_release;
    in_release.working_dir = release_.string();
    std::ofstream(release_ / (name + ".sha256")) << velmora::testing::run_process({"sha256sum", name}, in_release).out;
    run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", (dir_ / key).string(), "-in",
         (release_ / (name + ".sha256")).string(), "-out", (release_ / (name + ".sha256.sig")).string()});
  }
  // The server on port 443 of a fresh namespace answering the version endpoint with `page`; the cycle runs there.
  std::chrono::seconds cycle(const std::string& page) {
    // One namespace for the whole binary: the clients' pool threads stay in the namespace they started in.
    static velmora::testing::NetLab lab;
    static velmora::testing::NetNs& ns = lab.add_namespace("updater");
    const nlohmann::json answers = {{{"status", 200}, {"body", nlohmann::json{{"url", page}}.dump()}}};
    auto record = dir_.path() / ("requests-" + std::to_string(++cycles_) + ".jsonl");
    std::vector<std::string> argv{velmora::testing::debian_python(),
                                  (rvks_http::testing::rvks_http_oracles() / "api_server.py").string(),
                                  record.string(), answers.dump(), "--cert", (certs_ / "server.pem").string(),
                                  "--key", (certs_ / "server.key").string(), "--files",
                                  (dir_.path() / "files").string(), "--port", "443"};
    velmora::testing::BackgroundProcess server(ns.wrap(argv), {}, (dir_ / "server.out").string(),
                                               (dir_ / "server.err").string());
    ns.wait_listening(443, velmora::testing::NetNs::Transport::Tcp, "the release server");
    auto wait = ns.in([&] { return run_update_cycle(settings_, env_); });
    requests_ = 0;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) ++requests_;
    return wait;
  }
  bool download_dirs_left() const {
    for (const auto& entry : std::filesystem::directory_iterator(root() / "tmp")) {
      if (entry.path().filename().string().starts_with(".parlanedownload-")) return true;
    }
    return false;
  }

  std::filesystem::path certs_, release_;
  std::string image_ = std::string(200000, 'd') + "image";
  UpdaterSettings settings_;
  SchedulerEnv env_;
  std::vector<double> sleeps_;
  std::vector<std::pair<std::string, std::string>> installed_;
  std::string installed_bytes_;
  int cycles_ = 0;
  int requests_ = 0;
  velmora::testing::ScopedEnv cert_file_{"SSL_CERT_FILE", (dir_.path() / "certs/ca.pem").string()};
};

TEST_F(Scheduler, NewerReleaseIsDownloadedVerifiedAndHandedToTheInstaller) {
  auto wait = cycle("https://localhost/parlane/parlane/releases/tag/1.6.0");
  EXPECT_EQ(wait, kRetryAfterFailure);
  ASSERT_EQ(installed_.size(), 1u) << velmora::testing::read_file(dir_ / "server.err");
  EXPECT_EQ(installed_[0], std::make_pair(std::string(kImage), std::string("1.6.0")));
  EXPECT_EQ(installed_bytes_, image_);
  EXPECT_FALSE(download_dirs_left());
  struct stat st {};
  ASSERT_EQ(::stat((root() / "var/run/parlane-update.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(logs_.contains("[root-update] New version: 1.6.0, downloading from "
                             "https://localhost/parlane/parlane/releases/download/1.6.0/parlane-1.6.0-x86_64.dmg"));
}

TEST_F(Scheduler, CyclesThatEndEarly) {
  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::string page;
    std::chrono::seconds wait;
    std::string logged;
  };
  const Case cases[] = {
      {"updates off", [] { config::override_settings().set("allow-auto-update", "y"); },
       "https://localhost/parlane/parlane/releases/tag/1.6.0", kNothingToDoWait, "Auto update is disabled, skipping."},
      {"custom client", [] { config::set_app_name("Velmora"); }, "https://localhost/parlane/parlane/releases/tag/1.6.0",
       kNothingToDoWait, "Custom client detected, skipping stock update."},
      {"not newer", [] {}, "https://localhost/parlane/parlane/releases/tag/1.5.0", kNothingToDoWait,
       "[root-update] No update available."},
      {"other host", [] {}, "https://elsewhere.test/parlane/parlane/releases/tag/1.6.0", kRetryAfterFailure,
       "URL failed allowlist check: https://elsewhere.test/"},
      {"lock is a link",
       [this] {
         std::filesystem::remove(root() / "var/run/parlane-update.lock");
         std::filesystem::create_symlink(dir_ / "elsewhere", root() / "var/run/parlane-update.lock");
       },
       "https://localhost/parlane/parlane/releases/tag/1.6.0", kRetryAfterFailure, "Update check failed: "},
      {"signed by another key",
       [this] {
         std::filesystem::remove(root() / "var/run/parlane-update.lock");
         run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (dir_ / "other.pem").string()});
         sign(kImage, "other.pem");
       },
       "https://localhost/parlane/parlane/releases/tag/1.6.0", kRetryAfterFailure, "release signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config::override_settings().set("allow-auto-update", "Y");
    config::set_app_name("Parlane");
    logs_.clear();
    c.prepare();
    EXPECT_EQ(cycle(c.page), c.wait);
    EXPECT_TRUE(logs_.contains(c.logged)) << [&] {
      std::string all;
      for (const auto& r : logs_.records()) all += r.message + "\n";
      return all;
    }();
    EXPECT_TRUE(installed_.empty());
    EXPECT_FALSE(download_dirs_left());
  }
}

TEST_F(Scheduler, StaleDirectoriesOfRootModeSevenHundredAndHalfAnHourOldGo) {
  auto make = [&](const std::string& name, mode_t mode, std::chrono::seconds age) {
    auto path = root() / "tmp" / name;
    std::filesystem::create_directories(path / "inside");
    ::chmod(path.c_str(), mode);
    const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return path;
  };
  auto old_download = make(".parlanedownload-aaaaaa", 0700, std::chrono::seconds(1900));
  auto old_staging = make(".parlaneupdate-root-bbbbbb", 0700, std::chrono::seconds(1900));
  auto open_mode = make(".parlanedownload-cccccc", 0755, std::chrono::seconds(1900));
  auto young = make(".parlanedownload-dddddd", 0700, std::chrono::seconds(600));
  auto other_name = make("parlanedownload-eeeeee", 0700, std::chrono::seconds(1900));
  sweep_stale_temp_dirs(env_);
  EXPECT_FALSE(std::filesystem::exists(old_download));
  EXPECT_FALSE(std::filesystem::exists(old_staging));
  EXPECT_TRUE(std::filesystem::exists(open_mode));
  EXPECT_TRUE(std::filesystem::exists(young));
  EXPECT_TRUE(std::filesystem::exists(other_name));
}

TEST_F(Scheduler, FailureMarkerWaitsOutTheRestOfHalfAnHour) {
  const auto marker = root() / "var/root/.parlaneupdate_failed";
  auto age = [&](std::chrono::seconds seconds) {
    std::ofstream(marker) << "";
    const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - seconds);
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, marker.c_str(), times, 0);
  };
  age(std::chrono::seconds(600));
  honour_failure_marker(env_);
  ASSERT_EQ(sleeps_.size(), 1u);
  EXPECT_NEAR(sleeps_[0], 1200, 3);
  EXPECT_TRUE(logs_.contains("[root-update] Previous update failed; retrying in 119") ||
              logs_.contains("[root-update] Previous update failed; retrying in 120"));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(logs_.contains("[root-update] Previous update retry interval elapsed."));

  logs_.clear();
  age(std::chrono::seconds(2400));
  honour_failure_marker(env_);
  EXPECT_EQ(sleeps_.size(), 1u);
  EXPECT_FALSE(logs_.contains("retrying in"));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Stopped while it waits out the marker's rest, the scheduler keeps the marker for its next start.
TEST_F(Scheduler, FailureMarkerStaysWhenTheSchedulerStopsDuringItsWait) {
  const auto marker = root() / "var/root/.parlaneupdate_failed";
  std::ofstream(marker) << "";
  env_.stopped = [] { return true; };
  honour_failure_marker(env_);
  EXPECT_EQ(sleeps_.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_FALSE(logs_.contains("[root-update] Previous update retry interval elapsed."));
}

// The thread's waits end when it is stopped: stop() joins it during its start delay, before any cycle ran, so that
// the daemon's exit never meets it still at work.
TEST_F(Scheduler, StopEndsTheSchedulerThreadDuringItsWait) {
  std::atomic<int> settings_built{0};
  std::atomic<int> cycles{0};
  env_.no_active_sessions = [&cycles] {
    ++cycles;
    return false;
  };
  env_.sleep = nullptr;  // the thread brings its own
  auto thread = start_scheduler_thread(
      [&] {
        ++settings_built;
        return settings_;
      },
      env_);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(thread.stop(std::chrono::seconds(20))) << "the thread did not end within its grace";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(settings_built.load(), 1);
  EXPECT_EQ(cycles.load(), 0) << "a cycle ran after the stop";
  EXPECT_TRUE(thread.stop()) << "a second stop";
}

}  // namespace
}  // namespace service::updater
