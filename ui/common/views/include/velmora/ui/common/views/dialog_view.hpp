#pragma once
// The Qt side of a window's dialogs: a layer over a widget (the window's root, or a session page) that draws the
// overlay dialog manager's entries, each behind its own dimming mask, and the window's toasts. Thin: every rule
// (which buttons, what Enter does, when a click on the mask closes) is the manager's and the description's.

#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>

#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/common/toast.hpp"

namespace velmora::ui::common::views {

class DialogLayer;

class QtOverlay final : public QWidget, public OverlayTarget {
  Q_OBJECT

 public:
  struct Look {
    std::function<const ThemeData&()> theme;
    std::function<bool()> product = [] { return false; };
    // Draws a product symbol (the icon library brings it; none: no picture).
    std::function<QPixmap(const std::string& symbol, int size, QColor color)> icon;
    // Opens a link of a dialog text in the system browser.
    std::function<void(const std::string& url)> openUrl;
    // The platform asks for reduced motion: spinners and moving bars are drawn still.
    std::function<bool()> reduceMotion;
  };
  // Covers `host` (and follows its size); its layers lie above everything the host shows.
  QtOverlay(QWidget* host, Look look);
  ~QtOverlay() override;

  void insert(DialogEntry& entry) override;
  void remove(DialogEntry& entry) override;
  void rebuild(DialogEntry& entry) override;
  bool dark() const override;

  // Draws the toasts of `layer` above the dialogs.
  void showToasts(ToastLayer& layer);

  // The layer of an entry (tests press its widgets).
  DialogLayer* layerOf(const DialogEntry& entry) const;
  const Look& look() const { return look_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void relayout();
  void update_toasts(const std::vector<Toast>& toasts);

  QPointer<QWidget> host_;
  Look look_;
  std::map<const DialogEntry*, DialogLayer*> layers_;
  // The layer of the last closed dialog, kept hidden for the next one: a dialog then costs no new full-size widget
  // (made, styled and destroyed each time otherwise).
  QPointer<DialogLayer> spare_;
  QWidget* toast_area_ = nullptr;
  runtime::Subscription toast_subscription_;
};

// One dialog's full-size layer: its mask and its card.
class DialogLayer final : public QWidget {
  Q_OBJECT

 public:
  DialogLayer(QtOverlay& overlay, DialogEntry& entry);
  ~DialogLayer() override;
  void render();
  QWidget* card() const { return card_; }
  DialogEntry& entry() const { return *entry_; }
  // Takes the next dialog (a kept layer), or lets its closed one go (its card goes on the next turn).
  void attach(DialogEntry& entry);
  void release();
  // The widgets of one build that outlive it (the fields' editors) and the key handlers of the fields.
  struct Cache;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place_card();

  QtOverlay& overlay_;
  DialogEntry* entry_;  // null while kept for the next dialog
  QWidget* card_ = nullptr;
  double frame_radius_ = 0;
  // A product card's content and the width it is laid out at; a window too narrow for it narrows it.
  QPointer<QWidget> fixed_content_;
  int fixed_width_ = 0, fixed_sides_ = 0;
  std::unique_ptr<Cache> cache_;
};

}  // namespace velmora::ui::common::views
