#include <gtest/gtest.h>

#include "tarnwick/common/secret_digest.hpp"
#include "tarnwick/config/network_identity.hpp"

namespace tarnwick::config {
namespace {

TEST(NetworkIdentityTest, EqualityUsesEffectiveDigests) {
  NetworkIdentity empty_secret{"net", std::string(), std::nullopt};
  NetworkIdentity no_secret{"net", std::nullopt, std::nullopt};
  EXPECT_FALSE(empty_secret == no_secret);
  EXPECT_TRUE(no_secret == (NetworkIdentity{"net", std::nullopt, std::nullopt}));
  EXPECT_TRUE(empty_secret == NetworkIdentity::make("net", std::string()));
  EXPECT_FALSE(NetworkIdentity::make("net", std::string("a")) == NetworkIdentity::make("net", std::string("b")));
  EXPECT_FALSE(NetworkIdentity::make("Net", std::string("a")) == NetworkIdentity::make("net", std::string("a")));
  // A stored digest wins over the one the secret would give.
  NetworkIdentity stored{"net", std::string("a"), common::network_secret_digest("net", "b")};
  EXPECT_TRUE(stored == NetworkIdentity::make("net", std::string("b")));
}

TEST(NetworkIdentityTest, DebugTextHidesSecretAndDigest) {
  auto identity = NetworkIdentity::make("net", std::string("q"));
  const std::string text = identity.debug();
  EXPECT_EQ(text, "NetworkIdentity { network_name: \"net\", network_secret: Some(***), network_secret_digest: Some(***) }");
  EXPECT_EQ(text.find("\"q\""), std::string::npos);
  EXPECT_EQ((NetworkIdentity{"n", std::nullopt, std::nullopt}).debug(),
            "NetworkIdentity { network_name: \"n\", network_secret: None, network_secret_digest: None }");
}

TEST(NetworkIdentityTest, DefaultIdentity) {
  auto identity = NetworkIdentity::default_identity();
  EXPECT_EQ(identity.network_name, "default");
  EXPECT_EQ(identity.network_secret, "");
  EXPECT_EQ(identity.network_secret_digest, common::network_secret_digest("default", ""));
}

}  // namespace
}  // namespace tarnwick::config
