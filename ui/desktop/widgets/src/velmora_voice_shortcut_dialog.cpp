/*
 * Shows a modal dialog that edits the voice shortcut and stores it through a pair of read and
 * write functions. Presets, the reset button and recorded keys all change the value inside
 * capture_, and refresh() then brings the widgets in line with it. Recording works through an
 * event filter on the capture button, which translates scan codes and passes them to capture_.
 * Nothing is stored until save() writes the JSON text, and a failed write leaves the dialog open
 * with an error.
 */
#include "velmora/ui/desktop/widgets/velmora_voice_shortcut_dialog.hpp"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/desktop/widgets/velmora_mac_keys.hpp"

namespace velmora::ui::desktop::widgets {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The text is taken by value and the key is a local, so both live in the coroutine frame across
// the await. Without a core the result is false, which the dialog shows as a failed save.
runtime::Task<bool> store_in_core(bridge::ParlaneImpl* core, std::string text) {
  if (core == nullptr) co_return false;
  const std::string key = kVoiceShortcutOption;
  auto storing = core->mainSetLocalOption(key, text);
  auto stored = co_await storing;
  co_return static_cast<bool>(stored);
}

// A preset shown for the record: its index when the record is a preset key without modifiers, else none.
std::optional<int> preset_index(const VoiceShortcut& value) {
  if (!value.modifiers.empty()) return std::nullopt;
  const auto& presets = voicePresets();
  for (std::size_t i = 0; i < presets.size(); ++i) {
    if (presets[i].code == value.keycode) return static_cast<int>(i);
  }
  return std::nullopt;
}

}  // namespace

// Both functions keep the bare core pointer, so a core that is given must outlive the store.
VoiceShortcutStore VoiceShortcutStore::ofCore(bridge::ParlaneImpl* core) {
  return {[core] { return velmoraVoiceShortcut(core); },
          [core](std::string text) { return store_in_core(core, std::move(text)); }};
}

VelmoraVoiceShortcutDialog::VelmoraVoiceShortcutDialog(VoiceShortcutStore store, QWidget* parent)
    : QDialog(parent), store_(std::move(store)) {
  setObjectName(QStringLiteral("VelmoraVoiceShortcutDialog"));
  setWindowTitle(QStringLiteral("本机语音快捷键"));
  setFixedWidth(kWidth);
  capture_.setValue(store_.read ? store_.read() : velmoraVoiceDefault());

  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(QStringLiteral("本机语音快捷键"), this);
  title->setStyleSheet(QStringLiteral("font-weight:600;font-size:16px;"));
  layout->addWidget(title);
  auto* intro = new QLabel(QStringLiteral("设置与本机语音工具相同的快捷键。这里只让按键留在本机，不修改系统语音设置。"), this);
  intro->setWordWrap(true);
  layout->addWidget(intro);

  auto* preset_row = new QHBoxLayout();
  preset_row->addWidget(new QLabel(QStringLiteral("常用按键"), this));
  presets_ = new QComboBox(this);
  presets_->setObjectName(QStringLiteral("VoicePresets"));
  for (const VoicePreset& preset : voicePresets()) presets_->addItem(QString::fromUtf8(preset.label));
  presets_->setPlaceholderText(QStringLiteral("自定义组合"));
  preset_row->addWidget(presets_, 1);
  layout->addLayout(preset_row);
  // The activated signal comes from a choice by the user, not from setCurrentIndex(), so refresh()
  // can set the index without calling choosePreset() again.
  connect(presets_, &QComboBox::activated, this, [this](int index) { choosePreset(index); });

  capture_button_ = new QPushButton(this);
  capture_button_->setObjectName(QStringLiteral("VoiceCapture"));
  capture_button_->installEventFilter(this);
  layout->addWidget(capture_button_);
  connect(capture_button_, &QPushButton::clicked, this, [this] {
    capture_.start();
    // Keys left from an earlier recording would otherwise count as held modifiers. The focus goes
    // to the button because the filter sees just the key events sent to it.
    held_.clear();
    capture_button_->setFocus(Qt::OtherFocusReason);
    refresh();
  });

  current_ = new QLabel(this);
  current_->setObjectName(QStringLiteral("VoiceCurrent"));
  // The label may come from the stored record, so it is shown as plain characters and not read as
  // markup.
  current_->setTextFormat(Qt::PlainText);
  layout->addWidget(current_);
  auto* note = new QLabel(
      QStringLiteral("单键或双击的触发方式仍由你的语音工具处理。组合录入时请先按住修饰键，再按目标键。设置仅保存在这台电脑。"), this);
  note->setWordWrap(true);
  layout->addWidget(note);
  error_ = new QLabel(this);
  error_->setObjectName(QStringLiteral("VoiceError"));
  error_->setTextFormat(Qt::PlainText);
  error_->setStyleSheet(QStringLiteral("color:#d64545;"));
  layout->addWidget(error_);

  auto* buttons = new QHBoxLayout();
  reset_ = new QPushButton(QStringLiteral("恢复默认"), this);
  cancel_ = new QPushButton(QStringLiteral("取消"), this);
  save_ = new QPushButton(QStringLiteral("保存"), this);
  save_->setObjectName(QStringLiteral("VoiceSave"));
  buttons->addWidget(reset_);
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(save_);
  layout->addLayout(buttons);
  // Changes the value in the dialog; the stored shortcut stays as it is until save().
  connect(reset_, &QPushButton::clicked, this, [this] {
    capture_.setValue(velmoraVoiceDefault());
    refresh();
  });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(save_, &QPushButton::clicked, this, [this] { runtime::start_detached(save()); });
  refresh();
}

