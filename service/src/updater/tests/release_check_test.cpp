// The updater's decisions on what the version and release servers send: the version request and answer, the image
// URL and its allowlist (Node's WHATWG URL as witness of every part the allowlist reads), and the signed digest
// manifest (openssl's Ed25519 signatures over sha256sum's lines).
#include "service/updater/release_check.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <fstream>

#include "velmora/base/hex.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::updater {
namespace {

constexpr std::string_view kHost = "releases.example.test";
const std::string kBase = "https://releases.example.test/parlane/parlane/releases/download/1.6.0/";

TEST(VersionCheck, RequestBodyKeepsItsMemberOrder) {
  const std::uint8_t id[] = {0, 7, 255};
  EXPECT_EQ(version_check_request_body("12", id),
            R"({"os":"macos","os_version":"12","arch":"x86_64","device_id":[0,7,255],"typ":"parlane-client"})");
}

TEST(VersionCheck, OsVersionFromOsRelease) {
  const std::pair<std::string, std::string> cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
      {"VERSION_ID=14.5", "14.5"},
      {"ID=arch\n", ""},
      {"VERSION_ID=\"\xff\"\n", ""},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(os_version_from_os_release(text), version) << text;
}

TEST(VersionCheck, AnswerAndNewerRelease) {
  struct Case {
    std::string body;
    std::optional<std::string> url;
    bool newer;
  };
  const Case cases[] = {
      {R"({"url":"https://h/r/releases/tag/1.6.0"})", "https://h/r/releases/tag/1.6.0", true},
      {R"({"url":"https://h/r/releases/tag/1.5.0","extra":[1]})", "https://h/r/releases/tag/1.5.0", false},
      {R"({"url":"https://h/r/releases/tag/"})", "https://h/r/releases/tag/", false},
      {R"({"url":"1.10.0"})", "1.10.0", true},
      {R"({})", std::nullopt, false},
      {R"({"url":5})", std::nullopt, false},
      {"<html>502 Bad Gateway</html>", std::nullopt, false},
      {R"(["url"])", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto url = parse_version_response(c.body);
    ASSERT_EQ(url.has_value(), c.url.has_value()) << c.body;
    if (!url) continue;
    EXPECT_EQ(*url, *c.url);
    EXPECT_EQ(is_newer_release(*url), c.newer) << *url;
  }
}

TEST(ReleaseImageUrl, OnlyTheSegmentAfterReleasesBecomesDownload) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/parlane/parlane/releases/tag/1.6.0",
       "https://h/parlane/parlane/releases/download/1.6.0/parlane-1.6.0-x86_64.dmg"},
      {"https://h/parlane/parlane/releases/tag/1.6.0-stage",
       "https://h/parlane/parlane/releases/download/1.6.0-stage/parlane-1.6.0-stage-x86_64.dmg"},
      {"https://tags.h/parlane/parlane/releases/tag/1.6.0",
       "https://tags.h/parlane/parlane/releases/download/1.6.0/parlane-1.6.0-x86_64.dmg"},
  };
  for (const auto& [page, image] : cases) EXPECT_EQ(release_image_url(page), image) << page;
}

// Each URL against the allowlist, and Node's reading of the same URL agreeing with the verdict.
TEST(DownloadAllowlist, RefusesEverythingButTheReleasePath) {
  const std::pair<std::string, bool> cases[] = {
      {kBase + "parlane-1.6.0-x86_64.dmg", true},
      {kBase + "parlane%2F..%2Fx.dmg", true},  // one segment, kept encoded as the file's name
      {"http://releases.example.test/parlane/parlane/releases/download/1.6.0/a.dmg", false},
      {"https://releases.example.test:443/parlane/parlane/releases/download/1.6.0/a.dmg", false},
      {"https://releases.example.test:8443/parlane/parlane/releases/download/1.6.0/a.dmg", false},
      {"https://user@releases.example.test/parlane/parlane/releases/download/1.6.0/a.dmg", false},
      {kBase + "a.dmg?x=1", false},
      {kBase + "a.dmg#f", false},
      {kBase, false},
      {"https://releases.example.test/parlane/parlane/releases/download//a.dmg", false},
      {kBase + "a/b.dmg", false},
      {kBase + "..", false},
      {kBase + "a:b.dmg", false},
      {kBase + "a\\b.dmg", false},
      {"https://releases.example.test.evil/parlane/parlane/releases/download/1.6.0/a.dmg", false},
      {"https://evil.test/parlane/parlane/releases/download/1.6.0/a.dmg", false},
      {"https://releases.example.test/parlane/other/releases/download/1.6.0/a.dmg", false},
  };
  std::string lines;
  for (const auto& [url, allowed] : cases) lines += url + "\n";
  auto node = velmora::testing::run_oracle("download_url.mjs", {}, lines);
  ASSERT_EQ(node.exit_code, 0) << node.err;
  auto witness = nlohmann::json::parse(node.out);
  ASSERT_EQ(witness.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [url, allowed] = cases[i];
    EXPECT_EQ(check_download_url(url, kHost), allowed) << url;
    const auto& w = witness[i];
    if (w.is_null()) {
      EXPECT_FALSE(allowed) << url;
      continue;
    }
    auto segments = w["segments"].get<std::vector<std::string>>();
    const bool by_node = url.starts_with("https://" + std::string(kHost) + "/") && w["protocol"] == "https:" &&
                         w["hostname"] == kHost && w["port"] == "" && w["username"] == "" && w["password"] == "" &&
                         w["search"] == "" && w["hash"] == "" && segments.size() == 6 && segments[0] == "parlane" &&
                         segments[1] == "parlane" && segments[2] == "releases" && segments[3] == "download" &&
                         !segments[4].empty() && !segments[5].empty() && segments[5] != "." && segments[5] != ".." &&
                         segments[5].find_first_of(":\\") == std::string::npos;
    EXPECT_EQ(by_node, allowed) << url << " as Node reads it: " << w.dump();
    if (allowed) {
      auto download = allow_download(url, kHost);
      ASSERT_TRUE(download);
      EXPECT_EQ(download->file_name, segments[5]) << url;
    }
  }
}

TEST(SafeFileName, OneOrdinaryComponent) {
  for (std::string_view bad : {"", ".", "..", "a/b", "a\\b", "c:d", "/"}) EXPECT_FALSE(is_safe_file_name(bad)) << bad;
  for (std::string_view good : {"a.dmg", "...", ".hidden", "a b"}) EXPECT_TRUE(is_safe_file_name(good)) << good;
}

class ReleaseSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (dir_ / "key.pem").string()});
    run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (dir_ / "other.pem").string()});
    auto der = run({"openssl", "pkey", "-in", (dir_ / "key.pem").string(), "-pubout", "-outform", "DER"});
    key_.assign(der.end() - 32, der.end());
    write(dir_ / "parlane-1.6.0-x86_64.dmg", "image bytes");
  }
  std::string run(const std::vector<std::string>& argv) {
    auto result = velmora::testing::run_process(argv);
    if (result.exit_code != 0) throw velmora::testing::TestSetupError(argv[0] + " failed: " + result.err);
    return result.out;
  }
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string manifest_of(const std::string& name) {
    velmora::testing::ProcessOptions options;
    options.working_dir = dir_.path().string();
    return velmora::testing::run_process({"sha256sum", name}, options).out;
  }
  std::vector<std::uint8_t> sign(const std::string& text, const std::string& key = "key.pem") {
    write(dir_ / "manifest", text);
    auto sig = run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", (dir_ / key).string(), "-in",
                    (dir_ / "manifest").string()});
    return std::vector<std::uint8_t>(sig.begin(), sig.end());
  }
  std::vector<std::uint8_t> digest(const std::string& text) {
    std::vector<std::uint8_t> out(32);
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
  }

  velmora::testing::TempDir dir_{"release-signature"};
  std::vector<std::uint8_t> key_;
};

