// The rules that turn a feed item into a release and accept a downloaded image. Signatures, digests and Base64
// come from openssl, sha256sum and base64 (code no one here wrote).

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "velmora/host/updater/update_release.hpp"
#include "update_fixtures.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::host {
namespace {

using test_fixtures::kHost;
// Right in form (64 lower-case hex digits) but the digest of no test file. Tests that reach the
// real digest check use sha256sum instead.
const std::string kSha = std::string(64, 'a');
// 64 bytes become 88 Base64 characters, padding included. The value is made by a child process
// before main, so a missing base64 program ends the test binary during start-up.
const std::string kSignature = test_fixtures::base64(std::string(64, '\x5a'));
// Its host equals kHost, its path lies under the update folder and it ends in ".dmg", so it passes
// both the address rules and the extension rule.
const std::string kUrl = "https://updates.velmora.test/apps/velmora/macos/Velmora-8.dmg";

// The whole text must be one optional sign and ASCII digits, within 64 bits. Leading zeros are
// fine ("007" is 7), while a lone sign, spaces or a full-width digit give no value. The lowest
// value has no positive counterpart, so reading the digits first and negating afterwards would
// lose it.
TEST(IntegerText, ReadsSignsDigitsAndRange) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"8", 8}, {"+8", 8}, {"-8", -8}, {"007", 7}, {"-0", 0},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {" 8", std::nullopt}, {"8 ", std::nullopt},
      {"8.0", std::nullopt}, {"0x8", std::nullopt}, {"++8", std::nullopt}, {"８", std::nullopt},
  };
  // The quotes make a leading or trailing space visible when a case fails.
  for (const Case& c : cases) EXPECT_EQ(parse_integer_text(c.text), c.value) << '"' << c.text << '"';
}

// The host and scheme are compared as written, not by URL equivalence: upper-case letters, a
// trailing dot on the host and the default port 443 are all refused although they would reach the
// same server. A bare "?", "#", "@" or ":" is refused too, so the mark itself counts and not what
// follows it.
TEST(UpdateAllowList, PermitsOnlyTheUpdateFolderOverHttpsOnTheHost) {
  struct Case {
    std::string url;
    // A "." segment is permitted but ".." is not, even where it would end inside the folder again,
    // as in "macos/a/../Velmora.dmg". The encoded form "%2e%2e" is treated alike. "macosx" shows
    // that the folder has to match as a whole segment and not as a prefix of the text.
    bool permitted;
  } cases[] = {
      {kUrl, true},
      {"https://updates.velmora.test/apps/velmora/macos/sub/Velmora.dmg", true},
      {"https://updates.velmora.test/apps/velmora/macos/./Velmora.dmg", true},
      {"https://updates.velmora.test:443/apps/velmora/macos/Velmora.dmg", false},
      {"https://updates.velmora.test:/apps/velmora/macos/Velmora.dmg", false},
      {"https://updates.velmora.test/apps/velmora/macos/Velmora.dmg?x=1", false},
      {"https://updates.velmora.test/apps/velmora/macos/Velmora.dmg?", false},
      {"https://updates.velmora.test/apps/velmora/macos/Velmora.dmg#top", false},
      {"https://updates.velmora.test/apps/velmora/macos/Velmora.dmg#", false},
      {"https://user@updates.velmora.test/apps/velmora/macos/Velmora.dmg", false},
      {"https://user:pw@updates.velmora.test/apps/velmora/macos/Velmora.dmg", false},
      {"https://@updates.velmora.test/apps/velmora/macos/Velmora.dmg", false},
      {"http://updates.velmora.test/apps/velmora/macos/Velmora.dmg", false},
      {"HTTPS://updates.velmora.test/apps/velmora/macos/Velmora.dmg", false},
      {"https://UPDATES.velmora.test/apps/velmora/macos/Velmora.dmg", false},
      {"https://updates.velmora.test./apps/velmora/macos/Velmora.dmg", false},
      {"https://evil.test/apps/velmora/macos/Velmora.dmg", false},
      {"https://updates.velmora.test.evil.test/apps/velmora/macos/Velmora.dmg", false},
      {"https://updates.velmora.test\\@evil.test/apps/velmora/macos/Velmora.dmg", false},
      {"https://updates.velmora.test/apps/velmora/macos", false},
      {"https://updates.velmora.test/apps/velmora/macosx/Velmora.dmg", false},
      {"https://updates.velmora.test/apps/velmora/macos/../macos/Velmora.dmg", false},
      {"https://updates.velmora.test/apps/velmora/macos/a/../Velmora.dmg", false},
      {"https://updates.velmora.test/apps/velmora/macos/..", false},
      {"https://updates.velmora.test/apps/velmora/macos/%2e%2e/Velmora.dmg", false},
      {"https://updates.velmora.test/apps/velmora/macos/a b.dmg", false},
      {"https://updates.velmora.test/apps/velmora/macos/%zz.dmg", false},
      {"https:updates.velmora.test/apps/velmora/macos/Velmora.dmg", false},
      {"//updates.velmora.test/apps/velmora/macos/Velmora.dmg", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VelmoraUpdateRelease::permitted(c.url, kHost), c.permitted) << c.url;
  }
}

