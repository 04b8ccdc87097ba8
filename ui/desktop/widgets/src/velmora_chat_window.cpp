#include "velmora/ui/desktop/widgets/velmora_chat_window.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/desktop/widgets/floating_views.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/desktop/widgets/velmora_kit.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

namespace velmora::ui::desktop::widgets {

using common::Argb;
using common::to_qcolor;

namespace {

QString css(Argb colour) {
  const QColor c = to_qcolor(colour);
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

Argb text_colour(const common::ThemeData& theme) {
  return theme.textTheme.bodyMedium.color.value_or(theme.colorScheme.onSurface);
}

}  // namespace

VelmoraChatHeader::VelmoraChatHeader(const common::ThemeData& theme, std::function<void()> onClose, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("velmoraChatHeader"));
  setFixedHeight(48);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 0, 8, 0);
  row->setSpacing(8);
  auto* symbol = new QLabel(this);
  symbol->setObjectName(QStringLiteral("chatSymbol"));
  symbol->setPixmap(symbol_pixmap("chat", 18, theme.colorScheme.primary));
  row->addWidget(symbol);
  auto* title = new QLabel(QStringLiteral("聊天消息"), this);
  title->setObjectName(QStringLiteral("chatHeaderTitle"));
  QFont font = title->font();
  font.setPixelSize(14);
  font.setWeight(QFont::DemiBold);
  title->setFont(font);
  // The window's style sheet colours every label; the title keeps the theme's text colour.
  title->setStyleSheet(QStringLiteral("color:%1;").arg(css(text_colour(theme))));
  row->addWidget(title);
  row->addStretch(1);
  if (onClose) {
    close_ = new QPushButton(this);
    close_->setObjectName(QStringLiteral("chatHeaderClose"));
    close_->setFlat(true);
    close_->setIcon(QIcon(symbol_pixmap("close", 16, muted_of(theme.colorScheme))));
    close_->setIconSize(QSize(16, 16));
    close_->setFixedSize(32, 32);
    close_->setToolTip(QStringLiteral("关闭聊天"));
    close_->setCursor(Qt::PointingHandCursor);
    close_->setStyleSheet(QStringLiteral("QPushButton{background:transparent;border:none;border-radius:8px;}"
                                         "QPushButton:hover{background:%1;}")
                              .arg(css(at_percent(theme.colorScheme.primary, 8))));
    QObject::connect(close_, &QPushButton::clicked, close_, [onClose = std::move(onClose)] { onClose(); });
    row->addWidget(close_);
  }
}

ChatCardLook chat_card_look(const common::ColorScheme& scheme) {
  const bool dark = scheme.brightness == common::Brightness::dark;
  ChatCardLook look;
  // An opaque card: the remote picture behind it would otherwise show through the messages.
  look.fill = scheme.surface;
  look.border = at_percent(scheme.onSurface, dark ? 10 : 8);
  look.shadow = at_percent(0xFF244778, dark ? 30 : 12);
  return look;
}

VelmoraChatWindow::VelmoraChatWindow(const common::ThemeData& theme, QWidget* chatPage, std::function<void()> onClose,
                                     QWidget* parent)
    : QWidget(parent), look_(chat_card_look(theme.colorScheme)) {
  setObjectName(QStringLiteral("velmoraChatWindow"));
  setAttribute(Qt::WA_TranslucentBackground, true);
  auto* column = new QVBoxLayout(this);
  // The card keeps the shadow's room around it; inside, the corners stay clear of the content.
  const int shade = static_cast<int>(std::lround(look_.shadow_blur / 2));
  column->setContentsMargins(shade + 1, shade + 1, shade + 1, shade + 1 + static_cast<int>(look_.shadow_dy));
  column->setSpacing(0);
  header_ = new VelmoraChatHeader(theme, std::move(onClose), this);
  column->addWidget(header_);
  auto* divider = new QWidget(this);
  divider->setObjectName(QStringLiteral("chatHeaderDivider"));
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background:%1;").arg(css(look_.border)));
  column->addWidget(divider);
  if (chatPage != nullptr) {
    chatPage->setParent(this);
    auto* body = new QWidget(this);
    body->setObjectName(QStringLiteral("chatBody"));
    auto* inner = new QVBoxLayout(body);
    inner->setContentsMargins(0, 0, 0, static_cast<int>(look_.radius / 2));
    inner->addWidget(chatPage);
    column->addWidget(body, 1);
  } else {
    column->addStretch(1);
  }
}

QRectF VelmoraChatWindow::card() const {
  const double shade = look_.shadow_blur / 2;
  return QRectF(rect()).adjusted(shade, shade, -shade, -shade - look_.shadow_dy);
}

void VelmoraChatWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF shape = card();
  paint_soft_shadow(painter, shape, look_.radius, look_.shadow_dy, look_.shadow_blur, to_qcolor(look_.shadow));
  painter.setPen(QPen(to_qcolor(look_.border), 1));
  painter.setBrush(to_qcolor(look_.fill));
  painter.drawRoundedRect(shape.adjusted(0.5, 0.5, -0.5, -0.5), look_.radius, look_.radius);
}

ChatWindowSize chat_window_size(bool product) { return product ? ChatWindowSize{320, 400} : ChatWindowSize{250, 350}; }

DraggablePanel* make_draggable_chat_window(bool product, const common::ThemeData& upstream,
                                           DraggableKeyPosition& position, Position initial, QWidget* chatPage,
                                           std::function<void()> onClose,
                                           std::function<std::string(const std::string&)> translate, QWidget* parent) {
  const ChatWindowSize size = chat_window_size(product);
  if (!product) {
    return make_chat_window(upstream, position, initial, size.width, size.height, chatPage, std::move(onClose),
                            std::move(translate), parent);
  }
  if (position.isInvalid()) position.update(initial);
  const common::ThemeData theme = VelmoraTheme::of(ThemeContext{upstream}, true);
  auto* panel = new DraggablePanel(position, size.width, size.height, true, parent);
  panel->setCheckKeyboard();
  panel->setObjectName(QStringLiteral("chatWindow"));
  panel->setAttribute(Qt::WA_TranslucentBackground, true);
  auto* window = new VelmoraChatWindow(theme, chatPage, std::move(onClose), panel);
  panel->setContent(window);
  panel->setDragHandle(window->header());
  panel->place();
  return panel;
}

}  // namespace velmora::ui::desktop::widgets