TEST_F(ReleaseSignature, ImageRunsOnlyWithItsSignedDigest) {
  const std::string name = "parlane-1.6.0-x86_64.dmg";
  const std::string manifest = manifest_of(name);
  ASSERT_EQ(manifest.size(), 64 + 2 + name.size() + 1) << manifest;
  const auto image_digest = digest("image bytes");
  struct Case {
    std::string what;
    std::string manifest;
    std::vector<std::uint8_t> signature;
    std::vector<std::uint8_t> key;
    std::string image_name;
    std::vector<std::uint8_t> image_digest;
    std::string error;
  };
  auto tampered = sign(manifest);
  tampered[5] ^= 1;
  std::string other_digest_line = velmora::to_hex(digest("other")) + "  " + name + "\n";
  const Case cases[] = {
      {"signed", manifest, sign(manifest), key_, name, image_digest, ""},
      {"bad signature", manifest, tampered, key_, name, image_digest, "release signature does not verify"},
      {"other key", manifest, sign(manifest, "other.pem"), key_, name, image_digest,
       "release signature does not verify"},
      {"no key built in", manifest, sign(manifest), {}, name, image_digest, "no release signing key in this build"},
      {"other name", manifest, sign(manifest), key_, "parlane-1.6.1-x86_64.dmg", image_digest,
       "release manifest names another file"},
      {"wrong digest", other_digest_line, sign(other_digest_line), key_, name, image_digest,
       "release image digest does not match its manifest"},
      {"two lines", manifest + manifest, sign(manifest + manifest), key_, name, image_digest,
       "digest manifest is not one line"},
  };
  for (const auto& c : cases) {
    auto outcome = verify_release(c.manifest, c.signature, c.key, c.image_name, c.image_digest);
    if (c.error.empty()) {
      EXPECT_TRUE(outcome) << c.what << ": " << outcome.error();
    } else {
      ASSERT_FALSE(outcome) << c.what;
      EXPECT_EQ(outcome.error(), c.error) << c.what;
    }
  }
}

TEST(ReleaseManifest, ReadsOneSha256sumLine) {
  const std::string hex(64, 'a');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {hex + "  a.dmg\n", "a.dmg"},
      {hex + " *a.dmg", "a.dmg"},
      {hex + " a.dmg\n", std::nullopt},
      {std::string(64, 'A') + "  a.dmg\n", std::nullopt},
      {hex + "  ../a.dmg\n", std::nullopt},
      {hex + "  a.dmg\r\n", std::nullopt},
      {hex + "  \n", std::nullopt},
      {hex + "  a.dmg\n\n", std::nullopt},
      {hex + "  " + std::string(5000, 'a'), std::nullopt},
  };
  for (const auto& [text, name] : cases) {
    auto manifest = parse_release_manifest(text);
    ASSERT_EQ(manifest.has_value(), name.has_value()) << text.substr(0, 80);
    if (manifest) {
      EXPECT_EQ(manifest->file_name, *name);
    }
  }
}

}  // namespace
}  // namespace service::updater
