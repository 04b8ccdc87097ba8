#include "velmora/ui/desktop/pages/peer_menu_entry.hpp"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QWidgetAction>

#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"

namespace velmora::ui::desktop::pages {

namespace {

// The row: the label, then the glyph at the right end; hovered or current, it takes the menu's highlight as items
// do.
class EntryRow final : public QWidget {
 public:
  EntryRow(QWidgetAction* action, QMenu* menu, const QString& label, const PeerMenuEntryLook& look)
      : QWidget(menu), action_(action), menu_(menu) {
    setObjectName(QStringLiteral("peerMenuEntry"));
    setMouseTracking(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 5, 10, 5);
    row->setSpacing(16);
    auto* text = new QLabel(label, this);
    text->setObjectName(QStringLiteral("peerMenuEntryText"));
    text->setTextFormat(Qt::PlainText);
    const common::Argb colour = look.colour.value_or(palette().text().color().rgba());
    if (look.colour) {
      QPalette red = text->palette();
      red.setColor(QPalette::WindowText, common::to_qcolor(*look.colour));
      text->setPalette(red);
    }
    row->addWidget(text, 1);
    auto* glyph = new QLabel(this);
    glyph->setObjectName(QStringLiteral("peerMenuEntryGlyph"));
    glyph->setPixmap(QPixmap::fromImage(widgets::render_standard_glyph(look.glyph, 16, colour)));
    row->addWidget(glyph);
    // The keyboard moves the menu's current entry too: the row follows it.
    QObject::connect(menu, &QMenu::hovered, this, [this] { update(); });
  }

 protected:
  void enterEvent(QEnterEvent*) override {
    hovered_ = true;
    update();
  }
  void leaveEvent(QEvent*) override {
    hovered_ = false;
    update();
  }
  void paintEvent(QPaintEvent*) override {
    if (!hovered_ && menu_->activeAction() != action_) return;
    QPainter painter(this);
    QColor shade = palette().highlight().color();
    shade.setAlphaF(0.25);
    painter.fillRect(rect(), shade);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (!rect().contains(event->position().toPoint())) return;
    // The menu goes first: the action may open a dialog that must not sit under a popup.
    menu_->close();
    action_->trigger();
  }

 private:
  QWidgetAction* action_;
  QMenu* menu_;
  bool hovered_ = false;
};

}  // namespace

QWidgetAction* add_peer_menu_entry(QMenu* menu, const QString& label, const PeerMenuEntryLook& look) {
  auto* action = new QWidgetAction(menu);
  // The action's text is a menu text: a "&" of an id or alias is doubled so that it stays a character.
  QString menu_text = label;
  menu_text.replace(QLatin1Char('&'), QStringLiteral("&&"));
  action->setText(menu_text);
  action->setDefaultWidget(new EntryRow(action, menu, label, look));
  menu->addAction(action);
  return action;
}

}  // namespace velmora::ui::desktop::pages
