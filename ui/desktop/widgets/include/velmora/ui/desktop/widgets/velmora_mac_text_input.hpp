#pragma once
// Text typed through a local input method (Chinese, Japanese, ...) in a product session: composed here with the
// system's candidate window, only the finished text sent to the remote computer as a string. Installed on the
// session's remote view, it keeps the view's input-method connection open exactly while the view has the focus
// and the page allows input; the preedit (the composing range) is held and never sent, each committed text is
// handed to the commit action once and forgotten. UI thread only.

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>

namespace velmora::ui::desktop::widgets {

class VelmoraMacTextInput final : public QObject {
 public:
  // `allowed`: the page's answer whether text may be sent now; `commit`: sends a committed text to the session.
  VelmoraMacTextInput(QWidget* view, std::function<bool()> allowed, std::function<void(const std::string&)> commit);
  ~VelmoraMacTextInput() override;

  // Opens or closes the connection as the focus and the page's answer say; the page calls it when that changes.
  void sync();
  bool connected() const { return connected_; }
  // The composition held now ("" when none runs).
  const std::string& composing() const { return composing_; }
  static constexpr const char* kAccessibleName = "远程桌面文字输入";

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool isAllowed() const;
  void close();
  void commit(const std::string& text);

  QPointer<QWidget> view_;
  std::function<bool()> allowed_;
  std::function<void(const std::string&)> commit_;
  bool connected_ = false;
  std::string composing_;
};

}  // namespace velmora::ui::desktop::widgets
