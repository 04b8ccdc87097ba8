// The dialogs' readers of what the core answers: the trusted-device list and the system-login prompt. Texts of
// the wrong shape are read as nothing (the list) or as the legacy prompt, never thrown out of the reader.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora/ui/common/login_dialogs.hpp"
#include "velmora/ui/common/two_factor_dialogs.hpp"

namespace velmora::ui::common {
namespace {

std::string device(const std::string& hwid, const std::string& time) {
  return R"({"hwid":)" + hwid + R"(,"time":)" + time + R"(,"id":"i","name":"n","platform":"Linux"})";
}

TEST(CoreReplies, TrustedDevicesTakeWholeNumbersInRangeOnly) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t devices;
  } cases[] = {
      {"bytes and a millisecond time", "[" + device("[0,7,255]", "1700000000000") + "]", 1},
      {"the largest time", "[" + device("[1]", "9223372036854775807") + "]", 1},
      {"a negative time", "[" + device("[1]", "-5") + "]", 1},
      {"a time beyond 64 bits", "[" + device("[1]", "9223372036854775808") + "]", 0},
      {"a time in exponent form", "[" + device("[1]", "1.7e28") + "]", 0},
      {"a fractional time", "[" + device("[1]", "17.5") + "]", 0},
      {"a byte over 255", "[" + device("[256]", "1") + "]", 0},
      {"a negative byte", "[" + device("[-1]", "1") + "]", 0},
      {"a fractional byte", "[" + device("[1.5]", "1") + "]", 0},
      {"one bad device spoils the list", "[" + device("[1]", "1") + "," + device("[1]", "1e3") + "]", 0},
      // A hardware id is a list of bytes: a lone number or an object holding numbers is no id to remove.
      {"an empty hardware id", "[" + device("[]", "1") + "]", 1},
      {"a hardware id that is a number", "[" + device("5", "1") + "]", 0},
      {"a hardware id that is an object", "[" + device(R"({"a":1})", "1") + "]", 0},
      {"a hardware id that is a text", "[" + device(R"("0102")", "1") + "]", 0},
      {"a hardware id that is null", "[" + device("null", "1") + "]", 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> logged;
    const auto devices = parse_trusted_devices(c.text, [&](const std::string& line) { logged.push_back(line); });
    EXPECT_EQ(devices.size(), c.devices) << c.what;
    EXPECT_EQ(logged.size(), c.devices == 0 ? 1u : 0u) << c.what;
    for (const auto& line : logged) EXPECT_TRUE(line.starts_with("failed to parse trusted devices: ")) << line;
  }
  const auto devices = parse_trusted_devices("[" + device("[0,7,255]", "-5") + "]", {});
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].hwid, (std::vector<std::uint8_t>{0, 7, 255}));
  EXPECT_EQ(devices[0].time, -5);
}

TEST(CoreReplies, LoginPromptModeOutsideTheThreeIsTheUnavailablePrompt) {
  struct Case {
    std::string text;
    const char* mode;
  } cases[] = {
      {R"(Velmora system login v2:{"mode":"password"})", "password"},
      {R"(Velmora system login v2:{})", "unavailable"},
      {R"(Velmora system login v2:{"mode":{"nonce":"n-1"}})", "unavailable"},
      {R"(Velmora system login v2:{"mode":7,"reason":"m"})", "unavailable"},
      {R"(Velmora system login v2:{"mode":"legacy"})", "unavailable"},
      {R"({"mode":"password"})", "unavailable"},
      {"Velmora system login required", "legacy"},
      {"not json", "unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(VelmoraLoginPrompt::parse(c.text).mode, c.mode) << c.text;
}

}  // namespace
}  // namespace velmora::ui::common
