#pragma once
// What a dialog's layer keeps of one build: the fields' editors (which outlive a rebuild, so that typing goes on),
// the key handlers of the fields, the field that asks for the focus and the labels that may wrap.

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "velmora/ui/common/text_controller.hpp"
#include "velmora/ui/common/views/dialog_view.hpp"
#include "velmora/ui/runtime/observable.hpp"

namespace velmora::ui::common::views {

struct DialogLayer::Cache {
  struct Editor {
    QPointer<QWidget> widget;
    runtime::Subscription subscription;
    std::function<TextEditingValue(const TextEditingValue&, const TextEditingValue&)> formatter;
    std::function<bool(int, bool)> on_key;
    int max_length = 0;  // multi-line entry: QPlainTextEdit has no limit of its own
    bool updating = false;
  };
  std::map<TextController*, std::shared_ptr<Editor>> editors;
  std::map<QObject*, std::function<bool(int, bool)>> key_handlers;
  QPointer<QWidget> first_autofocus;
  bool focused_once = false;
  std::vector<QPointer<QLabel>> may_wrap;
};

}  // namespace velmora::ui::common::views
