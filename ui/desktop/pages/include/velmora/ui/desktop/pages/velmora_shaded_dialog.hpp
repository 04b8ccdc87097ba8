#pragma once
// A product dialog made of widgets, drawn over a window: a shade covers the whole window and takes every press,
// wheel turn and key meant for what lies behind it, and the content stands centred on it. The content's own
// controls decide when it closes (there is no dismissal by the shade). UI thread only.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::desktop::pages {

class VelmoraShadedDialog final : public QWidget {
 public:
  // Covers `window` (and follows its size) until closed. `fit` gives the content's size for a window size (run on
  // every new one); none: the content's size hint, within the window less 16 on each side. The content is centred.
  VelmoraShadedDialog(QWidget* window, const common::ThemeData& theme, runtime::Scheduler& scheduler, QWidget* content,
                      std::function<QSize(QSize window)> fit = {});
  ~VelmoraShadedDialog() override;

  QWidget* content() const { return content_; }
  // Takes the dialog away (deleted on a later turn) and completes `closed()`; a second close does nothing.
  void closeDialog();
  // Completes when the dialog has been closed (or its window went away).
  runtime::Task<void> closed();
  // The shade's opacity: darker in a dark theme.
  static double shadeOpacity(bool dark) { return dark ? 0.6 : 0.4; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void place();

  bool dark_;
  QWidget* content_;
  std::function<QSize(QSize)> fit_;
  runtime::Completer<void> done_;
  bool closed_ = false;
  QPointer<QWidget> focus_before_;
};

}  // namespace velmora::ui::desktop::pages
