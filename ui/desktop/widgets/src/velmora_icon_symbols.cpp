// The product's line symbols: each is the inner elements of a drawing on a 24 by 24 grid, stroked by the svg root
// the icon control builds around it (no fill of its own; "currentColor" is replaced by the stroke colour).

#include "velmora/ui/desktop/widgets/velmora_icons.hpp"

#include <algorithm>
#include <array>

namespace velmora::ui::desktop::widgets {

namespace {

// Rows must stay in ascending byte order of their names, because symbol_fragment() finds them by
// binary search; a row out of place can make itself or others unfindable. Capitals sort before
// small letters and a prefix before its extensions, hence check, checkCircle, checklist. The array
// size has to follow the number of rows: too small does not compile, too large leaves
// value-initialised rows at the end, out of order. Fragments go into the document unescaped, so
// each must be well-formed XML by itself.
constexpr std::array<SymbolDrawing, 77> kSymbols{{
    {"activity", R"(<rect x="3" y="3" width="18" height="18" rx="4"/><path d="m5 13 4-1 2-5 3 10 2-4h3"/>)"},
    {"arrowLeft", R"(<path d="M19 12H5"/><path d="m11 6-6 6 6 6"/>)"},
    {"arrowRight", R"(<path d="M5 12h14"/><path d="m13 6 6 6-6 6"/>)"},
    {"audioWave", R"(<path d="M3 11v2M7 8v8M11 4v16M15 7v10M19 10v4"/>)"},
    {"block", R"(<circle cx="12" cy="12" r="9"/><path d="m5.6 5.6 12.8 12.8"/>)"},
    {"book", R"(<path d="M5 4.5A1.5 1.5 0 0 1 6.5 3H19v15H6.5A1.5 1.5 0 0 0 5 19.5z"/><path d="M5 19.5A1.5 1.5 0 0 0 6.5 21H19v-3"/>)"},
    {"chat", R"(<path d="M5 4h14a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2h-9l-5 4v-4a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2z"/>)"},
    {"check", R"(<path d="m5 12.5 4.5 4.5L19 7"/>)"},
    {"checkCircle", R"(<circle cx="12" cy="12" r="9"/><path d="m8 12.5 2.8 2.8 5.7-5.8"/>)"},
    {"checklist", R"(<path d="M11 6h9M11 12h9M11 18h9"/><path d="m3.5 6 1.5 1.5 3-3"/><path d="m3.5 12 1.5 1.5 3-3"/><path d="m3.5 18 1.5 1.5 3-3"/>)"},
    {"chevronDown", R"(<path d="m6 9 6 6 6-6"/>)"},
    {"chevronLeft", R"(<path d="m15 6-6 6 6 6"/>)"},
    {"chevronRight", R"(<path d="m9 6 6 6-6 6"/>)"},
    {"chevronUp", R"(<path d="m6 15 6-6 6 6"/>)"},
    {"circle", R"(<circle cx="12" cy="12" r="9"/>)"},
    {"clock", R"(<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3.5 2"/>)"},
    {"close", R"(<path d="M6 6l12 12M18 6 6 18"/>)"},
    {"connect", R"(<path d="M4 8h15"/><path d="m15 4 4 4-4 4"/><path d="M20 16H5"/><path d="m9 12-4 4 4 4"/>)"},
    {"contract", R"(<path d="M9 4v5H4M15 4v5h5M9 20v-5H4M15 20v-5h5"/>)"},
    {"copy", R"(<rect x="8" y="8" width="12" height="12" rx="2"/><path d="M16 8V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h2"/>)"},
    {"devices", R"(<rect x="3" y="4" width="12" height="10" rx="1.5"/><path d="M6.5 18h5M9 14v4"/><rect x="17" y="8" width="4" height="11" rx="1"/>)"},
    {"download", R"(<path d="M12 4v11"/><path d="m7 10 5 5 5-5"/><path d="M5 20h14"/>)"},
    {"drag", R"(<path d="M5 9h14M5 15h14"/>)"},
    {"edit", R"(<path d="M4 20v-4L15.5 4.5a2.1 2.1 0 0 1 3 0l1 1a2.1 2.1 0 0 1 0 3L8 20z"/><path d="m13.5 6.5 4 4"/>)"},
    {"expand", R"(<path d="M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5"/>)"},
    {"eye", R"(<path d="M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z"/><circle cx="12" cy="12" r="3"/>)"},
    {"eyeOff", R"(<path d="M10.6 5.6a8.6 8.6 0 0 1 1.4-.1c6 0 9.5 6.5 9.5 6.5a16 16 0 0 1-2.6 3.4"/><path d="M6.6 7.1C4 8.9 2.5 12 2.5 12s3.5 6.5 9.5 6.5a8.9 8.9 0 0 0 4.6-1.3"/><path d="M9.9 9.9a3 3 0 0 0 4.2 4.2"/><path d="m3 3 18 18"/>)"},
    {"file", R"(<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>)"},
    {"folder", R"(<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>)"},
    {"folderNew", R"(<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/><path d="M12 10v6M9 13h6"/>)"},
    {"help", R"(<circle cx="12" cy="12" r="9"/><path d="M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 .9-1 1.6v.6"/><path d="M12 17h.01"/>)"},
    {"home", R"(<path d="M4 11 12 4l8 7"/><path d="M6 9.5V20h12V9.5"/><path d="M10 20v-5h4v5"/>)"},
    {"hourglass", R"(<path d="M7 3h10M7 21h10"/><path d="M8 3v3a4 4 0 0 0 1.6 3.2L12 11l2.4-1.8A4 4 0 0 0 16 6V3"/><path d="M8 21v-3a4 4 0 0 1 1.6-3.2L12 13l2.4 1.8A4 4 0 0 1 16 18v3"/>)"},
    {"info", R"(<circle cx="12" cy="12" r="9"/><path d="M12 11v6"/><path d="M12 7.5h.01"/>)"},
    {"key", R"(<circle cx="8" cy="15" r="4"/><path d="m11 12 9-9"/><path d="m17 6 3 3"/><path d="m14.5 8.5 2 2"/>)"},
    {"keyboard", R"(<rect x="2.5" y="6" width="19" height="12" rx="2"/><path d="M6 10h.01M10 10h.01M14 10h.01M18 10h.01M7 14h10"/>)"},
    {"laptop", R"(<rect x="4.5" y="5" width="15" height="10" rx="1.5"/><path d="M2.5 19h19"/>)"},
    {"link", R"(<path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1"/><path d="M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"/>)"},
    {"lock", R"(<rect x="5" y="10.5" width="14" height="10" rx="2"/><path d="M8 10.5v-3a4 4 0 0 1 8 0v3"/><path d="M12 14.5v2"/>)"},
    {"menu", R"(<path d="M4 6h16M4 12h16M4 18h16"/>)"},
    {"microphone", R"(<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0"/><path d="M12 17.5V21"/>)"},
    {"microphoneOff", R"(<path d="M15 9.3V6a3 3 0 0 0-5.8-1"/><path d="M9 9v2a3 3 0 0 0 4.6 2.5"/><path d="M18.5 11a6.5 6.5 0 0 1-.9 3.3M5.5 11a6.5 6.5 0 0 0 10.4 5.2"/><path d="M12 17.5V21"/><path d="m3 3 18 18"/>)"},
    {"minus", R"(<path d="M5 12h14"/>)"},
    {"monitor", R"(<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8M12 16v4"/>)"},
    {"more", R"(<circle cx="6" cy="12" r="1.3" fill="currentColor"/><circle cx="12" cy="12" r="1.3" fill="currentColor"/><circle cx="18" cy="12" r="1.3" fill="currentColor"/>)"},
    {"mouse", R"(<rect x="6" y="3" width="12" height="18" rx="6"/><path d="M12 7v4"/>)"},
    {"network", R"(<rect x="9" y="3" width="6" height="5" rx="1"/><rect x="3" y="16" width="6" height="5" rx="1"/><rect x="15" y="16" width="6" height="5" rx="1"/><path d="M12 8v4M6 16v-4h12v4"/>)"},
    {"palette", R"(<path d="M12 3a9 9 0 0 0 0 18c1.1 0 1.7-.8 1.7-1.7 0-.5-.2-.9-.5-1.2-.3-.4-.5-.8-.5-1.2 0-.9.8-1.7 1.7-1.7H16a5 5 0 0 0 5-5c0-4.1-4-7.2-9-7.2z"/><circle cx="7.5" cy="11.5" r="1" fill="currentColor"/><circle cx="10" cy="7.5" r="1" fill="currentColor"/><circle cx="14.5" cy="7.5" r="1" fill="currentColor"/>)"},
    {"pause", R"(<path d="M9 6v12M15 6v12"/>)"},
    {"phone", R"(<path d="M5 4h3.5L10 8 8 9.5a11 11 0 0 0 6.5 6.5l1.5-2 4 1.5V19a1.5 1.5 0 0 1-1.5 1.5A15.5 15.5 0 0 1 3.5 5.5 1.5 1.5 0 0 1 5 4z"/>)"},
    {"phoneOff", R"(<path d="M5 4h3.5L10 8 8 9.5a11 11 0 0 0 6.5 6.5l1.5-2 4 1.5V19a1.5 1.5 0 0 1-1.5 1.5A15.5 15.5 0 0 1 3.5 5.5 1.5 1.5 0 0 1 5 4z"/><path d="m3 3 18 18"/>)"},
    {"pin", R"(<path d="M9 3h6l-1 6 3 3v2H7v-2l3-3z"/><path d="M12 14v7"/>)"},
    {"plus", R"(<path d="M12 5v14M5 12h14"/>)"},
    {"power", R"(<path d="M12 3v8"/><path d="M7.1 6.6a7 7 0 1 0 9.8 0"/>)"},
    {"printer", R"(<path d="M7 8V3h10v5"/><rect x="3" y="8" width="18" height="9" rx="2"/><path d="M7 14h10v7H7z"/>)"},
    {"record", R"(<circle cx="12" cy="12" r="9"/><circle cx="12" cy="12" r="4" fill="currentColor"/>)"},
    {"refresh", R"(<path d="M20 12a8 8 0 1 1-2.3-5.7"/><path d="M20 4v5h-5"/>)"},
    {"search", R"(<circle cx="11" cy="11" r="6.5"/><path d="m16 16 4.5 4.5"/>)"},
    {"service", R"(<rect x="3" y="4" width="18" height="6" rx="1.5"/><rect x="3" y="14" width="18" height="6" rx="1.5"/><path d="M7 7h.01M7 17h.01"/>)"},
    {"settings", R"(<circle cx="12" cy="12" r="3"/><circle cx="12" cy="12" r="6.8"/><path d="M12 2.8v2.4M12 18.8v2.4M21.2 12h-2.4M5.2 12H2.8M18.5 5.5l-1.7 1.7M7.2 16.8l-1.7 1.7M18.5 18.5l-1.7-1.7M7.2 7.2 5.5 5.5"/>)"},
    {"shield", R"(<path d="M12 3 5 6v5c0 4.5 3 8.3 7 10 4-1.7 7-5.5 7-10V6z"/>)"},
    {"star", R"(<path d="m12 3.5 2.6 5.3 5.9.9-4.3 4.1 1 5.8-5.2-2.7-5.2 2.7 1-5.8-4.3-4.1 5.9-.9z"/>)"},
    {"terminal", R"(<rect x="3" y="4" width="18" height="16" rx="2"/><path d="m7 9 3 3-3 3"/><path d="M12 15h5"/>)"},
    {"trash", R"(<path d="M4 7h16"/><path d="M9 7V4h6v3"/><path d="m6 7 1 13h10l1-13"/><path d="M10 11v5M14 11v5"/>)"},
    {"unlink", R"(<path d="m15.5 13.5 3-3a4 4 0 0 0-5.7-5.7l-1.8 1.8"/><path d="m8.5 10.5-3 3a4 4 0 0 0 5.7 5.7l1.8-1.8"/><path d="m4 4 16 16"/>)"},
    {"unlock", R"(<rect x="5" y="10.5" width="14" height="10" rx="2"/><path d="M8 10.5v-3a4 4 0 0 1 7.7-1.5"/><path d="M12 14.5v2"/>)"},
    {"unpin", R"(<path d="M9 3h6l-1 6 3 3v2H7v-2l3-3z"/><path d="M12 14v7"/><path d="m3 3 18 18"/>)"},
    {"upload", R"(<path d="M12 16V5"/><path d="m7 10 5-5 5 5"/><path d="M5 20h14"/>)"},
    {"user", R"(<circle cx="12" cy="8" r="4"/><path d="M4.5 20.5a7.5 7.5 0 0 1 15 0"/>)"},
    {"users", R"(<circle cx="9" cy="8" r="3.5"/><path d="M2.5 20a6.5 6.5 0 0 1 13 0"/><path d="M15.5 4.7a3.5 3.5 0 0 1 0 6.6"/><path d="M18 14.2a6.5 6.5 0 0 1 3.5 5.8"/>)"},
    {"video", R"(<rect x="3" y="6" width="12.5" height="12" rx="2"/><path d="m15.5 10.5 5.5-3v9l-5.5-3"/>)"},
    {"volume", R"(<path d="M4 9.5h3.5L12 5.5v13l-4.5-4H4z"/><path d="M15.5 9a4 4 0 0 1 0 6M18 6.5a7.5 7.5 0 0 1 0 11"/>)"},
    {"volumeOff", R"(<path d="M4 9.5h3.5L12 5.5v13l-4.5-4H4z"/><path d="m16 9.5 5 5M21 9.5l-5 5"/>)"},
    {"warning", R"(<path d="M12 4 2.8 19.5h18.4z"/><path d="M12 10v4.5"/><path d="M12 17.2h.01"/>)"},
    {"window", R"(<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M3 9h18"/><path d="M6.5 6.5h.01M9 6.5h.01"/>)"},
    {"workspaceNext", R"(<rect x="3" y="5" width="12" height="14" rx="2"/><path d="m18 8 3 4-3 4"/>)"},
    {"workspacePrevious", R"(<rect x="9" y="5" width="12" height="14" rx="2"/><path d="m6 8-3 4 3 4"/>)"},
}};

}  // namespace

// The span points at an array with static storage, so it and the fragments taken from it stay
// valid for the whole run and callers may keep views without copying. In the drawings, a tiny
// segment such as h.01 shows as a dot only because symbol_svg() sets round line caps on the root.
// Shapes without a fill attribute inherit the root's fill, while those marked currentColor stay
// solid in the stroke colour, as the three discs of "more" do.
std::span<const SymbolDrawing> symbol_table() { return kSymbols; }

}  // namespace velmora::ui::desktop::widgets
