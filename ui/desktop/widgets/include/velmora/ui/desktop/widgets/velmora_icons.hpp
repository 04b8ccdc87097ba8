#pragma once
// The product's line symbols: a table of drawings on a 24 by 24 grid, the tables that map the standard glyphs,
// the upstream icon fonts, asset pictures and toolbar assets to symbol names, and the SVG document and picture of
// a symbol as the icon control draws it in the product look.

#include <QImage>
#include <QPixmap>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmora/ui/common/colors.hpp"

class QWidget;

namespace velmora::ui::desktop::widgets {

using common::Argb;

struct SymbolDrawing {
  std::string_view name;
  std::string_view fragment;  // inner SVG elements, stroked by the root; "currentColor" is the stroke colour
};

// Every drawing, in name order.
std::span<const SymbolDrawing> symbol_table();
// The drawing of a name, none when the table has none.
std::optional<std::string_view> symbol_fragment(std::string_view name);

// The symbol of a standard glyph by its Material name ("content_copy_outlined"), none when unmapped.
std::optional<std::string> glyph_symbol(std::string_view glyph);
// The symbol of a code point of an upstream icon font ("Tabbar", "PeerSearchbar", "AddressBook", "DeviceGroup",
// "More"), none when unmapped.
std::optional<std::string> font_symbol(std::string_view family, char32_t code_point);
// The symbol of an asset picture by its file name, none when unmapped; the four status assets are apart.
std::optional<std::string> asset_symbol(std::string_view asset_path);
bool is_status_asset(std::string_view asset_path);
// The toolbar's symbol of an asset path: by its file name, "settings" when it is not listed.
std::string toolbarSymbol(std::string_view asset_path);

// The compact view box of a symbol, none when it keeps "0 0 24 24".
std::optional<std::string_view> compact_frame(std::string_view name);

// "#rrggbb" of a colour (the alpha dropped).
std::string svg_colour(Argb colour);
// The SVG document of a symbol (steps 4-6 of drawing an icon): none when the name has no drawing.
std::optional<std::string> symbol_svg(std::string_view name, Argb colour, std::optional<Argb> fill = std::nullopt,
                                      bool compact = false);
// The symbol drawn into a square of `size` pixels (centred; aligned left when compact), at the colour's alpha times
// `opacity`. A name without drawing gives a transparent square.
QImage render_symbol(std::string_view name, int size, Argb colour, std::optional<Argb> fill = std::nullopt,
                     bool compact = false, double opacity = 1.0, double device_pixel_ratio = 1.0);
QPixmap symbol_pixmap(std::string_view name, int size, Argb colour);

// The standard glyph of a Material name ("content_copy", variants "_outlined", "_rounded" and "_sharp" drawn with
// the regular face) from the system's Material Icons font, in a square of `size`; a transparent square when the font
// is missing or the name is none of its glyphs.
QImage render_standard_glyph(std::string_view glyph, int size, Argb colour, double device_pixel_ratio = 1.0);
// True when the Material Icons font is installed.
bool standard_glyphs_available();

// One icon as VelmoraIcon draws it: in the product look the caller's symbol, else the glyph's symbol; a name
// without drawing (and outside the product look always) falls back to the standard glyph; with no glyph either, a
// transparent square of the size.
struct IconRequest {
  std::optional<std::string> glyph = std::nullopt;   // the standard glyph's Material name
  std::optional<std::string> symbol = std::nullopt;  // a symbol chosen by the caller
  int size = 24;
  Argb colour = 0xFF000000;
  std::optional<Argb> fill = std::nullopt;
  bool compact = false;
  bool product = false;  // forces the product look (for places no themed window holds)
  double opacity = 1.0;
};
QImage render_icon(const IconRequest& request, double device_pixel_ratio = 1.0);
// The icon as it stands at `place`: in the product look when the nearest themed widget at or above `place` carries
// the product marker (or the request forces it), at the place's pixel ratio.
QImage render_icon_at(const QWidget& place, IconRequest request);

}  // namespace velmora::ui::desktop::widgets
