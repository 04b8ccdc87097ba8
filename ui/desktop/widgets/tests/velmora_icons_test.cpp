// The product symbols against code no one here wrote: every SVG document is well-formed XML for xmllint, and
// rsvg-convert draws it like Qt's renderer does (coverage differences within a small bound); the lookup tables and
// the document's attributes as the icon control builds them.

#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>
#include <algorithm>
#include <fstream>

#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/common/assets.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/views/qt_theme.hpp"
#include "velmora/ui/desktop/widgets/velmora_asset_icon.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/desktop/widgets/velmora_kit.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

const char* const kNames[] = {
    "activity", "arrowLeft", "arrowRight", "audioWave", "block", "book", "chat", "check", "checkCircle", "checklist",
    "chevronDown", "chevronLeft", "chevronRight", "chevronUp", "circle", "clock", "close", "connect", "contract", "copy",
    "cpu", "devices", "download", "drag", "edit", "expand", "eye", "eyeOff", "file", "folder", "folderNew", "gear", "globe", "help", "home",
    "hourglass", "info", "key", "keyboard", "laptop", "link", "lock", "menu", "microphone", "microphoneOff", "minus",
    "monitor", "more", "mouse", "network", "palette", "pause", "phone", "phoneOff", "pin", "plus", "power", "printer",
    "record", "refresh", "search", "service", "settings", "shield", "star", "terminal", "trash", "unlink", "unlock",
    "unpin", "upload", "user", "users", "video", "volume", "volumeOff", "warning", "window", "workspaceNext",
    "workspacePrevious"};

TEST(VelmoraIcons, EveryNameTheSystemUsesHasADrawingAndTheTableIsSorted) {
  for (const char* name : kNames) EXPECT_TRUE(symbol_fragment(name).has_value()) << name;
  const auto table = symbol_table();
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].name, table[i].name);
  EXPECT_FALSE(symbol_fragment("noSuchSymbol"));
}

TEST(VelmoraIcons, DocumentsParseInXmllintAndRsvgDrawsThemLikeQt) {
  velmora::testing_qt::qt_app();
  velmora::testing::TempDir dir;
  std::vector<std::string> files;
  for (const char* name : kNames) {
    const auto svg = symbol_svg(name, 0xFF1B2C43);
    ASSERT_TRUE(svg) << name;
    const std::string path = (dir.path() / (std::string(name) + ".svg")).string();
    std::ofstream(path) << *svg;
    files.push_back(path);
  }
  std::vector<std::string> xmllint{"xmllint", "--noout"};
  xmllint.insert(xmllint.end(), files.begin(), files.end());
  const auto parsed = velmora::testing::run_process(xmllint);
  EXPECT_EQ(parsed.exit_code, 0) << "xmllint (Debian libxml2-utils): " << parsed.err;

  constexpr int kSize = 48;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string png = files[i] + ".png";
    const auto drawn = velmora::testing::run_process(
        {"rsvg-convert", "-w", std::to_string(kSize), "-h", std::to_string(kSize), "-o", png, files[i]});
    ASSERT_EQ(drawn.exit_code, 0) << "rsvg-convert (Debian librsvg2-bin): " << drawn.err;
    const QImage theirs = QImage(QString::fromStdString(png)).convertToFormat(QImage::Format_ARGB32);
    const QImage ours = render_symbol(kNames[i], kSize, 0xFF1B2C43).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(theirs.size(), ours.size()) << kNames[i];
    long total = 0, covered = 0, far = 0;
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        const int a = qAlpha(theirs.pixel(x, y)), b = qAlpha(ours.pixel(x, y));
        total += std::abs(a - b);
        covered += a > 0 || b > 0;
        if (std::abs(a - b) > 160) ++far;
      }
    }
    // Anti-aliasing differs at the edges; the strokes themselves must lie in the same places.
    EXPECT_GT(covered, 20) << kNames[i] << " draws something";
    EXPECT_LT(static_cast<double>(total) / (kSize * kSize), 10.0) << kNames[i] << ": mean coverage difference";
    EXPECT_LT(far, kSize * kSize / 50) << kNames[i] << ": pixels that one draws and the other does not";
  }
}

