/*
 * Builds the card for one connected client and the chat page beside it, all from shared
 * dependencies that both widgets keep by reference. Each widget listens to its models and rebuilds
 * its content when told of a change, so what is shown follows the model and not the last click.
 * Clicks on a card go the other way: they are wrapped by guarded() and handed to a task set, and
 * what they run works from the client's id because the record may have changed by then. A card is
 * drawn in one of two styles, chosen by the product flag, with the same list of permissions behind
 * both. The free functions before the widgets do the window geometry.
 */
#include "velmora/ui/desktop/pages/server_page.hpp"

#include <QApplication>
#include <QGridLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QGuiApplication>
#include <QScreen>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "velmora/base/trim.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/common/formatters.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/desktop/pages/cm_chat_bubbles.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/desktop/widgets/velmora_permission_board.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

namespace velmora::ui::desktop::pages {

using models::Client;
using models::ClientType;
using models::CmPermission;

namespace {

QString text_of(const std::string& text) { return QString::fromStdString(text); }

QLabel* plain_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  // Names, ids and targets come from the other side: never read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

// The first character of a name (a whole code point), "?" for an empty one.
QString initial_of(const std::string& name) {
  // The test works on UTF-16 units: a name starting with an emoji outside the basic plane begins
  // with a high surrogate, so two units are taken and the pair is not cut in half, while "anna"
  // gives "a".
  const QString text = QString::fromStdString(name);
  if (text.isEmpty()) return QStringLiteral("?");
  return text.left(text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1);
}

// One row ties a permission to the Client field holding its state. Through the member pointer both
// boards read the flag with client.*flag and later flip the same field, with no switch per
// permission.
struct Toggle {
  CmPermission permission;
  const char* label;
  const char* symbol;          // the standard card's glyph
  const char* productSymbol;   // the product tile's symbol
  bool Client::*flag;
};

// The order here is the display order. ShownToggles keeps pointers into this table, so it has to
// stay in static storage.
const Toggle kToggles[] = {
    {CmPermission::keyboard, "Enable keyboard/mouse", "⌨", "keyboard", &Client::keyboard},
    {CmPermission::clipboard, "Enable clipboard", "📋", "copy", &Client::clipboard},
    {CmPermission::audio, "Enable audio", "🔊", "volume", &Client::audio},
    {CmPermission::file, "Enable file copy and paste", "📤", "upload", &Client::file},
    {CmPermission::restart, "Enable remote restart", "↻", "refresh", &Client::restart},
    {CmPermission::recording, "Enable recording session", "🎥", "video", &Client::recording},
    {CmPermission::privacyMode, "Enable privacy mode", "👁", "eye", &Client::privacyMode},
};

// The toggles a client's board shows, in display order, and whether they may be changed.
struct ShownToggles {
  // Points into kToggles and owns nothing.
  std::vector<const Toggle*> toggles;
  bool changes = true;
};

// Decides for both boards which toggles appear. Without a core the file and privacy toggles are
// hidden, since nothing reports support for them, but the others can still be changed.
ShownToggles shown_toggles(bridge::ParlaneImpl* core, const Client& client, bool product) {
  ShownToggles shown;
  // Only the exact value "N" locks the toggles; an unset option becomes an empty string and leaves
  // them changeable.
  shown.changes = core == nullptr ||
                  core->mainGetBuildinOption("enable-perm-change-in-accept-window").value_or(std::string()) != "N";
  const bool camera = client.type() == ClientType::camera;
  const bool file_clipboard = core != nullptr && core->mainHasFileClipboard().value_or(false);
  // The list of implementations is compared as text: "[]" means none, and a missing answer is
  // treated the same way.
  const bool privacy = core != nullptr && core->mainSupportedPrivacyModeImpls().value_or(std::string("[]")) != "[]";
  for (const Toggle& toggle : kToggles) {
    bool show = true;
    // A camera client keeps audio and recording on the standard card, but only audio on the
    // product card, where recording and restart are left out for every client.
    switch (toggle.permission) {
      case CmPermission::keyboard:
      case CmPermission::clipboard: show = !camera; break;
      case CmPermission::audio: break;
      case CmPermission::file: show = !camera && file_clipboard; break;
      case CmPermission::restart: show = !camera && !product; break;
      case CmPermission::recording: show = !product; break;
      case CmPermission::privacyMode: show = !camera && privacy; break;
    }
    if (show) shown.toggles.push_back(&toggle);
  }
  return shown;
}

// Leaves the board to remote and camera clients while they are connected. Authorization is not
// asked for, so a client still waiting for an answer has a board too.
bool has_board(const Client& client) {
  const ClientType type = client.type();
  return type != ClientType::file && type != ClientType::portForward && type != ClientType::terminal &&
         !client.disconnected;
}

// The standard header: a rounded card with the blue gradient, light at the top right. Painted here: style sheets
// made building a card several times slower.
class GradientHeader final : public QWidget {
 public:
  GradientHeader() {
    // Child widgets inherit this palette, so text drawn in WindowText comes out white on the blue.
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, Qt::white);
    setPalette(colours);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The end points are taken from the current size at each paint, so the light corner stays at
    // the top right after a resize.
    QLinearGradient gradient(QPointF(width(), 0), QPointF(0, height()));
    gradient.setColorAt(0, QColor(0xFF66B2FF));
    gradient.setColorAt(1, QColor(0xFF0071FF));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
  }
};

// A panel button drawn in its own colours: the window's theme styles push buttons as a whole, and a style sheet per
// button made building a card several times slower.
class ToneButton final : public QPushButton {
 public:
  // A border with zero alpha means no outline, and a transparent fill leaves just the outline and
  // text.
  ToneButton(const QString& text, QColor fill, QColor border, QColor ink, double radius)
      : QPushButton(text), fill_(fill), border_(border), ink_(ink), radius_(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pressed state is tested before hover, because during a click the mouse is over the
    // button as well and hover would otherwise win. A disabled button keeps its colour at half the
    // opacity.
    QColor fill = fill_;
    if (isDown()) fill = fill.darker(115);
    else if (underMouse()) fill = fill.lighter(106);
    if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.5);
    painter.setPen(border_.alpha() > 0 ? QPen(border_, 1) : QPen(Qt::NoPen));
    painter.setBrush(fill);
    // The half pixel inset centres the one pixel outline on whole pixels, so it stays sharp and
    // inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
    painter.setPen(ink_);
    painter.drawText(rect(), Qt::AlignCenter, text());
  }

