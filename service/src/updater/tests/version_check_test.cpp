// The version check and the verified image download against Python's http.server and ssl (an openssl-made CA in
// SSL_CERT_FILE), with sha256sum manifests and `openssl pkeyutl -sign -rawin` signatures.
#include "service/updater/version_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "../../common/tests/service_sandbox.hpp"
#include "../../rvks_http/tests/api_server_fixture.hpp"
#include "service/common/tls_cache.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"

namespace service::updater {
namespace {

using rvks_http::testing::ApiServer;

// Each test starts from a fresh sandbox with its own certificates, and the software under test
// finds the CA through the environment. The base class owns dir_, so it exists before cert_file_
// is initialised from it. The variable therefore names ca.pem before SetUp has created that file,
// which is enough as long as no TLS connection is made earlier.
class Updater : public service::testing::ServiceSandbox {
 protected:
  void SetUp() override {
    ServiceSandbox::SetUp();
    // The cache outlives a single test, so it is emptied before and after; otherwise a TLS type
    // learned in one test could decide how the next one connects.
    common::reset_tls_cache();
    certs_ = rvks_http::testing::make_certificates(dir_.path() / "certs");
    std::filesystem::create_directories(root() / "etc");
    // The version check test expects os_version 12, the same value as this VERSION_ID.
    std::ofstream(root() / "etc/os-release") << "NAME=Test\nVERSION_ID=\"12\"\n";
  }
  void TearDown() override {
    common::reset_tls_cache();
    ServiceSandbox::TearDown();
  }
  static std::string run(const std::vector<std::string>& argv) {
    auto result = velmora::testing::run_process(argv);
    // Throwing here makes a failing openssl show up as a set-up error with its own stderr, not as
    // a puzzling mismatch later in the test.
    if (result.exit_code != 0) throw velmora::testing::TestSetupError(argv[0] + " failed: " + result.err);
    return result.out;
  }
  // Settings and io_context are new for each call, so the only thing carried from one check to the
  // next is what the updater keeps itself, read through software_update_url().
  velmora::Result<void, std::string> check(uint16_t port) {
    UpdaterSettings settings;
    settings.version_host = "localhost:" + std::to_string(port);
    boost::asio::io_context io;
    return velmora::testing::run_coro(io, check_software_update(settings));
  }

