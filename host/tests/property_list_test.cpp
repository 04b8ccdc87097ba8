// Property lists against Python's plistlib: what it writes in either form we read, what we write it reads back
// to the same values, and the launch agent we write is byte for byte what plistlib writes for it.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "velmora/host/app/login_agent_file.hpp"
#include "velmora/host/app/property_list.hpp"
#include "velmora/host/platform/numeric_locale.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::host {
namespace {

std::string python(const std::string& code, const std::string& input = {}) {
  const testing::OracleResult result = testing::run_python(code, {}, input);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

// A document with every kind of value, as plistlib builds it.
constexpr const char* kEveryKind = R"(
import plistlib, datetime, sys
value = {
  "Label": "local.velmora.desktop.login", "RunAtLoad": True, "Disabled": False,
  "Numbers": [0, 1, -1, 255, 256, 65535, 65536, 2**31, -2**31, 2**63 - 1, -2**63],
  "Reals": [0.5, -2.25, 1e300],
  "Text": ["", "a & b < c > d", "语言", "e\u0301", "\U0001F600"],
  "Data": b"\x00\x01binary\xff" * 30,
  "Date": datetime.datetime(2024, 2, 29, 12, 34, 56),
  "Nested": {"Empty": {}, "List": [[], [{}]], "Deep": {"a": {"b": {"c": [1, 2, 3]}}}},
}
)";

void expect_every_kind(const PlistValue& plist) {
  ASSERT_NE(plist.as_dict(), nullptr);
  EXPECT_EQ(*plist.find("Label")->as_string(), "local.velmora.desktop.login");
  EXPECT_EQ(*plist.find("RunAtLoad")->as_bool(), true);
  EXPECT_EQ(*plist.find("Disabled")->as_bool(), false);
  EXPECT_EQ(*plist.find("Numbers"),
            PlistValue(PlistArray{std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{255},
                                  std::int64_t{256}, std::int64_t{65535}, std::int64_t{65536},
                                  std::int64_t{2147483648}, std::int64_t{-2147483648}, INT64_MAX, INT64_MIN}));
  EXPECT_EQ(*plist.find("Reals"), PlistValue(PlistArray{0.5, -2.25, 1e300}));
  EXPECT_EQ(*plist.find("Text"), PlistValue(PlistArray{"", "a & b < c > d", "语言", "e\u0301", "\U0001F600"}));
  std::string data;
  for (int i = 0; i < 30; ++i) data += std::string("\x00\x01" "binary\xff", 9);
  EXPECT_EQ(*plist.find("Data"), PlistValue(PlistData{data}));
  // 2024-02-29T12:34:56Z is 730902896 s after 2001-01-01.
  EXPECT_EQ(*plist.find("Date"), PlistValue(PlistDate{730902896}));
  const PlistValue* deep = plist.find("Nested")->find("Deep")->find("a")->find("b")->find("c");
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(*deep, PlistValue(PlistArray{std::int64_t{1}, std::int64_t{2}, std::int64_t{3}}));
  EXPECT_EQ(*plist.find("Nested")->find("Empty"), PlistValue(PlistDict{}));
}

TEST(PropertyList, ReadsWhatPlistlibWritesInBothForms) {
  for (const char* form : {"FMT_XML", "FMT_BINARY"}) {
    const std::string bytes =
        python(std::string(kEveryKind) + "sys.stdout.buffer.write(plistlib.dumps(value, fmt=plistlib." + form + "))");
    auto plist = parse_property_list(bytes);
    ASSERT_TRUE(plist) << form << ": " << plist.error();
    expect_every_kind(*plist);
  }
}

TEST(PropertyList, ALaunchAgentThatPlistlibWritesIsReadByItsLabelRunAtLoadAndDisabled) {
  // The app's own agent runs at login when "RunAtLoad" is the Boolean true and "Disabled" is not the Boolean true;
  // any other label, or a document that is no dictionary, is someone else's file.
  enum Outcome { kOn, kOff, kForeign };
  struct Case {
    const char* what;
    const char* python_value;
    Outcome outcome;
  } cases[] = {
      {"runs at load", R"({"Label": L, "RunAtLoad": True})", kOn},
      {"Disabled false", R"({"Label": L, "RunAtLoad": True, "Disabled": False})", kOn},
      {"Disabled true", R"({"Label": L, "RunAtLoad": True, "Disabled": True})", kOff},
      {"Disabled a text", R"({"Label": L, "RunAtLoad": True, "Disabled": "YES"})", kOn},
      {"Disabled a number", R"({"Label": L, "RunAtLoad": True, "Disabled": 1})", kOn},
      {"RunAtLoad false", R"({"Label": L, "RunAtLoad": False})", kOff},
      {"no RunAtLoad", R"({"Label": L, "ProgramArguments": ["/usr/bin/open", "/Applications/Velmora.app"]})", kOff},
      {"RunAtLoad a number", R"({"Label": L, "RunAtLoad": 1})", kOff},
      {"RunAtLoad a text", R"({"Label": L, "RunAtLoad": "true"})", kOff},
      {"no Label", R"({"RunAtLoad": True})", kForeign},
      {"Label a number", R"({"Label": 5, "RunAtLoad": True})", kForeign},
      {"Label in an array", R"({"Label": [L], "RunAtLoad": True})", kForeign},
      {"Label with a space after it", R"({"Label": L + " ", "RunAtLoad": True})", kForeign},
      {"Label in other case", R"({"Label": L.upper(), "RunAtLoad": True})", kForeign},
      {"an array", R"([{"Label": L, "RunAtLoad": True}])", kForeign},
      {"a text", R"(L)", kForeign},
  };
  const LaunchAgentPlist agent(std::filesystem::path("/home/user"));
  for (const Case& c : cases) {
    for (const char* form : {"FMT_XML", "FMT_BINARY"}) {
      const std::string bytes = python(std::string("import plistlib, sys\nL = \"local.velmora.desktop.login\"\n") +
                                       "sys.stdout.buffer.write(plistlib.dumps(" + c.python_value +
                                       ", fmt=plistlib." + form + "))");
      const auto enabled = agent.enabled(bytes);
      if (c.outcome == kForeign) {
        ASSERT_FALSE(enabled) << c.what << " " << form;
        EXPECT_EQ(enabled.error().kind, LoginFileError::Kind::kForeign) << c.what << " " << form;
      } else {
        ASSERT_TRUE(enabled) << c.what << " " << form << ": " << enabled.error().message;
        EXPECT_EQ(*enabled, c.outcome == kOn) << c.what << " " << form;
      }
    }
  }
}

TEST(PropertyList, WhatWeWritePlistlibReadsAsTheSameValues) {
  const std::string bytes = python(std::string(kEveryKind) +
                                   "sys.stdout.buffer.write(plistlib.dumps(value, fmt=plistlib.FMT_BINARY))");
  auto plist = parse_property_list(bytes);
  ASSERT_TRUE(plist);
  auto written = write_xml_property_list(*plist);
  ASSERT_TRUE(written) << written.error();
  const std::string verdict = python(std::string(kEveryKind) +
                                     "got = plistlib.loads(sys.stdin.buffer.read())\n"
                                     "print('same' if got == value else repr(got))",
                                     *written);
  EXPECT_EQ(verdict, "same\n");
}

TEST(PropertyList, TheLaunchAgentIsWrittenAsPlistlibWritesIt) {
  const PlistValue agent(PlistDict{{"Label", "local.velmora.desktop.login"},
                                   {"RunAtLoad", true},
                                   {"ProgramArguments", PlistArray{"/usr/bin/open", "/Applications/Velmora.app"}},
                                   {"LimitLoadToSessionType", "Aqua"}});
  auto written = write_xml_property_list(agent);
  ASSERT_TRUE(written);
  const std::string expected = python(R"(
import plistlib, sys
agent = {"Label": "local.velmora.desktop.login", "RunAtLoad": True,
         "ProgramArguments": ["/usr/bin/open", "/Applications/Velmora.app"], "LimitLoadToSessionType": "Aqua"}
sys.stdout.buffer.write(plistlib.dumps(agent, sort_keys=False)))");
  EXPECT_EQ(*written, expected);
}

// The toolkit takes the user's locale for every category at start, as setlocale(LC_ALL, "") does here. Under a
// comma locale the reals of a property list must still be written with a point, and only the numbers leave the
// user's locale.
TEST(PropertyList, RealsAreWrittenWithAPointUnderTheUsersCommaLocale) {
  const testing::TempDir locales("velmora-plist-locale");
  const auto made = testing::run_process(
      {"localedef", "-i", "de_DE", "-f", "UTF-8", (locales.path() / "de_DE.UTF-8").string()});
  ASSERT_EQ(made.exit_code, 0) << "localedef (package locales) could not build de_DE.UTF-8: " << made.err;
  ASSERT_EQ(::setenv("LOCPATH", locales.path().c_str(), 1), 0);
  ASSERT_EQ(::setenv("LC_ALL", "de_DE.UTF-8", 1), 0);
  ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr) << "de_DE.UTF-8 built by localedef does not load";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", 1.5);
  ASSERT_STREQ(text, "1,5") << "the comma locale is not in force, so this test would show nothing";

