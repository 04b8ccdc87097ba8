#pragma once
// The text of an input field as its owner keeps it: the dialog state owns the controller, the field's view shows
// and edits it, and listeners hear every change. Texts are UTF-8; offsets count bytes of that text. UI thread only.

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "velmora/ui/runtime/observable.hpp"

namespace velmora::ui::common {

struct TextEditingValue {
  std::string text;
  std::size_t selection_base = 0, selection_extent = 0;  // the cursor when both are equal
  long composing_start = -1, composing_end = -1;          // -1: no composing range
  friend bool operator==(const TextEditingValue&, const TextEditingValue&) = default;
};

class TextController {
 public:
  explicit TextController(std::string text = {}) { value_.update([&](TextEditingValue& v) { set_text_in(v, text); }); }
  TextController(const TextController&) = delete;
  TextController& operator=(const TextController&) = delete;

  const std::string& text() const { return value_.get().text; }
  const TextEditingValue& value() const { return value_.get(); }

  // Replaces the text and puts the cursor at its end; listeners hear it when it changed.
  void setText(std::string text) {
    TextEditingValue next;
    set_text_in(next, std::move(text));
    value_.set(std::move(next));
  }
  void setValue(TextEditingValue value) { value_.set(std::move(value)); }

  [[nodiscard]] runtime::Subscription listen(std::function<void()> listener) {
    return value_.listen([listener = std::move(listener)](const TextEditingValue&) { listener(); });
  }

 private:
  static void set_text_in(TextEditingValue& v, std::string text) {
    v.text = std::move(text);
    v.selection_base = v.selection_extent = v.text.size();
    v.composing_start = v.composing_end = -1;
  }
  runtime::Observable<TextEditingValue> value_;
};

}  // namespace velmora::ui::common