TEST(UpdateReleaseRules, EveryRuleOfTheConstructor) {
  // The defaults describe a release that is accepted, and the rows replace one field at a time. A
  // refusal therefore points at that single rule. Designated initializers must follow the order of
  // these fields, so a new field's position matters.
  struct Case {
    const char* what;
    std::string build = "8";
    // The build must be strictly greater than this one: with "7" running, "8" passes while "7" and
    // "6" do not. If this text is empty or no integer, there is nothing to compare with and the
    // release is refused.
    std::string current = "7";
    std::string url = kUrl;
    // Accepted from above zero up to and including 2,000,000,000 bytes.
    std::int64_t length = 100;
    std::string sha256 = kSha;
    // Must decode to exactly 64 bytes. The row of 88 asterisks has the right length for that, so
    // only its characters can refuse it.
    std::string signature = kSignature;
    bool signed_feed = true;
    bool accepted = true;
  };
  std::vector<Case> cases = {
      {.what = "valid"},
      {.what = "unsigned feed", .signed_feed = false, .accepted = false},
      {.what = "equal build", .build = "7", .accepted = false},
      {.what = "older build", .build = "6", .accepted = false},
      {.what = "plus sign", .build = "+8"},
      {.what = "leading space", .build = " 8", .accepted = false},
      {.what = "decimal point", .build = "8.0", .accepted = false},
      {.what = "empty build", .build = "", .accepted = false},
      {.what = "running app without build", .current = "", .accepted = false},
      {.what = "current not an integer", .current = "7a", .accepted = false},
      {.what = "address refused", .url = "https://evil.test/apps/velmora/macos/Velmora.dmg", .accepted = false},
      {.what = "upper-case extension", .url = "https://updates.velmora.test/apps/velmora/macos/Velmora.DMG",
       .accepted = false},
      {.what = "other extension", .url = "https://updates.velmora.test/apps/velmora/macos/Velmora.pkg",
       .accepted = false},
      {.what = "no extension", .url = "https://updates.velmora.test/apps/velmora/macos/dmg", .accepted = false},
      {.what = "largest length", .length = 2'000'000'000},
      {.what = "length too large", .length = 2'000'000'001, .accepted = false},
      {.what = "length zero", .length = 0, .accepted = false},
      {.what = "upper-case digest", .sha256 = std::string(63, 'a') + "A", .accepted = false},
      {.what = "short digest", .sha256 = std::string(63, 'a'), .accepted = false},
      {.what = "digest with other letter", .sha256 = std::string(63, 'a') + "g", .accepted = false},
      {.what = "63-byte signature", .signature = test_fixtures::base64(std::string(63, 'x')), .accepted = false},
      {.what = "65-byte signature", .signature = test_fixtures::base64(std::string(65, 'x')), .accepted = false},
      {.what = "signature with a line break", .signature = kSignature.substr(0, 40) + "\n" + kSignature.substr(40),
       .accepted = false},
      {.what = "signature not Base64", .signature = std::string(88, '*'), .accepted = false},
      // A byte outside the alphabet is no digit, not even one that some decoders read as "/".
      {.what = "signature with a byte outside the alphabet",
       .signature = kSignature.substr(0, 10) + "\xff" + kSignature.substr(11),
       .accepted = false},
  };
  for (const Case& c : cases) {
    auto release = VelmoraUpdateRelease::make(c.build, c.current, c.url, c.length, c.sha256, c.signature,
                                              c.signed_feed, kHost);
    EXPECT_EQ(release.has_value(), c.accepted) << c.what;
    // error() may be read only when there is no release, and the release only when there is one,
    // so the branch follows the result and not the expectation.
    if (!release) {
      EXPECT_EQ(release.error(), UpdateFailure::kInvalidRelease) << c.what;
    } else {
      // The accepted rows include "+8", which shows that the build is kept as the parsed number
      // and not as its text.
      EXPECT_EQ(release->build(), 8) << c.what;
      EXPECT_EQ(release->url(), c.url) << c.what;
      EXPECT_EQ(release->length(), c.length) << c.what;
    }
  }
}

TEST(UpdateReleaseRules, ReadingAnItemRefusesMissingParts) {
  // Complete and acceptable as it stands, and checked as such below: if it were refused for some
  // other reason, the cases would all pass without testing anything.
  AppcastItem good;
  good.enclosure_url = kUrl;
  good.enclosure = std::map<std::string, std::string>{{"sha256", kSha}, {"velmora:signature", kSignature}};
  good.content_length = 100;
  good.version_string = "8";
  // A status of 1 is accepted, and the last case shows that 2 is not.
  good.feed_signature_status = 1;
  ASSERT_TRUE(VelmoraUpdateRelease::from_item(good, "7", kHost));

  struct Case {
    const char* what;
    std::function<void(AppcastItem&)> change;
  } cases[] = {
      {"no enclosure address", [](AppcastItem& i) { i.enclosure_url.reset(); }},
      {"no attributes", [](AppcastItem& i) { i.enclosure.reset(); }},
      {"no digest", [](AppcastItem& i) { i.enclosure->erase("sha256"); }},
      {"no signature", [](AppcastItem& i) { i.enclosure->erase("velmora:signature"); }},
      {"negative length", [](AppcastItem& i) { i.content_length = -1; }},
      {"delta update", [](AppcastItem& i) { i.delta = true; }},
      {"feed signature not validated", [](AppcastItem& i) { i.feed_signature_status = 2; }},
  };
  for (const Case& c : cases) {
    // Changes go to a copy, so a part removed by one case is back for the next.
    AppcastItem item = good;
    c.change(item);
    auto release = VelmoraUpdateRelease::from_item(item, "7", kHost);
    ASSERT_FALSE(release) << c.what;
    EXPECT_EQ(release.error(), UpdateFailure::kInvalidRelease) << c.what;
  }
}

// Users see these texts, so a change in wording has to be made here as well. A system error passes
// its own text through unchanged.
TEST(UpdateFailures, DescriptionsAreFixedTexts) {
  EXPECT_EQ(UpdateError::of(UpdateFailure::kInvalidRelease).description(), "更新信息未通过验证，请稍后重试。");
  EXPECT_EQ(UpdateError::of(UpdateFailure::kInvalidDownload).description(),
            "安装包下载不完整或校验失败，请重新下载。");
  EXPECT_EQ(UpdateError::of(UpdateFailure::kInstaller).description(), "无法打开可信安装器，当前版本与连接已保留。");
  EXPECT_EQ(UpdateError::system("No such file").description(), "No such file");
}

// A real file, signed and digested by outside programs, against which a release's length, digest
// and signature are checked. Tests vary one of them and leave the others true.
class UpdateImageVerification : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "Velmora.dmg";
    // The pattern changes along the file, so a shifted or partly read image cannot give the same
    // digest by chance, as a file of equal bytes might.
    content_ = test_fixtures::pattern(100'000);
    testing::write_file(image_, content_);
    key_ = test_fixtures::OpensslKey::generate(dir_.path());
  }

  // The build, address and feed flag are fixed to good values, so a test's outcome rests on its
  // three arguments. The check is EXPECT because ASSERT cannot be used in a function that returns
  // a value.
  VelmoraUpdateRelease release(std::int64_t length, const std::string& sha256, const std::string& signature) {
    auto made = VelmoraUpdateRelease::make("8", "7", kUrl, length, sha256, signature, true, kHost);
    EXPECT_TRUE(made);
    return *made;
  }

  testing::TempDir dir_;
  std::filesystem::path image_;
  std::string content_;
  test_fixtures::OpensslKey key_;
};

TEST_F(UpdateImageVerification, AcceptsTheImageOpensslSignedAndSha256sumDigested) {
  // Length, digest, signature and public key all describe the same bytes; the refusals below each
  // spoil one part of this.
  const auto accepted = release(static_cast<std::int64_t>(content_.size()), test_fixtures::sha256sum(image_),
                                key_.sign_base64(image_))
                            .verify(image_, key_.public_base64());
  EXPECT_TRUE(accepted);
}

TEST_F(UpdateImageVerification, RefusesEveryMismatch) {
  const std::string digest = test_fixtures::sha256sum(image_);
  const std::string signature = key_.sign_base64(image_);
  const auto length = static_cast<std::int64_t>(content_.size());
  // Named differently so that its file does not replace key_'s "update-key.pem" in the same
  // directory.
  const auto other = test_fixtures::OpensslKey::generate(dir_.path(), "other");
  const std::filesystem::path elsewhere = dir_ / "other.bin";
  // One byte more than the image. Its digest and signature are genuine, only for other contents.
  testing::write_file(elsewhere, content_ + "x");

  struct Case {
    const char* what;
    VelmoraUpdateRelease release;
    // The Base64 public key given to verify. An empty or unreadable key, or one of 31 bytes where
    // 32 are needed, must refuse the image rather than skip the signature check.
    std::string key;
  } cases[] = {
      {"length one short", release(length - 1, digest, signature), key_.public_base64()},
      {"digest of other bytes", release(length, test_fixtures::sha256sum(elsewhere), signature),
       key_.public_base64()},
      {"signature of other bytes", release(length, digest, key_.sign_base64(elsewhere)), key_.public_base64()},
      {"signature by another key", release(length, digest, other.sign_base64(image_)), key_.public_base64()},
      {"the other key", release(length, digest, signature), other.public_base64()},
      {"no key", release(length, digest, signature), ""},
      {"key not Base64", release(length, digest, signature), "not a key"},
      {"key of 31 bytes", release(length, digest, signature), test_fixtures::base64(std::string(31, 'k'))},
  };
  for (const Case& c : cases) {
    auto verified = c.release.verify(image_, c.key);
    ASSERT_FALSE(verified) << c.what;
    // One failure covers all these cases, so the caller does not learn which check refused.
    EXPECT_EQ(verified.error(), UpdateError::of(UpdateFailure::kInvalidDownload)) << c.what;
  }
}

TEST_F(UpdateImageVerification, AFileOneByteLongerFailsOnItsLength) {
  // The digest and signature describe the longer file: only the length can refuse it.
  testing::write_file(image_, content_ + "!");
  // The file was rewritten before these calls, so sha256sum and openssl read 100,001 bytes while
  // content_ still gives 100,000 as the length.
  auto verified = release(static_cast<std::int64_t>(content_.size()), test_fixtures::sha256sum(image_),
                          key_.sign_base64(image_))
                      .verify(image_, key_.public_base64());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), UpdateError::of(UpdateFailure::kInvalidDownload));
}

TEST_F(UpdateImageVerification, AMissingFileIsTheSystemsError) {
  // The digest and signature are mere well-formed text here; the file cannot be opened, so they
  // cannot matter.
  auto verified = release(1, kSha, kSignature).verify(dir_ / "missing.dmg", key_.public_base64());
  ASSERT_FALSE(verified);
  // An unset failure marks a system error, which keeps a file that cannot be read apart from one
  // that was read and refused.
  EXPECT_FALSE(verified.error().failure.has_value());
  EXPECT_FALSE(verified.error().system_description.empty());
}

}  // namespace
}  // namespace velmora::host
