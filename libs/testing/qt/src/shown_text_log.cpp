/*
 * Installs an application-wide event filter that, on a widget's paint event, gathers the texts the
 * widget holds and appends the new ones to a file as JSON lines. The entry function reads the
 * variable and makes the filter a child of the application, which then owns it. The filter keeps
 * the open file and the set of texts already written for its whole life.
 */
#include "velmora/testing_qt/shown_text_log.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFile>
#include <QGroupBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSet>
#include <QTabBar>
#include <QTextDocument>

namespace velmora::testing_qt {
namespace {

// What a label draws: the markup's text where Qt takes the text for markup.
QString label_text(const QLabel& label) {
  const QString text = label.text();
  if (label.textFormat() == Qt::RichText || (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(text))) {
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
  }
  return text;
}

class ShownTextLog : public QObject {
 public:
  ShownTextLog(const QString& path, QObject* parent) : QObject(parent), file_(path) {
    // Append keeps the lines already in the file, such as those of an earlier run given the same
    // path.
    file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && watched->isWidgetType()) record(*static_cast<QWidget*>(watched));
    // False lets the event go on to the widget, which still paints as usual.
    return false;
  }

 private:
  // The casts do not exclude each other: a menu, being a window too, gives its window title as
  // well as its entries.
  void record(const QWidget& widget) {
    QStringList texts{widget.toolTip()};
    if (widget.isWindow()) texts << widget.windowTitle();
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) texts << label_text(*label);
    if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) texts << button->text();
    if (const auto* field = qobject_cast<const QLineEdit*>(&widget)) texts << field->placeholderText();
    if (const auto* group = qobject_cast<const QGroupBox*>(&widget)) texts << group->title();
    if (const auto* combo = qobject_cast<const QComboBox*>(&widget)) texts << combo->currentText();
    if (const auto* tabs = qobject_cast<const QTabBar*>(&widget)) {
      for (int i = 0; i < tabs->count(); ++i) texts << tabs->tabText(i) << tabs->tabToolTip(i);
    }
    if (const auto* menu = qobject_cast<const QMenu*>(&widget)) {
      for (const QAction* action : menu->actions()) texts << action->text() << action->toolTip();
    }
    const QWidget* window = widget.window();
    // A window without an object name is known by its title, so its texts are logged again once
    // the title changes.
    const QString where = window->objectName().isEmpty() ? window->windowTitle() : window->objectName();
    for (const QString& text : texts) {
      if (text.trimmed().isEmpty()) continue;
      // The NUL keeps the two parts apart: "ab" with "c" and "a" with "bc" give different keys.
      // Class and name are left out, so a text on two widgets of one window is logged for the
      // first only.
      const QString key = where + QChar(0) + text;
      if (seen_.contains(key)) continue;
      seen_.insert(key);
      QJsonObject line{{QStringLiteral("text"), text},
                       {QStringLiteral("class"), QString::fromLatin1(widget.metaObject()->className())},
                       {QStringLiteral("name"), widget.objectName()},
                       {QStringLiteral("window"), where}};
      file_.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
      file_.flush();
    }
  }

  QFile file_;
  QSet<QString> seen_;
};

}  // namespace

void log_shown_texts_from_environment() {
  const QString path = qEnvironmentVariable("VELMORA_SHOWN_TEXTS");
  if (path.isEmpty() || qApp == nullptr) return;
  qApp->installEventFilter(new ShownTextLog(path, qApp));
}

}  // namespace velmora::testing_qt
