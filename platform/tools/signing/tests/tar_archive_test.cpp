// Tar images: what Python's tarfile and GNU tar write is read entry for entry, and extraction never writes
// outside its folder.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "velmora/platform/signing/tar_archive.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::platform::signing {
namespace {

namespace testing = velmora::testing;

// An archive built by Python's tarfile in the given format from (name, kind, content) triples:
// kind "f" file, "d" folder, "l" symbolic link (content is the target), "h" hard link, "c" character device.
std::string python_tar(const std::string& format, const std::vector<std::array<std::string, 3>>& members) {
  // The format goes first, then the triples laid end to end; the script takes them apart again in
  // steps of three. Each member therefore needs all three strings, an empty content included.
  std::vector<std::string> arguments = {format};
  for (const auto& member : members) arguments.insert(arguments.end(), member.begin(), member.end());
  const testing::OracleResult made = testing::run_python(R"(
import sys, tarfile, io
buffer = io.BytesIO()
fmt = {"pax": tarfile.PAX_FORMAT, "gnu": tarfile.GNU_FORMAT, "ustar": tarfile.USTAR_FORMAT}[sys.argv[1]]
with tarfile.open(fileobj=buffer, mode="w", format=fmt) as archive:
    rest = sys.argv[2:]
    for name, kind, content in zip(rest[::3], rest[1::3], rest[2::3]):
        info = tarfile.TarInfo(name)
        info.mode = 0o640
        data = None
        if kind == "f":
            data = content.encode()
            info.size = len(data)
        elif kind == "d":
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
        elif kind == "l":
            info.type = tarfile.SYMTYPE
            info.linkname = content
        elif kind == "h":
            info.type = tarfile.LNKTYPE
            info.linkname = content
        elif kind == "c":
            info.type = tarfile.CHRTYPE
        archive.addfile(info, io.BytesIO(data) if data is not None else None)
sys.stdout.buffer.write(buffer.getvalue())
)",
                                                         arguments);
  // EXPECT and not ASSERT, since ASSERT returns without a value and this function has one to
  // return. After a failed run the output is still handed on.
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return made.out;
}

TEST(TarArchive, ReadsEveryFormatPythonWrites) {
  // This path has 21 + 150 + 1 + 120 + 4 = 296 bytes and its last piece 124, too much for a ustar
  // header's 100-byte name and 155-byte prefix. The pax and GNU formats carry it in extra headers.
  const std::string long_name = "Velmora.app/Contents/" + std::string(150, 'n') + "/" + std::string(120, 'm') + ".txt";
  for (const char* format : {"pax", "gnu", "ustar"}) {
    const bool long_names = std::string(format) != "ustar";
    std::vector<std::array<std::string, 3>> members = {
        {"Velmora.app", "d", ""},
        {"Velmora.app/Contents/Info.plist", "f", "<plist/>"},
        {"Velmora.app/Contents/Programs", "l", "MacOS"},
        {"Velmora.app/empty", "f", ""},
    };
    // Added last, so that indexes 0 to 3 below mean the same member in all three formats.
    if (long_names) members.push_back({long_name, "f", "deep"});
    const std::string bytes = python_tar(format, members) + "trailing signature block";
    std::size_t end = 0;
    auto entries = read_tar(bytes, &end);
    ASSERT_TRUE(entries) << format << ": " << entries.error();
    // Equal counts also show that the helper headers for the long name do not come out as entries.
    ASSERT_EQ(entries->size(), members.size()) << format;
    // After the end marker: the record's zero padding, then what follows the archive, untouched.
    const std::string rest = bytes.substr(end);
    ASSERT_TRUE(rest.ends_with("trailing signature block")) << format;
    // The first byte that is not NUL must be the first of the trailing text, so nothing but
    // padding lies between `end` and it.
    EXPECT_EQ(rest.find_first_not_of('\0'), rest.size() - std::string("trailing signature block").size()) << format;
    EXPECT_EQ((*entries)[0].type, TarEntry::Type::kDirectory);
    EXPECT_EQ((*entries)[1].path, "Velmora.app/Contents/Info.plist");
    EXPECT_EQ((*entries)[1].data, "<plist/>");
    EXPECT_EQ((*entries)[1].mode, 0640u);
    EXPECT_EQ((*entries)[2].type, TarEntry::Type::kSymlink);
    EXPECT_EQ((*entries)[2].link_target, "MacOS");
    EXPECT_TRUE((*entries)[3].data.empty());
    if (long_names) {
      EXPECT_EQ((*entries)[4].path, long_name) << format;
    }
  }
}