 private:
  QColor fill_, border_, ink_;
  double radius_;
};

// A header label: plain text in white on the gradient. The window's theme names every widget's text colour, and a
// style sheet per header made building a card twice as slow; the label draws its text itself.
class WhiteLabel final : public QLabel {
 public:
  WhiteLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setText(text);
  }

 protected:
  // Replaces QLabel's own painting, so word wrap and the label's palette have no effect here. Text
  // wider than the label ends in an ellipsis.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(Qt::white);
    painter.setFont(font());
    const QRect area = contentsRect();
    painter.drawText(area, static_cast<int>(alignment()),
                     fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
  }
};

// A control's colours: its fill and its text.
void set_colours(QWidget* w, const QColor& fill, const QColor& text) {
  QPalette colours = w->palette();
  // Both role pairs are set, so the colours hold whether a widget draws itself as a button or as a
  // plain window area.
  colours.setColor(QPalette::Button, fill);
  colours.setColor(QPalette::Window, fill);
  colours.setColor(QPalette::ButtonText, text);
  colours.setColor(QPalette::WindowText, text);
  w->setPalette(colours);
}

// A size of 0 keeps the present one, which is how titles are made bold without changing their
// size.
void set_font(QWidget* w, int pixels, bool bold) {
  QFont font = w->font();
  if (pixels > 0) font.setPixelSize(pixels);
  font.setBold(bold);
  w->setFont(font);
}

// The available geometry leaves out space reserved by the system, such as a task bar or dock.
std::vector<QRect> screen_areas() {
  std::vector<QRect> areas;
  for (QScreen* screen : QGuiApplication::screens()) areas.push_back(screen->availableGeometry());
  return areas;
}

}  // namespace

// Picks the area that shares the most surface with the window. A window with 100 x 400 on the
// first screen and 200 x 400 on the second scores 40000 against 80000 and gets the second. Equal
// scores keep the earlier area, and an empty list gives no result.
std::optional<QRect> velmoraReceivingWorkArea(const QRect& bounds, const std::vector<QRect>& areas) {
  std::optional<QRect> best;
  // Starting below zero lets an area with no overlap still win, so a window lying off every screen
  // gets the first area.
  long long best_overlap = -1;
  for (const QRect& area : areas) {
    const QRect overlap = bounds.intersected(area);
    // The width is widened before the multiplication, so the product is not computed in int.
    const long long size = overlap.isEmpty() ? 0 : static_cast<long long>(overlap.width()) * overlap.height();
    if (size > best_overlap) {
      best_overlap = size;
      best = area;
    }
  }
  return best;
}

// Changes the height and, if needed, the top; left and width stay as they are. With an area from 0
// to 1000, a window at top 700 and a wanted height of 449.6, the height becomes 450 and the top
// moves up to 550 so the bottom edge fits.
QRect velmoraReceivingFrame(const QRect& bounds, const QRect& area, double wanted) {
  const int height = std::clamp(static_cast<int>(std::lround(wanted)), 1, std::max(1, area.height()));
  // The inner max keeps the upper limit from falling below the lower one when the area has no
  // height, as std::clamp requires.
  const int top = std::clamp(bounds.top(), area.top(), std::max(area.top(), area.top() + area.height() - height));
  return QRect(bounds.left(), top, bounds.width(), height);
}

// Splits the window into the card's width and the rest for the side page. In a wide window that is
// 4 short of kCmWideWidth the correction is 4: the card gives up those 4 and the side page keeps
// its full kCmWideWidth - kCmNarrowWidth. In a narrow window up to 50 short the card is exactly as
// wide as the window.
CmPageWidths cmPageWidths(int width) {
  int correction = width > kCmNarrowWidth ? kCmWideWidth - width : kCmNarrowWidth - width;
  // A window larger than its nominal width, or more than 50 short of it, gets no correction, and
  // the card has its full narrow width.
  if (correction < 0 || correction > 50) correction = 0;
  const int card = kCmNarrowWidth - correction;
  return CmPageWidths{card, width > kCmNarrowWidth ? width - card : 0};
}

