#include "velmora/ui/desktop/widgets/velmora_permission_board.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <array>
#include <string_view>

#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/desktop/widgets/velmora_session_layout.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

namespace velmora::ui::desktop::widgets {

std::string velmoraPermissionTileLabel(const std::string& label) {
  // The first of the prefixes the text starts with, as one alternation anchored at the start would take it.
  constexpr std::array<std::string_view, 3> kPrefixes{"Enable ", "启用", "允许"};
  for (std::string_view prefix : kPrefixes) {
    if (label.size() >= prefix.size() && label.compare(0, prefix.size(), prefix) == 0) {
      return label.substr(prefix.size());
    }
  }
  return label;
}

VelmoraPermissionTile::VelmoraPermissionTile(VelmoraPermissionTileSpec spec, QWidget* parent)
    : QPushButton(parent), spec_(std::move(spec)) {
  const VelmoraPalette palette = VelmoraPalette::of(common::Brightness::light);
  const bool active = static_cast<bool>(spec_.onPressed);
  const common::Argb ink = spec_.granted && active ? palette.primary : palette.muted;
  setCheckable(true);
  setChecked(spec_.granted);
  setEnabled(active);
  setAccessibleName(QString::fromStdString(spec_.label));
  setMinimumHeight(44);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 4, 8, 4);
  row->setSpacing(8);
  auto* symbol = new QLabel(this);
  symbol->setObjectName(QStringLiteral("velmoraPermissionSymbol"));
  symbol->setPixmap(cachedSymbol(spec_.icon, 18, ink));
  symbol->setFixedSize(20, 20);
  symbol->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(symbol, 0, Qt::AlignVCenter);
  label_ = new ElidedLinesLabel(QString::fromStdString(velmoraPermissionTileLabel(spec_.label)), 2, this);
  label_->setObjectName(QStringLiteral("velmoraPermissionLabel"));
  QPalette ink_palette = label_->palette();
  ink_palette.setColor(QPalette::WindowText, QColor::fromRgba(ink));
  label_->setPalette(ink_palette);
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(label_, 1);
  QObject::connect(this, &QPushButton::clicked, this, [this] {
    // The tile shows the caller's value until the caller builds it anew.
    setChecked(spec_.granted);
    if (spec_.onPressed) spec_.onPressed();
  });
}

void VelmoraPermissionTile::paintEvent(QPaintEvent*) {
  // Painted here, not by a style sheet: a sheet per tile made building a card several times slower.
  const VelmoraPalette palette = VelmoraPalette::around(*this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = QColor::fromRgba(palette.primary);
  fill.setAlpha(spec_.granted ? 20 : 0);
  QColor border = QColor::fromRgba(spec_.granted ? palette.primary : palette.muted);
  border.setAlpha(spec_.granted ? 90 : 70);
  painter.setPen(QPen(border, 1));
  painter.setBrush(fill);
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

QString VelmoraPermissionTile::shownLabel() const { return label_->fullText(); }

void VelmoraPermissionBoard::paintEvent(QPaintEvent*) {
  const VelmoraPalette palette = VelmoraPalette::around(*this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor border = QColor::fromRgba(palette.muted);
  border.setAlpha(40);
  painter.setPen(QPen(border, 1));
  painter.setBrush(QColor::fromRgba(palette.surface));
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

VelmoraPermissionBoard::VelmoraPermissionBoard(const std::string& title, std::vector<VelmoraPermissionTileSpec> tiles,
                                               QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("velmoraPermissionBoard"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 10, 12, 12);
  column->setSpacing(8);
  auto* heading = new QLabel(this);
  heading->setObjectName(QStringLiteral("velmoraPermissionTitle"));
  heading->setTextFormat(Qt::PlainText);
  heading->setText(QString::fromStdString(title));
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  column->addWidget(heading);
  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(8);
  // Two equal halves: an odd last tile leaves the second half of its row empty.
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  int cell = 0;
  for (VelmoraPermissionTileSpec& spec : tiles) {
    auto* tile = new VelmoraPermissionTile(std::move(spec), this);
    tiles_.push_back(tile);
    grid->addWidget(tile, cell / 2, cell % 2);
    ++cell;
  }
  column->addLayout(grid);
}

}  // namespace velmora::ui::desktop::widgets
