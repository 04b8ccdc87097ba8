#include "velmora/ui/desktop/pages/port_forward_page.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScrollArea>

namespace velmora::ui::desktop::pages {

namespace {

constexpr int kActionWidth = 100;
constexpr int kArrowWidth = 30;

runtime::Task<void> close_session(std::shared_ptr<models::FFI> ffi) {
  runtime::Task<void> closing = ffi->close(true);
  co_await closing;
}

QLabel* text_label(const std::string& text, QWidget* parent, int pointSize = 0) {
  auto* label = new QLabel(QString::fromStdString(text), parent);
  label->setTextFormat(Qt::PlainText);  // hosts come from a stored file: text, never markup
  if (pointSize > 0) {
    QFont font = label->font();
    font.setPointSize(pointSize);
    label->setFont(font);
  }
  return label;
}

QLabel* arrow(QWidget* parent) {
  auto* label = new QLabel(QStringLiteral("\u2192"), parent);
  label->setFixedWidth(kArrowWidth);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

QLineEdit* port_field(QWidget* parent, const char* name) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(QString::fromLatin1(name));
  // Whatever would leave the field out of 0-65535 (a sixth digit, a leading zero, a sign) is not taken.
  field->setValidator(new QRegularExpressionValidator(QRegularExpression(QString::fromLatin1(kPortFieldPattern)), field));
  return field;
}

}  // namespace

PortForwardPage::PortForwardPage(models::SessionContext& context, std::string peerId, models::StartOptions options,
                                 std::function<std::string(const std::string&)> translate, QWidget* parent)
    : QWidget(parent), context_(context), translate_(std::move(translate)) {
  setObjectName(QStringLiteral("PortForwardPage"));
  rdp_ = options.isRdp;
  options.isPortForward = true;
  ffi_ = models::FFI::create(context_);
  model_ = std::make_unique<models::PortForwardModel>(context_, ffi_->sessionId(), peerId);
  ffi_->start(peerId, std::move(options));
  context_.debug("Port forward page init success with id " + peerId);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  listening_ = new QFrame(this);
  listening_->setObjectName(QStringLiteral("PortForwardListening"));
  listening_->setStyleSheet(QStringLiteral("#PortForwardListening{background:#3CB371;}"
                                           "#PortForwardListening QLabel{color:white;}"));
  listening_->setMinimumHeight(45);
  auto* bar = new QVBoxLayout(listening_);
  bar->addWidget(text_label(translate_("Listening ..."), listening_), 0, Qt::AlignCenter);
  QLabel* tip = text_label(translate_("not_close_tcp_tip"), listening_);
  QFont small = tip->font();
  small.setPointSizeF(small.pointSizeF() * 0.8);
  tip->setFont(small);
  bar->addWidget(tip, 0, Qt::AlignCenter);
  column->addWidget(listening_);
  error_ = text_label("", this);
  error_->setObjectName(QStringLiteral("PortForwardError"));
  error_->setStyleSheet(QStringLiteral("color:#E53935;"));
  error_->setWordWrap(true);
  column->addWidget(error_);

  auto* table = new QFrame(this);
  table->setObjectName(QStringLiteral("PortForwardTable"));
  table->setStyleSheet(QStringLiteral("#PortForwardTable{border:1px solid #D3D3D3;}"));
  auto* lines = new QVBoxLayout(table);
  lines->setContentsMargins(1, 1, 1, 1);
  lines->setSpacing(0);
  lines->addWidget(makeHeader(!rdp_));
  if (rdp_) {
    lines->addWidget(makeRdpRow());
    lines->addStretch(1);
  } else {
    lines->addWidget(makeAddRow());
    auto* scroll = new QScrollArea(table);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* holder = new QWidget(scroll);
    rows_ = new QVBoxLayout(holder);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    rows_->addStretch(1);
    scroll->setWidget(holder);
    lines->addWidget(scroll, 1);
  }
  column->addWidget(table, 1);
  changes_ = model_->listen([this] { refresh(); });
  // An RDP page never reads the stored list: it forwards nothing of its own.
  if (!rdp_) model_->reload();
  refresh();
}

PortForwardPage::~PortForwardPage() {
  *alive_ = false;
  changes_.reset();
  ffi_->dialogManager().dismissAll();
  model_.reset();
  // The task holds the session object until the core has closed it.
  context_.run(close_session(ffi_));
}

QWidget* PortForwardPage::makeHeader(bool withAction) {
  auto* row = new QWidget(this);
  row->setFixedHeight(25);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->addWidget(text_label(translate_("Local Port"), row), 1);
  line->addSpacing(kArrowWidth);
  line->addWidget(text_label(translate_("Remote Host"), row), 1);
  line->addWidget(text_label(translate_("Remote Port"), row), 1);
  if (withAction) {
    QLabel* action = text_label(translate_("Action"), row);
    action->setFixedWidth(kActionWidth);
    line->addWidget(action);
  }
  return row;
}

QWidget* PortForwardPage::makeAddRow() {
  auto* row = new QWidget(this);
  row->setObjectName(QStringLiteral("PortForwardAddRow"));
  row->setFixedHeight(60);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  local_port_ = port_field(row, "PortForwardLocalPort");
  remote_host_ = new QLineEdit(row);
  remote_host_->setObjectName(QStringLiteral("PortForwardRemoteHost"));
  remote_host_->setPlaceholderText(QStringLiteral("localhost"));
  remote_port_ = port_field(row, "PortForwardRemotePort");
  line->addWidget(local_port_, 1);
  line->addWidget(arrow(row));
  line->addWidget(remote_host_, 1);
  line->addWidget(remote_port_, 1);
  add_ = new QPushButton(QString::fromStdString(translate_("Add")), row);
  add_->setObjectName(QStringLiteral("PortForwardAdd"));
  auto* holder = new QWidget(row);
  holder->setFixedWidth(kActionWidth);
  auto* inner = new QHBoxLayout(holder);
  inner->setContentsMargins(10, 0, 10, 0);
  inner->addWidget(add_);
  line->addWidget(holder);
  QObject::connect(add_, &QPushButton::clicked, this, [this] { context_.run(add()); });
  return row;
}

QWidget* PortForwardPage::makeRdpRow() {
  auto* row = new QWidget(this);
  row->setFixedHeight(60);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  new_rdp_ = new QPushButton(QString::fromStdString(translate_("New RDP")), row);
  new_rdp_->setObjectName(QStringLiteral("PortForwardNewRdp"));
  new_rdp_->setFixedWidth(120);
  auto* holder = new QWidget(row);
  auto* inner = new QHBoxLayout(holder);
  inner->setContentsMargins(0, 10, 0, 10);
  inner->addWidget(new_rdp_, 0, Qt::AlignLeft);
  line->addWidget(holder, 1);
  line->addWidget(arrow(row));
  line->addWidget(text_label("localhost", row, 20), 1);
  line->addWidget(text_label("RDP", row, 20), 1);
  // Not waited for: each press asks the core for another connection.
  QObject::connect(new_rdp_, &QPushButton::clicked, this, [this] { context_.run(model_->newRdp()); });
  return row;
}

QPushButton* PortForwardPage::removeButton(int32_t localPort) const {
  if (rows_ == nullptr) return nullptr;
  for (QPushButton* button : rows_->parentWidget()->findChildren<QPushButton*>(QStringLiteral("PortForwardRemove"))) {
    if (button->property("localPort").toInt() == localPort && button->parentWidget()->isVisibleTo(rows_->parentWidget())) {
      return button;
    }
  }
  return nullptr;
}

void PortForwardPage::refresh() {
  const std::vector<models::PortForwardRule>& rules = model_->rules();
  listening_->setVisible(rdp_ || !rules.empty());
  error_->setText(QString::fromStdString(model_->addError()));
  error_->setVisible(!model_->addError().empty());
  if (rows_ == nullptr) return;
  // The rows are rebuilt whole: the list is what the core stored, not a local edit of it.
  while (rows_->count() > 1) {
    QLayoutItem* item = rows_->takeAt(0);
    if (QWidget* w = item->widget()) {
      w->hide();  // gone at once for the eye and for removeButton; deleted once its events are done
      w->deleteLater();
    }
    delete item;
  }
  QWidget* holder = rows_->parentWidget();
  int index = 0;
  for (const models::PortForwardRule& rule : rules) {
    auto* row = new QWidget(holder);
    row->setObjectName(QStringLiteral("PortForwardRule"));
    row->setFixedHeight(60);
    row->setAutoFillBackground(true);
    if (index % 2 == 1) {
      QPalette shaded = row->palette();
      shaded.setColor(QPalette::Window, shaded.color(QPalette::AlternateBase));
      row->setPalette(shaded);
    }
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(text_label(std::to_string(rule.localPort), row, 20), 1);
    line->addWidget(arrow(row));
    line->addWidget(text_label(rule.remoteHost, row, 20), 1);
    line->addWidget(text_label(std::to_string(rule.remotePort), row, 20), 1);
    auto* remove_button = new QPushButton(QStringLiteral("\u2715"), row);
    remove_button->setObjectName(QStringLiteral("PortForwardRemove"));
    remove_button->setProperty("localPort", rule.localPort);
    remove_button->setFixedWidth(kActionWidth);
    remove_button->setFlat(true);
    const int32_t port = rule.localPort;
    QObject::connect(remove_button, &QPushButton::clicked, this, [this, port] { context_.run(remove(port)); });
    line->addWidget(remove_button);
    rows_->insertWidget(index, row);
    // A child added to a shown page stays hidden until the layout's queued show runs; the row is there at once.
    row->show();
    ++index;
  }
}

runtime::Task<void> PortForwardPage::add() {
  const std::weak_ptr<bool> alive = alive_;
  model_->localPortField = local_port_->text().toStdString();
  model_->remoteHostField = remote_host_->text().toStdString();
  model_->remotePortField = remote_port_->text().toStdString();
  ++pending_;
  runtime::Task<bool> adding = model_->add();
  const bool sent = co_await adding;
  if (alive.expired()) co_return;
  --pending_;
  if (!sent) co_return;
  // The model cleared the fields after a taken add and kept them after a refused one.
  local_port_->setText(QString::fromStdString(model_->localPortField));
  remote_host_->setText(QString::fromStdString(model_->remoteHostField));
  remote_port_->setText(QString::fromStdString(model_->remotePortField));
  refresh();
}

runtime::Task<void> PortForwardPage::remove(int32_t localPort) {
  const std::weak_ptr<bool> alive = alive_;
  ++pending_;
  runtime::Task<void> removing = model_->remove(localPort);
  co_await removing;
  if (alive.expired()) co_return;
  --pending_;
}

}  // namespace velmora::ui::desktop::pages
