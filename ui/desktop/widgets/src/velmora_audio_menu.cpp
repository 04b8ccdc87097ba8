#include "velmora/ui/desktop/widgets/velmora_audio_menu.hpp"

#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::ui::desktop::widgets {

namespace {

// One switch row: the icon's name in its accessible description, the title over the status, on as checked.
QPushButton* switch_row(QWidget* parent, const char* name, const char* title, const char* iconOn, const char* iconOff,
                        bool on, const std::string& status, std::function<void()> action) {
  auto* row = new QPushButton(parent);
  row->setObjectName(QString::fromUtf8(name));
  row->setCheckable(true);
  row->setChecked(on);
  row->setText(QString::fromUtf8(title) + QStringLiteral("\n") + QString::fromStdString(status));
  row->setAccessibleName(QString::fromUtf8(title));
  row->setAccessibleDescription(QString::fromStdString(status));
  row->setProperty("velmoraIcon", QString::fromUtf8(on ? iconOn : iconOff));
  row->setStyleSheet(QStringLiteral("QPushButton{text-align:left;padding:8px 12px;}QPushButton:checked{color:#1764c5;}"));
  row->setEnabled(static_cast<bool>(action));
  QObject::connect(row, &QPushButton::clicked, row, [row, on, action] {
    row->setChecked(on);  // the row shows the session's state, not the tap
    if (action) action();
  });
  return row;
}

}  // namespace

VelmoraAudioMenu::VelmoraAudioMenu(AudioMenuValues values, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("VelmoraAudioMenu"));
  setFixedWidth(kWidth);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(6, 6, 6, 6);
  remote_ = switch_row(this, "AudioRemote", "远端声音", "volume", "volumeOff", values.remoteOn, values.remoteStatus,
                       std::move(values.remoteAction));
  microphone_ = switch_row(this, "AudioMicrophone", "本机麦克风", "microphone", "microphoneOff", values.microphoneOn,
                           values.microphoneStatus, std::move(values.microphoneAction));
  v->addWidget(remote_);
  v->addWidget(microphone_);
}

}  // namespace velmora::ui::desktop::widgets
