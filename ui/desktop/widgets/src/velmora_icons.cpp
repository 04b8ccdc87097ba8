/*
 * Turns icon requests into images, either from the line symbols or from the Material Icons font.
 * Glyph names, private font code points and asset paths are first mapped to symbol names;
 * symbol_svg() wraps the matching fragment in an SVG document, and render_symbol() paints that at
 * device resolution. render_icon() chooses between the two sources and falls back to the font when
 * no symbol fits. Sizes are logical and multiplied by the device pixel ratio, and a drawing that
 * cannot be made comes back as a transparent image, not as an error.
 */
#include <QPainter>
#include <QSvgRenderer>
#include <QWidget>
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <tuple>

#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/ui/common/views/qt_theme.hpp"

#include <QFontDatabase>
#include <QFontMetrics>

namespace velmora::ui::desktop::widgets {

namespace {

// Standard glyphs (by their Material names) and their symbols.
const std::map<std::string_view, std::string_view>& glyph_table() {
  // Built once, on first use. Keys and values are views of string literals, so they outlive the
  // temporary rows they are read from.
  static const std::map<std::string_view, std::string_view> table = [] {
    // Rows are grouped by symbol because that is easier to maintain; the loop below turns them
    // round into one entry per glyph. Each symbol named here needs a row in the symbol table, or
    // render_icon() falls back to the font.
    const std::pair<std::string_view, std::vector<std::string_view>> rows[] = {
        {"terminal", {"terminal", "terminal_outlined"}},
        {"copy", {"content_copy", "content_copy_outlined"}},
        {"arrowRight", {"arrow_forward", "arrow_forward_rounded", "arrow_forward_sharp"}},
        {"arrowLeft", {"arrow_back", "reply"}},
        {"trash", {"delete", "delete_outline", "delete_outline_rounded", "delete_rounded"}},
        {"chevronRight", {"arrow_forward_ios", "arrow_right", "chevron_right", "chevron_right_rounded",
                          "keyboard_arrow_right", "keyboard_arrow_right_rounded"}},
        {"chevronLeft", {"arrow_left", "chevron_left"}},
        {"chevronUp", {"keyboard_arrow_up_rounded", "expand_less"}},
        {"chevronDown", {"keyboard_arrow_down_rounded", "expand_more", "expand_more_sharp", "arrow_drop_down"}},
        {"more", {"keyboard_control", "more_vert"}},
        {"edit", {"edit", "edit_outlined", "edit_rounded"}},
        {"pause", {"pause_circle_filled"}},
        {"video", {"videocam_outlined", "videocam_rounded"}},
        {"file", {"assignment_rounded"}},
        {"block", {"block"}},
        {"phone", {"call_rounded", "call_end_rounded"}},
        {"phoneOff", {"phone_disabled_rounded"}},
        {"folder", {"create_new_folder", "drive_file_move_outlined"}},
        {"keyboard", {"keyboard"}},
        {"unlink", {"link_off_rounded"}},
        {"link", {"link", "link_outlined"}},
        {"shield", {"security_rounded", "security_sharp", "admin_panel_settings", "verified_user_outlined",
                    "shield_outlined", "enhanced_encryption", "enhanced_encryption_outlined"}},
        {"upload", {"upload_file_rounded"}},
        {"download", {"download_rounded"}},
        {"volume", {"volume_up_rounded"}},
        {"chat", {"chat"}},
        {"monitor", {"computer", "computer_outlined", "desktop_mac", "desktop_mac_rounded", "desktop_windows",
                     "desktop_windows_outlined", "desktop_windows_sharp", "display_settings_outlined"}},
        {"devices", {"devices_other", "devices_rounded"}},
        {"connect", {"swap_horiz_rounded"}},
        {"settings", {"settings", "settings_outlined", "tune_rounded", "build", "build_outlined"}},
        {"home", {"home", "home_outlined"}},
        {"search", {"search"}},
        {"refresh", {"refresh", "refresh_rounded", "restart_alt_rounded", "settings_backup_restore_rounded"}},
        {"plus", {"add"}},
        {"minus", {"remove"}},
        {"close", {"close", "close_rounded", "clear", "cancel"}},
        {"check", {"check", "done", "done_rounded"}},
        {"checkCircle", {"check_circle", "check_circle_rounded"}},
        {"circle", {"radio_button_off_rounded"}},
        {"checklist", {"checklist"}},
        {"lock", {"lock", "lock_outline", "password_rounded"}},
        {"unlock", {"lock_open", "no_encryption_outlined"}},
        {"user", {"person", "person_outline", "account_circle_outlined"}},
        {"users", {"manage_accounts_outlined"}},
        {"info", {"info", "info_outline", "info_outline_rounded"}},
        {"help", {"help_outline", "help_outline_outlined"}},
        {"warning", {"warning", "warning_rounded", "warning_amber_rounded", "warning_amber_sharp", "error",
                     "error_outline"}},
        {"eye", {"visibility"}},
        {"eyeOff", {"visibility_off"}},
        {"hourglass", {"hourglass_top"}},
        {"network", {"lan_outlined", "network_ping_outlined"}},
        {"palette", {"palette_outlined"}},
        {"service", {"dns_outlined", "miscellaneous_services_outlined"}},
        {"window", {"web_asset_outlined"}},
        {"printer", {"print", "print_outlined"}},
        {"expand", {"fullscreen", "fit_screen"}},
        {"contract", {"fullscreen_exit"}},
        {"drag", {"drag_handle", "drag_indicator"}},
        {"key", {"key"}},
        {"mouse", {"mouse"}},
    };
    std::map<std::string_view, std::string_view> out;
    for (const auto& [symbol, glyphs] : rows) {
      // emplace keeps an existing entry, so a glyph listed under two symbols would go to the
      // earlier row.
      for (std::string_view glyph : glyphs) out.emplace(glyph, symbol);
    }
    return out;
  }();
  return table;
}

// Cuts at the last slash: "icons/close.svg" gives "close.svg", and a path without a slash comes
// back whole. The result is a view into the argument and lives only as long as its text.
std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since an empty one matches at every
// position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::optional<std::string_view> symbol_fragment(std::string_view name) {
  const auto table = symbol_table();
  // lower_bound gives the first name that is not smaller, which need not be the one asked for:
  // "arrow" lands on "arrowLeft". The comparison after it rejects such near hits.
  const auto it = std::lower_bound(table.begin(), table.end(), name,
                                   [](const SymbolDrawing& d, std::string_view n) { return d.name < n; });
  if (it == table.end() || it->name != name) return std::nullopt;
  return it->fragment;
}

// Matches the full glyph name, style suffix included. "home_outlined" is listed and gives "home",
// while "home_rounded" is not and gives nothing; suffixes are stripped only in
// render_standard_glyph().
std::optional<std::string> glyph_symbol(std::string_view glyph) {
  const auto& table = glyph_table();
  const auto it = table.find(glyph);
  if (it == table.end()) return std::nullopt;
  return std::string(it->second);
}

// Maps icons from private fonts, where a code point means something only together with its family.
// Tabbar is decided code by code and gives nothing for an unlisted one. PeerSearchbar treats every
// code but one as "close", and the last three families ignore the code point altogether.
std::optional<std::string> font_symbol(std::string_view family, char32_t code_point) {
  if (family == "Tabbar") {
    switch (code_point) {
      case 0xE606: return "expand";
      case 0xE607: return "contract";
      case 0xE668: return "close";
      case 0xE609: return "minus";
      case 0xE664: return "plus";
      case 0xE628: return "menu";
      default: return std::nullopt;
    }
  }
  if (family == "PeerSearchbar") return code_point == 0xE6A4 ? "search" : "close";
  if (family == "AddressBook") return "book";
  if (family == "DeviceGroup") return "devices";
  if (family == "More") return "more";
  return std::nullopt;
}

// Only the file name counts, so the same file in another directory gives the same symbol. An
// unlisted file gives no value and leaves the choice to the caller, unlike toolbarSymbol(), which
// has a default.
std::optional<std::string> asset_symbol(std::string_view asset_path) {
  static const std::map<std::string_view, std::string_view> table = {
      {"refresh.svg", "refresh"}, {"close.svg", "close"},   {"transfer.svg", "connect"}, {"arrow.svg", "arrowRight"},
      {"search.svg", "search"},   {"home.svg", "home"},     {"folder_new.svg", "folderNew"}, {"trash.svg", "trash"},
      {"dots.svg", "more"},       {"file.svg", "file"},     {"folder.svg", "folder"}};
  const auto it = table.find(file_name(asset_path));
  if (it == table.end()) return std::nullopt;
  return std::string(it->second);
}

// Compares the bare file name exactly, so the directory is ignored but letter case is not.
bool is_status_asset(std::string_view asset_path) {
  const std::string_view name = file_name(asset_path);
  return name == "truetrue.svg" || name == "truefalse.svg" || name == "falsetrue.svg" || name == "falsefalse.svg";
}

// Always yields a name that has a drawing: several files share one symbol, such as the two call
// images with "phone", and an unlisted file becomes "settings".
std::string toolbarSymbol(std::string_view asset_path) {
  static const std::map<std::string_view, std::string_view> table = {
      {"pinned.svg", "pin"},      {"unpinned.svg", "unpin"},        {"actions.svg", "power"},
      {"actions_mobile.svg", "power"}, {"display.svg", "monitor"},   {"keyboard_mouse.svg", "keyboard"},
      {"chat.svg", "chat"},       {"message_24dp_5F6368.svg", "chat"}, {"voice_call.svg", "phone"},
      {"call_wait.svg", "phone"}, {"rec.svg", "record"},            {"close.svg", "close"},
      {"screen.svg", "monitor"},  {"display_switcher.svg", "monitor"}};
  const auto it = table.find(file_name(asset_path));
  return it == table.end() ? std::string("settings") : std::string(it->second);
}

// Gives a tighter view box, as left, top, width and height on the 24-unit grid, for the symbols
// that have one. "download" spans 17.8 by 19.8 units instead of 24 by 24, so the same drawing
// comes out about 1.21 times larger in a square image. For other names the compact flag changes
// nothing.
std::optional<std::string_view> compact_frame(std::string_view name) {
  if (name == "download") return "3.1 2.1 17.8 19.8";
  if (name == "refresh") return "3.5 3.1 17.4 18.1";
  if (name == "check") return "4.1 5.1 15.8 11.8";
  return std::nullopt;
}

// Writes the six colour digits from the highest down and leaves out alpha: 0xFF102030 becomes
// "#102030". render_symbol() applies the alpha of the stroke colour later, as painter opacity. The
// shifted value still carries the higher bits, so hex_digit has to go by the low four.
std::string svg_colour(Argb colour) {
  std::string out = "#";
  for (int shift = 20; shift >= 0; shift -= 4) out.push_back(velmora::hex_digit(colour >> shift));
  return out;
}

// Gives nothing for a name without a drawing, which render_symbol() turns into a transparent
// image.
std::optional<std::string> symbol_svg(std::string_view name, Argb colour, std::optional<Argb> fill, bool compact) {
  const auto fragment = symbol_fragment(name);
  if (!fragment) return std::nullopt;
  const std::string stroke = svg_colour(colour);
  const auto frame = compact ? compact_frame(name) : std::nullopt;
  std::string body(*fragment);
  // Works on a copy, as the fragment itself belongs to the constant table. The colour is written
  // in directly, so solid parts take it without depending on how the renderer resolves
  // currentColor.
  replace_all(body, "currentColor", stroke);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"";
  svg += frame ? std::string(*frame) : std::string("0 0 24 24");
  svg += "\" preserveAspectRatio=\"";
  svg += frame ? "xMinYMid" : "xMidYMid";
  // A fill on the root reaches every shape that has none of its own; "none" leaves bare outlines.
  // The stroke width is in grid units, so lines grow with the icon: 1.7 units are 3.4 pixels in a
  // 48 pixel image with the full 24-unit box.
  svg += "\" fill=\"" + (fill ? svg_colour(*fill) : std::string("none")) + "\" color=\"" + stroke + "\" stroke=\"" +
         stroke + "\" stroke-width=\"1.7\" stroke-linecap=\"round\" stroke-linejoin=\"round\">" + body + "</svg>";
  return svg;
}

QImage render_symbol(std::string_view name, int size, Argb colour, std::optional<Argb> fill, bool compact,
                     double opacity, double device_pixel_ratio) {
  // The product is cut to whole pixels, so size 15 at a ratio of 1.25 gives 18, not 19. The lower
  // bound of 1 keeps a size of zero or less from making a null image that cannot be painted on.
  const int pixels = std::max(1, static_cast<int>(size * device_pixel_ratio));
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const auto svg = symbol_svg(name, colour, fill, compact);
  if (!svg) return image;
  QSvgRenderer renderer(QByteArray(svg->data(), static_cast<qsizetype>(svg->size())));
  if (!renderer.isValid()) return image;
  // The view box kept whole inside the square ("meet"): centred, or at the left for a compact frame.
  const QRectF box = renderer.viewBoxF();
  // For a compact "download" at 24 pixels the height decides: 24 / 19.8 is about 1.21, so the
  // drawing is about 21.6 wide and 24 high, and the spare 2.4 pixels stay at the right.
  const double scale = std::min(pixels / box.width(), pixels / box.height());
  const double w = box.width() * scale, h = box.height() * scale;
  const double x = compact && compact_frame(name) ? 0 : (pixels - w) / 2;
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // One opacity covers the whole drawing, fill included: alpha 0x80 with opacity 0.5 gives about
  // 0.25. The alpha of the fill colour itself is not used.
  painter.setOpacity(std::clamp(((colour >> 24) / 255.0) * opacity, 0.0, 1.0));
  renderer.render(&painter, QRectF(x, (pixels - h) / 2, w, h));
  painter.end();
  // Set only after painting, because the coordinates above are device pixels; an image that
  // already had a ratio would make the painter scale them again.
  image.setDevicePixelRatio(device_pixel_ratio);
  return image;
}

bool standard_glyphs_available() {
  // The font list is read on the first call and the answer kept, so the font must be registered
  // before then; adding it later changes nothing.
  static const bool available = QFontDatabase::families().contains(QStringLiteral("Material Icons"));
  return available;
}

QImage render_standard_glyph(std::string_view glyph, int size, Argb colour, double device_pixel_ratio) {
  const int pixels = std::max(1, static_cast<int>(size * device_pixel_ratio));
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  if (glyph.empty() || !standard_glyphs_available()) return image;
  std::string name(glyph);
  // The font is asked for the plain name, so one style suffix is removed: "help_outline_outlined"
  // becomes "help_outline", whose own ending stays.
  for (const std::string_view variant : {std::string_view("_outlined"), std::string_view("_rounded"), std::string_view("_sharp")}) {
    // The strict size test keeps a name that is nothing but a suffix, so the text is never empty
    // when its first character is read below.
    if (name.size() > variant.size() && name.ends_with(variant)) {
      name.resize(name.size() - variant.size());
      break;
    }
  }
  QFont font(QStringLiteral("Material Icons"));
  font.setPixelSize(pixels);
  font.setStyleStrategy(QFont::NoFontMerging);  // a name the font does not know must not turn into letters
  const QString text = QString::fromStdString(name);
  // The font size is the image size in device pixels, so both can be compared directly: at 24
  // pixels, text wider than 36 is taken for spelled-out letters and the image stays transparent.
  QFontMetrics metrics(font);
  // The font draws a known name as one ligature glyph about as wide as high; letters would be far wider.
  if (!metrics.inFontUcs4(static_cast<uint>(text.at(0).unicode())) || metrics.horizontalAdvance(text) > pixels * 3 / 2) {
    return image;
  }
  QPainter painter(&image);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(font);
  painter.setPen(QColor::fromRgba(colour));
  painter.drawText(QRect(0, 0, pixels, pixels), Qt::AlignCenter, text);
  painter.end();
  image.setDevicePixelRatio(device_pixel_ratio);
  return image;
}

// In the product look an explicit symbol wins over the one mapped from the glyph. If that explicit
// symbol has no drawing, the glyph's own symbol is not tried; the request goes straight on to the
// font.
QImage render_icon(const IconRequest& request, double device_pixel_ratio) {
  if (request.product) {
    std::optional<std::string> name = request.symbol;
    if (!name && request.glyph) name = glyph_symbol(*request.glyph);
    if (name && symbol_fragment(*name)) {
      return render_symbol(*name, request.size, request.colour, request.fill, request.compact, request.opacity,
                           device_pixel_ratio);
    }
  }
  // A request without a glyph passes an empty name here and gets a transparent image.
  QImage glyph = render_standard_glyph(request.glyph.value_or(std::string()), request.size, request.colour,
                                       device_pixel_ratio);
  if (request.opacity < 1.0) {
    QImage faded(glyph.size(), QImage::Format_ARGB32_Premultiplied);
    faded.fill(Qt::transparent);
    QPainter painter(&faded);
    painter.setOpacity(std::clamp(request.opacity, 0.0, 1.0));
    painter.drawImage(0, 0, glyph);
    painter.end();
    faded.setDevicePixelRatio(device_pixel_ratio);
    return faded;
  }
  return glyph;
}

// Takes the request by value because it changes the flag. The surroundings can only switch the
// product look on; a request that already asks for it keeps it anywhere.
QImage render_icon_at(const QWidget& place, IconRequest request) {
  request.product = request.product || common::views::in_product_look(place);
  return render_icon(request, place.devicePixelRatioF());
}

QPixmap symbol_pixmap(std::string_view name, int size, Argb colour) {
  // Drawn once per name, size and colour: screens built anew at each visit ask for the same few symbols, and each
  // drawing parses its SVG document. Pixmaps belong to the UI thread, and so does this cache.
  static std::map<std::tuple<std::string, int, Argb>, QPixmap> drawn;
  // The remaining render_symbol() arguments keep their defaults here, so the key need not hold
  // them. Passing one of them through would mean adding it to the key, or different drawings would
  // share an entry.
  auto key = std::make_tuple(std::string(name), size, colour);
  if (auto found = drawn.find(key); found != drawn.end()) return found->second;
  // At 512 entries the whole cache is dropped instead of tracking which were used last. Pixmaps
  // handed out earlier stay valid, since QPixmap shares its data by reference count.
  if (drawn.size() >= 512) drawn.clear();
  QPixmap pixmap = QPixmap::fromImage(render_symbol(name, size, colour));
  drawn.emplace(std::move(key), pixmap);
  return pixmap;
}

}  // namespace velmora::ui::desktop::widgets
