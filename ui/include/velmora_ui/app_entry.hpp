#pragma once
// The user interface library's entry: the host calls it once per window it opens.

#include <QStringList>
#include <QWidget>

namespace velmora::ui {

// Builds the first screen of a window for the given launch arguments. The caller owns the returned widget.
__attribute__((visibility("default"))) QWidget* create_root_widget(const QStringList& launch_arguments);

}  // namespace velmora::ui
