#pragma once
// The product's chooser of this computer's physical keyboard layout: two cards, "ISO" (左 Shift 较短) and
// "Not ISO" (左 Shift 较长), each with its keyboard picture. A tap asks the host to take the card's value; only
// when the host answers that it took effect does the chosen layout change.

#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::desktop::widgets {

struct KeyboardLayoutCard {
  const char* value;
  const char* subtitle;
  const char* picture;  // the asset path
};
// "ISO", then "Not ISO".
const std::vector<KeyboardLayoutCard>& keyboardLayoutCards();

class VelmoraKeyboardLayout final : public QWidget {
 public:
  using Choose = std::function<runtime::Task<bool>(std::string value)>;
  // `chosen` is shared with the host, which owns it.
  VelmoraKeyboardLayout(runtime::Observable<std::string>& chosen, Choose choose, QWidget* parent = nullptr);
  ~VelmoraKeyboardLayout() override;
  QPushButton* card(const std::string& value) const;

 private:
  void refresh();
  runtime::Observable<std::string>& chosen_;
  Choose choose_;
  std::vector<QPushButton*> cards_;
  runtime::Subscription changes_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::widgets