CmConnectionCard::CmConnectionCard(CmCardDeps& deps, int64_t clientId, QWidget* parent)
    : QWidget(parent), deps_(deps), client_id_(clientId) {
  setObjectName(QStringLiteral("cmCard%1").arg(clientId));
  // The width comes from the container alone, so a long name or label cannot push the window
  // wider.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Height fitting exists only on the product card and needs the scheduler; elsewhere fit_ stays
  // null and its users have to check it.
  if (deps_.product && deps_.scheduler != nullptr) {
    ReceivingWindowHooks hooks;
    hooks.shownAndActive = [this] { return isVisible() && active(); };
    hooks.innerHeight = [this] { return window()->height(); };
    hooks.bounds = [this]() -> std::optional<QRect> {
      // The frame geometry is the fallback when the owner supplies no bounds. Setting bounds has
      // no such fallback: without a setter the window keeps its size.
      if (deps_.windowBounds) return deps_.windowBounds();
      return window()->frameGeometry();
    };
    hooks.screens = [] { return screen_areas(); };
    hooks.setBounds = [this](QRect frame) {
      if (deps_.setWindowBounds) deps_.setWindowBounds(frame);
    };
    hooks.debug = [this](const std::string& line) {
      if (deps_.debug) deps_.debug(line);
    };
    fit_ = std::make_unique<ReceivingHeightFit>(*deps_.scheduler, std::move(hooks));
    // Which card counts as active depends on the selected tab, so a tab change has to trigger a
    // new fit. The callback uses fit_ unchecked, which holds because it is registered only after
    // fit_ exists.
    if (deps_.listenTabs) tab_changes_ = deps_.listenTabs([this] { fit_->refit(); });
  }
  if (deps_.server != nullptr) {
    server_changes_ = deps_.server->listen([this] { rebuild(); });
  }
  rebuild();
  tick();
}

// The order matters: the tab listener calls into fit_, so it is dropped before fit_ is disposed.
// The server listener and the timer capture this and have to end while the card is still whole.
CmConnectionCard::~CmConnectionCard() {
  tab_changes_.reset();
  if (fit_) fit_->dispose();
  server_changes_.reset();
  clock_.cancel();
}

// A hidden card asks for no space, so it cannot hold its container at its own size.
QSize CmConnectionCard::sizeHint() const { return isHidden() ? QSize(0, 0) : QWidget::sizeHint(); }

QSize CmConnectionCard::minimumSizeHint() const { return isHidden() ? QSize(0, 0) : QWidget::minimumSizeHint(); }

bool CmConnectionCard::active() const {
  const Client* selected = deps_.server != nullptr ? deps_.server->selectedClient() : nullptr;
  return selected != nullptr && selected->id == client_id_;
}

// Authorization is tested first, so a client that left before being accepted still shows the
// request text.
std::string CmConnectionCard::statusOf(const Client& client) const {
  if (client.authorized) return tr(client.disconnected ? "Disconnected" : "Connected");
  return tr("Request access to your device");
}

// Hides QObject::tr inside this class. Without a translator the key itself is shown, which is why
// most keys are readable English.
std::string CmConnectionCard::tr(const std::string& key) const { return deps_.translate ? deps_.translate(key) : key; }

// Runs a one-shot timer that starts itself again each second. The time is a count of ticks, not a
// clock reading, and it moves only while the client is authorized and connected: at a disconnect
// the last value stays on show.
void CmConnectionCard::tick() {
  if (deps_.scheduler == nullptr) return;
  clock_ = runtime::ScopedTimer(deps_.scheduler->post_after(std::chrono::seconds(1), [this] {
    const Client* client = deps_.server != nullptr ? deps_.server->findClient(client_id_) : nullptr;
    if (client != nullptr && client->authorized && !client->disconnected) {
      ++seconds_;
      const std::string time = common::formatDurationToTime(std::chrono::seconds(seconds_));
      // Both outputs are checked because each style fills only its own; the labels are updated in
      // place, so a tick does not rebuild the card.
      if (time_label_ != nullptr) time_label_->setText(text_of(time));
      if (product_header_) product_header_->setStatus(statusOf(*client), time);
    }
    // Armed again even when nothing was counted, so a client accepted later starts its time
    // without any further call.
    tick();
  }));
}

// Every button of the card ends here or in a direct call to this. The action becomes a task, so it
// should capture ids and model pointers rather than widgets, which a rebuild may replace. With no
// actions or no task set the click does nothing.
void CmConnectionCard::guarded(std::function<void()> action) {
  if (deps_.actions == nullptr || deps_.tasks == nullptr) return;
  deps_.tasks->add(deps_.actions->guarded(client_id_, std::move(action)));
}

// Throws the whole content away and builds it anew from the client's present state. What must
// survive, such as seconds_, is therefore kept on the card and not in its labels.
void CmConnectionCard::rebuild() {
  const Client* found = deps_.server != nullptr ? deps_.server->findClient(client_id_) : nullptr;
  // The old content may hold the button whose click rebuilt the card: it goes after the event.
  if (content_) {
    // Deletion waits for the event loop, so the old content is hidden now to keep it from sharing
    // the layout with the new one.
    content_->hide();
    content_->deleteLater();
  }
  // The label belongs to the old content; clearing the pointer stops tick() from writing to it. It
  // stays null for a client that is gone, not yet authorized or shown in the product style.
  time_label_ = nullptr;
  if (found == nullptr) return;
  // The builders work on a copy, so they do not depend on the model's own entry staying put while
  // widgets are made.
  const Client client = *found;
  // The product layout reports the height it wants and the height it has, and fit_ turns that into
  // a window size. fit_ is null when there is no scheduler.
  if (deps_.product) {
    QWidget* header = buildProductHeader(client);
    QWidget* board = has_board(client) ? buildProductBoard(client) : nullptr;
    auto* card = new widgets::VelmoraConnectionManagerLayout(header, board, buildPanel(client),
                                                             [this](double wanted, double available) {
                                                               if (fit_) fit_->schedule(wanted, available);
                                                             },
                                                             this);
    content_ = card;
    layout()->addWidget(card);
    return;
  }
  auto* content = new QWidget(this);
  content_ = content;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(buildHeader(client));
  if (has_board(client)) column->addWidget(buildBoard(client));
  // Takes up the spare height, so the buttons stay at the bottom of the card whether or not there
  // is a board.
  column->addStretch(1);
  column->addWidget(buildPanel(client), 0, Qt::AlignBottom | Qt::AlignHCenter);
  layout()->addWidget(content);
}

