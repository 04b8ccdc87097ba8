/*
 * Hosts one UI engine inside a widget: a scheduler, a messenger on top of it and a UI instance
 * that uses both. The constructor posts the entry function to the scheduler, and that function
 * receives the view and its arguments. Lifecycle messages from the messenger are recorded and make
 * the view and its root repaint.
 */
#include "velmora/platform/ui_engine/engine_view.hpp"

#include <QVBoxLayout>
#include <algorithm>

#include "velmora/platform/ui_engine/managed_window.hpp"

namespace velmora::platform::ui_engine {

runtime::Messenger& PluginRegistrar::messenger() const { return view_->messenger(); }

EngineView::EngineView(EngineEntry entry, std::vector<std::string> arguments, QWidget* parent)
    : QWidget(parent),
      arguments_(std::move(arguments)),
      scheduler_(std::make_unique<runtime::QtScheduler>()),
      messenger_(std::make_unique<runtime::Messenger>(*scheduler_)),
      ui_(std::make_unique<runtime::UiInstance>(*scheduler_, *messenger_)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  messenger_->set_handler(runtime::MessengerEnd::kUi, kLifecycleChannelName,
                          [this](const runtime::MethodCall& call, runtime::ReplySink reply) {
                            lifecycle_state_ = call.method;
                            ++lifecycle_messages_;
                            if (root_) root_->update();
                            update();
                            reply.success();
                          });
  // The view may be destroyed before the posted task runs; the guarded pointer is null then and
  // the entry is skipped.
  QPointer<EngineView> self(this);
  scheduler_->post([self, entry = std::move(entry)] {
    if (self && entry) entry(*self, self->arguments_);
  });
}

EngineView::~EngineView() {
  // Views go before the models they show, the UI instance before the messenger and scheduler it uses.
  delete root_.data();
  ui_.reset();
  messenger_.reset();
  scheduler_.reset();
}

void EngineView::set_root_widget(QWidget* root) {
  // Without this return, setting the current root again would delete the very widget being
  // installed. The view owns its root: a different one, or null, deletes the old widget.
  if (root_ == root) return;
  delete root_.data();
  root_ = root;
  if (root) layout()->addWidget(root);
}

PluginRegistrar EngineView::registrar(std::string key) {
  // The key is copied here first because the next line moves it away.
  registrar_keys_.push_back(key);
  return PluginRegistrar(*this, std::move(key));
}

bool EngineView::has_plugin(PluginKind kind) const {
  return std::find(plugin_kinds_.begin(), plugin_kinds_.end(), kind) != plugin_kinds_.end();
}

ManagedWindow* EngineView::host_window() const {
  // A view without a parent is a bare widget, not the content of one of the app's windows.
  if (parentWidget() == nullptr) return nullptr;
  // The cast gives null when the top-level widget is not a ManagedWindow.
  return qobject_cast<ManagedWindow*>(window());
}

}  // namespace velmora::platform::ui_engine
