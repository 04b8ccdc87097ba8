#pragma once
// A row of controls that goes on in further lines when it runs out of width: each control at its size hint, left
// to right, `spacing` apart across and down; a line holds at least one control. Its height follows its width.

#include <QLayout>
#include <vector>

namespace velmora::ui::desktop::pages {

class VelmoraWrapLayout final : public QLayout {
 public:
  explicit VelmoraWrapLayout(int spacing, QWidget* parent = nullptr);
  ~VelmoraWrapLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;

 private:
  // Lays the items out in `rect` (placing them when `place`); the height used.
  int arrange(const QRect& rect, bool place) const;

  int gap_;
  std::vector<QLayoutItem*> items_;
};

}  // namespace velmora::ui::desktop::pages
