#include "velmora/ui/desktop/widgets/velmora_permission_board.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <array>
#include <string_view>

#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/desktop/widgets/velmora_session_layout.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

namespace velmora::ui::desktop::widgets {

namespace {

QString rgba_css(common::Argb colour, int alpha) {
  const QColor c = QColor::fromRgba(colour);
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

}  // namespace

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
  // The look comes from the board's rules (one style sheet for every tile: a sheet per tile is slow to build).
  setProperty("velmoraTile", QString::fromLatin1(spec_.granted ? "granted" : "off"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 4, 8, 4);
  row->setSpacing(8);
  auto* symbol = new QLabel(this);
  symbol->setObjectName(QStringLiteral("velmoraPermissionSymbol"));
  symbol->setPixmap(symbol_pixmap(spec_.icon, 18, ink));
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

QString velmoraPermissionBoardStyle() {
  const VelmoraPalette palette = VelmoraPalette::of(common::Brightness::light);
  return QStringLiteral(
             "#velmoraPermissionBoard{border-radius:12px;background:%1;border:1px solid %2;}"
             "QPushButton[velmoraTile]{border-radius:10px;text-align:left;}"
             "QPushButton[velmoraTile=\"granted\"]{border:1px solid %3;background:%4;}"
             "QPushButton[velmoraTile=\"off\"]{border:1px solid %5;background:transparent;}")
      .arg(QColor::fromRgba(palette.surface).name(QColor::HexArgb), rgba_css(palette.muted, 40),
           rgba_css(palette.primary, 90), rgba_css(palette.primary, 20), rgba_css(palette.muted, 70));
}

QString VelmoraPermissionTile::shownLabel() const { return label_->fullText(); }

VelmoraPermissionBoard::VelmoraPermissionBoard(const std::string& title, std::vector<VelmoraPermissionTileSpec> tiles,
                                               QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("velmoraPermissionBoard"));
  setAttribute(Qt::WA_StyledBackground);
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