TEST(VelmoraIcons, DocumentAttributesColoursAndCompactFrames) {
  const std::string svg = *symbol_svg("more", 0x80112233, 0xFF445566);
  EXPECT_NE(svg.find("stroke=\"#112233\""), std::string::npos) << "the alpha is dropped from the colour text";
  EXPECT_NE(svg.find("fill=\"#445566\""), std::string::npos);
  EXPECT_EQ(svg.find("currentColor"), std::string::npos) << "replaced by the stroke colour";
  EXPECT_NE(svg.find("stroke-width=\"1.7\""), std::string::npos);
  EXPECT_NE(symbol_svg("check", 0xFF000000, std::nullopt, true)->find("viewBox=\"4.1 5.1 15.8 11.8\" preserveAspectRatio=\"xMinYMid\""),
            std::string::npos);
  EXPECT_NE(symbol_svg("info", 0xFF000000, std::nullopt, true)->find("viewBox=\"0 0 24 24\" preserveAspectRatio=\"xMidYMid\""),
            std::string::npos) << "symbols without a compact frame keep the whole grid";
  // A colour at 50 % draws the opaque stroke with the whole symbol at half opacity.
  velmora::testing_qt::qt_app();
  // Drawn at 96 pixels the 1.7-unit stroke covers whole pixels, so the strongest one shows the opacity.
  const QImage half = render_symbol("minus", 96, 0x80000000);
  int max_alpha = 0;
  for (int y = 0; y < 96; ++y) {
    for (int x = 0; x < 96; ++x) max_alpha = std::max(max_alpha, qAlpha(half.pixel(x, y)));
  }
  EXPECT_NEAR(max_alpha, 128, 3);
  // The compact check sits at the left of its square.
  const QImage left = render_symbol("check", 24, 0xFF000000, std::nullopt, true);
  int leftmost = 24;
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 24; ++x) {
      if (qAlpha(left.pixel(x, y)) > 0) leftmost = std::min(leftmost, x);
    }
  }
  EXPECT_LE(leftmost, 1);
  EXPECT_EQ(qAlpha(render_symbol("noSuchSymbol", 24, 0xFF000000).pixel(12, 12)), 0) << "an empty square";
}

TEST(VelmoraIcons, LookupTables) {
  EXPECT_EQ(glyph_symbol("content_copy_outlined"), std::optional<std::string>("copy"));
  EXPECT_EQ(glyph_symbol("error_outline"), std::optional<std::string>("warning"));
  EXPECT_EQ(glyph_symbol("done_rounded"), std::optional<std::string>("check"));
  EXPECT_FALSE(glyph_symbol("no_such_glyph"));
  EXPECT_EQ(glyph_symbol("home_outlined"), std::optional<std::string>("home"));  // the main window's tabs
  EXPECT_EQ(glyph_symbol("build"), std::optional<std::string>("settings"));
  EXPECT_EQ(font_symbol("Tabbar", 0xE668), std::optional<std::string>("close"));
  EXPECT_FALSE(font_symbol("Tabbar", 0xE000));
  EXPECT_EQ(font_symbol("PeerSearchbar", 0xE6A4), std::optional<std::string>("search"));
  EXPECT_EQ(font_symbol("PeerSearchbar", 0xE000), std::optional<std::string>("close"));
  EXPECT_EQ(font_symbol("AddressBook", 0xE602), std::optional<std::string>("book"));
  EXPECT_EQ(asset_symbol("assets/folder_new.svg"), std::optional<std::string>("folderNew"));
  EXPECT_TRUE(is_status_asset("assets/falsefalse.svg"));
  EXPECT_FALSE(asset_symbol("assets/unknown.svg"));
  EXPECT_EQ(toolbarSymbol("assets/pinned.svg"), "pin");
  EXPECT_EQ(toolbarSymbol("assets/whatever.svg"), "settings");
  EXPECT_EQ(toolbarSymbol("message_24dp_5F6368.svg"), "chat");
}

