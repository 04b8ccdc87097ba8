#pragma once
// Sizes of the screen work area (the screen without panels and docks) that windows had when they entered full
// screen, for the host channel's "getMacOSWorkAreaSize". Keys are windows held weakly: an entry ends with its
// window. Main thread only.

#include <QObject>
#include <QSizeF>
#include <map>
#include <optional>

class QWidget;

namespace velmora::host {

class WorkAreaCache : public QObject {
 public:
  // Watches every window of the application; `QApplication` must exist.
  WorkAreaCache();
  ~WorkAreaCache() override;

  std::optional<QSizeF> size_for(const QWidget* window) const;
  std::size_t size() const { return sizes_.size(); }

  // Records the work area of the screen `window` is on; nothing when it is on no screen.
  void record(QWidget& window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::map<const QObject*, QSizeF> sizes_;
};

}  // namespace velmora::host