  std::filesystem::path certs_;
  velmora::testing::ScopedEnv cert_file_{"SSL_CERT_FILE", (dir_.path() / "certs/ca.pem").string()};
};

TEST_F(Updater, VersionCheckKeepsOnlyANewerRelease) {
  const std::string newer = "https://releases.example.test/parlane/parlane/releases/tag/1.6.0";
  // The four answers are consumed in order, one per check: a newer release, an object without the
  // member, a body that is not JSON, and a release that is not newer.
  ApiServer server(dir_.path(), "version",
                   {{{"status", 200}, {"body", "{\"url\":\"" + newer + "\",\"other\":1}"}},
                    {{"status", 200}, {"body", "{}"}},
                    {{"status", 502}, {"body", "<html>bad gateway</html>"}},
                    {{"status", 200}, {"body", R"({"url":"https://h/r/releases/tag/1.5.0"})"}}},
                   certs_, "server");
  ASSERT_TRUE(check(server.port()));
  EXPECT_EQ(software_update_url(), newer);
  EXPECT_FALSE(check(server.port()));  // no "url": the last answer stays
  EXPECT_EQ(software_update_url(), newer);
  EXPECT_FALSE(check(server.port()));  // an error page fails as JSON
  // An older release is still a readable answer, so the check succeeds and empties the stored
  // address, whereas the two failures above left it alone.
  ASSERT_TRUE(check(server.port()));
  EXPECT_EQ(software_update_url(), "");

  auto requests = server.requests();
  // Four checks make exactly four requests, so the failed ones were not repeated.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/version/latest");
  // Member order as Python's JSON reader sees it, and the same fingerprint bytes every time.
  auto keys = velmora::testing::run_python(
      "import json,sys\n"
      "pairs=json.loads(sys.stdin.read(), object_pairs_hook=lambda p: p)\n"
      "d=dict(pairs)\n"
      "assert all(isinstance(b,int) and 0<=b<=255 for b in d['device_id'])\n"
      "print(','.join(k for k,_ in pairs), d['os'], d['os_version'], d['arch'], d['typ'])\n",
      {}, requests[0]["body"].get<std::string>());
  EXPECT_EQ(keys.out, "os,os_version,arch,device_id,typ macos 12 x86_64 parlane-client\n") << keys.err;
  EXPECT_EQ(requests[0]["body"], requests[3]["body"]);
  // The cache was emptied in SetUp, so this entry, stored under the full address, must come from
  // the checks above.
  EXPECT_EQ(common::tls_cache_get_type("https://localhost:" + std::to_string(server.port()) + "/version/latest"),
            common::TlsType::BuiltinTls);
}

// Builds a signed release on disk in the layout the download address expects, for a server started
// with --files to serve. A test may call publish again to re-sign or falsify the manifest before
// it fetches.
class Download : public Updater {
 protected:
  void SetUp() override {
    Updater::SetUp();
    files_ = dir_.path() / "files";
    release_ = files_ / "parlane/parlane/releases/download/1.6.0";
    std::filesystem::create_directories(release_);
    // 300003 bytes, with a tail that differs from the filling, so a shortened or misassembled
    // image cannot compare equal.
    image_ = std::string(300000, 'i') + "end";
    std::ofstream(release_ / kImage, std::ios::binary) << image_;
    run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (dir_ / "key.pem").string()});
    // A second valid key whose public half is never put into the settings; it makes signatures
    // that are well formed but not by the release key.
    run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (dir_ / "other.pem").string()});
    auto der = run({"openssl", "pkey", "-in", (dir_ / "key.pem").string(), "-pubout", "-outform", "DER"});
    // The DER form of an Ed25519 public key ends with the 32 raw key bytes, so the algorithm
    // header before them is dropped.
    settings_.release_key.assign(der.end() - 32, der.end());
    publish(kImage, "key.pem");
  }
  // "<name>.sha256" by sha256sum (naming `listed`), "<name>.sha256.sig" by openssl with `key`.
  void publish(const std::string& name, const std::string& key, const std::string& listed = "") {
    velmora::testing::ProcessOptions in_release;
    // Run inside the release directory, sha256sum writes the bare file name into the manifest and
    // not a path.
    in_release.working_dir = release_.string();
    auto line = velmora::testing::run_process({"sha256sum", name}, in_release).out;
    // A line starts with 64 hex digits and two separator characters, so the first 66 characters
    // keep the true digest while only the name is exchanged.
    if (!listed.empty()) line = line.substr(0, 66) + listed + "\n";
    std::ofstream(release_ / (name + ".sha256"), std::ios::binary) << line;
    // The signature covers the manifest's bytes, so the manifest has to be written first. Changing
    // the image later breaks the digest but leaves the signature valid.
    run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", (dir_ / key).string(), "-in",
         (release_ / (name + ".sha256")).string(), "-out", (release_ / (name + ".sha256.sig")).string()});
  }
  // A failed download removes its directory, so each fetch gets a new numbered one.
  std::filesystem::path fresh_dir() {
    auto dir = root() / "tmp" / ("download-" + std::to_string(++dirs_));
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    return dir;
  }
  // The tag only changes the address, which lets a test pick a redirect rule; the name also serves
  // as the file name inside dir.
  velmora::Result<std::filesystem::path, std::string> fetch(ApiServer& server, const std::string& name,
                                                            const std::filesystem::path& dir,
                                                            const std::string& tag = "1.6.0") {
    AllowedDownload image{"https://localhost:" + std::to_string(server.port()) +
                              "/parlane/parlane/releases/download/" + tag + "/" + name,
                          name};
    return download_release(rvks_http::create_http_client(common::TlsType::BuiltinTls, false), image, settings_, dir);
  }

  static constexpr const char* kImage = "parlane-1.6.0-x86_64.dmg";
  std::filesystem::path files_, release_;
  std::string image_;
  UpdaterSettings settings_;
  int dirs_ = 0;
};

TEST_F(Download, SignedImageArrivesWhole) {
  ApiServer server(dir_.path(), "files", {{{"status", 404}, {"body", ""}}}, certs_, "server", {"--files", files_.string()});
  auto dir = fresh_dir();
  auto file = fetch(server, kImage, dir);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, dir / kImage);
  EXPECT_EQ(velmora::testing::read_file(*file), image_);
}