VelmoraVoiceShortcutDialog::~VelmoraVoiceShortcutDialog() { *alive_ = false; }

// The combo box was filled in the order of voicePresets(), so its index is also the index in that
// list.
void VelmoraVoiceShortcutDialog::choosePreset(int index) {
  const auto& presets = voicePresets();
  if (index < 0 || static_cast<std::size_t>(index) >= presets.size()) return;
  const VoicePreset& preset = presets[static_cast<std::size_t>(index)];
  capture_.setValue(VoiceShortcut{"macos", preset.code, {}, preset.label});
  refresh();
}

void VelmoraVoiceShortcutDialog::refresh() {
  const VoiceShortcut& value = capture_.value();
  // Index -1 selects nothing, and the box then shows its placeholder for a custom combination.
  presets_->setCurrentIndex(preset_index(value).value_or(-1));
  capture_button_->setText(capture_.capturing() ? QStringLiteral("请按快捷键，Esc 取消录入")
                                                : QStringLiteral("录入自定义组合"));
  current_->setText(QStringLiteral("当前：") + q(value.label));
  // A failed save takes precedence over a message from the recording.
  const std::string error = !save_error_.empty() ? save_error_ : capture_.error();
  error_->setText(q(error));
  error_->setVisible(!error.empty());
  save_->setEnabled(!capture_.capturing() && !saving_);
}

bool VelmoraVoiceShortcutDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched != capture_button_ || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)) {
    return QDialog::eventFilter(watched, event);
  }
  auto* key = static_cast<QKeyEvent*>(event);
  const uint32_t x11 = key->nativeScanCode();
  if (event->type() == QEvent::KeyRelease) {
    // Auto-repeat sends releases while the key is still down. Counting them would drop a held
    // modifier before the main key comes.
    if (!key->isAutoRepeat()) held_.erase(x11);
    return capture_.capturing();
  }
  if (!capture_.capturing()) return QDialog::eventFilter(watched, event);
  // The set also holds the key just pressed; capture() leaves it out of the modifiers. Keys are
  // added only while capturing, so a modifier has to be pressed after the recording starts.
  held_.insert(x11);
  VoiceKeyEvent seen;
  seen.press = true;
  seen.escape = key->key() == Qt::Key_Escape;
  seen.macKeyCode = macKeyCodeOfX11(x11);
  for (uint32_t held : held_) {
    if (auto mac = macKeyCodeOfX11(held)) seen.heldMacCodes.insert(*mac);
  }
  seen.printable = QKeySequence(key->key()).toString(QKeySequence::NativeText).toStdString();
  if (capture_.capture(seen)) refresh();
  return true;  // while capturing no key reaches the dialog (Escape must not close it)
}

runtime::Task<void> VelmoraVoiceShortcutDialog::save() {
  // A second save would race with the first, and during a recording the value is not settled yet.
  if (saving_ || capture_.capturing()) co_return;
  saving_ = true;
  save_error_.clear();
  refresh();
  const std::weak_ptr<bool> alive = alive_;
  // The text is fixed before the await, so later changes in the dialog do not reach this write.
  const std::string text = capture_.value().toJson().dump();
  bool stored = false;
  if (store_.write) {
    runtime::Task<bool> writing = store_.write(text);
    stored = co_await writing;
  }
  // The dialog can be closed during the write. Its flag is then released with it, and no member
  // may be touched.
  if (alive.expired()) co_return;
  saving_ = false;
  if (stored) {
    accept();
    co_return;
  }
  save_error_ = "保存失败，请重试。";
  refresh();
}

void showVelmoraVoiceShortcutDialog(QWidget* parent, bridge::ParlaneImpl* core) {
  VelmoraVoiceShortcutDialog dialog(VoiceShortcutStore::ofCore(core), parent);
  // Blocks in a nested event loop until the dialog is accepted or rejected, which keeps the local
  // dialog alive while it is shown.
  dialog.exec();
}

}  // namespace velmora::ui::desktop::widgets
