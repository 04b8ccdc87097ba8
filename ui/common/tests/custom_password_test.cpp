// The strength bands of the password fields against python3-zxcvbn's scores on clear cases (0-1 weak, 3-4 strong),
// and the shipped licence texts as licensecheck identifies them.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/ui/common/assets.hpp"
#include "velmora/ui/common/custom_password.hpp"

namespace velmora::ui::common {
namespace {

TEST(PasswordStrength, TheBandsAgreeWithPythonZxcvbnOnClearCases) {
  const std::vector<std::string> weak{"password", "123456", "qwerty", "abc123", "letmein", "aaaaaaaa", "iloveyou"};
  const std::vector<std::string> strong{"correct horse battery staple", "Xk9#mP2$vL7!qR4&", "tR0ub4dor&3-zebra-quilt-42",
                                        "q8Zr!uW2%nB6@eY1"};
  nlohmann::json all = weak;
  for (const auto& s : strong) all.push_back(s);
  const testing::OracleResult result = testing::run_python(
      "import json, sys\nfrom zxcvbn import zxcvbn\nprint(json.dumps([zxcvbn(p)['score'] for p in json.load(sys.stdin)]))",
      {}, all.dump());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const nlohmann::json scores = nlohmann::json::parse(result.out);
  ASSERT_EQ(scores.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string password = all[i];
    const int score = scores[i];
    const PasswordStrength band = password_strength(password);
    if (i < weak.size()) {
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
  const struct {
    double value;
    PasswordStrength band;
  } cases[] = {{0.0, PasswordStrength::weak},     {0.3299, PasswordStrength::weak}, {0.33, PasswordStrength::medium},
               {0.6699, PasswordStrength::medium}, {0.67, PasswordStrength::strong}, {1.0, PasswordStrength::strong}};
  for (const auto& c : cases) EXPECT_EQ(password_strength_band(c.value, false), c.band) << c.value;
  EXPECT_EQ(password_strength_label(PasswordStrength::medium), "Medium");
  EXPECT_EQ(password_strength_label(PasswordStrength::empty), "");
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
    std::ofstream(file, std::ios::binary).write(text->constData(), text->size());
    const testing::ProcessResult result = testing::run_process({"licensecheck", "--lines", "0", file.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, file.string() + ": " + c.identified + "\n") << c.asset;
  }
  // The lesser licence is Debian's own copy, byte for byte.
  std::ifstream debian("/usr/share/common-licenses/LGPL-3", std::ios::binary);
  ASSERT_TRUE(debian) << "Debian's LGPL-3 text (base-files) is missing";
  const std::string lgpl((std::istreambuf_iterator<char>(debian)), std::istreambuf_iterator<char>());
  EXPECT_EQ(load_asset("assets/velmora/Tarnwick-LICENSE.txt")->toStdString(), lgpl);
}

}  // namespace
}  // namespace velmora::ui::common
