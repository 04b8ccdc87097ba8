#include "velmora/ui/desktop/pages/id_password_boards.hpp"

#include "velmora/ui/common/views/qt_theme.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "velmora/ui/models/server_model.hpp"

namespace velmora::ui::desktop::pages {

namespace {

constexpr unsigned kAccent = 0xFF0071FF;
constexpr unsigned kLightGrey = 0xFFDDDDDD;

QString rgba(common::Argb argb, double opacity = 1.0) {
  const unsigned v = static_cast<unsigned>(argb);
  const int alpha = static_cast<int>(((v >> 24) & 0xFF) * opacity);
  return QStringLiteral("rgba(%1,%2,%3,%4)")
      .arg((v >> 16) & 0xFF)
      .arg((v >> 8) & 0xFF)
      .arg(v & 0xFF)
      .arg(alpha);
}

QWidget* accent_bar(int height, QWidget* parent) {
  auto* bar = new QWidget(parent);
  bar->setFixedSize(2, height);
  bar->setStyleSheet(QStringLiteral("background:%1;").arg(rgba(kAccent)));
  return bar;
}

// A read-only field without a border: the text from the model goes in as plain text (a line edit shows no markup).
QLineEdit* shown_text(double points, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setReadOnly(true);
  field->setFrame(false);
  field->setContextMenuPolicy(Qt::NoContextMenu);
  QFont font = field->font();
  font.setPointSizeF(points);
  field->setFont(font);
  field->setStyleSheet(QStringLiteral("background:transparent;"));
  return field;
}

void colour_icon_button(QToolButton* button, common::Argb idle, common::Argb hovered) {
  button->setStyleSheet(QStringLiteral("QToolButton{color:%1;border:none;} QToolButton:hover{color:%2;}")
                            .arg(rgba(idle), rgba(hovered)));
}

QToolButton* icon_button(const QString& glyph, const std::string& tooltip, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setText(glyph);
  button->setToolTip(QString::fromStdString(tooltip).toHtmlEscaped());
  button->setAutoRaise(true);
  button->setFixedSize(22, 22);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

QLabel* header(const std::string& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(QString::fromStdString(text));
  QFont font = label->font();
  font.setPointSizeF(14);
  label->setFont(font);
  return label;
}

}  // namespace

bool password_refreshable(const std::string& approveMode, const std::string& verificationMethod) {
  return approveMode != "click" && verificationMethod != "use-permanent-password";
}

IdPasswordBoards::IdPasswordBoards(Deps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  setObjectName(QStringLiteral("idPasswordBoards"));
  const common::Argb title = deps_.theme.textTheme.titleLarge.color.value_or(0xFF000000);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  // The ID board.
  auto* id_board = new QWidget(this);
  id_board->setFixedHeight(57);
  auto* id_row = new QHBoxLayout(id_board);
  id_row->setContentsMargins(0, 0, 0, 0);
  id_row->addWidget(accent_bar(57, id_board));
  auto* id_column = new QVBoxLayout();
  id_column->setContentsMargins(8, 0, 0, 0);
  id_column->setSpacing(0);
  auto* id_header = new QHBoxLayout();
  id_header_ = header(tr("ID"), id_board);
  id_header->addWidget(id_header_, 1);
  settings_ = icon_button(QStringLiteral("\u22EE"), tr("Settings"), id_board);
  settings_->setObjectName(QStringLiteral("settingsButton"));
  connect(settings_, &QToolButton::clicked, this, [this] {
    if (deps_.openSettings) deps_.openSettings("");
  });
  id_header->addWidget(settings_);
  id_column->addLayout(id_header);
  id_ = shown_text(22, id_board);
  id_->setObjectName(QStringLiteral("idField"));
  id_->installEventFilter(this);
  id_column->addWidget(id_);
  id_row->addLayout(id_column, 1);
  column->addWidget(id_board);

  // The password board.
  auto* pw_board = new QWidget(this);
  auto* pw_row = new QHBoxLayout(pw_board);
  pw_row->setContentsMargins(0, 0, 0, 0);
  pw_row->addWidget(accent_bar(52, pw_board));
  auto* pw_column = new QVBoxLayout();
  pw_column->setContentsMargins(8, 0, 0, 0);
  pw_column->setSpacing(0);
  pw_header_ = header(tr("One-time Password"), pw_board);
  pw_column->addWidget(pw_header_);
  auto* pw_line = new QHBoxLayout();
  password_ = shown_text(15, pw_board);
  password_->setObjectName(QStringLiteral("passwordField"));
  password_->installEventFilter(this);
  pw_line->addWidget(password_, 1);
  // Upside down, as the refresh mark of this board is drawn.
  refresh_ = icon_button(QStringLiteral("\u21BB"), tr("Refresh Password"), pw_board);
  refresh_->setObjectName(QStringLiteral("refreshPassword"));
  connect(refresh_, &QToolButton::clicked, this, [this] {
    if (deps_.refreshPassword) deps_.refreshPassword();
  });
  pw_line->addWidget(refresh_);
  change_ = icon_button(QStringLiteral("\u270E"), tr("Change Password"), pw_board);
  change_->setObjectName(QStringLiteral("changePassword"));
  connect(change_, &QToolButton::clicked, this, [this] {
    if (deps_.openSettings) deps_.openSettings("safety");
  });
  change_->setVisible(!deps_.settingsDisabled);
  pw_line->addWidget(change_);
  pw_column->addLayout(pw_line);
  pw_row->addLayout(pw_column, 1);
  column->addWidget(pw_board);

  restyle(title);
  if (deps_.server != nullptr) server_changes_ = deps_.server->listen([this] { refresh(); });
  refresh();
}

void IdPasswordBoards::restyle(common::Argb title) {
  styled_title_ = title;
  id_header_->setStyleSheet(QStringLiteral("color:%1;").arg(rgba(title, 0.5)));
  pw_header_->setStyleSheet(QStringLiteral("color:%1;").arg(rgba(title, 0.5)));
  colour_icon_button(settings_, static_cast<common::Argb>((title & 0x00FFFFFF) | 0x80000000), title);
  colour_icon_button(refresh_, kLightGrey, title);
  colour_icon_button(change_, kLightGrey, title);
}

void IdPasswordBoards::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::StyleChange && event->type() != QEvent::PaletteChange) return;
  // The title colour of the theme now applied above, when one is: its text colour.
  const QWidget* root = common::views::themed_root(*this);
  if (root == nullptr) return;
  const common::Argb title = root->palette().color(QPalette::WindowText).rgba();
  if (title != styled_title_) restyle(title);
}

void IdPasswordBoards::refresh() {
  if (deps_.server == nullptr) return;
  const models::ServerModel& server = *deps_.server;
  id_->setText(QString::fromStdString(server.serverId));
  id_->setCursorPosition(0);
  refreshable_ = password_refreshable(server.approveMode, server.verificationMethod());
  password_->setText(QString::fromStdString(server.serverPassword));
  password_->setCursorPosition(0);
  refresh_->setVisible(refreshable_);
}

void IdPasswordBoards::copy(const QLineEdit* field) {
  if (deps_.setClipboard) deps_.setClipboard(field->text().toStdString());
  if (deps_.showToast) deps_.showToast(tr("Copied"));
}

bool IdPasswordBoards::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonDblClick) {
    if (watched == id_) {
      copy(id_);
      return true;
    }
    if (watched == password_) {
      if (refreshable_) copy(password_);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace velmora::ui::desktop::pages