TEST(VelmoraIcons, NamesWithoutDrawingFallBackToTheStandardGlyphThenToAnEmptySquare) {
  velmora::testing_qt::qt_app();
  ASSERT_TRUE(standard_glyphs_available())
      << "the Material Icons font (Debian fonts-material-design-icons-iconfont) draws the standard glyphs";
  auto inked = [](const QImage& image) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) n += qAlpha(image.pixel(x, y)) > 128 ? 1 : 0;
    }
    return n;
  };
  const QImage copy = render_standard_glyph("content_copy", 24, 0xFF000000);
  EXPECT_GT(inked(copy), 20) << "the font's glyph";
  EXPECT_EQ(render_standard_glyph("content_copy_outlined", 24, 0xFF000000), copy) << "variants use the regular face";
  EXPECT_EQ(inked(render_standard_glyph("no_such_glyph_here", 24, 0xFF000000)), 0) << "no letters for unknown names";

  const struct {
    const char* what;
    IconRequest request;
    QImage expected;
  } cases[] = {
      {"product, mapped glyph", {.glyph = "content_copy", .product = true}, render_symbol("copy", 24, 0xFF000000)},
      {"product, symbol without drawing", {.glyph = "content_copy", .symbol = "noDrawing", .product = true}, copy},
      {"upstream look", {.glyph = "content_copy", .symbol = "copy"}, copy},
      {"no glyph, no drawing", {.symbol = "noDrawing", .product = true}, render_standard_glyph("", 24, 0xFF000000)},
  };
  for (const auto& c : cases) EXPECT_EQ(render_icon(c.request), c.expected) << c.what;
  const QImage empty = render_icon({.symbol = "noDrawing", .size = 30, .product = true});
  EXPECT_EQ(empty.size(), QSize(30, 30));
  EXPECT_EQ(inked(empty), 0) << "an empty square of its size";
}

