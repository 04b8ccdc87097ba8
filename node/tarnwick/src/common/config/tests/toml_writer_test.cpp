#include <gtest/gtest.h>

#include "tarnwick/config/toml_writer.hpp"
#include "velmora/base/quoted_text.hpp"

namespace tarnwick::config {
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

}  // namespace
}  // namespace tarnwick::config
