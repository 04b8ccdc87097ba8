#pragma once
// The product's icon of a remote session's tab: a monitor, drawn muted with a pause badge while the session's
// picture sleeps ("frozen") or comes back ("resuming"), in the primary colour otherwise.

#include <QLabel>
#include <string>

#include "velmora/ui/common/theme_data.hpp"

namespace velmora::ui::desktop::widgets {

// "正在恢复画面" for "resuming", "画面已休眠" for "frozen", "远程画面" for any other state.
std::string velmoraSessionIconText(const std::string& state);
// Whether a state draws the dormant look.
bool velmoraSessionIconDormant(const std::string& state);

class VelmoraSessionIcon final : public QLabel {
 public:
  // `size` is the symbol's; the box around it is 2 larger.
  VelmoraSessionIcon(const std::string& state, int size, const common::ThemeData& theme, QWidget* parent = nullptr);
  void setState(const std::string& state, const common::ThemeData& theme);
  const std::string& state() const { return state_; }

 private:
  std::string state_;
  int size_;
};

}  // namespace velmora::ui::desktop::widgets