// The asset pictures of the upstream screens: in the product look the symbol of the asset table (a status picture
// as a shield or a warning, with the small network symbol when its name ends in "false"), through the colour filter
// and placed by the alignment; outside it, or for a name the table lacks, the asset itself, which rsvg-convert draws
// the same way.
TEST(VelmoraAssetIcon, ProductSymbolsStatusPicturesAndTheAssetItself) {
  velmora::testing_qt::qt_app();
  constexpr common::Argb kInk = 0xFF1B2C43;
  auto inked_in = [](const QImage& image, QRect area) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) n += qAlpha(image.pixel(x, y)) > 40 ? 1 : 0;
    }
    return n;
  };
  auto argb = [](const QImage& image) { return image.convertToFormat(QImage::Format_ARGB32); };
  const struct {
    const char* asset;
    QImage expected;
  } mapped[] = {
      {"assets/folder.svg", render_symbol("folder", 24, kInk)},
      {"assets/refresh.svg", render_symbol("refresh", 24, kInk)},  // the program has no such asset: the symbol serves
      {"some/dir/dots.svg", render_symbol("more", 24, kInk)},
      {"assets/truetrue.svg", render_symbol("shield", 24, kInk)},
      {"assets/truefalse.svg", render_symbol("shield", 24, kInk)},  // the network mark is checked below
      {"assets/falsetrue.svg", render_symbol("warning", 24, kInk)},
  };
  for (const auto& c : mapped) {
    const QImage drawn = argb(render_asset_icon({.assetName = c.asset, .product = true, .colour = kInk}));
    ASSERT_EQ(drawn.size(), QSize(24, 24)) << c.asset;
    const QImage expected = argb(c.expected);
    if (std::string_view(c.asset).ends_with("false.svg")) {
      // Outside the bottom-right corner it is the plain symbol; inside, the network mark adds ink.
      const QRect corner(24 - 11, 24 - 11, 11, 11);
      EXPECT_EQ(drawn.copy(0, 0, 24, 13), expected.copy(0, 0, 24, 13)) << c.asset;
      EXPECT_NE(drawn.copy(corner), expected.copy(corner)) << c.asset;
    } else {
      EXPECT_EQ(drawn, expected) << c.asset;
    }
  }
  const QImage both = argb(render_asset_icon({.assetName = "assets/falsefalse.svg", .product = true, .colour = kInk}));
  EXPECT_NE(both.copy(13, 13, 11, 11), argb(render_symbol("warning", 24, kInk)).copy(13, 13, 11, 11))
      << "falsefalse: the warning with the network mark";

  // The colour filter paints every drawn pixel in its colour; the symbol is as large as the width and is placed in
  // the box by the alignment.
  const QImage filtered = argb(render_asset_icon({.assetName = "assets/file.svg", .colorFilter = 0xFFD32F2F,
                                                  .width = 20, .height = 40, .alignment = Qt::AlignTop | Qt::AlignHCenter,
                                                  .product = true, .colour = kInk}));
  ASSERT_EQ(filtered.size(), QSize(20, 40));
  EXPECT_GT(inked_in(filtered, QRect(0, 0, 20, 20)), 20);
  EXPECT_EQ(inked_in(filtered, QRect(0, 20, 20, 20)), 0) << "at the top: the lower half stays empty";
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 20; ++x) {
      const QRgb p = filtered.pixel(x, y);
      if (qAlpha(p) == 255) {
        ASSERT_EQ(p & 0xFFFFFF, 0xD32F2Fu) << x << "," << y;
      }
    }
  }

  // Outside the product look the asset itself is drawn; a name without symbol is drawn as the asset in both looks;
  // an asset the program lacks is a transparent box.
  velmora::testing::TempDir dir;
  const std::optional<QByteArray> folder = common::load_asset("assets/folder.svg");
  ASSERT_TRUE(folder);
  const std::string svg = (dir.path() / "folder.svg").string(), png = svg + ".png";
  std::ofstream(svg, std::ios::binary) << folder->toStdString();
  const auto drawn = velmora::testing::run_process({"rsvg-convert", "-w", "48", "-h", "48", "-o", png, svg});
  ASSERT_EQ(drawn.exit_code, 0) << "rsvg-convert (Debian librsvg2-bin): " << drawn.err;
  const QImage theirs = argb(QImage(QString::fromStdString(png)));
  const QImage ours = argb(render_asset_icon({.assetName = "assets/folder.svg", .width = 48, .height = 48}));
  ASSERT_EQ(ours.size(), theirs.size());
  long total = 0;
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 48; ++x) total += std::abs(qAlpha(theirs.pixel(x, y)) - qAlpha(ours.pixel(x, y)));
  }
  EXPECT_GT(inked_in(ours, QRect(0, 0, 48, 48)), 100);
  EXPECT_LT(static_cast<double>(total) / (48 * 48), 10.0) << "mean coverage difference against rsvg-convert";
  EXPECT_EQ(argb(render_asset_icon({.assetName = "assets/win.svg", .width = 48, .height = 48, .product = true})),
            argb(render_asset_icon({.assetName = "assets/win.svg", .width = 48, .height = 48})))
      << "a picture the table does not name is the asset in the product look too";
  const QImage missing = argb(render_asset_icon({.assetName = "assets/logo_dark.png", .width = 30, .height = 30}));
  EXPECT_EQ(missing.size(), QSize(30, 30));
  EXPECT_EQ(inked_in(missing, QRect(0, 0, 30, 30)), 0);
}