TEST(TarArchive, ReadsWhatGnuTarWrites) {
  testing::TempDir dir;
  testing::write_file(dir / "src" / "Velmora.app" / "Contents" / "MacOS" / "Velmora", "#!/bin/sh\n");
  // A name of 204 bytes has no slash to split at and does not fit the 100-byte field, so tar has
  // to write a long-name header.
  testing::write_file(dir / "src" / "Velmora.app" / "Contents" / (std::string(200, 'x') + ".txt"), "long");
  const testing::ProcessResult packed =
      testing::run_process({"tar", "-C", (dir / "src").string(), "-cf", (dir / "image.tar").string(), "Velmora.app"});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  // The entries view the archive's bytes, which must outlive them.
  const std::string bytes = testing::read_file(dir / "image.tar");
  auto entries = read_tar(bytes);
  ASSERT_TRUE(entries) << entries.error();
  std::map<std::string, std::string> files;
  for (const TarEntry& entry : *entries) {
    if (entry.type == TarEntry::Type::kFile) files[entry.path] = std::string(entry.data);
  }
  // For a missing path operator[] gives an empty string, so the comparison fails without a crash.
  EXPECT_EQ(files["Velmora.app/Contents/MacOS/Velmora"], "#!/bin/sh\n");
  EXPECT_EQ(files["Velmora.app/Contents/" + std::string(200, 'x') + ".txt"], "long");
}

TEST(TarArchive, RefusesDamagedArchives) {
  const std::string good = python_tar("pax", {{"a.txt", "f", "hello"}});
  std::string bad_checksum = good;
  // The stored checksum stays, while the sum rises by one, from 'a' (97) to 'b' (98).
  bad_checksum[0] = 'b';
  std::string oversize = python_tar("ustar", {{"a.txt", "f", "hello"}});
  oversize.replace(124, 11, "77777777777");  // the size field claims far more than there is
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut in a header", good.substr(0, 300)},
      {"no end marker", good.substr(0, 1024)},
      {"bad checksum", bad_checksum},
      {"entry larger than the archive", oversize},
  };
  // The cut at 300 leaves less than one header block. The cut at 1024 keeps the header and its one
  // data block, so the walk arrives at the end without meeting a zero block.
  for (const Case& c : cases) EXPECT_FALSE(read_tar(c.bytes)) << c.what;
  // Hard links and devices are not part of an image.
  EXPECT_FALSE(read_tar(python_tar("pax", {{"a", "f", "x"}, {"b", "h", "a"}})));
  // The entry's type alone decides, and one such entry fails the whole archive, even when those
  // before it are fine.
  EXPECT_FALSE(read_tar(python_tar("pax", {{"dev", "c", ""}})));
}

TEST(TarArchive, ExtractionStaysInsideItsFolder) {
  // Every case but the first must be refused, and by extract_tar, since read_tar has to take them
  // all. The link "l" to "." is itself allowed and only the step through it to x fails;
  // "a/../../evil" fails at its first "..".
  struct Case {
    const char* what;
    std::vector<std::array<std::string, 3>> members;
    bool accepted;
  } cases[] = {
      {"plain tree", {{"A.app", "d", ""}, {"A.app/x", "f", "1"}, {"A.app/l", "l", "x"}, {"A.app/up", "l", "../A.app/x"}},
       true},
      {"absolute name", {{"/etc/evil", "f", "x"}}, false},
      {"climbing name", {{"a/../../evil", "f", "x"}}, false},
      {"absolute link", {{"l", "l", "/etc/passwd"}}, false},
      {"link climbing out", {{"a", "d", ""}, {"a/l", "l", "../../etc"}}, false},
      {"climb after a piece", {{"a", "d", ""}, {"a/b", "l", "."}, {"a/l", "l", "b/../../x"}}, false},
      {"write through a link", {{"l", "l", "."}, {"l/x", "f", "through"}}, false},
      {"repeated file", {{"x", "f", "1"}, {"x", "f", "2"}}, false},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    // The target lies one level below dir, so a path that climbs one step too far would land in
    // dir, where the checks below look for "evil" and "x".
    const std::filesystem::path target = dir / "mount";
    std::filesystem::create_directories(target);
    const std::string bytes = python_tar("pax", c.members);
    auto entries = read_tar(bytes);
    ASSERT_TRUE(entries) << c.what << ": " << entries.error();
    const auto extracted = extract_tar(*entries, target);
    EXPECT_EQ(extracted.has_value(), c.accepted) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir / "evil")) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir / "x")) << c.what;
    // Contents are compared only for accepted archives; a refused one may have left its first
    // entries behind.
    if (c.accepted) {
      EXPECT_EQ(testing::read_file(target / "A.app" / "x"), "1");
    }
  }
}

}  // namespace
}  // namespace velmora::platform::signing