// Builds the standard header from left to right: avatar, a column of texts, and a chat button for
// the client types that have a side page.
QWidget* CmConnectionCard::buildHeader(const Client& client) {
  auto* header = new GradientHeader();
  header->setObjectName(QStringLiteral("cmHeader"));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(10, 10, 10, 10);

  auto* initial = new WhiteLabel(initial_of(client.name), nullptr);
  initial->setObjectName(QStringLiteral("cmInitial"));
  initial->setAlignment(Qt::AlignCenter);
  initial->setFixedSize(70, 70);
  // The colour is the name's own: set through the palette, so the card's one style sheet serves every card.
  QPalette colours = initial->palette();
  colours.setColor(QPalette::Window, QColor::fromRgba(common::str2color(client.name)));
  colours.setColor(QPalette::WindowText, Qt::white);
  initial->setPalette(colours);
  // Qt fills the background from the Window colour before paintEvent runs, so the letter
  // WhiteLabel draws lands on the coloured square.
  initial->setAutoFillBackground(true);
  set_font(initial, 36, true);
  row->addWidget(new CmAvatarView(client.avatar, 70, 10.0, initial, deps_.avatars));

  auto* column = new QVBoxLayout();
  column->setSpacing(2);
  auto* name = new WhiteLabel(text_of(client.name), header);
  name->setObjectName(QStringLiteral("cmName"));
  set_font(name, 18, true);
  // Without an explicit minimum the label would insist on the full width of its text; with 1 it
  // can shrink, and the name is elided instead.
  name->setMinimumWidth(1);
  column->addWidget(name);
  auto* peer = new WhiteLabel(QStringLiteral("(") + text_of(client.peerId) + QStringLiteral(")"), header);
  peer->setObjectName(QStringLiteral("cmPeerId"));
  column->addWidget(peer);
  // Stays empty for a remote session, which then gets no line of its own.
  QString kind;
  switch (client.type()) {
    case ClientType::terminal: kind = text_of(tr("Terminal")); break;
    case ClientType::file: kind = text_of(tr("Transfer file")); break;
    case ClientType::camera: kind = text_of(tr("View camera")); break;
    case ClientType::portForward: kind = QStringLiteral("Port Forward: ") + text_of(client.portForward); break;
    case ClientType::remote: break;
  }
  if (!kind.isEmpty()) {
    auto* kind_label = new WhiteLabel(kind, header);
    kind_label->setObjectName(QStringLiteral("cmKind"));
    column->addWidget(kind_label);
  }
  QString status;
  if (client.authorized) {
    status = text_of(tr(client.disconnected ? "Disconnected" : "Connected"));
  } else {
    status = text_of(tr("Request access to your device")) + QStringLiteral("...");
  }
  auto* status_label = new WhiteLabel(status, header);
  status_label->setObjectName(QStringLiteral("cmStatus"));
  column->addWidget(status_label);
  // Starts from the card's running count, so a rebuild in the middle of a session does not set the
  // shown time back to zero.
  if (client.authorized) {
    time_label_ = new WhiteLabel(text_of(common::formatDurationToTime(std::chrono::seconds(seconds_))), header);
    time_label_->setObjectName(QStringLiteral("cmTime"));
    column->addWidget(time_label_);
  }
  row->addLayout(column, 1);

  const ClientType type = client.type();
  if (client.authorized && (type == ClientType::remote || type == ClientType::file || type == ClientType::camera)) {
    auto* chat = new QToolButton(header);
    chat->setObjectName(QStringLiteral("cmChatButton"));
    chat->setText(type == ClientType::file ? QStringLiteral("📁") : QStringLiteral("💬"));
    chat->setAccessibleName(text_of(tr(type == ClientType::file ? "Transfer file" : "Chat")));
    const int64_t id = client.id;
    const bool file = type == ClientType::file;
    QObject::connect(chat, &QToolButton::clicked, this, [this, id, file] {
      guarded([chat_model = deps_.chat, id, file] {
        if (chat_model == nullptr) return;
        // A file transfer's side page is its file log: the side page opens or closes as it is.
        if (file) {
          chat_model->toggleCMSidePage();
        } else {
          chat_model->toggleCMChatPage(static_cast<int32_t>(id));
        }
      });
    });
    row->addWidget(chat, 0, Qt::AlignTop);
  }
  return header;
}

