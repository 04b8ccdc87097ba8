#pragma once
// The floating toolbar over a remote-desktop or camera page: a row of menu buttons docked against the window's top
// edge, followed by a small show/hide group. It is expanded (the row), collapsed (the group alone) or hidden
// (nothing), as the tab's `ToolbarState` says, and it collapses itself when left alone: outside the product 5 s
// after the pointer entered the picture unless pinned, in the product after 15 s without activity over it and
// with no menu open. Each menu is rebuilt from the core every time it opens and every choice goes through the core.
// The toolbar is a child of the page laid over its picture, never part of the page's layout. UI thread only.

#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QToolButton>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "velmora/ui/common/widgets/toolbar.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/bar_paint_cache.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/collapse_transition.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/monitor_switch.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/screen_adjustor.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/toolbar_docking.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/toolbar_state.hpp"
#include "velmora/ui/desktop/widgets/velmora_toolbar_idle.hpp"
#include "velmora/ui/runtime/debouncer.hpp"
#include "velmora/ui/runtime/observable.hpp"

namespace velmora::ui::models {
class FFI;
}

namespace velmora::ui::desktop::widgets {

// What the toolbar hands to its window: dialogs, full screen and closing, which belong to the page.
struct RemoteToolbarHooks {
  common::widgets::ControlHooks controls;
  std::function<void(bool)> setFullscreen;
  // The connection-end questions, then the tab's close.
  std::function<void()> closeSession;
  // The session's chat window shown or hidden.
  std::function<void()> toggleChat;
  // The host's remembered work area (full screen); none: not remembered.
  std::function<runtime::Task<std::optional<common::widgets::Size2>>()> workArea;
};

// The six values the product's session-audio panel shows, from the session's state.
struct SessionAudioValues {
  bool playing = false;
  std::string speakerText;
  bool speakerActs = false;  // pressing the speaker toggles "disable-audio"
  bool microphoneActive = false;
  std::string microphoneText;
  enum class MicrophoneAction { none, endCall, toggleRequest } microphoneAction = MicrophoneAction::none;
};
SessionAudioValues sessionAudioValues(models::FFI& ffi);
const char* collapseSymbol(ToolbarEdge edge, bool collapsed);

class RemoteToolbar final : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kAutoHide{5000};
  static constexpr std::chrono::milliseconds kProductIdle{15000};

  // `picture` is the remote image the toolbar lies over (pointer-in-picture and the window fit); `parent` the page.
  RemoteToolbar(std::shared_ptr<models::FFI> ffi, std::shared_ptr<ToolbarState> state, QWidget* picture, RemoteToolbarHooks hooks,
                QWidget* parent);
  ~RemoteToolbar() override;

  bool product() const { return product_; }
  // The page tells the toolbar when the pointer enters or leaves the picture.
  void pointerInImage(bool inside);
  // Restarts the auto-hide countdown (outside the product) or the idle time (in the product).
  void triggerAutoHide();

