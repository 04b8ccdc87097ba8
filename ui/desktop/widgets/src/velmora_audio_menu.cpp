#include "velmora/ui/desktop/widgets/velmora_audio_menu.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "velmora/ui/desktop/widgets/velmora_icons.hpp"

namespace velmora::ui::desktop::widgets {

namespace {

// The small switch at the row's end: the knob sits right when on and left when off. The panel is made anew with the
// session's state after each change, so the knob is drawn where that state puts it.
class AudioSwitchKnob final : public QWidget {
 public:
  AudioSwitchKnob(bool on, QColor accent, QWidget* parent) : QWidget(parent), accent_(accent), position_(on ? 1.0 : 0.0) {
    setObjectName(QStringLiteral("AudioSwitchKnob"));
    setFixedSize(30, 18);
    setAttribute(Qt::WA_TransparentForMouseEvents);  // a tap anywhere on the row is the row's
    setProperty("on", on);
  }
  double position() const { return position_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor track = accent_;
    track.setAlphaF(property("on").toBool() ? 0.9 : 0.35);
    p.setPen(Qt::NoPen);
    p.setBrush(track);
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    const double knob = height() - 4.0;
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(2.0 + position_ * (width() - knob - 4.0), 2.0, knob, knob));
  }

 private:
  QColor accent_;
  double position_;
};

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
  // The accent: the primary colour while on, muted while off.
  row->setIcon(QIcon(symbol_pixmap(on ? iconOn : iconOff, 18, on ? 0xFF1764C5 : 0xFF6B7787)));
  row->setIconSize(QSize(18, 18));
  row->setStyleSheet(QStringLiteral("QPushButton{text-align:left;padding:8px 12px;}QPushButton:checked{color:#1764c5;}"));
  row->setEnabled(static_cast<bool>(action));
  // The switch at the row's end, in the accent of its state.
  auto* knob = new AudioSwitchKnob(on, on ? QColor(0x17, 0x64, 0xC5) : QColor(0x6B, 0x77, 0x87), row);
  auto* end = new QHBoxLayout(row);
  end->setContentsMargins(0, 0, 12, 0);
  end->addStretch(1);
  end->addWidget(knob, 0, Qt::AlignVCenter);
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
