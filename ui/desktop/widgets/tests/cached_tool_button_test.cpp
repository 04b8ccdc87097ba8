// The toolbar's tool button keeps its face: repaints copy it, and a new icon, hover, press, enabled state or size
// draws it again; the copied face is the face the plain button draws.

#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QPainter>
#include <QPixmap>
#include <QToolButton>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/cached_tool_button.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

QImage face(QWidget& w) { return w.grab().toImage().convertToFormat(QImage::Format_ARGB32); }

QIcon square(QColor colour) {
  QPixmap p(16, 16);
  p.fill(colour);
  return QIcon(p);
}

TEST(CachedToolButton, RepaintsCopyTheFaceUntilItsLookChanges) {
  velmora::testing_qt::qt_app();
  CachedToolButton cached;
  QToolButton plain;
  for (QToolButton* b : {static_cast<QToolButton*>(&cached), &plain}) {
    b->setFixedSize(32, 32);
    b->setIconSize(QSize(16, 16));
    b->setIcon(square(Qt::red));
  }
  EXPECT_EQ(face(cached), face(plain)) << "the kept face is the plain button's";
  const int drawn = cached.facesDrawn();
  for (int i = 0; i < 5; ++i) (void)cached.grab();
  EXPECT_EQ(cached.facesDrawn(), drawn) << "repaints copy the face";

  cached.setIcon(square(Qt::blue));
  plain.setIcon(square(Qt::blue));
  EXPECT_EQ(face(cached), face(plain));
  EXPECT_EQ(cached.facesDrawn(), drawn + 1);

  cached.setEnabled(false);
  (void)cached.grab();
  EXPECT_EQ(cached.facesDrawn(), drawn + 2);
  cached.setDown(true);
  (void)cached.grab();
  EXPECT_EQ(cached.facesDrawn(), drawn + 3);
  cached.setFixedSize(40, 40);
  (void)cached.grab();
  EXPECT_EQ(cached.facesDrawn(), drawn + 4);
  cached.setStyleSheet(QStringLiteral("QToolButton{background:green;}"));
  (void)cached.grab();
  EXPECT_EQ(cached.facesDrawn(), drawn + 5);
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets
