#pragma once
// The toolbar drawn as one kept picture. The toolbar lies over the remote picture, and every frame repaints what
// lies over it: without a kept picture each frame would draw the bar's surface, its borders and every button again.
// The bar's paint draws the kept picture instead, and its own widgets paint nothing while it is valid. The picture
// is drawn again only when something it shows changed: a widget added, moved, resized, shown or hidden, a button's
// hover, press, check, focus, icon or text, a label's text or picture, a style, palette, font, enabled or
// activation change. While a widget of the bar carries a graphics effect (the drag hides the group by one) the bar
// is painted as usual. UI thread only.

#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <vector>

class QPainter;

namespace velmora::ui::desktop::widgets {

class BarPaintCache final : public QObject {
 public:
  // `bar` calls `paint` at the start of its paint event.
  explicit BarPaintCache(QWidget* bar);

  // Draws the kept picture, after drawing it again when what it shows changed.
  void paint(QPainter& painter);
  // The kept picture as the bar looks now (drawn again first when needed); null while an effect turns it off.
  QPixmap current();
  // Off: the bar's paint draws nothing though its widgets still paint nothing (a transition shows the picture).
  void setPictureShown(bool shown);
  // How many times the picture was drawn from the widgets (not copied); for tests and the benchmark.
  int picturesDrawn() const { return pictures_drawn_; }
  bool active() const { return active_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::vector<int64_t> signature() const;
  std::vector<QWidget*> parts() const;
  void drawPicture(const std::vector<QWidget*>& parts);
  void setPartsBackgroundsSuppressed(bool suppressed);
  // Brings the picture up to date; false while an effect turns it off.
  bool ensurePicture();

  QWidget* bar_;
  QPixmap picture_;
  std::vector<int64_t> signature_;
  std::vector<QPointer<QWidget>> watched_;
  int64_t generation_ = 0;
  int pictures_drawn_ = 0;
  bool drawing_ = false;  // the widgets paint into the picture
  bool active_ = false;   // the picture stands in for the widgets
  bool shown_ = true;
};

}  // namespace velmora::ui::desktop::widgets