// Builds the standard board, a grid of square buttons. rebuild() uses it only when the product
// flag is off, so restart and recording can appear here.
QWidget* CmConnectionCard::buildBoard(const Client& client) {
  auto* board = new QWidget();
  board->setObjectName(QStringLiteral("cmPermissions"));
  auto* column = new QVBoxLayout(board);
  column->setContentsMargins(10, 6, 10, 6);
  auto* title = plain_label(text_of(tr("Permissions")), board);
  title->setObjectName(QStringLiteral("cmPermissionsTitle"));
  set_font(title, 0, true);
  column->addWidget(title);
  auto* grid = new QGridLayout();
  column->addLayout(grid);
  const ShownToggles shown = shown_toggles(deps_.core, client, deps_.product);
  const bool changes = shown.changes;
  int cell = 0;
  for (const Toggle* shown_toggle : shown.toggles) {
    const Toggle& toggle = *shown_toggle;
    const bool on = client.*toggle.flag;
    auto* tile = new QToolButton(board);
    tile->setObjectName(QStringLiteral("cmPermission_") + text_of(models::to_text(toggle.permission)));
    tile->setText(QString::fromUtf8(toggle.symbol));
    tile->setFixedSize(48, 48);
    // A checkable button flips itself on a click before the handler runs, which is why the handler
    // has to put the shown state right.
    tile->setCheckable(true);
    tile->setChecked(on);
    tile->setEnabled(changes);
    const QString tip = text_of(tr(toggle.label)) + QStringLiteral(": ") + (on ? QStringLiteral("ON") : QStringLiteral("OFF"));
    tile->setToolTip(tip);
    tile->setAccessibleName(tip);
    set_colours(tile, on ? (changes ? QColor(0xFF0071FF) : QColor(0x990071FF)) : QColor(0xFF555555), Qt::white);
    tile->setAutoFillBackground(true);
    set_font(tile, 20, false);
    const CmPermission permission = toggle.permission;
    const int64_t id = client.id;
    QObject::connect(tile, &QToolButton::clicked, this, [this, id, permission, flag = toggle.flag](bool) {
      // The tile shows the model's flag, not its own checked state, until the model says otherwise.
      rebuild();
      // The client is looked up when the task runs, and the new value is the opposite of the flag
      // at that moment: a flag that is on asks for off. If the client has gone in the meantime,
      // nothing is switched.
      guarded([server = deps_.server, actions = deps_.actions, id, permission, flag] {
        Client* now = server != nullptr ? server->findClient(id) : nullptr;
        if (now != nullptr && actions != nullptr) actions->switchPermission(*now, permission, !(now->*flag));
      });
    });
    // Four tiles to a row: the sixth tile has cell 5 and goes to row 1, column 1.
    grid->addWidget(tile, cell / 4, cell % 4);
    ++cell;
  }
  return board;
}

QWidget* CmConnectionCard::buildProductHeader(const Client& client) {
  // An unauthorized client has no running time, so the header gets an empty text.
  const std::string time =
      client.authorized ? common::formatDurationToTime(std::chrono::seconds(seconds_)) : std::string();
  auto* header = new widgets::VelmoraSessionHeader(client.name, statusOf(client), time);
  // Kept so that tick() can change the status and time without a rebuild.
  product_header_ = header;
  return header;
}

QWidget* CmConnectionCard::buildProductBoard(const Client& client) {
  const ShownToggles shown = shown_toggles(deps_.core, client, deps_.product);
  std::vector<widgets::VelmoraPermissionTileSpec> tiles;
  for (const Toggle* toggle : shown.toggles) {
    widgets::VelmoraPermissionTileSpec tile;
    tile.granted = client.*(toggle->flag);
    tile.icon = toggle->productSymbol;
    tile.label = tr(toggle->label);
    // When changes are locked the tile gets no handler at all; it still shows whether the
    // permission is granted.
    if (shown.changes) {
      tile.onPressed = [this, id = client.id, permission = toggle->permission, flag = toggle->flag] {
        guarded([server = deps_.server, actions = deps_.actions, id, permission, flag] {
          Client* now = server != nullptr ? server->findClient(id) : nullptr;
          if (now != nullptr && actions != nullptr) actions->switchPermission(*now, permission, !(now->*flag));
        });
      };
    }
    tiles.push_back(std::move(tile));
  }
  auto* board = new widgets::VelmoraPermissionBoard(tr("Permissions"), std::move(tiles));
  // Names are given by index, so this relies on the board keeping its tiles in the order of the
  // specs, one for each shown toggle.
  for (std::size_t i = 0; i < board->tiles().size(); ++i) {
    board->tiles()[i]->setObjectName(QStringLiteral("cmPermission_") +
                                     text_of(models::to_text(shown.toggles[i]->permission)));
  }
  return board;
}

