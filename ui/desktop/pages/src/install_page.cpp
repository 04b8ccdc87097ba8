#include "velmora/ui/desktop/pages/install_page.hpp"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFrame>
#include <QIcon>
#include <QPixmap>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::desktop::pages {

namespace {

std::string option_of(const nlohmann::json& options, const char* key) {
  const auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// The maker's privacy page.
constexpr const char* kPrivacyPage = "https://velmora.example/privacy.html";

// The theme's on-surface colour (the page is made before the window's palette reaches it) and its secondary, in
// which links are drawn.
constexpr std::uint32_t kOnSurfaceLight = 0xFF000000, kOnSurfaceDark = 0xFFFFFFFF, kLink = 0xFF0071FF;

QPixmap glyph(std::string_view name, int size, std::uint32_t colour) {
  return QPixmap::fromImage(widgets::render_standard_glyph(name, size, colour));
}

// The licence notice: an info icon beside the tip and, 13 below it, the link to the licence (a launch icon and the
// underlined text, the address as its tooltip) in a grey-bordered box filled by the theme's mode.
QWidget* make_agreement_box(bool dark, const QString& tip, const QString& link_text) {
  auto* box = new QFrame();
  box->setObjectName(QStringLiteral("agreement"));
  box->setStyleSheet(QStringLiteral("#agreement { background: %1; border: 1px solid #9E9E9E; border-radius: 8px; }")
                         .arg(dark ? QStringLiteral("rgba(87,87,90,0.529)") : QStringLiteral("#F5F5F5")));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(12, 12, 12, 12);
  auto* info = new QLabel(box);
  info->setObjectName(QStringLiteral("agreementIcon"));
  info->setPixmap(glyph("info", 32, dark ? kOnSurfaceDark : kOnSurfaceLight));
  info->setFixedSize(32, 32);
  info->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
  row->addWidget(info, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout();
  auto* text = new QLabel(tip, box);
  text->setObjectName(QStringLiteral("agreementTip"));
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
  column->addWidget(text);
  column->addSpacing(13);
  auto* link_row = new QHBoxLayout();
  auto* launch = new QLabel(box);
  launch->setPixmap(glyph("launch", 16, kLink));
  launch->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
  link_row->addWidget(launch);
  auto* link = new QLabel(QStringLiteral("<a href=\"%1\">%2</a>").arg(q(kPrivacyPage), link_text.toHtmlEscaped()), box);
  link->setObjectName(QStringLiteral("agreementLink"));
  link->setTextFormat(Qt::RichText);
  link->setToolTip(q(kPrivacyPage));
  link->setCursor(Qt::PointingHandCursor);
  link->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
  QObject::connect(link, &QLabel::linkActivated, link, [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); });
  link_row->addWidget(link);
  link_row->addStretch(1);
  column->addLayout(link_row);
  row->addLayout(column, 1);
  return box;
}

}  // namespace

InstallPageState::InstallPageState(std::string path, const std::string& options_json) : path_(std::move(path)) {
  const auto options = nlohmann::json::parse(options_json, nullptr, false);
  const nlohmann::json object = options.is_object() ? options : nlohmann::json::object();
  start_menu_.set(option_of(object, "STARTMENUSHORTCUTS") != "0");
  desktop_icon_.set(option_of(object, "DESKTOPSHORTCUTS") != "0");
  printer_.set(option_of(object, "PRINTER") == "1");
}

void InstallPageState::toggle(runtime::Observable<bool>& flag) {
  if (buttons_enabled_.get()) flag.set(!flag.get());
}

std::string InstallPageState::optionsString() const {
  std::string options;
  if (start_menu_.get()) options += " startmenu";
  if (desktop_icon_.get()) options += " desktopicon";
  if (printer_.get()) options += " printer";
  return options;
}

std::pair<std::string, std::string> InstallPageState::install() {
  buttons_enabled_.set(false);
  show_progress_.set(true);
  return {optionsString(), path_.get()};
}

void InstallPageState::pickedFolder(const std::optional<std::string>& folder, const std::string& appName) {
  if (!folder) return;
  path_.set(*folder + "/" + appName);
}

QWidget* make_install_page(bridge::ParlaneImpl* core, std::function<void()> close_window,
                           std::function<std::string(const std::string&)> translate, bool dark) {
  auto tr = [translate](const std::string& key) { return q(translate ? translate(key) : key); };
  const std::string path = core ? core->installInstallPath().value_or(std::string()) : std::string();
  const std::string options = core ? core->installInstallOptions().value_or(std::string("{}")) : std::string("{}");
  const std::string app = core ? core->mainGetAppNameSync().value_or(std::string()) : std::string();
  auto* page = new QWidget();
  page->setObjectName(QStringLiteral("InstallPage"));
  auto state = std::make_shared<InstallPageState>(path, options);
  auto subscriptions = std::make_shared<std::vector<runtime::Subscription>>();

  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(52, 39, 52, 39);
  auto* title = new QLabel(tr("Installation"));
  QFont title_font = title->font();
  title_font.setPixelSize(24);
  title->setFont(title_font);
  layout->addWidget(title);
  layout->addSpacing(26);

  auto* path_row = new QHBoxLayout();
  path_row->addWidget(new QLabel(tr("Installation Path") + QStringLiteral(":")));
  auto* path_field = new QLineEdit(q(state->path().get()));
  path_field->setReadOnly(true);
  path_row->addWidget(path_field, 1);
  auto* change = new QPushButton(tr("Change Path"));
  change->setObjectName(QStringLiteral("outlineButton"));
  path_row->addWidget(change);
  layout->addLayout(path_row);
  layout->addSpacing(26);

  auto add_option = [&](runtime::Observable<bool>& flag, const QString& label) {
    auto* box = new QCheckBox(label);
    box->setChecked(flag.get());
    QObject::connect(box, &QCheckBox::clicked, box, [state, &flag, box] {
      state->toggle(flag);
      box->setChecked(flag.get());
    });
    subscriptions->push_back(flag.listen([box](const bool& on) { box->setChecked(on); }));
    layout->addWidget(box);
    return box;
  };
  std::vector<QCheckBox*> boxes{add_option(state->startMenuShortcuts(), tr("Create start menu shortcuts")),
                                add_option(state->desktopIcon(), tr("Create desktop icon")),
                                add_option(state->printer(), tr("Install {" + app + "} Printer"))};
  layout->addSpacing(26);
  layout->addWidget(make_agreement_box(dark, tr("agreement_tip"), tr("End-user license agreement")));
  layout->addSpacing(26);

  auto* buttons = new QHBoxLayout();
  auto* progress = new QProgressBar();
  progress->setRange(0, 0);
  progress->setVisible(false);
  buttons->addWidget(progress, 1);
  buttons->addStretch(1);
  auto* cancel = new QPushButton(tr("Cancel"));
  cancel->setObjectName(QStringLiteral("outlineButton"));
  auto* accept = new QPushButton(tr("Accept and Install"));
  auto* run = new QPushButton(tr("Run without install"));
  run->setObjectName(QStringLiteral("outlineButton"));
  run->setVisible(!(core && core->installShowRunWithoutInstall().value_or(false)));
  buttons->addWidget(cancel);
  buttons->addWidget(accept);
  buttons->addWidget(run);
  const struct {
    QPushButton* button;
    const char* glyph;
  } icons[] = {{change, "folder"}, {cancel, "close"}, {accept, "check"}, {run, "screen_share"}};
  for (const auto& i : icons) {
    i.button->setIcon(QIcon(glyph(i.glyph, 16, dark ? kOnSurfaceDark : kOnSurfaceLight)));
    i.button->setIconSize(QSize(16, 16));
  }
  layout->addLayout(buttons);
  layout->addStretch(1);

  subscriptions->push_back(state->path().listen([path_field](const std::string& p) { path_field->setText(q(p)); }));
  // The bar takes the whole free width of the row while it shows; until then that width pushes the buttons right.
  subscriptions->push_back(state->showProgress().listen([progress, buttons](const bool& on) {
    progress->setVisible(on);
    buttons->setStretch(1, on ? 0 : 1);
  }));
  subscriptions->push_back(state->buttonsEnabled().listen([change, cancel, accept, run, boxes](const bool& on) {
    for (QWidget* w : {static_cast<QWidget*>(change), static_cast<QWidget*>(cancel), static_cast<QWidget*>(accept),
                       static_cast<QWidget*>(run)}) {
      w->setEnabled(on);
    }
    for (QCheckBox* box : boxes) box->setEnabled(on);
  }));
  QObject::connect(change, &QPushButton::clicked, page, [page, state, app] {
    const QString folder = QFileDialog::getExistingDirectory(page, QString(), QString::fromStdString(state->path().get()));
    state->pickedFolder(folder.isEmpty() ? std::nullopt : std::optional<std::string>(folder.toStdString()), app);
  });
  QObject::connect(cancel, &QPushButton::clicked, page, [close_window] {
    if (close_window) close_window();
  });
  QObject::connect(accept, &QPushButton::clicked, page, [state, core] {
    const auto [chosen, where] = state->install();
    // Not waited for: the core installs and restarts or closes the application.
    if (core) runtime::start_detached(core->installInstallMe(chosen, where));
  });
  QObject::connect(run, &QPushButton::clicked, page, [core] {
    if (core) runtime::start_detached(core->installRunWithoutInstall());
  });
  // The state and its subscriptions live as long as the page.
  QObject::connect(page, &QObject::destroyed, page, [state, subscriptions]() mutable { subscriptions->clear(); });
  return page;
}

}  // namespace velmora::ui::desktop::pages
