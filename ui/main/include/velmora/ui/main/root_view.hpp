#pragma once
// The root view of a window: the window's home view inside its theme. The theme is the window's upstream theme
// in the engine's theme mode, with the product look laid over it when the app is the product; it is applied
// again whenever the mode changes. The main window's root also listens to the left Shift key, and every root
// reports changes of the platform's brightness.

#include <QPointer>
#include <QWidget>
#include <functional>

#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/runtime/observable.hpp"

namespace velmora::ui::main {

class RootView : public QWidget {
  Q_OBJECT

 public:
  struct Options {
    QString title;
    bool product_look = false;
    // The main window's key listener: the left Shift key going down (true) and up (false).
    std::function<void(bool)> on_left_shift;
    // The platform's brightness changed.
    std::function<void()> on_brightness_change;
  };

  // Takes `home` (none: an empty container).
  RootView(common::MyTheme& theme, QWidget* home, Options options);
  ~RootView() override;

  QWidget* home() const { return home_.data(); }
  const common::ThemeData& drawn_theme() const { return drawn_; }
  const QString& title() const { return options_.title; }

  // The whole window drawn again (the windows' rebuild request): the theme applied anew and every view below
  // repolished and repainted, also those that do not listen to the state that changed.
  void rebuild();

  // The left Shift key, as the platforms report it.
  static bool is_left_shift(const class QKeyEvent& event);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void apply();

  common::MyTheme& theme_;
  QPointer<QWidget> home_;
  Options options_;
  common::ThemeData drawn_;
  runtime::Subscription mode_subscription_;
};

}  // namespace velmora::ui::main
