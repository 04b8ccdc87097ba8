#include <gtest/gtest.h>

#include "common/secret_mask.hpp"
#include "common/toml_writer.hpp"
#include "velmora/quoted_text.hpp"

namespace tarnwick::common {
namespace {

TEST(TomlWriterTest, PlainValuesFirstThenSectionsInOrder) {
  TomlItem root;
  TomlItem& table = root.add("t", TomlItem::empty_table());
  table.add("k", TomlItem::integer_value(1));
  root.add("a", TomlItem::string("x"));
  TomlItem& list = root.add("list", TomlItem::empty_array());
  TomlItem& first = list.push(TomlItem::empty_table());
  first.add("v", TomlItem::boolean_value(true));
  TomlItem& nested = first.add("inner", TomlItem::empty_array());
  nested.push(TomlItem::empty_table()).add("w", TomlItem::float_value(2));
  list.push(TomlItem::empty_table());
  root.add("empty", TomlItem::empty_table());
  root.add("mixed", TomlItem::empty_array()).push(TomlItem::integer_value(1));
  EXPECT_EQ(write_toml_document(root),
            "a = \"x\"\n"
            "mixed = [1]\n"
            "\n[t]\nk = 1\n"
            "\n[[list]]\nv = true\n"
            "\n[[list.inner]]\nw = 2.0\n"
            "\n[[list]]\n"
            "\n[empty]\n");
}

TEST(TomlWriterTest, KeysAndStrings) {
  EXPECT_EQ(velmora::toml_key("plain_key-1"), "plain_key-1");
  EXPECT_EQ(velmora::toml_key("with space"), "\"with space\"");
  EXPECT_EQ(velmora::toml_key("$__toml_private_datetime"), "\"$__toml_private_datetime\"");
  EXPECT_EQ(velmora::toml_key(""), "\"\"");
  EXPECT_EQ(velmora::toml_basic_string("q\"b\\t\tn\n\x01\x7f\u00e9"), "\"q\\\"b\\\\t\\tn\\n\\u0001\\u007F\u00e9\"");
}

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
}  // namespace tarnwick::common
