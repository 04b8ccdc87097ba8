#include "velmora/ui/common/velmora_message_layout.hpp"

#include "velmora/ui/common/dialog_frame.hpp"

namespace velmora::ui::common {

VelmoraMessageLook velmoraMessageLook(const MessageNode& message, bool compact, bool reduceMotion) {
  VelmoraMessageLook look;
  look.compact = compact;
  look.error_accent = message.error;
  look.title = message.title.empty() ? std::string("提示") : message.title;
  if (compact) {
    // The compact density always shows the icon it was given.
    look.square = 32;
    look.icon_size = 18;
    look.symbol = message.symbol;
    look.title_size = 17;
    look.body_line_height = 1.6;
    return look;
  }
  look.spinner = message.busy && !reduceMotion;
  if (!look.spinner) look.symbol = message.success ? std::string("checkCircle") : message.symbol;
  return look;
}

bool velmoraMessageCompact(const CustomAlertDialog& dialog) { return frame_of(dialog, true).message_style; }

Argb velmoraWaitingGreen(Brightness brightness) {
  return brightness == Brightness::dark ? 0xFF83B7A3 : 0xFF477E69;
}

Node velmoraWaitingForImageContent() {
  const NodeColor green = ColorRole::confirmed;
  BoxNode square;
  square.width = 36;
  square.height = 36;
  square.radius = 10;
  square.fill = Argb{0x1F155BBD};
  square.pad_left = square.pad_top = square.pad_right = square.pad_bottom = 8;
  square.child.push_back(IconNode{"monitor", 20, ColorRole::primary});
  TextNode title;
  title.text = "正在等待远程画面";
  title.size = 17;
  title.weight = 600;
  title.color = ColorRole::text;
  TextNode confirmed;
  confirmed.text = "系统账号已验证";
  confirmed.size = 13;
  confirmed.color = green;
  TextNode receiving;
  receiving.text = "正在接收对方的屏幕画面，请稍候。";
  receiving.size = 14;
  receiving.color = ColorRole::muted;
  ProgressNode line;  // indeterminate; the renderer draws it static when motion is reduced
  line.height = 2;
  line.radius = 1;
  line.accessible_label = "等待远程画面";
  TextNode hint;
  hint.text = "等待较久时，请检查对方的录屏权限及后台服务。";
  hint.size = 12;
  hint.color = ColorRole::muted;
  // The lines under the title start where the title's text starts (36 square + 12 gap).
  BoxNode indented;
  indented.pad_left = 48;
  indented.child.push_back(column(Nodes{row(Nodes{IconNode{"checkCircle", 16, green}, confirmed}, 6), receiving, line,
                                        row(Nodes{IconNode{"info", 14, ColorRole::muted}, hint}, 6)},
                                  10));
  BoxNode content;
  content.role = "velmora-waiting-for-image";
  content.child.push_back(column(Nodes{row(Nodes{square, title}, 12), indented}, 8));
  return content;
}

}  // namespace velmora::ui::common
