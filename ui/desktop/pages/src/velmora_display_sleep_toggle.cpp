/*
 * A preference row that keeps the display from sleeping, with an error line below it. A click goes
 * through change() to save(), a coroutine held in tasks_, which locks the row, awaits the write
 * and takes the state the write reports as the new value. Before and after the write, rebuild()
 * replaces the toggle with one made from enabled_, saving_ and error_, so those fields must be set
 * first.
 */
#include "velmora/ui/desktop/pages/velmora_display_sleep_toggle.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "velmora/ui/desktop/widgets/preference_kit.hpp"

namespace velmora::ui::desktop::pages {

namespace {
constexpr const char* kNotSaved = "设置未保存，请重试";
}

// The match is exact: "True" or an empty reply gives nullopt, which keeps an unreadable answer
// apart from a plain off.
std::optional<bool> display_wakelock_answer(const std::string& reply) {
  if (reply == "true") return true;
  if (reply == "false") return false;
  return std::nullopt;
}

VelmoraDisplaySleepToggle::VelmoraDisplaySleepToggle(const common::ThemeData& theme, Deps deps, QWidget* parent)
    : QWidget(parent), theme_(theme), deps_(std::move(deps)) {
  setObjectName(QStringLiteral("velmoraDisplaySleepToggle"));
  enabled_ = deps_.read && deps_.read();
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(16, 4, 16, 4);
  column_->setSpacing(2);
  error_label_ = new QLabel(this);
  error_label_->setObjectName(QStringLiteral("displaySleepError"));
  error_label_->setTextFormat(Qt::PlainText);
  QFont font = error_label_->font();
  font.setPixelSize(12);
  error_label_->setFont(font);
  rebuild();
}

VelmoraDisplaySleepToggle::~VelmoraDisplaySleepToggle() {
  *alive_ = false;
  tasks_.cancel_all();
}

void VelmoraDisplaySleepToggle::rebuild() {
  // The old toggle is hidden and detached now but deleted later, since its own callback may have
  // led here.
  if (row_ != nullptr) {
    column_->removeWidget(row_);
    row_->hide();
    row_->setParent(nullptr);
    row_->deleteLater();
  }
  std::function<void(bool)> on_change;
  // A fixed or saving row gets an empty callback, so it has no way to start a second write.
  if (!deps_.fixed && !saving_) {
    on_change = [this](bool on) { change(on); };
  }
  row_ = new widgets::VelmoraPreferenceToggle(theme_, "阻止息屏", enabled_, std::move(on_change), this);
  column_->insertWidget(0, row_);
  error_label_->setText(QString::fromStdString(error_.value_or("")));
  error_label_->setVisible(error_.has_value());
  if (column_->indexOf(error_label_) < 0) column_->addWidget(error_label_);
}

void VelmoraDisplaySleepToggle::change(bool on) {
  if (saving_ || deps_.fixed || !deps_.write) return;
  tasks_.add(save(on));
}

runtime::Task<void> VelmoraDisplaySleepToggle::save(bool on) {
  // This copy of the shared flag outlives the widget, so the test after the await reads no member
  // of a destroyed object.
  std::shared_ptr<bool> alive = alive_;
  saving_ = true;
  error_.reset();
  rebuild();
  std::optional<bool> in_force;
  try {
    runtime::Task<std::optional<bool>> written = deps_.write(on);
    in_force = co_await std::move(written);
  } catch (const std::exception&) {
    in_force.reset();
  }
  if (!*alive) co_return;
  // The reported state wins over the requested one: asked for on and answered false, the row shows
  // off with the error, and changed is not called.
  if (in_force) {
    enabled_ = *in_force;
    if (*in_force != on) {
      error_ = kNotSaved;
    } else if (deps_.changed) {
      deps_.changed();
    }
  } else {
    error_ = kNotSaved;  // the old value stays
  }
  saving_ = false;
  rebuild();
}

}  // namespace velmora::ui::desktop::pages