  // Opens a button's menu: its entries are read from the core first, then the menu shows under the button.
  void openMenu(const QString& buttonName);
  // The menu shown now, null when none.
  QMenu* shownMenu() const { return shown_menu_.data(); }
  QToolButton* button(const QString& name) const;
  QWidget* row() const { return row_; }
  QWidget* showHideGroup() const { return group_; }
  ScreenAdjustor& screenAdjustor() { return *adjustor_; }
  ToolbarEdge edge() const { return docking_.edge; }
  double fraction() const { return docking_.fraction; }
  bool dockingReady() const { return docking_ready_; }
  // Reads the dock position from the peer's options (and the window's cache of this session), then shows the
  // toolbar there; `forceReload` reads the options even when the cache has the session.
  runtime::Task<void> syncDocking(bool forceReload);
  // The drag (outside the product: by the handle, to any edge with multi-edge docking; in the product sideways by
  // the show/hide group): the preview of where the toolbar lands while it is dragged.
  bool dragging() const { return dragging_; }
  std::optional<ToolbarEdge> previewEdge() const { return preview_edge_; }
  std::optional<double> previewFraction() const { return preview_fraction_; }
  QWidget* dragPreview() const { return preview_; }
  QWidget* dragHandle() const;
  // The bounds of the fraction on the top and bottom edges, from the local options.
  std::pair<double, double> dragBounds() const { return {drag_left_, drag_right_}; }
  // The product's menu layer and idle fade; null outside the product.
  VelmoraMenuLayerState* menuLayer() const { return menu_layer_.get(); }
  VelmoraToolbarIdle* idleFade() const { return idle_; }
  // Called after each menu has been built (tests wait on it).
  std::function<void(QMenu&)> onMenuBuilt;
  // The bar's kept picture, which every frame under the bar copies instead of drawing the bar again.
  const BarPaintCache& paintCache() const { return *paint_cache_; }
  // The product's fade between expanded and collapsed (none in the other look).
  CollapseTransition* collapseTransition() const { return transition_.data(); }
  // With reduced motion the product changes between expanded and collapsed at once.
  void setReducedMotion(bool reduced) { reduced_motion_ = reduced; }
  // A remote page takes the toolbar away while the pointer is captured for relative mouse mode; it comes back as
  // it was when the capture ends.
  void setSuppressed(bool suppressed);
  bool suppressed() const { return suppressed_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  void rebuild();
  void rebuildRow();
  void collapseChanged(bool collapsed);
  std::string rowSignature() const;
  void place();
  QToolButton* addButton(QWidget* parent, const QString& name, const std::string& symbol, const std::string& tooltip,
                         std::function<void()> press);
  void autoHideExpired();
  void idleExpired();
  runtime::Task<void> fillMenu(QString name, QPointer<QMenu> menu);
  runtime::Task<void> fillDisplayMenu(QPointer<QMenu> menu);
  void fillKeyboardMenu(QMenu& menu);
  void fillMonitorMenu(QMenu& menu);
  QPixmap devicesWithBadge(const MonitorCycle& cycle) const;
  // A display button (index -1: all displays); `menu` is the submenu it sits in (none in the toolbar's row).
  QToolButton* makeDisplayButton(QWidget* parent, int index, bool rowMode, QPointer<QMenu> menu);
  void addDisplayButtons(QWidget* parent, bool rowMode);
  void addMinimizedSwitch();
  QWidget* individualWindowsCheckbox(QWidget* parent);
  void fillControlMenu(QMenu& menu);
  void fillResolutions(QMenu& menu);
  void addVirtualDisplays(QMenu& menu);
  void fillAudioMenu(QMenu& menu);
  void addRadios(QMenu& menu, const std::vector<common::widgets::TRadioMenu>& items, bool closeOnChoose = true);
  void addToggles(QMenu& menu, const std::vector<common::widgets::TToggleMenu>& items);
  QWidget* customScaleRow(QMenu& menu);
  void menuDismissed(QMenu* menu);
  void loadDragBounds();
  QRect dockArea() const;
  QPointF areaPoint(QPointF global) const;
  bool dragEvent(QEvent* event, bool byGroup);
  void ensureDragGrabOffset(QPointF pointer);
  void startDrag();
  void updatePreview(QPointF pointer);
  void showPreview();
  void commitPreview();
  void resetDragTracking();
  void deferSync();
  void syncAfterDragIfNeeded();
  void log(const std::string& line) const;

  std::shared_ptr<models::FFI> ffi_;
  std::shared_ptr<ToolbarState> state_holder_;  // the tab's; held while the toolbar lives
  ToolbarState& state_;
  QPointer<QWidget> picture_;
  RemoteToolbarHooks hooks_;
  // The image quality menu's "Custom": the custom-quality dialog on the session's dialogs.
  std::function<void()> custom_quality_;
  bool product_ = false;
  QFrame* row_ = nullptr;
  QFrame* group_ = nullptr;
  std::map<QString, QToolButton*> buttons_;
  std::string row_signature_;
  QPointer<QMenu> shown_menu_;
  std::unique_ptr<ScreenAdjustor> adjustor_;
  runtime::Debouncer<int> auto_hide_;
  // The product's menu layer and idle fade (none outside the product).
  std::unique_ptr<VelmoraMenuLayerState> menu_layer_;
  VelmoraToolbarIdle* idle_ = nullptr;
  bool pointer_in_image_ = false;
  ToolbarDockingOptions docking_;
  bool docking_ready_ = false;
  bool docking_loaded_ = false;  // the peer's options were read
  int sync_epoch_ = 0;
  int drag_epoch_ = 0;
  bool sync_pending_ = false;
  bool dragging_ = false;
  bool row_dirty_ = false;  // the row changed while dragged: made again after the drop
  std::optional<ToolbarEdge> preview_edge_;
  std::optional<double> preview_fraction_;
  std::optional<QSize> measured_size_;
  std::optional<QPointF> pointer_down_;
  std::optional<QPointF> grab_offset_;
  std::optional<double> grab_along_;
  std::optional<QSize> start_size_;
  QPointF group_grab_;  // where the group was grabbed, in its own coordinates (the drag feedback's hot spot)
  bool product_drag_ = false;
  double drag_left_ = 0.0;
  double drag_right_ = 1.0;
  QWidget* preview_ = nullptr;
  QLabel* feedback_ = nullptr;
  BarPaintCache* paint_cache_ = nullptr;
  QPointer<CollapseTransition> transition_;
  bool reduced_motion_ = false;
  bool suppressed_ = false;
  std::vector<runtime::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::widgets