  keep_c_number_conversions();
  const PlistValue reals(PlistDict{{"Reals", PlistArray{1.5, -0.25, 0.1, 1e300}}});
  auto written = write_xml_property_list(reals);
  std::string user_text = std::setlocale(LC_CTYPE, nullptr);
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LC_ALL");
  ::unsetenv("LOCPATH");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(user_text, "de_DE.UTF-8") << "the user's locale stays for everything but numbers";
  EXPECT_EQ(python("import plistlib, sys\n"
                   "print(plistlib.loads(sys.stdin.buffer.read())['Reals'] == [1.5, -0.25, 0.1, 1e300])",
                   *written),
            "True\n");
  auto read_back = parse_property_list(*written);
  ASSERT_TRUE(read_back) << read_back.error();
  EXPECT_EQ(*read_back, reals);
}

TEST(PropertyList, RefusesMalformedInput) {
  const std::string header =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not XML", "hello"},
      {"no plist root", "<?xml version=\"1.0\"?><dict/>"},
      {"no value", header + "</plist>"},
      {"two values", header + "<true/><false/></plist>"},
      {"key without value", header + "<dict><key>a</key></dict></plist>"},
      {"value without key", header + "<dict><string>a</string></dict></plist>"},
      {"unknown element", header + "<set/></plist>"},
      {"bad integer", header + "<integer>12a</integer></plist>"},
      {"integer too large", header + "<integer>99999999999999999999</integer></plist>"},
      {"bad real", header + "<real>one</real></plist>"},
      {"bad date", header + "<date>2024-13-01T00:00:00Z</date></plist>"},
      {"bad data", header + "<data>!!!</data></plist>"},
      {"text between elements", header + "<dict>x<key>a</key><true/></dict></plist>"},
      {"unclosed", header + "<dict><key>a</key><true/>"},
      {"true with content", header + "<true>yes</true></plist>"},
      {"binary too short", "bplist00"},
      {"binary with a bad trailer", std::string("bplist00\x08", 9) + std::string(32, '\0')},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_property_list(c.bytes)) << c.what;
}

