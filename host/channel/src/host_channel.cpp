/*
 * Turns method calls from a window's UI into calls on the host's services and replies with their
 * results. handle() selects the branch by method name and replies at once where the service
 * returns its result directly. Work that ends on a queue or in a completion gets its reply through
 * answer_from_main(), which posts it to the main queue. Those jobs capture service pointers and
 * values instead of the channel, so the services have to outlive the queued work.
 */
#include "velmora/host/channel/host_channel.hpp"

#include <QThread>
#include <QCoreApplication>

#include "velmora/platform/ui_engine/managed_window.hpp"
#include "velmora/ui/consts/consts.hpp"

namespace velmora::host {

namespace ui_engine = velmora::platform::ui_engine;

using ui::runtime::MethodCall;
using ui::runtime::Reply;
using ui::runtime::ReplySink;
using ui::runtime::Value;

namespace {

// The integer `value` holds, or 0 when it is missing or not an integer.
std::int64_t int_or_zero(const Value* value) {
  const std::int64_t* number = value ? value->as_int() : nullptr;
  return number ? *number : 0;
}

Value startup_map(const StartupState& state) {
  return Value::map({{"enabled", state.enabled}, {"approvalRequired", state.approval_required}});
}

}  // namespace

// The constructor is private, so std::make_shared could not call it; the object is created with
// new inside a member instead.
void HostChannel::install(ui_engine::PluginRegistrar registrar, QPointer<QWidget> main_window, HostServices& services) {
  // The handler keeps the channel (and so the registrar and the main window) for the engine's life.
  auto channel = std::shared_ptr<HostChannel>(new HostChannel(std::move(registrar), std::move(main_window), services));
  channel->channel_->set_method_call_handler(
      [channel](const MethodCall& call, ReplySink reply) { channel->handle(call, std::move(reply)); });
}

// channel_ is built from the member registrar_, since the parameter has already been moved from.
// This relies on registrar_ being declared before channel_ in the class.
HostChannel::HostChannel(ui_engine::PluginRegistrar registrar, QPointer<QWidget> main_window, HostServices& services)
    : registrar_(std::move(registrar)),
      main_window_(std::move(main_window)),
      services_(services),
      channel_(std::make_shared<ui::runtime::MethodChannel>(registrar_.messenger(), ui::runtime::MessengerEnd::kHost,
                                                            std::string(ui::consts::kHostChannelName))) {}

// A missing identifier counts as a different bundle.
bool HostServices::is_product_bundle() const {
  const std::optional<std::string> identifier = bundle_identifier();
  return identifier && *identifier == ui::consts::kProductBundleIdentifier;
}

QWidget* HostChannel::calling_window() const {
  ui_engine::EngineView* view = registrar_.view();
  return view ? view->host_window() : nullptr;
}

std::function<void(Reply)> HostChannel::answer_from_main(ReplySink reply) const {
  // A reply sink is move-only and the completions it goes into are copied: they share it.
  auto shared = std::make_shared<ReplySink>(std::move(reply));
  // Copied to a local so that the returned function does not capture this and can run without
  // touching the channel.
  ui::runtime::Scheduler* main_queue = services_.main_queue;
  return [shared, main_queue](Reply value) {
    // The lambda is mutable because value could otherwise not be moved out of it into send().
    main_queue->post([shared, value = std::move(value)]() mutable { shared->send(std::move(value)); });
  };
}

void HostChannel::handle(const MethodCall& call, ReplySink reply) {
  const std::string& method = call.method;
  if (method == "velmoraStartupState" || method == "velmoraStartupSet") {
    startup(call, std::move(reply));
  } else if (method == "velmoraUpdateState") {
    reply.success(services_.software_update().state());
  } else if (method == "velmoraUpdateCheck") {
    services_.software_update().check_manually();
    reply.success();
  } else if (method == "velmoraUpdateActivate") {
    services_.software_update().activate();
    reply.success();
  } else if (method == "velmoraRemoteCommandRoute") {
    remote_command_route(call, std::move(reply));
  } else if (method == "setWindowTheme") {
    set_window_theme(call, std::move(reply));
  } else if (method == "terminate") {
    reply.success();
    // The reply goes out first; the application quits on a later turn of the main queue.
    QPointer<QWidget> sender = main_window_;
    // The posted job owns copies of the function and of the guarded pointer. If the main window is
    // destroyed before the job runs, terminate receives null.
    auto terminate = services_.terminate;
    services_.main_queue->post([terminate, sender] { terminate(sender.data()); });
  } else if (method == "canRecordAudio") {
    // The answer is a number: 0 for undecided, 1 for authorized, and -1 for both denied and
    // restricted.
    switch (services_.audio->status()) {
      case AudioAuthorization::kNotDetermined: reply.success(0); break;
      case AudioAuthorization::kAuthorized: reply.success(1); break;
      case AudioAuthorization::kDenied:
      case AudioAuthorization::kRestricted: reply.success(-1); break;
    }
  } else if (method == "requestRecordAudio") {
    auto answer = answer_from_main(std::move(reply));
    services_.audio->request([answer](bool granted) { answer(Reply::success(granted)); });
  } else if (method == "velmoraLocalNetworkCheck") {
    auto answer = answer_from_main(std::move(reply));
    NetworkCheckService* check = services_.network_check;
    // The reply takes two hops: the check starts on the network queue, and its completion, on
    // whatever thread it comes, posts the result to the main queue.
    services_.network_queue->dispatch(
        [answer, check] { check->start([answer](bool result) { answer(Reply::success(result)); }); });
  } else if (method == "velmoraLocalNetworkCancel") {
    auto answer = answer_from_main(std::move(reply));
    NetworkCheckService* check = services_.network_check;
    services_.network_queue->dispatch([answer, check] { check->cancel([answer] { answer(Reply::success()); }); });
  } else if (method == "bumpMouse") {
    bump_mouse(call, std::move(reply));
  } else if (method == "enableNativeRelativeMouseMode") {
    // The reply is the service's own verdict, whereas disabling below answers true regardless. The
    // channel travels with the view so that the service can tell when the engine's view is gone.
    reply.success(services_.relative_mouse->enable(MouseDeltaChannel{channel_, registrar_.view()}));
  } else if (method == "disableNativeRelativeMouseMode") {
    services_.relative_mouse->disable();
    reply.success(true);
  } else if (method == "getMacOSWorkAreaSize") {
    work_area_size(std::move(reply));
  } else {
    reply.not_implemented();
  }
}

// Tells two failures apart: another bundle gets startup_unavailable without any queued work, while
// a read or change that does not succeed gets startup_failed.
void HostChannel::startup(const MethodCall& call, ReplySink reply) {
  if (!services_.is_product_bundle()) {
    reply.error(kStartupUnavailable, kStartupUnavailableMessage);
    return;
  }
  // The arguments are reduced to plain values here because call is only a reference and the job
  // below may run after this function has returned.
  const bool is_set = call.method == "velmoraStartupSet";
  std::optional<bool> enabled;
  // Stays empty unless the entry is a real Boolean: the string "true" leaves it unset, and a set
  // request then ends in startup_failed.
  if (const Value* entry = call.arguments.find("enabled"); entry && entry->as_bool()) enabled = *entry->as_bool();

  auto answer = answer_from_main(std::move(reply));
  LoginStartupService* login = services_.login_startup;
  services_.login_queue->dispatch([answer, login, is_set, enabled] {
    // Filled only on success, so an empty result stands for each way the job can fail.
    std::optional<StartupState> result;
    if (is_set) {
      // An absent or non-Boolean "enabled" changes nothing and is a failure.
      if (enabled) {
        auto changed = login->set_enabled(*enabled);
        if (changed) result = *changed;
      }
    } else if (auto read = login->state()) {
      result = *read;
    }
    // The cause of a failure stays here: the user interface only learns that the setting did not complete.
    answer(result ? Reply::success(startup_map(*result)) : Reply::error(kStartupFailed, kStartupFailedMessage));
  });
}

// A reply of true means that the settings were handed to the routing service, not that routing is
// enabled. Another bundle, no window or an owner that is not a string gives false and leaves the
// routing untouched.
void HostChannel::remote_command_route(const MethodCall& call, ReplySink reply) {
  if (!services_.is_product_bundle()) {
    reply.success(false);
    return;
  }
  QWidget* window = calling_window();
  const Value* owner = call.arguments.find("owner");
  if (window == nullptr || owner == nullptr || !owner->is_string()) {
    reply.success(false);
    return;
  }
  // Left-out settings are not kept from an earlier call: with only an owner given, both flags are
  // passed as false and the voice text as empty.
  services_.command_routing->set(window, *owner->as_string(), call.arguments.bool_at("enabled", false),
                                 call.arguments.bool_at("voiceEnabled", false),
                                 call.arguments.string_at("voice", ""));
  reply.success(true);
}

void HostChannel::set_window_theme(const MethodCall& call, ReplySink reply) {
  const Value* name = call.arguments.find("themeName");
  // A missing or non-string name means light, but any string other than "light" means dark, so
  // "Light" with a capital selects dark.
  const bool light = name == nullptr || !name->is_string() || *name->as_string() == "light";
  // Without a window nothing is changed, and the caller still gets a success.
  if (QWidget* window = calling_window()) services_.appearance->set(*window, light ? Appearance::kLight : Appearance::kDark);
  reply.success();
}

// Accepts a map or a positional list: {"dx": 3, "dy": -2} and [3, -2] mean the same, and [5] gives
// dx 5 and dy 0. Arguments of another shape give a nudge of (0, 0), which is still passed on.
void HostChannel::bump_mouse(const MethodCall& call, ReplySink reply) {
  std::int64_t dx = 0;
  std::int64_t dy = 0;
  if (call.arguments.is_map()) {
    dx = int_or_zero(call.arguments.find("dx"));
    dy = int_or_zero(call.arguments.find("dy"));
  } else if (const Value::List* list = call.arguments.as_list()) {
    dx = list->size() > 0 ? int_or_zero(&(*list)[0]) : 0;
    dy = list->size() > 1 ? int_or_zero(&(*list)[1]) : 0;
  }
  reply.success(services_.relative_mouse->bump_mouse(dx, dy));
}

void HostChannel::work_area_size(ReplySink reply) {
  QWidget* window = calling_window();
  const bool on_main_thread = QThread::currentThread() == QCoreApplication::instance()->thread();
  std::optional<QSizeF> size;
  // The cache is a plain map filled by an event filter, without a lock, so it is read on the
  // application's thread only. A window that has not entered full screen has no entry and gets the
  // empty success below.
  if (on_main_thread && window != nullptr) size = services_.work_areas->size_for(window);
  if (!size) {
    reply.success();
    return;
  }
  // Width comes first: an area of 1440 by 875 is sent as [1440.0, 875.0].
  reply.success(Value::list({size->width(), size->height()}));
}

}  // namespace velmora::host
