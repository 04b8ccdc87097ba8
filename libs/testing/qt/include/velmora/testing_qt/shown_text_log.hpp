#pragma once
// A log of the texts a program's widgets show, for the checks of its screens: when VELMORA_SHOWN_TEXTS names a file,
// every widget that paints appends its texts there (a label's or a button's text, a field's placeholder, a group's
// title, a tab's label, a menu's entries, the tooltip, the window title) once each, as JSON lines {"text", "class",
// "name", "window"}. Texts a widget paints itself with QPainter are not seen. Without the variable it does nothing.

namespace velmora::testing_qt {

// Call once after the QApplication exists.
void log_shown_texts_from_environment();

}  // namespace velmora::testing_qt
