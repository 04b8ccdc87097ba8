#pragma once
// The product's "会话音频" panel of the session toolbar: two switch rows, the remote computer's sound and this
// computer's microphone, each with its status line; a tap on a row runs its action, a row without one is shown
// disabled. The toolbar gives the values and the actions (sessionAudioValues).

#include <QWidget>
#include <functional>
#include <string>

class QPushButton;

namespace velmora::ui::desktop::widgets {

struct AudioMenuValues {
  bool remoteOn = false;
  bool microphoneOn = false;
  std::string remoteStatus;
  std::string microphoneStatus;
  std::function<void()> remoteAction;      // none: the row does nothing
  std::function<void()> microphoneAction;
};

class VelmoraAudioMenu final : public QWidget {
 public:
  static constexpr int kWidth = 234;
  explicit VelmoraAudioMenu(AudioMenuValues values, QWidget* parent = nullptr);
  QPushButton* remoteRow() const { return remote_; }
  QPushButton* microphoneRow() const { return microphone_; }

 private:
  QPushButton* remote_ = nullptr;
  QPushButton* microphone_ = nullptr;
};

}  // namespace velmora::ui::desktop::widgets