// A release host that sends the download on to its storage: https hops are followed (the signature still decides),
// a hop to plain http and a loop fail the download and leave nothing behind.
TEST_F(Download, RedirectsAreFollowedOnlyOverHttpsAndOnlyAFewTimes) {
  // The redirects replace a path prefix, so image, manifest and signature are all looked up here.
  // No 2.0.0 directory exists under files_, so that fetch can only succeed through the redirect.
  const std::filesystem::path storage = files_ / "storage";
  std::filesystem::create_directories(storage);
  for (const std::string suffix : {"", ".sha256", ".sha256.sig"}) {
    std::filesystem::copy_file(release_ / (kImage + suffix), storage / (kImage + suffix));
  }
  const std::string base = "/parlane/parlane/releases/download/";
  // Each rule reads prefix=target. 4.0.0 points to itself, so only a limit on the number of hops
  // ends it.
  ApiServer server(dir_.path(), "files", {{{"status", 404}, {"body", ""}}}, certs_, "server",
                   {"--files", files_.string(), "--redirect", base + "2.0.0/=/storage/", "--redirect",
                    base + "3.0.0/=http://localhost:1/storage/", "--redirect",
                    base + "4.0.0/=" + base + "4.0.0/"});
  auto dir = fresh_dir();
  auto file = fetch(server, kImage, dir, "2.0.0");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(velmora::testing::read_file(*file), image_);

  for (const std::string tag : {"3.0.0", "4.0.0"}) {
    SCOPED_TRACE(tag);
    auto refused_dir = fresh_dir();
    auto refused = fetch(server, kImage, refused_dir, tag);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Failed to download"), std::string::npos) << refused.error();
    EXPECT_FALSE(std::filesystem::exists(refused_dir));
  }
}

// The rows share one release directory and settings_, and each prepare runs just before its fetch,
// so a row starts from whatever the earlier ones left behind.
TEST_F(Download, AnythingUnsignedOrShortRemovesTheDirectory) {
  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::string name;
    std::string error;
  };
  const std::string cut_path = "/parlane/parlane/releases/download/1.6.0/cut.dmg";
  const Case cases[] = {
      {"other key", [&] { publish(kImage, "other.pem"); }, kImage, "release signature does not verify"},
      {"bad signature",
       [&] {
         publish(kImage, "key.pem");
         // Opening for both reading and writing does not truncate, so one byte is overwritten in
         // place and the signature keeps its length.
         std::fstream sig(release_ / (std::string(kImage) + ".sha256.sig"), std::ios::in | std::ios::out | std::ios::binary);
         sig.seekp(3);
         sig.put('\x55');
       },
       kImage, "release signature does not verify"},
      {"other name", [&] { publish(kImage, "key.pem", "parlane-1.6.1-x86_64.dmg"); }, kImage,
       "release manifest names another file"},
      {"wrong digest",
       [&] {
         publish(kImage, "key.pem");
         // The image grows by one byte after signing, so signature and name still pass and the
         // digest comparison is what refuses it.
         std::ofstream(release_ / kImage, std::ios::binary) << image_ << "x";
       },
       kImage, "release image digest does not match its manifest"},
      {"no manifest", [] {}, "missing.dmg", "Failed to download: 404"},
      {"image 404",
       [&] {
         // The file must exist while sha256sum runs; it is removed afterwards so that manifest and
         // signature arrive and the image alone is missing.
         std::ofstream(release_ / "gone.dmg") << "x";
         publish("gone.dmg", "key.pem");
         std::filesystem::remove(release_ / "gone.dmg");
       },
       "gone.dmg", "Failed to download: 404"},
      {"cut mid-way",
       [&] {
         std::ofstream(release_ / "cut.dmg", std::ios::binary) << image_;
         publish("cut.dmg", "key.pem");
       },
       "cut.dmg", "Failed to download"},
      {"too large",
       [&] {
         publish(kImage, "key.pem");
         std::ofstream(release_ / kImage, std::ios::binary) << image_;
         // 1000 is far below the 300003 bytes of the image. The limit stays in settings_ for later
         // fetches, so this row has to remain the last.
         settings_.max_image_bytes = 1000;
       },
       kImage, "release image exceeds 1000 bytes"},
  };
  // One server covers all rows although files change while it runs; --cut affects only the path of
  // cut.dmg.
  ApiServer server(dir_.path(), "files", {{{"status", 404}, {"body", ""}}}, certs_, "server",
                   {"--files", files_.string(), "--cut", cut_path});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    auto dir = fresh_dir();
    auto file = fetch(server, c.name, dir);
    ASSERT_FALSE(file);
    // Only a part of the message is compared, since the text may carry more detail around it.
    EXPECT_NE(file.error().find(c.error), std::string::npos) << file.error();
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
}

TEST_F(Download, AFileOrLinkAlreadyThereIsNeverWrittenThrough) {
  ApiServer server(dir_.path(), "files", {{{"status", 404}, {"body", ""}}}, certs_, "server", {"--files", files_.string()});
  const auto outside = dir_.path() / "outside";
  std::ofstream(outside) << "keep";
  auto dir = fresh_dir();
  // The release itself is correctly signed, so the link waiting under the image's name is the only
  // reason to refuse. Following it would overwrite the file outside, and the clean-up must remove
  // the link without touching its target.
  std::filesystem::create_symlink(outside, dir / kImage);
  auto file = fetch(server, kImage, dir);
  ASSERT_FALSE(file);
  EXPECT_EQ(velmora::testing::read_file(outside), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace service::updater
