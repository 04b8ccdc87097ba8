#pragma once
// The local keyboard type question ("ISO" or "Not ISO") that a controller asks once when it controls a "Mac OS"
// peer from a platform that needs it, and the chooser that answers it. This build stands for the macOS controller,
// where the question never applies: the automatic check and the keyboard menu's entry stay off, and the chooser
// exists for the platforms that would need it.

#include <QRadioButton>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/runtime/object_registry.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {
struct SessionContext;
}

namespace velmora::ui::desktop::widgets {

inline constexpr const char* kKbLayoutIso = "ISO";
inline constexpr const char* kKbLayoutNotIso = "Not ISO";

// The local platform's name when the question applies to a peer of `peerPlatform`; empty on this controller.
std::string getLocalPlatformForKBLayoutType(const std::string& peerPlatform);
// The window's `KBLayoutType`: the local keyboard type as last read from the core (one per window's registry).
runtime::Observable<std::string>& kbLayoutTypeOf(runtime::ObjectRegistry& registry);
// Whether the chooser is shown: the question applies (`localPlatform`, the rule's answer, names a platform) and the
// type the core holds now is neither "ISO" nor "Not ISO".
bool kbLayoutChooserNeeded(const std::string& localPlatform, const std::string& storedType);

// The rule that names the local platform for a peer's platform. A window whose registry holds one asks by it
// (a controller that needs the question, as tests stand it in); every other window asks
// `getLocalPlatformForKBLayoutType`.
using KbLayoutPlatformRule = std::function<std::string(const std::string& peerPlatform)>;
void setKbLayoutPlatformRule(runtime::ObjectRegistry& registry, KbLayoutPlatformRule rule);
std::string localPlatformForKbLayout(runtime::ObjectRegistry& registry, const std::string& peerPlatform);

// Stores `type` in the core and reads it back into `state`; true when the core now holds it.
runtime::Task<bool> storeKbLayoutType(bridge::ParlaneImpl& core, runtime::Observable<std::string>& state,
                                      std::string type);

// What the chooser dialog needs of its window.
struct KbLayoutDialogDeps {
  bridge::ParlaneImpl* core = nullptr;
  // The window's `KBLayoutType` state: the type as last read from the core.
  runtime::Observable<std::string>* state = nullptr;
  bool product = false;
  std::function<std::string(const std::string&)> translate;
  // Starts a setter's task (the window's task runner).
  std::function<void(runtime::Task<void>)> run;
};
// The chooser's needs as a session's window gives them: its core, its `KBLayoutType`, its look, translations and
// task runner.
KbLayoutDialogDeps kbLayoutDialogDepsOf(models::SessionContext& context);

// The chooser dialog's description: titled "Select local keyboard type (<platform>)", the two choices (a framed
// picture and a radio mark each, 460 by 270 in the product, else 360 by 200), one "Close" button; Escape closes it
// too, and it is at most 500 wide. A choice stores the type in the core and the marks follow the core's answer.
common::CustomAlertDialog kbLayoutChooserDialog(const std::string& localPlatform, const KbLayoutDialogDeps& deps,
                                                const common::DialogControls<bool>& controls);
// Shows it on the session's dialogs; completes when it closes.
runtime::Task<void> showKBLayoutTypeChooser(std::string localPlatform, common::OverlayDialogManager& dialogs,
                                            KbLayoutDialogDeps deps);
// The check a session makes at its first image: nothing when the question does not apply to `peerPlatform` (the
// window's rule); else the core's type is read into the window's state (`deps.state` is set to it), and the chooser
// is shown when that is neither "ISO" nor "Not ISO". Completes when the chooser closes, or at once.
runtime::Task<void> showKBLayoutTypeChooserIfNeeded(std::string peerPlatform, runtime::ObjectRegistry& registry,
                                                    common::OverlayDialogManager& dialogs, KbLayoutDialogDeps deps);

// The two choices side by side, each a picture and a radio mark with its type; pressing either runs the setter,
// and its answer true moves the state to the choice. `run` starts the setter's task (the window's task runner).
class KbLayoutTypeChooser final : public QWidget {
 public:
  using Setter = std::function<runtime::Task<bool>(std::string type)>;
  KbLayoutTypeChooser(runtime::Observable<std::string>& state, int width, int height, Setter setter,
                      std::function<void(runtime::Task<void>)> run, QWidget* parent = nullptr);

  QToolButton* picture(const std::string& type) const { return type == kKbLayoutIso ? iso_picture_ : other_picture_; }
  QRadioButton* mark(const std::string& type) const { return type == kKbLayoutIso ? iso_mark_ : other_mark_; }

 private:
  QWidget* makeChoice(const char* type, int width, QToolButton*& picture, QRadioButton*& mark);
  void choose(std::string type);
  void follow(const std::string& type);

  runtime::Observable<std::string>& state_;
  Setter setter_;
  std::function<void(runtime::Task<void>)> run_;
  QToolButton* iso_picture_ = nullptr;
  QToolButton* other_picture_ = nullptr;
  QRadioButton* iso_mark_ = nullptr;
  QRadioButton* other_mark_ = nullptr;
  runtime::Subscription follows_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 public:
  ~KbLayoutTypeChooser() override { *alive_ = false; }
};

}  // namespace velmora::ui::desktop::widgets
