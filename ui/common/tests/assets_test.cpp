// The application's pictures against code no one here wrote: the hard-drive PNG is read chunk by chunk by Python's
// struct and zlib (size, 8-bit palette, checksums, the pixel rows), the SVG assets parse in xmllint and rsvg-convert
// draws them like Qt does; and the lookups the screens use (icon, platform pictures, missing assets).

#include <gtest/gtest.h>

#include <QImage>
#include <fstream>
#include <string>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/assets.hpp"

namespace velmora::ui::common {
namespace {

TEST(AssetsTest, TheHardDrivePictureIsA200By200PalettePngForPythonAndForQt) {
  velmora::testing_qt::qt_app();
  // The script takes the base64 text on stdin, and validate=True rejects characters outside the
  // alphabet. A PNG chunk is a 4-byte length, a 4-byte kind, the body and a 4-byte CRC over kind
  // and body, hence the step of 12 + length. At 8 bits a pixel, each unpacked row is one filter
  // byte plus w index bytes, so 200 rows of 201 bytes make 40200. A failed assert ends Python with
  // a non-zero exit code.
  const auto checked = velmora::testing::run_python(R"(
import base64, struct, sys, zlib
data = base64.b64decode(sys.stdin.read(), validate=True)
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'signature'
pos, chunks, idat = 8, [], b''
while pos < len(data):
    (length,) = struct.unpack('>I', data[pos:pos + 4])
    kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
    (crc,) = struct.unpack('>I', data[pos + 8 + length:pos + 12 + length])
    assert zlib.crc32(kind + body) & 0xFFFFFFFF == crc, kind
    chunks.append(kind)
    if kind == b'IDAT':
        idat += body
    if kind == b'IHDR':
        w, h, depth, colour = struct.unpack('>IIBB', body[:10])
    pos += 12 + length
assert chunks[0] == b'IHDR' and chunks[-1] == b'IEND' and b'PLTE' in chunks, chunks
rows = zlib.decompress(idat)
assert len(rows) == h * (w + 1), len(rows)
print(w, h, depth, colour, len(set(rows)) > 2)
)",
                                                      {}, std::string(hard_drive_png_base64()));
  ASSERT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_EQ(checked.out, "200 200 8 3 True\n") << "200 by 200, depth 8, palette (colour type 3), not blank";
  // Held by reference because the address is compared below; a copy would have an address of its
  // own.
  const QImage& drive = icon_hard_drive();
  EXPECT_EQ(drive.size(), QSize(200, 200));
  EXPECT_EQ(&drive, &icon_hard_drive()) << "decoded once";
  EXPECT_EQ(qAlpha(drive.pixel(0, 0)), 0) << "transparent around the drive";
  EXPECT_GT(qAlpha(drive.pixel(100, 80)), 200) << "opaque on its body";
}

TEST(AssetsTest, SvgAssetsParseInXmllintAndRsvgDrawsThemLikeQt) {
  velmora::testing_qt::qt_app();
  velmora::testing::TempDir dir;
  for (const char* name : {"icon", "mac", "linux", "android", "win", "folder", "file", "auth-default"}) {
    SCOPED_TRACE(name);
    const auto svg = load_asset(std::string("assets/") + name + ".svg");
    // An ASSERT leaves the whole test, so the names after a missing asset are not tried.
    ASSERT_TRUE(svg);
    const std::string path = (dir.path() / (std::string(name) + ".svg")).string();
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // xmllint and rsvg-convert open it.
    std::ofstream(path, std::ios::binary) << svg->toStdString();
    const auto parsed = velmora::testing::run_process({"xmllint", "--noout", path});
    EXPECT_EQ(parsed.exit_code, 0) << "xmllint (Debian libxml2-utils): " << parsed.err;
    constexpr int kSize = 64;
    const std::string png = path + ".png";
    const auto drawn = velmora::testing::run_process(
        {"rsvg-convert", "-w", std::to_string(kSize), "-h", std::to_string(kSize), "-o", png, path});
    ASSERT_EQ(drawn.exit_code, 0) << "rsvg-convert (Debian librsvg2-bin): " << drawn.err;
    // Both pictures are brought to ARGB32, whose colours are not multiplied by alpha, so the
    // channels compare like for like.
    const QImage theirs = QImage(QString::fromStdString(png)).convertToFormat(QImage::Format_ARGB32);
    const QImage ours = render_svg(*svg, kSize).toImage().convertToFormat(QImage::Format_ARGB32);
    // A PNG that Qt could not load has size 0 by 0 and stops here, before any pixel is read.
    ASSERT_EQ(theirs.size(), ours.size());
    long total = 0, covered = 0, far = 0;
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        const QRgb a = theirs.pixel(x, y), b = ours.pixel(x, y);
        // The distance of two pixels is that of their worst channel: opaque against fully
        // transparent gives 255 through alpha alone, whatever the colours.
        const int d = std::max({std::abs(qAlpha(a) - qAlpha(b)), std::abs(qRed(a) - qRed(b)),
                                std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
        total += d;
        covered += qAlpha(a) > 0 || qAlpha(b) > 0;
        if (d > 160) ++far;
      }
    }
    // Without this, two blank pictures would agree perfectly and pass the limits below.
    EXPECT_GT(covered, 100) << "draws something";
    // Over 4096 pixels the total must stay below 40960, which leaves room for different edge
    // smoothing.
    EXPECT_LT(static_cast<double>(total) / (kSize * kSize), 10.0) << "mean difference";
    // 4096 / 50 is 81 in integer division, so at most 80 pixels may be far apart.
    EXPECT_LT(far, kSize * kSize / 50) << "pixels one draws and the other does not";
  }
}

TEST(AssetsTest, ScreensGetTheIconThePlatformPicturesAndNothingForMissingAssets) {
  // Qt needs its application object before a QPixmap is made.
  velmora::testing_qt::qt_app();
  const QPixmap icon = load_icon(40);
  EXPECT_EQ(icon.size(), QSize(40, 40));
  EXPECT_GT(qAlpha(icon.toImage().pixel(20, 20)), 200) << "no icon.png: the vector icon is drawn";
  struct Case {
    const char* platform;
    const char* asset;
  };
  // iOS has no picture of its own here and is expected to get the Windows one.
  for (const Case& c : {Case{"Mac OS", "assets/mac.svg"}, Case{"Linux", "assets/linux.svg"},
                        Case{"Android", "assets/android.svg"}, Case{"Windows", "assets/win.svg"},
                        Case{"iOS", "assets/win.svg"}}) {
    SCOPED_TRACE(c.platform);
    const QImage drawn = platform_image(c.platform, 30).toImage();
    EXPECT_EQ(drawn.size(), QSize(30, 30));
    EXPECT_EQ(drawn, render_svg(*load_asset(c.asset), 30).toImage());
  }
  const QImage empty = platform_image("", 24).toImage();
  EXPECT_EQ(empty.size(), QSize(24, 24));
  EXPECT_EQ(qAlpha(empty.pixel(12, 12)), 0) << "an empty platform is an empty square";
  // Names are looked up with their folder: "icon.svg" is missing although "assets/icon.svg" loads
  // in the test above.
  for (const char* missing : {"assets/logo.png", "assets/logo_dark.png", "assets/icon.png", "icon.svg", ""}) {
    EXPECT_FALSE(load_asset(missing)) << missing;
  }
  // Text that is no SVG is expected to leave the centre transparent.
  EXPECT_EQ(qAlpha(render_svg("<not svg", 16).toImage().pixel(8, 8)), 0);
}

}  // namespace
}  // namespace velmora::ui::common
