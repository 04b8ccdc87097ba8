// The strength bands of the password fields against python3-zxcvbn's scores on clear cases (0-1 weak, 3-4 strong),
// and the shipped licence texts as licensecheck identifies them.

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/ui/common/assets.hpp"
#include "velmora/ui/common/custom_password.hpp"
#include "velmora/ui/common/password_strength_indicator.hpp"

namespace velmora::ui::common {
namespace {

// Checks password scoring, the strength indicator and two licence assets, partly against outside
// tools run as child processes. The scoring tests follow a password to a value between 0 and 1,
// from there to a band, and from the band to a label and three bar colours. The indicator test
// walks the returned node tree and needs no window. Python's zxcvbn, licensecheck and Debian's
// LGPL text must be installed: a missing one fails its test, it is not skipped. The tests share no
// state and can run in any order.
TEST(PasswordStrength, TheBandsAgreeWithPythonZxcvbnOnClearCases) {
  const std::vector<std::string> weak{"password", "123456", "qwerty", "abc123", "letmein", "aaaaaaaa", "iloveyou"};
  const std::vector<std::string> strong{"correct horse battery staple", "Xk9#mP2$vL7!qR4&", "tR0ub4dor&3-zebra-quilt-42",
                                        "q8Zr!uW2%nB6@eY1"};
  // Weak samples go first and strong ones are appended, so an index below weak.size() means weak:
  // here 0 to 6 are weak and 7 to 10 strong. Keep this order when adding samples.
  nlohmann::json all = weak;
  for (const auto& s : strong) all.push_back(s);
  const testing::OracleResult result = testing::run_python(
      "import json, sys\nfrom zxcvbn import zxcvbn\nprint(json.dumps([zxcvbn(p)['score'] for p in json.load(sys.stdin)]))",
      {}, all.dump());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const nlohmann::json scores = nlohmann::json::parse(result.out);
  // One score per password, in input order; the loop indexes both arrays with the same i.
  ASSERT_EQ(scores.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string password = all[i];
    const int score = scores[i];
    const PasswordStrength band = password_strength(password);
    if (i < weak.size()) {
      // The reference is checked before our band. A sample that zxcvbn does not put clearly on one
      // side stops the test here, so it cannot be mistaken for a disagreement of the scorer.
      ASSERT_LE(score, 1) << password << ": not a clear weak case for the reference";
      EXPECT_EQ(band, PasswordStrength::weak) << password << " at " << password_strength_value(password);
    } else {
      ASSERT_GE(score, 3) << password << ": not a clear strong case for the reference";
      EXPECT_EQ(band, PasswordStrength::strong) << password << " at " << password_strength_value(password);
    }
  }
}

TEST(PasswordStrength, TheValueStaysInRangeAndTheBandsMeetAtTheirThresholds) {
  EXPECT_EQ(password_strength_value(""), 0.0);
  EXPECT_EQ(password_strength(""), PasswordStrength::empty);
  EXPECT_EQ(password_strength_value("Xk9#mP2$vL7!qR4&q8Zr!uW2%nB6@eY1"), 1.0) << "capped at 1";
  EXPECT_LT(password_strength_value(std::string(500, 'x')), 0.67) << "a repeat counts for little";
  // Each threshold belongs to the band above it: 0.3299 is weak and 0.33 medium, 0.6699 is medium
  // and 0.67 strong.
  const struct {
    double value;
    PasswordStrength band;
  } cases[] = {{0.0, PasswordStrength::weak},     {0.3299, PasswordStrength::weak}, {0.33, PasswordStrength::medium},
               {0.6699, PasswordStrength::medium}, {0.67, PasswordStrength::strong}, {1.0, PasswordStrength::strong}};
  // With false as the second argument a value of 0.0 is weak, whereas the empty password above has
  // the same value and the band empty. The value alone therefore cannot tell the two apart.
  for (const auto& c : cases) EXPECT_EQ(password_strength_band(c.value, false), c.band) << c.value;
  EXPECT_EQ(password_strength_label(PasswordStrength::medium), "Medium");
  EXPECT_EQ(password_strength_label(PasswordStrength::empty), "");
}

// What the indicator shows for each band: the bars' colours in order and the translated word, or no word at all.
TEST(PasswordStrength, TheIndicatorColoursItsBarsAndNamesTheBand) {
  const Argb grey = kStrengthGrey, yellow = kStrengthYellow, blue = kStrengthBlue, green = kStrengthGreen;
  const struct {
    const char* password;
    std::array<Argb, 3> bars;
    const char* word;  // nullptr: none
  } cases[] = {
      {"", {grey, grey, grey}, nullptr},
      {"password", {yellow, grey, grey}, "T(Weak)"},
      {"correct horse battery staple", {green, green, green}, "T(Strong)"},
  };
  // Marks what passed through translation, so a word shown without it would lack the "T(...)" and
  // fail the comparison.
  const auto translate = [](const std::string& key) { return "T(" + key + ")"; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    const Node indicator = PasswordStrengthIndicator(c.password, translate);
    std::vector<Argb> fills;
    std::vector<std::string> words;
    // A std::function because the lambda calls itself for the children. It visits them depth first
    // and in order, so fills and words come out in the order of the tree.
    std::function<void(const Node&)> walk = [&](const Node& n) {
      if (const auto* box = std::get_if<BoxNode>(&n.v)) {
        // Only a box with a height counts as a bar; other boxes are just looked through. Giving
        // another box in the indicator a height would add it to the fills.
        if (box->height) {
          EXPECT_EQ(*box->height, 8);
          EXPECT_TRUE(box->fill_row) << "the bars share the width";
          fills.push_back(std::get<Argb>(box->fill.value()));
        }
        for (const Node& child : box->child) walk(child);
      } else if (const auto* flex = std::get_if<FlexNode>(&n.v)) {
        for (const Node& child : flex->children) walk(child);
      } else if (const auto* t = std::get_if<TextNode>(&n.v)) {
        words.push_back(t->text);
      }
    };
    walk(indicator);
    EXPECT_EQ(fills, std::vector<Argb>(c.bars.begin(), c.bars.end()));
    // The whole list is compared, so a second text fails too, and for the empty password even an
    // empty text node would.
    EXPECT_EQ(words, c.word ? std::vector<std::string>{c.word} : std::vector<std::string>{});
  }
  // The medium band, on a value between the thresholds (no clear reference case needed).
  EXPECT_EQ(password_strength_bars(PasswordStrength::medium), (std::array<Argb, 3>{blue, blue, grey}));
}

TEST(LicenceTexts, TheShippedTextsAreTheAfferoAndLesserGplVersion3) {
  testing::TempDir dir;
  const struct {
    const char* asset;
    const char* identified;
  } cases[] = {{"assets/velmora/Parlane-LICENSE.txt", "GNU Affero General Public License v3.0"},
               {"assets/velmora/Tarnwick-LICENSE.txt", "GNU Lesser General Public License, Version 3"}};
  for (const auto& c : cases) {
    const std::optional<QByteArray> text = load_asset(c.asset);
    ASSERT_TRUE(text.has_value()) << c.asset;
    const std::filesystem::path file = dir.path() / "LICENSE.txt";
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before licensecheck reads it. Both assets use the same path, the second replacing the first.
    std::ofstream(file, std::ios::binary).write(text->constData(), text->size());
    // Zero lines makes licensecheck read the whole text and not just its head.
    const testing::ProcessResult result = testing::run_process({"licensecheck", "--lines", "0", file.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, file.string() + ": " + c.identified + "\n") << c.asset;
  }
  // The lesser licence is Debian's own copy, byte for byte.
  std::ifstream debian("/usr/share/common-licenses/LGPL-3", std::ios::binary);
  ASSERT_TRUE(debian) << "Debian's LGPL-3 text (base-files) is missing";
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string lgpl((std::istreambuf_iterator<char>(debian)), std::istreambuf_iterator<char>());
  // The loop above has already asserted that this asset loads, so the optional holds a value here.
  EXPECT_EQ(load_asset("assets/velmora/Tarnwick-LICENSE.txt")->toStdString(), lgpl);
}

}  // namespace
}  // namespace velmora::ui::common
