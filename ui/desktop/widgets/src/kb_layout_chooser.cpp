#include "velmora/ui/desktop/widgets/kb_layout_chooser.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace velmora::ui::desktop::widgets {

std::string getLocalPlatformForKBLayoutType(const std::string& peerPlatform) {
  (void)peerPlatform;  // a macOS controller never asks, whatever the peer
  return std::string();
}

bool kbLayoutChooserNeeded(const std::string& peerPlatform, const std::string& storedType) {
  if (getLocalPlatformForKBLayoutType(peerPlatform).empty()) return false;
  return storedType != kKbLayoutIso && storedType != kKbLayoutNotIso;
}

runtime::Task<bool> storeKbLayoutType(bridge::ParlaneImpl& core, runtime::Observable<std::string>& state,
                                      std::string type) {
  bridge::CoreFuture<void> storing = core.setLocalKbLayoutType(type);
  (void)co_await std::move(storing);
  const std::string held = core.getLocalKbLayoutType().value_or(std::string());
  state.set(held);
  co_return held == type;
}

KbLayoutTypeChooser::KbLayoutTypeChooser(runtime::Observable<std::string>& state, int width, int height, Setter setter,
                                         std::function<void(runtime::Task<void>)> run, QWidget* parent)
    : QWidget(parent), state_(state), setter_(std::move(setter)), run_(std::move(run)) {
  setObjectName(QStringLiteral("KbLayoutTypeChooser"));
  setFixedSize(width, height);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  const int each = width / 2 - 4;
  row->addWidget(makeChoice(kKbLayoutIso, each, iso_picture_, iso_mark_), 0, Qt::AlignCenter);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::VLine);
  divider->setFixedWidth(8);
  row->addWidget(divider);
  row->addWidget(makeChoice(kKbLayoutNotIso, each, other_picture_, other_mark_), 0, Qt::AlignCenter);
  follows_ = state_.listen([this](const std::string& type) { follow(type); });
  follow(state_.get());
}

QWidget* KbLayoutTypeChooser::makeChoice(const char* type, int width, QToolButton*& picture, QRadioButton*& mark) {
  auto* choice = new QWidget(this);
  choice->setFixedWidth(width);
  auto* column = new QVBoxLayout(choice);
  picture = new QToolButton(choice);
  // The type's picture; until the keyboard drawings are among the assets the button shows the type's name.
  picture->setText(QString::fromLatin1(type));
  picture->setFixedWidth(width - 36);
  picture->setCheckable(true);
  column->addWidget(picture, 0, Qt::AlignHCenter);
  mark = new QRadioButton(QString::fromLatin1(type), choice);
  // The mark follows the state only: a press asks the setter and waits for the core's answer.
  mark->setAutoExclusive(false);
  column->addWidget(mark, 0, Qt::AlignHCenter);
  const std::string chosen = type;
  QObject::connect(picture, &QToolButton::clicked, this, [this, chosen] { choose(chosen); });
  QObject::connect(mark, &QRadioButton::clicked, this, [this, chosen] { choose(chosen); });
  return choice;
}

void KbLayoutTypeChooser::follow(const std::string& type) {
  for (const char* t : {kKbLayoutIso, kKbLayoutNotIso}) {
    const bool on = type == t;
    picture(t)->setChecked(on);
    mark(t)->setChecked(on);
  }
}

void KbLayoutTypeChooser::choose(std::string type) {
  // Whatever the press did to the buttons, they show the state until the setter answers.
  follow(state_.get());
  if (!setter_ || !run_) return;
  const std::weak_ptr<bool> alive = alive_;
  runtime::Task<void> choosing = [](KbLayoutTypeChooser* self, std::weak_ptr<bool> guard, Setter setter,
                                    std::string wanted) -> runtime::Task<void> {
    runtime::Task<bool> setting = setter(wanted);
    const bool held = co_await setting;
    if (guard.expired()) co_return;
    if (held) self->state_.set(wanted);
    self->follow(self->state_.get());
  }(this, alive, setter_, std::move(type));
  run_(std::move(choosing));
}

}  // namespace velmora::ui::desktop::widgets