// The brand mark holds the app's logo picture inside its padding (18 % of its size): the pixels there are the ones
// rsvg-convert draws from the asset wherever the logo is opaque.
TEST(VelmoraBrandMark, HoldsTheAppsLogoAsRsvgDrawsIt) {
  velmora::testing_qt::qt_app();
  auto argb = [](const QImage& image) { return image.convertToFormat(QImage::Format_ARGB32); };
  velmora::testing::TempDir dir;
  const std::optional<QByteArray> icon = common::load_asset("assets/icon.svg");
  ASSERT_TRUE(icon);
  constexpr int kMark = 200;
  const int inner = kMark - 2 * 36;  // 18 % padding on each side
  const std::string svg = (dir.path() / "icon.svg").string(), png = svg + ".png";
  std::ofstream(svg, std::ios::binary) << icon->toStdString();
  const auto drawn = velmora::testing::run_process(
      {"rsvg-convert", "-w", std::to_string(inner), "-h", std::to_string(inner), "-o", png, svg});
  ASSERT_EQ(drawn.exit_code, 0) << "rsvg-convert (Debian librsvg2-bin): " << drawn.err;
  const QImage theirs = argb(QImage(QString::fromStdString(png)));
  ASSERT_EQ(theirs.size(), QSize(inner, inner));

  VelmoraBrandMark mark(kMark);
  const QImage shown = argb(mark.grab().toImage());
  const QMargins margins = mark.contentsMargins();
  long opaque = 0, far = 0;
  for (int y = 0; y < inner; ++y) {
    for (int x = 0; x < inner; ++x) {
      const QRgb a = theirs.pixel(x, y);
      if (qAlpha(a) != 255) continue;
      const QRgb b = shown.pixel(margins.left() + 36 + x, margins.top() + 36 + y);
      ++opaque;
      const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                              std::abs(qBlue(a) - qBlue(b))});
      if (d > 48) ++far;
    }
  }
  EXPECT_GT(opaque, inner * inner / 2) << "the logo covers most of its square";
  EXPECT_LT(far, opaque / 50) << far << " of " << opaque << " opaque logo pixels differ";
}

// An icon placed in a window takes its look from the nearest themed widget above it: the product marker there draws
// the symbol, an unmarked theme nearer than a marked one draws the standard glyph, a place no theme reaches draws the
// glyph, and a request that forces the product look keeps it everywhere.
TEST(VelmoraIcons, APlacedIconReadsTheProductMarkerOfItsWindow) {
  velmora::testing_qt::qt_app();
  common::ThemeData marked = common::MyTheme::lightTheme();
  marked.velmoraIconTheme = common::VelmoraIconTheme{};
  QWidget product_window;
  common::views::apply_theme(product_window, marked);
  auto* product_place = new QWidget(new QWidget(&product_window));
  auto* upstream_panel = new QWidget(&product_window);
  common::views::apply_theme(*upstream_panel, common::MyTheme::lightTheme());
  auto* upstream_place = new QWidget(upstream_panel);
  QWidget unthemed;

  const IconRequest copy_glyph{.glyph = "content_copy"};
  const QImage symbol = render_icon({.glyph = "content_copy", .product = true});
  const QImage glyph = render_icon(copy_glyph);
  ASSERT_NE(symbol, glyph);
  const AssetIconRequest folder{.assetName = "assets/folder.svg", .width = 24, .height = 24};
  AssetIconRequest forced_folder = folder;
  forced_folder.product = true;
  const QImage folder_symbol = render_asset_icon(forced_folder);
  const QImage folder_asset = render_asset_icon(folder);
  ASSERT_NE(folder_symbol, folder_asset);
  const struct {
    const char* what;
    const QWidget* place;
    QImage icon, asset;
  } cases[] = {
      {"under the marked window", product_place, symbol, folder_symbol},
      {"the marked window itself", &product_window, symbol, folder_symbol},
      {"an unmarked theme nearer", upstream_place, glyph, folder_asset},
      {"no theme above", &unthemed, glyph, folder_asset},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_icon_at(*c.place, copy_glyph), c.icon) << c.what;
    EXPECT_EQ(render_asset_icon_at(*c.place, folder), c.asset) << c.what;
  }
  EXPECT_EQ(render_icon_at(unthemed, {.glyph = "content_copy", .product = true}), symbol) << "forced";
  EXPECT_EQ(render_asset_icon_at(*upstream_place, forced_folder), folder_symbol) << "forced";
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