// The label is more than text: it is the translation key, the source of the object name and, on
// the product card, what decides the style. A non-empty shown replaces only the visible text. The
// tone matters on the standard card alone.
QWidget* CmConnectionCard::button(const std::string& label, const std::string& shown, const std::string& tone,
                                  std::function<void()> onClick) {
  const QString text = text_of(tr(shown.empty() ? label : shown));
  QPushButton* b = nullptr;
  if (deps_.product) {
    const bool danger = label == "Disconnect" || label == "Dismiss" || label == "Stop voice call";
    // A prefix test, so "Accept and Elevate" is filled like "Accept". The other product buttons
    // are a faint tint of their ink colour.
    const bool filled = label.rfind("Accept", 0) == 0;
    const QColor ink = danger ? QColor(220, 38, 38) : QColor(0, 113, 255);
    QColor edge = ink;
    edge.setAlpha(46);
    QColor tint = ink;
    tint.setAlpha(15);
    b = filled ? new ToneButton(text, ink, edge, Qt::white, 10) : new ToneButton(text, tint, edge, ink, 10);
    b->setMinimumHeight(42);
  } else {
    // The default serves "blue" and any tone not named below; "grey" ignores the fill and is drawn
    // as an outline.
    QColor fill(0xFF0071FF);
    if (tone == "green") fill = QColor(0xFF388E3C);
    if (tone == "red") fill = QColor(0xFFD32F2F);
    if (tone == "redAccent") fill = QColor(0xFFFF5252);
    if (tone == "purple") fill = QColor(0xFF9C27B0);
    b = tone == "grey" ? new ToneButton(text, Qt::transparent, Qt::gray, QApplication::palette().color(QPalette::Text), 4)
                       : new ToneButton(text, fill, Qt::transparent, Qt::white, 4);
    b->setFixedHeight(28);
  }
  // Spaces are removed to form the name: "Accept and Elevate" becomes cmAcceptandElevate, whatever
  // language is shown.
  QString name = text_of(label);
  name.remove(QLatin1Char(' '));
  b->setObjectName(QStringLiteral("cm") + name);
  // An empty handler leaves the button unconnected, for a caller that wires it up itself, as the
  // audio input does.
  if (onClick) {
    QObject::connect(b, &QPushButton::clicked, this, [this, onClick = std::move(onClick)] { guarded(onClick); });
  }
  return b;
}

// Chooses the buttons by state, and the order of the tests counts: not authorized first, then
// disconnected, then a live session. A client that leaves before being accepted thus keeps the
// Cancel row and does not get Close.
QWidget* CmConnectionCard::buildPanel(const Client& client) {
  auto* panel = new QWidget();
  panel->setObjectName(QStringLiteral("cmControlPanel"));
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(10, 0, 10, 10);
  const int64_t id = client.id;
  models::CmClientActions* actions = deps_.actions;
  models::ServerModel* server = deps_.server;
  // Wraps an action so that it receives the client as it is when the task runs. If the client is
  // gone the whole action is skipped, including a minimize inside it.
  auto with_client = [server, id](std::function<void(Client&)> f) {
    return [server, id, f = std::move(f)] {
      if (Client* now = server != nullptr ? server->findClient(id) : nullptr) f(*now);
    };
  };
  auto minimize = [server] {
    if (server != nullptr && server->windowActions().minimize) server->windowActions().minimize();
  };
  // Without actions there is nothing a button could do, so the panel stays empty.
  if (actions == nullptr) return panel;

  if (!client.authorized) {
    // In password mode a click must not admit anyone, so only Cancel is offered. With no server
    // model the accept buttons are shown.
    const bool click_allowed = server == nullptr || server->approveMode != "password";
    if (click_allowed && actions->offersAcceptAndElevate(client)) {
      QWidget* b = button("Accept and Elevate", "", "green", with_client([actions, minimize](Client& c) {
                            actions->acceptAndElevate(c);
                            minimize();
                          }));
      b->setToolTip(text_of(tr("accept_and_elevate_btn_tooltip")));
      column->addWidget(b);
    }
    auto* row = new QHBoxLayout();
    if (click_allowed) {
      row->addWidget(button("Accept", "", "blue", with_client([actions, minimize](Client& c) {
                              actions->accept(c);
                              minimize();
                            })));
    }
    row->addWidget(button("Cancel", "", "grey", [actions, id] { actions->cancel(id); }));
    column->addLayout(row);
    return panel;
  }
  if (client.disconnected) {
    runtime::TaskSet* tasks = deps_.tasks;
    // closeDisconnected() returns a task of its own, which needs adding to the set. The pointer is
    // not checked here because guarded() runs nothing when the task set is null.
    column->addWidget(button("Close", "", "blue", [tasks, actions, id] { tasks->add(actions->closeDisconnected(id)); }));
    return panel;
  }
  // Places the two buttons of a call: one under the other on the standard card, side by side in a
  // titled box on the product card. It captures locals by reference, so it may only be called
  // while buildPanel runs.
  auto voice_group = [&](bool incoming, QWidget* first, QWidget* second) {
    if (!deps_.product) {
      column->addWidget(first);
      column->addWidget(second);
      return;
    }
    auto* card = new QWidget(panel);
    card->setObjectName(QStringLiteral("cmVoiceCallCard"));
    auto* inner = new QVBoxLayout(card);
    auto* title = plain_label(QString::fromUtf8(incoming ? "📞 语音通话请求" : "📞 正在语音通话"), card);
    title->setObjectName(QStringLiteral("cmVoiceTitle"));
    set_font(title, 0, true);
    inner->addWidget(title);
    auto* row = new QHBoxLayout();
    row->addWidget(first);
    row->addWidget(second);
    inner->addLayout(row);
    column->addWidget(card);
  };
  if (client.inVoiceCall) {
    auto* audio = button("Audio input", deps_.product ? "麦克风" : "", "blue", {});
    // Opens on press rather than on release, like a menu button. The position, the button's lower
    // left corner on the screen, is taken at once, since the button may be replaced before the
    // task runs.
    QObject::connect(static_cast<QPushButton*>(audio), &QPushButton::pressed, this, [this, audio, id] {
      const QPoint at = audio->mapToGlobal(QPoint(0, audio->height()));
      guarded([menu = &deps_.microphoneMenu, id, at] {
        // The menu is reached through a pointer into the dependencies and tested when the task
        // runs, so one set after the panel was built is still used.
        if (*menu) (*menu)(id, at);
      });
    });
    voice_group(false, audio, button("Stop voice call", deps_.product ? "结束通话" : "", "red",
                                     [actions, id] { actions->stopVoiceCall(id); }));
  }
  if (client.incomingVoiceCall) {
    // This has to come before the search below: voice_group puts the buttons under the panel, and
    // findChild sees only the panel's descendants.
    voice_group(true,
                button("Accept", deps_.product ? "接听" : "", "blue", [actions, id] { actions->answerVoiceCall(id, true); }),
                button("Dismiss", deps_.product ? "拒绝" : "", "red", [actions, id] { actions->answerVoiceCall(id, false); }));
    // Two "Accept" buttons would share a name: the call's one says what it answers.
    if (auto* accept = panel->findChild<QPushButton*>(QStringLiteral("cmAccept"))) {
      accept->setObjectName(QStringLiteral("cmAcceptVoiceCall"));
    }
  }
  if (client.fromSwitch) {
    column->addWidget(button("Switch Sides", "", "purple", [actions, id] { actions->switchBack(id); }));
  }
  // Asked of the actions at each build, so the button comes and goes with the client's state.
  if (actions->offersElevation(client)) {
    column->addWidget(button("Elevate", "", "blue", [actions, id, minimize] {
      actions->elevate(id);
      minimize();
    }));
  }
  column->addWidget(button("Disconnect", "", "redAccent", [actions, id] { actions->disconnect(id); }));
  return panel;
}

