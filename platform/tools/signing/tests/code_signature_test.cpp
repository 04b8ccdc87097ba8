// Code signatures: images signed by openssl, bundles signed and then changed, requirements and trusted keys.

#include <gtest/gtest.h>

#include "velmora/platform/signing/code_signature.hpp"
#include "signing_fixtures.hpp"

namespace velmora::platform::signing {
namespace {

namespace testing = velmora::testing;

using test_keys::kTeam;
using test_keys::message_of;
constexpr const char* kIdentifier = "local.velmora.desktop";

// Makes two key pairs and puts only `key` among the anchors, so `other` can sign correctly without
// being trusted. dir must stay declared before the keys: members are built in that order, and both
// keys are written into its folder.
struct SignatureTest : ::testing::Test {
  SignatureTest() : key(test_keys::Key::make(dir.path(), "maker")), other(test_keys::Key::make(dir.path(), "other")) {
    anchors = *parse_anchors("# trusted\n" + key.public_base64 + " " + kTeam + "\n");
  }
  testing::TempDir dir;
  test_keys::Key key;
  test_keys::Key other;
  std::vector<Anchor> anchors;
};

TEST_F(SignatureTest, AnImageSignedByOpensslIsTheSignersAndMeetsItsRequirements) {
  // The identifier is left empty and the requirement below does not name one, so the check rests
  // on the key and the team.
  const std::string image = test_keys::signed_image(dir.path(), key, "tar bytes", kTeam, "", &message_of);
  EXPECT_EQ(image_content(image), "tar bytes");
  auto signer = verify_image(image);
  ASSERT_TRUE(signer) << signer.error();
  EXPECT_EQ(signer->team, kTeam);
  auto requirement = parse_requirement(std::string("anchor apple generic and certificate leaf[subject.OU] = \"") + kTeam + "\"");
  ASSERT_TRUE(requirement);
  EXPECT_TRUE(check_requirement(*signer, *requirement, anchors));
  EXPECT_FALSE(check_requirement(*signer, *requirement, {}));  // no trusted keys: nothing passes
}

TEST_F(SignatureTest, ChangedOrUnsignedImagesFail) {
  const std::string image = test_keys::signed_image(dir.path(), key, "tar bytes", kTeam, "", &message_of);
  std::string changed = image;
  // Turns the content into "tas bytes" and leaves the signature block as it was, so the signature
  // no longer fits. The calls after it cover an image without a block and one whose last byte is
  // cut off.
  changed[2] ^= 1;
  EXPECT_FALSE(verify_image(changed));
  EXPECT_FALSE(verify_image("tar bytes"));
  EXPECT_FALSE(verify_image(image.substr(0, image.size() - 1)));
  // Signed by a key that is not trusted: valid, but not anchored.
  const std::string stranger = test_keys::signed_image(dir.path(), other, "tar bytes", kTeam, "", &message_of);
  // The signature fits the key carried in the image, so verify_image accepts it; only the lookup
  // among the anchors tells the two signers apart.
  auto signer = verify_image(stranger);
  ASSERT_TRUE(signer);
  EXPECT_EQ(anchor_of(*signer, anchors), nullptr);
  // Claiming the trusted key's team with another key does not help either.
  EXPECT_FALSE(check_requirement(*signer, Requirement{true, std::nullopt, std::string(kTeam)}, anchors));
}

TEST_F(SignatureTest, ABundleFailsOnEveryChangeAfterSigning) {
  struct Case {
    const char* what;
    // Null marks the untouched bundle, the one case expected to pass; the comparison at the end of
    // the loop relies on that.
    std::function<void(const std::filesystem::path&)> change;
  } cases[] = {
      {"unchanged", nullptr},
      {"file added", [](const std::filesystem::path& app) { testing::write_file(app / "Contents" / "new", "x"); }},
      {"file changed", [](const std::filesystem::path& app) { testing::write_file(app / "Contents" / "a file", "y"); }},
      {"file removed", [](const std::filesystem::path& app) { std::filesystem::remove(app / "Contents" / "a file"); }},
      {"link changed",
       [](const std::filesystem::path& app) {
         std::filesystem::remove(app / "Contents" / "link");
         std::filesystem::create_symlink("elsewhere", app / "Contents" / "link");
       }},
      {"directory signed again by another key",
       [this](const std::filesystem::path& app) { ASSERT_TRUE(sign_bundle(app, kTeam, kIdentifier, other.secret)); }},
      {"signature removed",
       [](const std::filesystem::path& app) { std::filesystem::remove(app / "Contents" / "_CodeSignature" / "CodeSignature"); }},
  };
  for (const Case& c : cases) {
    const std::filesystem::path app = dir / "Velmora.app";
    // A leftover from the case before would count as a second change, and create_symlink would
    // fail on the old link.
    std::filesystem::remove_all(app);
    testing::write_file(app / "Contents" / "a file", "x");
    // A name with a percent sign, a space and a line break must still match when nothing has
    // changed.
    testing::write_file(app / "Contents" / "100% odd\nname", "z");
    std::filesystem::create_symlink("a file", app / "Contents" / "link");
    ASSERT_TRUE(sign_bundle(app, kTeam, kIdentifier, key.secret));
    if (c.change) c.change(app);
    auto signer = verify_bundle(app);
    // A change may show in either step: verification fails, or it yields a signer that misses the
    // requirement on anchor, identifier and team.
    const bool trusted = signer && check_requirement(*signer, Requirement{true, std::string(kIdentifier), std::string(kTeam)}, anchors);
    EXPECT_EQ(trusted, c.change == nullptr) << c.what << (signer ? "" : ": " + signer.error());
  }
}

TEST(Requirement, ParsesTheClausesTheUpdaterUses) {
  auto both = parse_requirement(
      "anchor apple generic and identifier \"local.velmora.desktop\" and certificate leaf[subject.OU] = \"T1\"");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->anchored);
  EXPECT_EQ(both->identifier, "local.velmora.desktop");
  EXPECT_EQ(both->team, "T1");
  // Each text is close to a valid one: a shortened anchor clause, values without quotes, "or" for
  // "and", a quote inside a value, an empty value.
  for (const char* bad : {"anchor apple", "identifier local.velmora.desktop", "certificate leaf[subject.OU] = T1",
                          "anchor apple generic or identifier \"x\"", "identifier \"a\"b\"", "identifier \"\""}) {
    EXPECT_FALSE(parse_requirement(bad)) << bad;
  }
  EXPECT_FALSE(parse_anchors("no-team-here\n"));
  EXPECT_FALSE(parse_anchors("AAAA TEAM\n"));  // not a 32-byte key
  // 32 bytes in canonical Base64 are an anchor; a byte outside the alphabet in their place is none (it is no "/").
  const std::string key = "//////////////////////////////////////////8=";
  ASSERT_TRUE(parse_anchors(key + " TEAM\n"));
  // The swap keeps the length, so the refusal must come from the byte itself.
  EXPECT_FALSE(parse_anchors("\xff" + key.substr(1) + " TEAM\n"));
}

}  // namespace
}  // namespace velmora::platform::signing
