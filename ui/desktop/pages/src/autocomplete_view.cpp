#include "velmora/ui/desktop/pages/autocomplete_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "velmora/ui/common/assets.hpp"
#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/common/id_format.hpp"

namespace velmora::ui::desktop::pages {

using common::rvks::Peer;

namespace {
constexpr int kTileHeight = 42;
constexpr int kTileGap = 5;
constexpr std::size_t kMaxTagDots = 25;
constexpr int kTagDotRadius = 3;

QLabel* plain_label(const std::string& text, QWidget* parent, double point_size = 0) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(QString::fromStdString(text));
  if (point_size > 0) {
    QFont font = label->font();
    font.setPointSizeF(point_size);
    label->setFont(font);
  }
  return label;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}
}  // namespace

int autocompleteDropdownHeight(std::size_t options) {
  int height = 0;
  if (options == 1) {
    height = 52;
  } else if (options == 3) {
    height = 146;
  } else if (options == 4) {
    height = 193;
  } else {
    height = static_cast<int>(std::min<std::size_t>(options, 1000) * 50);
  }
  return std::clamp(height, 0, 200);
}

AutocompletePeerTile::AutocompletePeerTile(const Peer& peer, const AutocompleteLook& look,
                                           std::function<void()> onSelect, QWidget* parent)
    : QWidget(parent), peer_(peer), onSelect_(std::move(onSelect)) {
  auto tr = [&](const std::string& key) { return look.translate ? look.translate(key) : key; };
  setObjectName(QStringLiteral("autocompleteTile"));
  setFixedHeight(kTileHeight);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  auto* block = new QLabel(this);
  block->setObjectName(QStringLiteral("platformBlock"));
  block->setFixedSize(kTileHeight, kTileHeight);
  block->setAlignment(Qt::AlignCenter);
  block->setAutoFillBackground(true);
  QPalette palette = block->palette();
  palette.setColor(QPalette::Window, common::to_qcolor(common::str2color(peer.id + peer.platform, 0x7F)));
  block->setPalette(palette);
  block->setPixmap(common::platform_image(peer.platform, 30));
  row->addWidget(block);

  auto* right = new QWidget(this);
  auto* lines = new QVBoxLayout(right);
  lines->setContentsMargins(6, 2, 6, 2);
  lines->setSpacing(0);
  auto* first = new QHBoxLayout();
  first->setSpacing(0);
  auto* dot = new QLabel(right);
  dot->setObjectName(QStringLiteral("onlineDot"));
  dot->setFixedSize(8, 8);
  dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;")
                         .arg(peer.online ? QStringLiteral("#00C853") : QStringLiteral("#FF9800")));
  dot->setToolTip(QString::fromStdString(tr(peer.online ? "Online" : "Offline")).toHtmlEscaped());
  first->addWidget(dot);
  first->addSpacing(8);
  auto* name = plain_label(peer.alias.empty() ? common::formatID(peer.id) : peer.alias, right);
  name->setObjectName(QStringLiteral("tileName"));
  name->setMinimumWidth(1);
  first->addWidget(name, 1);
  if (!peer.alias.empty()) {
    auto* id = plain_label("(" + peer.id + ")", right, 11);
    id->setObjectName(QStringLiteral("tileId"));
    first->addWidget(id);
  }
  lines->addLayout(first);
  const bool both = !peer.username.empty() && !peer.hostname.empty();
  auto* who = plain_label(peer.username + (both ? "@" : "") + peer.hostname, right, 9);
  who->setObjectName(QStringLiteral("tileUserHost"));
  lines->addWidget(who);
  row->addWidget(right, 1);

  if (!peer.tags.empty()) {
    setToolTip(QString::fromStdString(tr("Tags") + ": " + joined(peer.tags, ", ")).toHtmlEscaped());
    if (look.tagColor) {
      for (std::size_t i = 0; i < peer.tags.size() && i < kMaxTagDots; ++i) {
        tagColours_.push_back(static_cast<std::uint32_t>(look.tagColor(peer.tags[i])));
      }
    }
  }
}

void AutocompletePeerTile::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && onSelect_) {
    event->accept();
    auto select = onSelect_;  // the selection may rebuild the list, and this tile with it
    select();
    return;
  }
  QWidget::mousePressEvent(event);
}

// The tag colours as small dots along the top right, the first tag rightmost.
void AutocompletePeerTile::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  if (tagColours_.empty()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  int x = width() - 4 - kTagDotRadius;
  for (std::uint32_t colour : tagColours_) {
    painter.setBrush(common::to_qcolor(colour));
    painter.drawEllipse(QPoint(x, 4 + kTagDotRadius), kTagDotRadius, kTagDotRadius);
    x -= 2 * kTagDotRadius + 1;
  }
}

AutocompleteOptionsView::AutocompleteOptionsView(AutocompleteLook look, QWidget* parent)
    : QFrame(parent, Qt::ToolTip | Qt::FramelessWindowHint), look_(std::move(look)) {
  setObjectName(QStringLiteral("autocompleteOptions"));
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFrameShape(QFrame::StyledPanel);
  setStyleSheet(QStringLiteral("#autocompleteOptions { border-radius: 5px; }"));
  setMaximumWidth(kAutocompleteMaxWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_ = new QWidget(scroll);
  rows_ = new QVBoxLayout(list_);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(kTileGap);
  rows_->addStretch(1);
  scroll->setWidget(list_);
  column->addWidget(scroll);
  auto* progress = new QProgressBar(this);
  progress->setObjectName(QStringLiteral("autocompleteProgress"));
  progress->setRange(0, 0);
  progress->setTextVisible(false);
  progress->setFixedSize(24, 24);
  progressView_ = progress;
  column->addWidget(progress, 0, Qt::AlignCenter);
  progress->hide();
}

std::vector<AutocompletePeerTile*> AutocompleteOptionsView::tiles() const {
  std::vector<AutocompletePeerTile*> out;
  for (int i = 0; i < rows_->count(); ++i) {
    if (auto* tile = qobject_cast<AutocompletePeerTile*>(rows_->itemAt(i)->widget())) out.push_back(tile);
  }
  return out;
}

void AutocompleteOptionsView::setOptions(const std::vector<Peer>& options, bool progress,
                                         std::function<void(const Peer&)> onSelect) {
  progress_ = progress;
  for (AutocompletePeerTile* tile : tiles()) {
    rows_->removeWidget(tile);
    tile->hide();
    tile->deleteLater();
  }
  list_->parentWidget()->parentWidget()->setVisible(!progress);
  progressView_->setVisible(progress);
  if (!progress) {
    for (std::size_t i = 0; i < options.size(); ++i) {
      const Peer chosen = options[i];
      auto* tile = new AutocompletePeerTile(chosen, look_, [onSelect, chosen] {
        if (onSelect) onSelect(chosen);
      }, list_);
      rows_->insertWidget(static_cast<int>(i), tile);
    }
  }
  setFixedHeight(autocompleteDropdownHeight(options.size()));
}

}  // namespace velmora::ui::desktop::pages