TEST(PropertyList, StringsXmlCannotHoldAreReadFromBinaryButNotWritten) {
  // plistlib writes these in a binary list (UTF-16 strings); XML 1.0 has no form for them, so writing the list as
  // XML fails instead of producing a document no reader accepts.
  struct Case {
    const char* what;
    const char* python_text;
  } cases[] = {
      {"U+FFFF", "\"a\\uffff\""},
      {"U+FFFE", "\"\\ufffe\""},
      {"a control character", "\"a\\x01b\""},
  };
  for (const Case& c : cases) {
    const std::string binary = python(std::string("import plistlib, sys\nsys.stdout.buffer.write(plistlib.dumps(") +
                                      "{\"Name\": " + c.python_text + "}, fmt=plistlib.FMT_BINARY))");
    auto plist = parse_property_list(binary);
    ASSERT_TRUE(plist) << c.what << ": " << plist.error();
    EXPECT_FALSE(write_xml_property_list(*plist)) << c.what;
    EXPECT_FALSE(write_xml_property_list(PlistValue(PlistDict{{std::string(c.what), *plist}}))) << c.what;
  }
  // U+FFFD and characters beyond the basic plane are ordinary text.
  auto fine = write_xml_property_list(PlistValue(std::string("\xEF\xBF\xBD \xF0\x9F\x98\x80 \xEF\xBF\xBC")));
  ASSERT_TRUE(fine);
  EXPECT_TRUE(parse_property_list(*fine));
}

