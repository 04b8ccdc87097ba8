// The licence registry of the app's libraries: the copyright files' licence table checked against python3-debian's
// reader of the same files, and the decoder's edge cases on small files of our own.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "velmora/platform/ui_engine/license_registry.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::platform::ui_engine {
namespace {

// The script takes the package names as JSON on stdin and prints, for each package it can read,
// its licences in order of first appearance, each with a flag for whether it has a text. The flag
// stands in for the text itself, so differences in how the two readers unfold lines don't matter.
// A licence without a text in its Files paragraph takes it from the stand-alone paragraph of the
// same name.
TEST(LicenseRegistry, TheTableOfTheAppsPackagesIsWhatPythonDebianReads) {
  const std::string code = R"(
import json, os, sys
from debian.copyright import Copyright, NotMachineReadableError
out = {}
for pkg in json.load(sys.stdin):
    path = os.path.join("/usr/share/doc", pkg, "copyright")
    try:
        with open(path, encoding="utf-8") as f:
            c = Copyright(f, strict=False)
    except (NotMachineReadableError, FileNotFoundError):
        continue
    standalone = {p.license.synopsis: p.license.text for p in c.all_license_paragraphs()}
    names = []
    for p in c.all_files_paragraphs():
        name = p.license.synopsis
        if name not in [n for n, _ in names]:
            names.append((name, p.license.text or standalone.get(name, "")))
    out[pkg] = [[n, bool(t.strip())] for n, t in names]
print(json.dumps(out))
)";
  const testing::OracleResult result = testing::run_python(code, {}, nlohmann::json(app_packages()).dump());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const nlohmann::json expected = nlohmann::json::parse(result.out);
  // Two empty results would compare equal, so this keeps the test from passing without having
  // checked anything.
  ASSERT_FALSE(expected.empty()) << "python3-debian read none of the app's packages";

  nlohmann::json ours = nlohmann::json::object();
  for (const std::string& package : app_packages()) {
    std::ifstream in("/usr/share/doc/" + package + "/copyright");
    // The script skips a missing file, but here it fails the test with the package's name.
    ASSERT_TRUE(in) << package << " is linked by the app: its copyright file must be installed";
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto file = parse_debian_copyright(text);
    // A refused file leaves no key in `ours`, so the comparison passes only if the script left
    // that package out too.
    if (!file) continue;
    nlohmann::json names = nlohmann::json::array();
    for (const CopyrightLicense& l : file->licenses) {
      // Looks for anything other than spaces and line breaks, the counterpart of the script's
      // strip().
      names.push_back({l.name, l.text.find_first_not_of(" \n") != std::string::npos});
    }
    ours[package] = names;
  }
  EXPECT_EQ(ours, expected);

  auto registry = read_license_registry(app_packages());
  ASSERT_TRUE(registry) << registry.error().message;
  std::size_t count = 0;
  // Entries aren't merged across packages: a licence that two packages share counts twice, and
  // each entry names exactly one package.
  for (const auto& [package, names] : expected.items()) count += names.size();
  EXPECT_EQ(registry->size(), count) << "one entry per licence of each package";
  for (const LicenseEntry& entry : *registry) {
    ASSERT_EQ(entry.packages.size(), 1u);
    // Has to stop the test, because front() on an empty vector is undefined.
    ASSERT_FALSE(entry.paragraphs.empty());
    EXPECT_EQ(entry.paragraphs.front().indent, -1) << "the licence's name is the centred first paragraph";
  }
}

TEST(LicenseRegistry, TheDecoderUnfoldsFieldsAndFindsStandAloneTexts) {
  // The first lines end in CRLF and the rest in LF, so a "\r\n" line must still separate
  // paragraphs. MIT is named without a text and gets it from the last paragraph. The continuation
  // with no field and the line without a colon must be passed over without refusing the whole
  // file.
  const std::string text =
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\r\n"
      "Upstream-Name: demo\r\n"
      "\r\n"
      "# a comment line\n"
      "Files: *\n"
      "Copyright: someone\n"
      "License: MIT\n"
      "\n"
      "Files: src/*\n"
      "License: BSD-3-clause\n"
      " First line\n"
      " .\n"
      "   indented line\n"
      "\n"
      "  a continuation with no field\n"
      "no colon here\n"
      "\n"
      "License: MIT\n"
      " Permission is hereby granted\n";
  auto file = parse_debian_copyright(text);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->licenses.size(), 2u);
  EXPECT_EQ(file->licenses[0].name, "MIT");
  EXPECT_EQ(file->licenses[0].text, "Permission is hereby granted");
  EXPECT_EQ(file->licenses[1].name, "BSD-3-clause");
  // Unfolding takes one leading space off each line, so three spaces become two, and a lone "."
  // becomes an empty line.
  EXPECT_EQ(file->licenses[1].text, "First line\n\n  indented line");

  // The last input has well-formed fields but no Format paragraph at its head, and that alone gets
  // it refused.
  for (const char* not_readable : {"", "\n\n", "This package was debianized by someone.\n", "Files: *\nLicense: MIT\n"}) {
    auto refused = parse_debian_copyright(not_readable);
    ASSERT_FALSE(refused) << not_readable;
    EXPECT_EQ(refused.error().error, LicenseError::not_machine_readable);
  }
}

TEST(LicenseRegistry, UnreadablePackagesAreLeftOutAndNoneAtAllFails) {
  testing::TempDir root;
  std::filesystem::create_directories(root.path() / "good");
  std::filesystem::create_directories(root.path() / "old");
  // Each stream is a temporary that closes at the end of its statement, so the contents are on
  // disk before the registry reads them.
  std::ofstream(root.path() / "good" / "copyright")
      << "Format: x\n\nFiles: *\nLicense: GPL-2+\n This program is free software\n .\n           centred\n";
  std::ofstream(root.path() / "old" / "copyright") << "This package was debianized long ago.\n";
  // One package has no directory, one has only prose and one is readable; the first two are
  // dropped without an error.
  auto registry = read_license_registry({"missing", "old", "good"}, root.path());
  ASSERT_TRUE(registry);
  ASSERT_EQ(registry->size(), 1u);
  EXPECT_EQ((*registry)[0].packages, std::vector<std::string>{"good"});
  // The three paragraphs are the licence's name, the sentence, and the line after the " ."
  // separator. That line is indented deeply enough to count as centred, so it gets the same -1
  // indent as a name.
  ASSERT_EQ((*registry)[0].paragraphs.size(), 3u);
  EXPECT_EQ((*registry)[0].paragraphs[1].text, "This program is free software");
  EXPECT_EQ((*registry)[0].paragraphs[2].indent, -1);
  // With no package left the call fails as unreadable, even though "old" does exist and was only
  // refused by the decoder.
  auto none = read_license_registry({"missing", "old"}, root.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().error, LicenseError::unreadable);
}

}  // namespace
}  // namespace velmora::platform::ui_engine