// Builds the page once; later changes touch only the list's rows and what is visible. The
// listeners are set up after the widgets, because rebuild() uses the list, the hint and the input
// without checks.
CmChatPage::CmChatPage(CmCardDeps& deps, QWidget* parent) : QWidget(parent), deps_(deps) {
  setObjectName(QStringLiteral("cmChatPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 6, 6, 6);
  if (deps_.product) {
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("velmoraChatHeader"));
    header->setFixedHeight(48);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(8, 0, 8, 0);
    auto* icon = new QLabel(header);
    icon->setPixmap(widgets::symbol_pixmap("chat", 20, widgets::VelmoraPalette::of(common::Brightness::light).primary));
    row->addWidget(icon);
    auto* title = plain_label(QString::fromUtf8("聊天消息"), header);
    title->setObjectName(QStringLiteral("velmoraChatTitle"));
    title->setStyleSheet(QStringLiteral("font-weight:600;"));
    row->addWidget(title, 1);
    column->addWidget(header);
  }
  empty_ = plain_label(QString::fromUtf8("还没有消息"), this);
  empty_->setObjectName(QStringLiteral("cmChatEmpty"));
  empty_->setAlignment(Qt::AlignCenter);
  column->addWidget(empty_);
  list_ = new QListWidget(this);
  list_->setObjectName(QStringLiteral("cmChatList"));
  list_->setWordWrap(true);
  list_->setItemDelegate(new ChatBubbleDelegate(deps_.product, list_));
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // Rows are measured at the list's width: a new width lays them out again.
  list_->setResizeMode(QListView::Adjust);
  column->addWidget(list_, 1);
  auto* input_row = new QHBoxLayout();
  input_ = new QPlainTextEdit(this);
  input_->setObjectName(QStringLiteral("cmChatInput"));
  input_->setAccessibleName(QStringLiteral("chat input"));
  input_->setPlaceholderText(deps_.product ? QString::fromUtf8("输入聊天消息")
                                           : QString::fromStdString(deps_.translate ? deps_.translate("Write a message")
                                                                                    : "Write a message"));
  input_->setFixedHeight(56);
  // Routes the input's key presses through eventFilter(), where Return is turned into sending.
  input_->installEventFilter(this);
  input_row->addWidget(input_, 1);
  send_ = new QToolButton(this);
  send_->setObjectName(QStringLiteral("cmChatSend"));
  if (deps_.product) {
    const widgets::VelmoraPalette palette = widgets::VelmoraPalette::of(common::Brightness::light);
    send_->setFixedSize(38, 38);
    send_->setToolTip(QString::fromUtf8("发送"));
    send_->setAccessibleName(QString::fromUtf8("发送"));
    send_->setIcon(QIcon(widgets::symbol_pixmap("upload", 20, palette.onPrimary)));
    send_->setStyleSheet(QStringLiteral("QToolButton{border-radius:8px;background:%1;}")
                             .arg(QColor::fromRgba(palette.primary).name()));
  } else {
    send_->setText(QString::fromUtf8("➤"));
    send_->setAccessibleName(QString::fromStdString(deps_.translate ? deps_.translate("Send") : "Send"));
  }
  QObject::connect(send_, &QToolButton::clicked, this, [this] { sendInput(); });
  input_row->addWidget(send_, 0, Qt::AlignBottom);
  column->addLayout(input_row);
  if (deps_.chat != nullptr) {
    chat_changes_ = deps_.chat->listen([this] { rebuild(); });
    // These hooks live in the chat model but capture this page, so the destructor has to take them
    // back.
    deps_.chat->hooks.isInputFocused = [this] { return input_->hasFocus(); };
    deps_.chat->hooks.focusInput = [this] {
      // A hidden input, as for a client that has left, is not given the focus.
      if (input_->isEnabled() && input_->isVisible()) input_->setFocus();
    };
  }
  // A disconnect is known to the server model, not the chat, and it decides whether the input is
  // shown.
  if (deps_.server != nullptr) server_changes_ = deps_.server->listen([this] { rebuild(); });
  rebuild();
}

// The chat model may outlive the page, and a hook left behind would call into a destroyed widget.
CmChatPage::~CmChatPage() {
  if (deps_.chat != nullptr) {
    deps_.chat->hooks.isInputFocused = nullptr;
    deps_.chat->hooks.focusInput = nullptr;
  }
}

// True only for a client that is known and disconnected; an id the server model does not find
// leaves the input visible.
bool CmChatPage::readOnly() const {
  if (deps_.chat == nullptr || deps_.server == nullptr) return false;
  const Client* client = deps_.server->findClient(deps_.chat->currentId());
  return client != nullptr && client->disconnected;
}

// Brings the list up to date by comparing two counts: appended, the running total for this chat,
// and shown_appended_, the total at the last build. With 5 messages kept, a total of 8 and 6 shown
// before, 2 are fresh and first_new is 3: two old messages leave the front and two are added at
// the end.
void CmChatPage::rebuild() {
  if (deps_.chat == nullptr) return;
  const int32_t id = deps_.chat->currentId();
  const auto& messages = deps_.chat->messages(id);
  const uint64_t appended = deps_.chat->appended(id);
  // Only what arrived since the last build is added (and what the chat no longer keeps dropped): a whole rebuild
  // per message would make a long chat quadratic.
  const uint64_t fresh = appended - shown_appended_;
  // Another chat, a total that went back, or more fresh messages than are kept means the rows
  // cannot be continued. The unsigned difference wraps when the total is smaller, and the second
  // test covers that case. Setting the shown total to appended minus the kept count then makes
  // every message new.
  if (id != shown_id_ || appended < shown_appended_ || fresh > messages.size()) {
    list_->clear();
    rows_.clear();
    last_day_ = QDate();
    shown_appended_ = appended - messages.size();
  }
  const std::size_t first_new = messages.size() - static_cast<std::size_t>(appended - shown_appended_);
  // A message's rows: its own and the day separator before it, if any.
  while (rows_.size() > first_new) {
    // takeItem() hands the item over to the caller, so it has to be deleted here.
    for (int r = 0; r < rows_.front(); ++r) delete list_->takeItem(0);
    rows_.pop_front();
  }
  if (!rows_.empty() && rows_.front() == 1) {
    // The front message's day lost its separator with the messages dropped before it.
    list_->insertItem(0, separatorItem(chatDay(messages.front().createdMs)));
    // The count now includes the separator, so dropping this message later removes both rows.
    rows_.front() = 2;
  }
  for (std::size_t i = first_new; i < messages.size(); ++i) {
    const models::ChatMessage& message = messages[i];
    const QDate day = chatDay(message.createdMs);
    int rows = 1;
    // last_day_ is kept between builds, so a message that arrives later the same day gets no
    // second separator. Messages from Monday, Monday and Tuesday in a fresh list give row counts
    // 2, 1 and 2.
    if (!last_day_.isValid() || day != last_day_) {
      list_->addItem(separatorItem(day));
      ++rows;
    }
    last_day_ = day;
    // Passing the list as parent already appends the item, so it must not be added again.
    auto* item = new QListWidgetItem(QString::fromStdString(message.text), list_);
    item->setTextAlignment(message.outgoing ? Qt::AlignRight : Qt::AlignLeft);
    item->setData(kChatOutgoingRole, message.outgoing);
    item->setData(kChatTimeRole, chatTimeText(message.createdMs, deps_.product));
    rows_.push_back(rows);
  }
  // Updated only after the rows are in place, since the steps above need the values of the last
  // build.
  shown_id_ = id;
  shown_appended_ = appended;
  // Scrolling lays out every row: once after a burst of messages, not once per message.
  if (first_new < messages.size() && !scroll_pending_) {
    scroll_pending_ = true;
    // With list_ as the context object, the pending call is dropped if the list is destroyed
    // first.
    QTimer::singleShot(0, list_, [this] {
      scroll_pending_ = false;
      list_->scrollToBottom();
    });
  }
  empty_->setVisible(messages.empty());
  // For a disconnected client the input is hidden, while the messages stay readable.
  input_->setVisible(!readOnly());
  send_->setVisible(!readOnly());
}

// Returns an item no list owns yet; the caller has to insert it. Having no flags, it cannot be
// selected or activated.
QListWidgetItem* CmChatPage::separatorItem(const QDate& day) const {
  auto* item = new QListWidgetItem(chatDaySeparator(day, deps_.product));
  item->setData(kChatSeparatorRole, true);
  item->setFlags(Qt::NoItemFlags);
  return item;
}

// The text is copied before the field is cleared, and the field is empty before send() runs. Only
// a truly empty text is ignored: blanks are not trimmed, so a single space is sent.
void CmChatPage::sendInput() {
  const std::string text = input_->toPlainText().toStdString();
  if (text.empty()) return;
  input_->clear();
  if (deps_.chat != nullptr) deps_.chat->send(text);
}

// Return and the keypad's Enter send the text, and returning true keeps the key from also adding a
// line break. With Shift held the event passes on to the input, which starts a new line.
bool CmChatPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == input_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
      sendInput();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace velmora::ui::desktop::pages
