// The signed custom client configuration, signed by PyNaCl with a key of the test's own.
#include "service/common/custom_client_config.hpp"

#include "service/config/config.hpp"
#include "service/config/settings.hpp"
#include "service_sandbox.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/testing/oracle.hpp"

namespace service::common {
namespace {

// The public half of the test key: PyNaCl's signing key from the seed of 32 bytes 0x07.
constexpr std::string_view kTestKey = "6kpsY+KcUgq+9VB7Ey7F+ZVHdq6+vnuSQh7qaRRG0iw=";

// The Base64 text of `message` signed (combined form) by PyNaCl with the seed byte `seed` repeated.
std::string signed_by_python(const std::string& message, int seed = 7) {
  auto result = velmora::testing::run_python(
      "import sys, base64, nacl.signing\n"
      "key = nacl.signing.SigningKey(bytes([int(sys.argv[1])] * 32))\n"
      "sys.stdout.write(base64.b64encode(key.sign(sys.stdin.buffer.read())).decode())\n",
      {std::to_string(seed)}, message);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

class CustomClientConfigTest : public service::testing::ServiceSandbox {};

TEST_F(CustomClientConfigTest, SignedFileRenamesAndFillsEverySettingsMap) {
  const std::string text = signed_by_python(R"({
    "app-name": "Acme",
    "default-settings": {"enable-audio": "N", "theme": "dark", "view_only": "x", "register-device": "A",
                         "foo_bar": "1", "image_quality": 50},
    "override-settings": {"enable-audio": "Y", "register-device": "N"},
    "password": "preset-pw", "nested": {"a": "b"}, "count": 3
  })");
  EXPECT_TRUE(apply_custom_client_config(text, kTestKey).empty());
  EXPECT_EQ(config::get_app_name(), "Acme");
  EXPECT_EQ(config::default_settings().get("enable-audio"), "N");
  EXPECT_EQ(config::override_settings().get("enable-audio"), "Y");
  EXPECT_EQ(config::Config::get_option("enable-audio"), "Y");  // the override wins
  EXPECT_EQ(config::local_default_settings().get("theme"), "dark");
  // The display table's entry "view_only" is the set member "view-only": the underscore form takes the unknown-key
  // road and enters all four maps under both spellings.
  EXPECT_EQ(config::default_display_settings().get("view-only"), "x");
  EXPECT_EQ(config::builtin_settings().get("register-device"), "N");  // override applied second
  for (auto* map : {&config::default_display_settings(), &config::local_default_settings(),
                    &config::default_settings(), &config::builtin_settings()}) {
    EXPECT_EQ(map->get("foo_bar"), "1");
    EXPECT_EQ(map->get("foo-bar"), "1");
  }
  EXPECT_FALSE(config::default_display_settings().get("image_quality"));  // numbers are skipped
  EXPECT_EQ(config::preset_settings().get("password"), "preset-pw");
  EXPECT_FALSE(config::preset_settings().get("nested"));
  EXPECT_FALSE(config::preset_settings().get("count"));
}

TEST_F(CustomClientConfigTest, EveryRefusedFileChangesNothingAndSaysWhy) {
  const std::string good = signed_by_python(R"({"app-name":"Acme","override-settings":{"enable-audio":"N"}})");
  std::string wrapped = good;
  wrapped.insert(20, "\n");
  std::string noncanonical = signed_by_python("{}");
  struct Case {
    const char* name;
    std::string text;
    std::string key;
    std::string line;
  };
  const Case cases[] = {
      {"wrapped Base64", wrapped, std::string(kTestKey), "Failed to decode custom client config"},
      {"not Base64", "@@@@", std::string(kTestKey), "Failed to decode custom client config"},
      {"unpadded", good.substr(0, good.find('=')), std::string(kTestKey), "Failed to decode custom client config"},
      {"another key signed it", signed_by_python(R"({"app-name":"Acme"})", 8), std::string(kTestKey),
       "Failed to dec custom client config"},
      {"shorter than a signature", "AAAA", std::string(kTestKey), "Failed to dec custom client config"},
      {"empty", "", std::string(kTestKey), "Failed to dec custom client config"},
      {"key unusable", good, "AAAA", "Failed to parse public key of custom client"},
      {"not an object", signed_by_python(R"(["app-name","Acme"])"), std::string(kTestKey),
       "Failed to parse custom client config"},
      {"trailing text", signed_by_python(R"({"app-name":"Acme"} x)"), std::string(kTestKey),
       "Failed to parse custom client config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_custom_client_config(c.text, c.key), std::vector<std::string>{c.line});
    EXPECT_EQ(config::get_app_name(), "Velmora");
    EXPECT_FALSE(config::override_settings().contains("enable-audio"));
  }
}

TEST_F(CustomClientConfigTest, ApplicationNamesThatWouldReachPathsOrTheShellAreRefused) {
  struct Case {
    std::string name;
    bool taken;
  };
  const Case cases[] = {{"Acme-2_x.y", true},  {std::string(64, 'a'), true}, {"", false},
                        {std::string(65, 'a'), false}, {".hidden", false},   {"a/b", false},
                        {"a b", false},         {"a;rm", false},             {"Ünicode", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::set_product_app_name();
    const std::string message = "{\"app-name\":\"" + c.name + "\",\"default-settings\":{\"theme\":\"dark\"}}";
    const auto lines = apply_custom_client_config(signed_by_python(message), kTestKey);
    EXPECT_EQ(config::get_app_name(), c.taken ? c.name : "Velmora");
    EXPECT_EQ(lines.size(), c.taken ? 0u : 1u);
    EXPECT_EQ(config::local_default_settings().get("theme"), "dark");  // the rest of the file applies
  }
}

TEST_F(CustomClientConfigTest, FileBesideTheBundleIsReadWithOneTrailingLineBreak) {
  const auto executable = dir_.path() / "Velmora.app/Contents/MacOS/service";
  std::filesystem::create_directories(executable.parent_path());
  EXPECT_TRUE(load_custom_client_config(executable, kTestKey).empty());  // no file: nothing, no line
  velmora::testing::write_file(dir_.path() / "Velmora.app/Contents/Resources/custom.txt",
                               signed_by_python(R"({"app-name":"Acme"})") + "\n");
  EXPECT_TRUE(load_custom_client_config(executable, kTestKey).empty());
  EXPECT_EQ(config::get_app_name(), "Acme");
  velmora::testing::write_file(dir_.path() / "Velmora.app/Contents/Resources/custom.txt", "\xff\xfe");
  EXPECT_EQ(load_custom_client_config(executable, kTestKey),
            std::vector<std::string>{"Failed to read custom client config"});
}

TEST(StrictBase64, AgreesWithPythonsValidatingDecoder) {
  const std::vector<std::string> texts = {"", "QQ==", "QR==", "QQ=", "QUJD", "QUJD\n", "Q Q==", "QQ==QQ==", "////",
                                          "-_-_", "QUI=", "QUJ="};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto python = velmora::testing::run_python(
        "import sys, base64, binascii\n"
        "t = sys.stdin.read()\n"
        "try:\n"
        "    d = base64.b64decode(t, validate=True)\n"
        "    ok = base64.b64encode(d).decode() == t\n"
        "except binascii.Error:\n"
        "    ok = False\n"
        "print('ok' if ok else 'refused')\n",
        {}, text);
    EXPECT_EQ(python.out, velmora::base64_decode(text) ? "ok\n" : "refused\n");
  }
}

}  // namespace
}  // namespace service::common
