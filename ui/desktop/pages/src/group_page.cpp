#include "velmora/ui/desktop/pages/group_page.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTransform>
#include <QVBoxLayout>

#include "velmora/ui/common/views/small_control_views.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"

namespace velmora::ui::desktop::pages {

namespace {

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

GroupPageContent group_page_content(const std::string& userName, const std::string& networkError, bool loading,
                                    bool listsEmpty) {
  if (blank(userName)) return GroupPageContent::login;
  if (!networkError.empty()) return GroupPageContent::networkError;
  if (loading && listsEmpty) return GroupPageContent::progress;
  return GroupPageContent::body;
}

GroupPageView::GroupPageView(GroupPageDeps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  setObjectName(QStringLiteral("MyGroup"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  auto* tools = new QHBoxLayout();
  tools->addStretch(1);
  // The refresh tool: the refresh symbol at 18 turned upside down, spinning while the pull runs.
  const QPixmap icon = widgets::symbol_pixmap("refresh", 18, deps_.theme.colorScheme.onSurface)
                           .transformed(QTransform().rotate(180));
  auto pull = deps_.pull;
  auto* tool = common::views::make_refresh_button(deps_.theme, icon, [pull] {
    if (pull) pull();
  }, *deps_.loading, this);
  tool->setToolTip(QString::fromStdString(deps_.translate ? deps_.translate("Refresh") : "Refresh"));
  tool->setObjectName(QStringLiteral("groupRefresh"));
  refresh_ = tool;
  tools->addWidget(tool);
  column->addLayout(tools);
  auto again = [this] { refresh(); };
  user_ = deps_.userName->listen([again](const std::string&) { again(); });
  network_ = deps_.networkError->listen([again](const std::string&) { again(); });
  loading_ = deps_.loading->listen([again](const bool&) { again(); });
  refresh();
}

void GroupPageView::refresh() {
  const bool empty = deps_.listsEmpty ? deps_.listsEmpty() : true;
  const GroupPageContent content =
      group_page_content(deps_.userName->get(), deps_.networkError->get(), deps_.loading->get(), empty);
  if (shown_ != nullptr && content == content_) return;
  content_ = content;
  if (shown_ != nullptr) {
    layout()->removeWidget(shown_);
    shown_->hide();
    shown_->deleteLater();  // the button pressed may be the one asking
  }
  auto tr = [this](const std::string& key) { return deps_.translate ? deps_.translate(key) : key; };
  switch (content) {
    case GroupPageContent::login: {
      auto* holder = new QWidget(this);
      auto* centre = new QVBoxLayout(holder);
      auto* login = new QPushButton(QString::fromStdString(tr("Login")), holder);
      login->setObjectName(QStringLiteral("groupLogin"));
      auto action = deps_.login;
      login->setEnabled(static_cast<bool>(action));
      QObject::connect(login, &QPushButton::clicked, login, [action] {
        if (action) action();
      });
      centre->addStretch(1);
      centre->addWidget(login, 0, Qt::AlignCenter);
      centre->addStretch(1);
      shown_ = holder;
      break;
    }
    case GroupPageContent::networkError:
      shown_ = new common::views::NetworkErrorView(*deps_.networkError, deps_.lastAnswerHadError, deps_.retry, deps_.translate, this);
      break;
    case GroupPageContent::progress: {
      auto* holder = new QWidget(this);
      auto* centre = new QVBoxLayout(holder);
      auto* bar = new QProgressBar(holder);
      bar->setObjectName(QStringLiteral("groupProgress"));
      bar->setRange(0, 0);
      bar->setMaximumWidth(120);
      centre->addWidget(bar, 0, Qt::AlignCenter);
      shown_ = holder;
      break;
    }
    case GroupPageContent::body: {
      auto* holder = new QWidget(this);
      auto* body = new QVBoxLayout(holder);
      body->setContentsMargins(0, 0, 0, 0);
      runtime::Observable<std::string>* error = deps_.loadError;
      body->addWidget(new common::views::ErrorBanner(deps_.theme, *error, *deps_.loading, [error] { error->set(""); },
                                              deps_.translate, holder));
      body->addStretch(1);
      shown_ = holder;
      break;
    }
  }
  shown_->setObjectName(shown_->objectName().isEmpty() ? QStringLiteral("groupContent") : shown_->objectName());
  static_cast<QVBoxLayout*>(layout())->addWidget(shown_, 1);
}

}  // namespace velmora::ui::desktop::pages
