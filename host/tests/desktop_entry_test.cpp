// Desktop entries: the reader's rules, and the autostart entry checked by desktop-file-validate and read back by
// GLib's key-file reader and its shell-word parser (the program's path, quoted in Exec, comes back whole).

#include <gtest/gtest.h>

#include "velmora/host/app/desktop_entry.hpp"
#include "velmora/host/app/login_agent_file.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::host {
namespace {

// Feeds the parser one text that packs in what it must tolerate: a comment and a blank line before
// the first group, spaces around "=", a localized key and a CRLF line end.
TEST(DesktopEntry, ReadsGroupsKeysAndEscapes) {
  auto file = parse_desktop_entry(
      "# comment\n\n[Desktop Entry]\nType=Application\nName = Velmora\nName[de]=Velmora App\n"
      "Comment=a\\sb\\nc\\\\d \nHidden=true\r\n[Extra Group]\nKey=1\n");
  // The two asserts stop the test here, since the lines below dereference the result and index the
  // first group.
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->groups.size(), 2u);
  const DesktopEntryGroup& entry = file->groups[0];
  EXPECT_EQ(entry.name, "Desktop Entry");
  EXPECT_EQ(*entry.raw("Name"), "Velmora");
  // A localized key is looked up by its full text, brackets included, and stays separate from
  // plain "Name".
  EXPECT_EQ(*entry.raw("Name[de]"), "Velmora App");
  EXPECT_EQ(desktop_entry_string(*entry.raw("Comment")), std::optional<std::string>("a b\nc\\d "));
  // This line ended in \r\n, so the carriage return must be gone from the raw value or "true"
  // would not match.
  EXPECT_EQ(desktop_entry_boolean(*entry.raw("Hidden")), std::optional<bool>(true));
  EXPECT_EQ(file->group("Extra Group")->raw("Key")->size(), 1u);
}

TEST(DesktopEntry, RefusesWhatTheFormatDoesNotAllow) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"entry before a group", "Type=Application\n[Desktop Entry]\n"},
      {"line that is no entry", "[Desktop Entry]\nType Application\n"},
      {"repeated key", "[Desktop Entry]\nName=a\nName=b\n"},
      {"repeated group", "[Desktop Entry]\n[Desktop Entry]\n"},
      {"bad key", "[Desktop Entry]\nNa_me=a\n"},
      {"empty key", "[Desktop Entry]\n=a\n"},
      {"bad locale", "[Desktop Entry]\nName[=a\n"},
      {"unclosed group", "[Desktop Entry\n"},
      {"not UTF-8", "[Desktop Entry]\nName=\xff\n"},
  };
  // A case passes when the whole text is refused; the label names the case that was wrongly
  // accepted.
  for (const Case& c : cases) EXPECT_FALSE(parse_desktop_entry(c.text)) << c.what;
  // A lone backslash at the end has nothing to escape, and \q is no known escape; both fail
  // instead of being passed through.
  EXPECT_FALSE(desktop_entry_string("a\\"));
  EXPECT_FALSE(desktop_entry_string("a\\q"));
  // Booleans are case-sensitive.
  EXPECT_FALSE(desktop_entry_boolean("True"));
}

TEST(DesktopEntry, TheAutostartEntryIsValidAndGlibReadsBackEveryProgramPath) {
  testing::TempDir dir;
  const XdgAutostartEntry entry(dir.path());
  const std::string paths[] = {
      "/usr/bin/velmora",
      "/opt/Velmora App/Velmora",
      "/home/u/it's \"quoted\"/Velmora",
      "/home/u/$HOME `x` back\\slash/Velmora",
      "/home/u/100% sure/Velmora",
      "/home/u/语言 ~ & ; | < > ( ) * ? #/Velmora",
      " /leading space/Velmora",
  };
  for (const std::string& program : paths) {
    // The paths hold characters special to the shell, to Exec or to the file's own escaping, so a
    // missed layer of quoting shows up as a changed path or a second word.
    auto text = entry.serialise(program);
    ASSERT_TRUE(text) << program;
    testing::write_file(entry.path(), *text);
    const testing::ProcessResult validated = testing::run_process({"desktop-file-validate", entry.path().string()});
    EXPECT_EQ(validated.exit_code, 0) << program << "\n" << validated.out << validated.err;
    // Output fails the test too, so a warning that leaves the exit code at 0 is caught.
    EXPECT_TRUE(validated.out.empty()) << program << "\n" << validated.out;
    // GLib's reader, then the launchers' reading of Exec: "%%" is a percent sign, the rest is quoted words.
    const testing::OracleResult read = testing::run_python(R"(
import sys, gi
gi.require_version("GLib", "2.0")
from gi.repository import GLib
entry = GLib.KeyFile()
entry.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)
ok, argv = GLib.shell_parse_argv(entry.get_string("Desktop Entry", "Exec").replace("%%", "%"))
sys.stdout.write(argv[0] + "\n" + str(len(argv)) + "\n" + entry.get_string("Desktop Entry", "X-Velmora-Label"))
)",
                                                           {entry.path().string()});
    ASSERT_EQ(read.exit_code, 0) << program << "\n" << read.err;
    // The script prints the first word, the word count and the label. A count of 1 proves the
    // quoting: unquoted, "/opt/Velmora App/Velmora" would split into two words.
    EXPECT_EQ(read.out, program + "\n1\nlocal.velmora.desktop.login") << program;
    const auto enabled = entry.enabled(*text);
    ASSERT_TRUE(enabled) << program;
    EXPECT_TRUE(*enabled) << program;
  }
  // A path with a newline is refused when serialising, not escaped.
  EXPECT_FALSE(entry.serialise("/a\nb"));
}

}  // namespace
}  // namespace velmora::host
