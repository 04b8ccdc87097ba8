#pragma once
// A tool button that keeps its drawn face: the toolbar lies over a picture that changes with every frame, and each
// frame's repaint under the toolbar repaints every button over it. The face is drawn once per look (size, pixel
// ratio, icon, text, hover, press, check, enabled, focus, style) and then copied.

#include <QPixmap>
#include <QString>
#include <QToolButton>

namespace velmora::ui::desktop::widgets {

class CachedToolButton final : public QToolButton {
 public:
  explicit CachedToolButton(QWidget* parent = nullptr) : QToolButton(parent) {}
  // How many times the face was drawn (not copied); for tests.
  int facesDrawn() const { return faces_drawn_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct FaceKey {
    QSize size;
    qreal ratio = 0;
    qint64 icon = 0;
    QString text;
    int state = -1;  // hover, press, check, enabled, focus as bits
    friend bool operator==(const FaceKey&, const FaceKey&) = default;
  };
  FaceKey faceKey() const;

  QPixmap face_;
  FaceKey face_key_;
  int faces_drawn_ = 0;
};

}  // namespace velmora::ui::desktop::widgets
