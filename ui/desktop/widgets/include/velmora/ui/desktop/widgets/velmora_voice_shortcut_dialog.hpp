#pragma once
// The voice shortcut dialog "本机语音快捷键": a preset drop-down, a capture button that records a combination
// from the keys pressed next (modifiers first, then the main key; Escape stops), the current label, and
// "恢复默认" / "取消" / "保存". Saving stores the record's JSON text as the local option
// "velmora-local-voice-shortcut" and closes; a failed save shows "保存失败，请重试。". Keys are read by their
// X11 key code (the key's position) and recorded as the Mac key code of that position.

#include <QDialog>
#include <functional>
#include <memory>
#include <set>

#include "velmora/ui/desktop/widgets/velmora_voice_shortcut.hpp"
#include "velmora/ui/runtime/task.hpp"

class QComboBox;
class QLabel;
class QPushButton;

namespace velmora::ui::desktop::widgets {

// Where the dialog reads and stores the option (the window's bridge in the app).
struct VoiceShortcutStore {
  std::function<VoiceShortcut()> read;
  // Stores the text; false when it could not be stored.
  std::function<runtime::Task<bool>(std::string text)> write;
  static VoiceShortcutStore ofCore(bridge::ParlaneImpl* core);
};

class VelmoraVoiceShortcutDialog final : public QDialog {
 public:
  static constexpr int kWidth = 420;
  VelmoraVoiceShortcutDialog(VoiceShortcutStore store, QWidget* parent = nullptr);
  ~VelmoraVoiceShortcutDialog() override;

  const VoiceCapture& state() const { return capture_; }
  QComboBox* presets() const { return presets_; }
  QPushButton* captureButton() const { return capture_button_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* resetButton() const { return reset_; }
  QLabel* currentLabel() const { return current_; }
  QLabel* errorLabel() const { return error_; }
  // Runs the save; the task ends when the dialog has closed or shown its error.
  runtime::Task<void> save();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  void choosePreset(int index);

  VoiceShortcutStore store_;
  VoiceCapture capture_;
  bool saving_ = false;
  std::string save_error_;
  std::set<uint32_t> held_;  // X11 key codes held now
  QComboBox* presets_ = nullptr;
  QPushButton* capture_button_ = nullptr;
  QLabel* current_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* reset_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* save_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Opens the dialog over `parent` and returns when it has closed.
void showVelmoraVoiceShortcutDialog(QWidget* parent, bridge::ParlaneImpl* core);

}  // namespace velmora::ui::desktop::widgets