TEST(PropertyList, BinaryListsThatReferToThemselvesOrExplodeAreRefused) {
  // An array whose element is the array itself.
  const std::string cycle = python(R"(
import sys, struct
objects = b"\xa1\x00"                          # array of one element: object 0
offsets = struct.pack(">B", 8)
trailer = struct.pack(">6xBBQQQ", 1, 1, 1, 0, 8 + len(objects))
sys.stdout.buffer.write(b"bplist00" + objects + offsets + trailer))");
  auto plist = parse_property_list(cycle);
  ASSERT_FALSE(plist);
  EXPECT_NE(plist.error().find("cycle"), std::string::npos) << plist.error();

  // 60 arrays, each holding the next one twice: a few hundred bytes describing 2^60 elements.
  const std::string bomb = python(R"(
import sys, struct
n = 60
objects = b""
offsets = []
for i in range(n):
    offsets.append(8 + len(objects))
    objects += b"\xa2" + bytes([i + 1, i + 1]) if i + 1 < n else b"\x09"
trailer = struct.pack(">6xBBQQQ", 2, 1, n, 0, 8 + len(objects))
sys.stdout.buffer.write(b"bplist00" + objects + b"".join(struct.pack(">H", o) for o in offsets) + trailer))");
  plist = parse_property_list(bomb);
  ASSERT_FALSE(plist);

  // Few objects, but one of them large and shared: plistlib writes equal values once, so a list of 100 copies of
  // one mebibyte of data is a file of one mebibyte that decodes to a hundred. (Sharing as real lists use it, the
  // same short texts in many places, stays readable.)
  const std::string shared_blob = python(R"(
import plistlib, sys
sys.stdout.buffer.write(plistlib.dumps({"CFBundleVersion": "8", "Blob": [b"x" * (1 << 20)] * 100},
                                       fmt=plistlib.FMT_BINARY)))");
  ASSERT_LT(shared_blob.size(), 2u << 20);
  plist = parse_property_list(shared_blob);
  ASSERT_FALSE(plist);
  EXPECT_NE(plist.error().find("too large"), std::string::npos) << plist.error();
  const std::string shared_texts = python(R"(
import plistlib, sys
types = [{"CFBundleTypeRole": "Viewer", "LSHandlerRank": "Alternate", "Extensions": ["txt"] * 50}] * 2000
sys.stdout.buffer.write(plistlib.dumps({"CFBundleVersion": "8", "CFBundleDocumentTypes": types},
                                       fmt=plistlib.FMT_BINARY)))");
  EXPECT_TRUE(parse_property_list(shared_texts));
}

}  // namespace
}  // namespace velmora::host
