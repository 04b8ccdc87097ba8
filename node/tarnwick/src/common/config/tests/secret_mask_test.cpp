// Masking of secrets in configuration texts, and that a failed load never shows one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_test_support.hpp"
#include "tarnwick/config/secret_mask.hpp"
#include "velmora/base/utf8.hpp"

namespace tarnwick::config {
namespace {

// The characters per line: masking must keep every line and column where it was.
std::vector<std::size_t> line_widths(const std::string& text) {
  std::vector<std::size_t> widths;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    widths.push_back(velmora::utf8_length(text.substr(start, end == std::string::npos ? end : end - start)));
    if (end == std::string::npos) return widths;
    start = end + 1;
  }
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

// The lines of the secrets that hold an environment reference: those a start takes literally when it could not
// expand the file. Values beside the secrets, comments and keys do not count, whatever they hold.
TEST(SecretMaskTest, FindsTheLinesOfSecretsHoldingAText) {
  const std::string text =
      "instance_name = \"${NAME}\"\n"                                    // 1: no secret
      "[network_identity]\n"
      "network_name = \"$n\"\n"                                          // 3: no secret
      "network_secret = \"${NET_SECRET}\"\n"                             // 4
      "# network_secret = \"$commented\"\n"                              // 5
      "[secure_mode]\nenabled = true\nlocal_private_key = \"plain\"\n"   // 8: no "$"
      "[[acl.acl_v1.group.declares]]\ngroup_name = \"g\"\n"
      "group_secret = \"\"\"a\nb$X\"\"\"\n"                                 // 11, its "$" on line 12
      "x = { network_secret = \"$A\", y = [\"n\", \"$B\"] }\n";            // 13, twice on one line
  EXPECT_EQ(secret_lines_holding(text, "$"), (std::vector<std::size_t>{4, 11, 13}));
  EXPECT_EQ(secret_lines_holding(text, "plain"), (std::vector<std::size_t>{8}));
  EXPECT_TRUE(secret_lines_holding("network_name = \"$x\"\n", "$").empty());
}

TEST(SecretMaskTest, HidesSecretsOfEveryType) {
  struct Case {
    std::string text;
    std::string masked;
  };
  const std::vector<Case> cases = {
      // An array, an inline table, numbers, a date, a boolean where a string belongs: hidden whole.
      {"network_identity = { network_name = \"n\", network_secret = [\"hunter2\"] }\n",
       "network_identity = { network_name = \"n\", network_secret = *********** }\n"},
      {"network_secret = { a = \"hunter2\" }\n", "network_secret = *****************\n"},
      {"network_secret = 12345\n", "network_secret = *****\n"},
      {"local_private_key = 1.5e3 # note\n", "local_private_key = ***** # note\n"},
      {"group_secret = 1979-05-27 07:32:00Z\n", "group_secret = ********************\n"},
      {"network_secret = true\n", "network_secret = ****\n"},
      {"network_secret = [\n  \"hun\",\n  \"ter2\",\n]\nx = 1\n",
       "network_secret = *\n********\n*********\n*\nx = 1\n"},
      {"network_secret = [\"s\u00e9cret\"]\n", "network_secret = **********\n"},
      // Multi-line strings, with quotes right before the closing delimiter belonging to the content.
      {"network_secret = \"\"\"ab\"\"\"\"\n", "network_secret = \"\"\"***\"\"\"\n"},
      {"local_private_key = '''line1\nline2'''\n", "local_private_key = '''*****\n*****'''\n"},
      // A secret as a table of its own, or with keys below it: keys and values inside are hidden too.
      {"[network_identity.network_secret]\nvalue = \"hunter2\"\n[other]\nx = 1\n",
       "[network_identity.network_secret]\n***** = \"*******\"\n[other]\nx = 1\n"},
      {"network_secret.hunter2 = \"x\"\n", "network_secret.******* = \"*\"\n"},
      {"t = { u = { group_secret = 7 } }\n", "t = { u = { group_secret = * } }\n"},
      // The secret positions of the array forms, whatever their type.
      {"network_identity = [\"n\", [\"hunter2\"]]\n", "network_identity = [\"n\", ***********]\n"},
      {"secure_mode = [true, 12345, \"pub\"]\n", "secure_mode = [true, *****, \"pub\"]\n"},
      {"declares = [[\"g\", 123], [\"h\", { a = \"hs\" }]]\n", "declares = [[\"g\", ***], [\"h\", ************]]\n"},
      // Quoted keys name the key their escapes spell; a literal key's backslashes are its own characters.
      {"\"network\\u005fsecret\" = \"hunter2\"\n", "\"network\\u005fsecret\" = \"*******\"\n"},
      {"t = { \"group_s\\U00000065cret\" = 'hunter2' }\n", "t = { \"group_s\\U00000065cret\" = '*******' }\n"},
      {"\"network\\u005Fidentity\" = [\"n\", \"hunter2\"]\n", "\"network\\u005Fidentity\" = [\"n\", \"*******\"]\n"},
      {"'network\\u005fsecret' = \"keep\"\n", "'network\\u005fsecret' = \"keep\"\n"},
      // Broken texts: whatever follows a secret on its line belongs to it; a key without a value hides nothing.
      {"network_secret = \"abc\" hunter2\n", "network_secret = \"***\" *******\n"},
      {"network_secret = hunter2 # note\n", "network_secret = ******* # note\n"},
      {"network_secret =\nnext = \"keep\"\n", "network_secret =\nnext = \"keep\"\n"},
  };
  for (const Case& c : cases) {
    const std::string masked = mask_secret_values(c.text);
    EXPECT_EQ(masked, c.masked) << c.text;
    EXPECT_EQ(line_widths(masked), line_widths(c.text)) << c.text;
  }
}

TEST(SecretMaskTest, LoadErrorsNeverShowASecret) {
  struct Case {
    std::string text;
    std::vector<std::string> hidden;  // texts that must appear nowhere in the error
    std::string position;             // first line of the reader's report
    std::string reason;               // its last line
  };
  const std::vector<Case> cases = {
      {"network_identity = { network_name = \"n\", network_secret = [\"hunter2\"] }\n", {"hunter2"},
       "TOML parse error at line 1, column 59", "invalid type: sequence, expected a string"},
      {"[network_identity]\nnetwork_name = \"n\"\nnetwork_secret = { a = \"hunter2\" }\n", {"hunter2"},
       "TOML parse error at line 3, column 18", "invalid type: map, expected a string"},
      {"[network_identity]\nnetwork_name = \"n\"\n[network_identity.network_secret]\nvalue = \"hunter2\"\n",
       {"hunter2"}, "TOML parse error at line 3, column 1", "invalid type: map, expected a string"},
      // The reason would quote a number given as the secret.
      {"network_identity = [\"n\", 86421357]\n", {"86421357"}, "TOML parse error at line 1, column 26",
       "invalid type: integer `********`, expected a string"},
      {"secure_mode = { enabled = true, local_private_key = 86421357 }\n", {"86421357"},
       "TOML parse error at line 1, column 53", "invalid type: integer `********`, expected a string"},
      {"[[acl.acl_v1.group.declares]]\ngroup_name = \"g\"\ngroup_secret = 86421357\n", {"86421357"},
       "TOML parse error at line 3, column 16", "invalid type: integer `********`, expected a string"},
      // Syntax faults inside a secret: the reader's reason would quote a character of it.
      {"network_identity = { network_name = \"n\", network_secret = \"hun\\qter2\" }\n", {"hun", "qter2", "\\q"},
       "TOML parse error at line 1, column 64", "Error while parsing string: unknown escape sequence '**'"},
      {"network_identity = [\"n\", \"abc\" hunter2]\n", {"abc", "hunter2", "'h'"},
       "TOML parse error at line 1, column 32", "Error while parsing array: expected comma or closing '*', saw '*'"},
      // A secret under a quoted key spelled with escapes, and a reason that would quote it.
      {"dhcp = 1\n[network_identity]\nnetwork_name = \"n\"\n\"network\\u005fsecret\" = \"hunter2\"\n", {"hunter2"},
       "TOML parse error at line 1, column 8", "invalid type: integer `1`, expected a boolean"},
      {"network_identity = { network_name = \"n\", \"network\\u005fsecret\" = 86421357 }\n", {"86421357"},
       "TOML parse error at line 1, column 66", "invalid type: integer `********`, expected a string"},
      // A fault elsewhere keeps its reason; a multi-line secret stays hidden on every line.
      {"dhcp = 1\n[network_identity]\nnetwork_name = \"n\"\nnetwork_secret = \"\"\"hun\nter2\"\"\"\n", {"hun", "ter2"},
       "TOML parse error at line 1, column 8", "invalid type: integer `1`, expected a boolean"},
  };
  for (const Case& c : cases) {
    auto loaded = TomlConfigLoader::new_from_str(c.text);
    ASSERT_FALSE(loaded) << c.text;
    const auto chain = loaded.error().chain();
    ASSERT_EQ(chain.size(), 2u) << c.text;
    EXPECT_EQ(chain[0], "failed to parse config file: " + mask_secret_values(c.text));
    const std::string& report = chain[1];
    EXPECT_EQ(report.substr(0, report.find('\n')), c.position) << report;
    std::string last = report.substr(0, report.size() - 1);
    EXPECT_EQ(last.substr(last.rfind('\n') + 1), c.reason) << report;
    const std::string everything = loaded.error().debug_text();
    for (const std::string& secret : c.hidden) {
      EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " shown in:\n" << everything;
    }
  }
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A text of a few hundred kilobytes of brackets, far deeper than the TOML reader accepts, reaches the masking when
// its load fails. It is masked without running out of stack (the masking used to recurse once per level and end
// the process with a segmentation fault), every secret in it stays hidden, and texts the reader accepts are
// masked as before.
TEST(SecretMaskTest, DeeplyNestedTextsAreMaskedWithoutRunningOutOfStack) {
  constexpr std::size_t kDeep = 200000;
  struct Case {
    std::string text;
    std::string masked;
  };
  const std::vector<Case> cases = {
      // Past 512 levels the rest of the group is hidden whole.
      {"x = " + repeated("[", kDeep) + "\n", "x = " + repeated("[", 512) + repeated("*", kDeep - 512) + "\n"},
      {"x = " + repeated("{ a = ", kDeep) + "1" + repeated(" }", kDeep) + "\n",
       "x = " + repeated("{ a = ", 512) + repeated("*", 8 * (kDeep - 512) + 1) + repeated(" }", 512) + "\n"},
      // At a depth the reader takes, only the secret is hidden.
      {"x = " + repeated("[", 250) + "{ network_secret = \"hunter2\" }" + repeated("]", 250) + "\n",
       "x = " + repeated("[", 250) + "{ network_secret = \"*******\" }" + repeated("]", 250) + "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask_secret_values(c.text), c.masked) << c.text.substr(0, 80);
  }
  // Through the loader: the load fails with the masked text, and a secret deep inside shows nowhere.
  const std::string secret_deep_down =
      "x = " + repeated("[", kDeep) + "{ network_secret = \"hunter2\" }" + repeated("]", kDeep) + "\n";
  auto loaded = TomlConfigLoader::new_from_str(secret_deep_down);
  ASSERT_FALSE(loaded);
  const std::string everything = loaded.error().debug_text();
  EXPECT_NE(everything.find("exceeded maximum nested value depth"), std::string::npos) << everything.substr(0, 400);
  EXPECT_EQ(everything.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::config
