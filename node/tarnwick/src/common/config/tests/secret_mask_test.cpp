#include <gtest/gtest.h>

#include "tarnwick/config/secret_mask.hpp"

namespace tarnwick::config {
namespace {

TEST(SecretMaskTest, MasksSecretValuesAndKeepsPositions) {
  const std::string text =
      "network_secret = \"abc\"\n"
      "x.group_secret = 'lit'\n"
      "\"local_private_key\" = \"\"\"multi\nline\"\"\"\n"
      "t = { network_secret = \"in\\\"line\", other = \"keep\" }\n"
      "network_identity = [\"name\", \"sec\u00e9\"]\n"
      "declares = [[\"g\", \"gs\"], {group_name = \"h\", group_secret = \"hs\"}]\n"
      "# network_secret = \"comment\"\n"
      "local_public_key = \"public\"\n";
  const std::string masked = mask_secret_values(text);
  EXPECT_EQ(masked,
            "network_secret = \"***\"\n"
            "x.group_secret = '***'\n"
            "\"local_private_key\" = \"\"\"*****\n****\"\"\"\n"
            "t = { network_secret = \"********\", other = \"keep\" }\n"
            "network_identity = [\"name\", \"****\"]\n"
            "declares = [[\"g\", \"**\"], {group_name = \"h\", group_secret = \"**\"}]\n"
            "# network_secret = \"comment\"\n"
            "local_public_key = \"public\"\n");
  EXPECT_EQ(mask_secret_values("no secrets = \"here\"\n"), "no secrets = \"here\"\n");
  EXPECT_EQ(mask_secret_values("network_secret = \"unterminated\nnext = 1\n"), "network_secret = \"************\nnext = 1\n");
}

}  // namespace
}  // namespace tarnwick::config
