#include "velmora/ui/models/platform_ffi.hpp"

#include <algorithm>
#include <cstdio>

#include "velmora/ui/models/event_json.hpp"

namespace velmora::ui::models {

namespace {

template <class T>
velmora::Result<void, std::string> step(const bridge::CoreResult<T>& result, const char* what) {
  if (result) return {};
  return velmora::err(std::string(what) + ": " + result.error().code + " " + result.error().message);
}

}  // namespace

PlatformFFI::PlatformFFI(PlatformFfiEnvironment environment)
    : env_(std::move(environment)), binding_(env_.scheduler) {}

PlatformFFI::~PlatformFFI() = default;

void PlatformFFI::log(const std::string& line) const {
  if (env_.log) {
    env_.log(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

runtime::Task<void> PlatformFFI::init(std::string app_type) {
  app_type_ = std::move(app_type);
  log("initializing FFI " + app_type_);
  auto outcome = co_await run_init_steps();
  if (!outcome) log("initialize failed: " + outcome.error());
}

runtime::Task<velmora::Result<void, std::string>> PlatformFFI::run_init_steps() {
  session_get_rgba_ = reinterpret_cast<RgbaFn>(env_.symbols->find("session_get_rgba"));
  if (session_get_rgba_ == nullptr) co_return velmora::err(bridge::symbol_missing("session_get_rgba").message);

  auto documents = env_.platform->documents_dir();
  if (documents) {
    dir_ = *documents;
  } else {
    log("Failed to get documents directory: " + documents.error());
  }

  auto bound = bridge::ParlaneImpl::create(binding_, env_.symbols);
  if (!bound) co_return velmora::err(bound.error().code + " " + bound.error().message);
  ffi_bind_ = std::move(bound).value();

  if (isMain()) {
    auto ipc = ffi_bind_->mainStartIpcUrlServer();
    tasks_.add(
        [](bridge::CoreFuture<void> call) -> runtime::Task<void> { (void)co_await std::move(call); }(std::move(ipc)));
  }
  start_global_event_stream();

  const std::string name = env_.platform->computer_name();
  const std::string guid = env_.platform->system_guid().value_or(std::string());
  log("_appType:" + app_type_ + ",info1-id:" + guid + ",info2-name:" + name + ",dir:" + dir_);

  if (env_.is_connection_manager()) {
    auto cm = co_await ffi_bind_->cmInit();
    if (auto failed = step(cm, "cm_init"); !failed) co_return failed;
  }
  auto id = co_await ffi_bind_->mainDeviceId(guid);
  if (auto failed = step(id, "main_device_id"); !failed) co_return failed;
  auto device = co_await ffi_bind_->mainDeviceName(name);
  if (auto failed = step(device, "main_device_name"); !failed) co_return failed;
  auto home = co_await ffi_bind_->mainSetHomeDir(home_dir_);
  if (auto failed = step(home, "main_set_home_dir"); !failed) co_return failed;
  auto init = co_await ffi_bind_->mainInit(dir_, "");
  if (auto failed = step(init, "main_init"); !failed) co_return failed;
  co_return velmora::Result<void, std::string>();
}

void PlatformFFI::start_global_event_stream() {
  std::string stream_type = app_type_;
  if (app_type_ == "remote") {
    const auto id = env_.window_id();
    stream_type = "remote," + (id ? std::to_string(*id) : std::string());
  }
  global_events_ = ffi_bind_->startGlobalEventStream(stream_type);
  // Each event is handled in its own task: a handler that waits does not hold back the events after it.
  global_events_.listen([this](std::string text) { tasks_.add(handle_event_text(std::move(text))); });
}

runtime::Task<void> PlatformFFI::handle_event_text(std::string text) {
  auto decoded = decode_json_value(text);
  if (!decoded || !decoded->is_map()) {
    log("json.decode fail(): " + (decoded ? std::string("not a JSON object: ") + text : decoded.error()));
    co_return;
  }
  runtime::Value::Map event = *decoded->as_map();
  auto handled = co_await tryHandle(event);
  if (!handled) {
    log("json.decode fail(): " + handled.error());
    co_return;
  }
  if (!*handled && event_callback_) {
    EventHandler callback = event_callback_;
    auto result = co_await callback(event);
    if (!result) log("json.decode fail(): " + result.error());
  }
}

bool PlatformFFI::registerEventHandler(const std::string& event_name, const std::string& handler_name,
                                       EventHandler handler, bool replace) {
  log("registerEventHandler " + event_name + " " + handler_name);
  std::vector<Registration>* handlers = handlers_of(event_name);
  if (handlers == nullptr) {
    event_handlers_.emplace_back(event_name, std::vector<Registration>{{handler_name, std::move(handler)}});
    return true;
  }
  auto existing = std::find_if(handlers->begin(), handlers->end(), [&](const auto& r) { return r.name == handler_name; });
  if (existing != handlers->end()) {
    if (!replace) return false;
    existing->handler = std::move(handler);  // keeps its place in the order
    return true;
  }
  handlers->push_back({handler_name, std::move(handler)});
  return true;
}

void PlatformFFI::unregisterEventHandler(const std::string& event_name, const std::string& handler_name) {
  log("unregisterEventHandler " + event_name + " " + handler_name);
  if (std::vector<Registration>* handlers = handlers_of(event_name)) {
    std::erase_if(*handlers, [&](const auto& r) { return r.name == handler_name; });
  }
}

std::vector<PlatformFFI::Registration>* PlatformFFI::handlers_of(const std::string& event_name) {
  auto entry = std::find_if(event_handlers_.begin(), event_handlers_.end(),
                            [&](const auto& e) { return e.first == event_name; });
  return entry == event_handlers_.end() ? nullptr : &entry->second;
}

runtime::Task<velmora::Result<bool, std::string>> PlatformFFI::tryHandle(runtime::Value::Map event) {
  auto name = event.find("name");
  if (name == event.end() || !name->second.is_string()) co_return false;
  const std::vector<Registration>* registered = handlers_of(*name->second.as_string());
  if (registered == nullptr || registered->empty()) co_return false;
  // A handler may change the registry while it waits: the ones to run are those registered now.
  std::vector<EventHandler> handlers;
  for (const auto& registration : *registered) handlers.push_back(registration.handler);
  // A handler that fails does not keep the others from the event; the failures are reported together.
  std::string failures;
  for (auto& handler : handlers) {
    auto result = co_await handler(event);
    if (!result) failures += (failures.empty() ? "" : "; ") + result.error();
  }
  if (!failures.empty()) co_return velmora::err(std::move(failures));
  co_return true;
}

runtime::Task<void> PlatformFFI::setEventCallback(EventHandler callback) {
  event_callback_ = std::move(callback);
  co_return;
}

std::optional<std::span<const uint8_t>> PlatformFFI::getRgba(const bridge::SessionId& session, int32_t display,
                                                             std::size_t size) {
  if (session_get_rgba_ == nullptr || display < 0) return std::nullopt;
  const std::string text = session.text();  // NUL-terminated, freed right after the call
  const uint8_t* frame = session_get_rgba_(text.c_str(), display);
  if (frame == nullptr) return std::nullopt;
  return std::span<const uint8_t>(frame, size);
}

// A negative display (-1 is "all displays" elsewhere) names no display here: it never reaches the core as a huge
// unsigned index.
void PlatformFFI::nextRgba(const bridge::SessionId& session, int32_t display) {
  if (ffi_bind_ && display >= 0) (void)ffi_bind_->sessionNextRgba(session, static_cast<std::size_t>(display));
}

std::size_t PlatformFFI::getRgbaSize(const bridge::SessionId& session, int32_t display) {
  if (!ffi_bind_ || display < 0) return 0;
  return ffi_bind_->sessionGetRgbaSize(session, static_cast<std::size_t>(display)).value_or(0);
}

void PlatformFFI::registerPixelbufferTexture(const bridge::SessionId& session, int32_t display, std::size_t ptr) {
  if (ffi_bind_ && display >= 0) (void)ffi_bind_->sessionRegisterPixelbufferTexture(session, static_cast<std::size_t>(display), ptr);
}

void PlatformFFI::registerGpuTexture(const bridge::SessionId& session, int32_t display, std::size_t ptr) {
  if (ffi_bind_ && display >= 0) (void)ffi_bind_->sessionRegisterGpuTexture(session, static_cast<std::size_t>(display), ptr);
}

std::string PlatformFFI::translate(const std::string& name, const std::string& locale) {
  if (!ffi_bind_) return name;
  return ffi_bind_->translate(name, locale).value_or(name);
}

runtime::Task<bool> PlatformFFI::invokeMethod(const std::string&, runtime::Value) {
  co_await runtime::sleep_for(env_.scheduler, std::chrono::milliseconds(0));
  co_return false;
}

const std::string& PlatformFFI::localeName() {
  if (!locale_name_) locale_name_ = env_.platform->locale_name();
  return *locale_name_;
}

std::vector<std::pair<std::string, std::vector<std::string>>> PlatformFFI::registry() const {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [name, handlers] : event_handlers_) {
    std::vector<std::string> names;
    for (const auto& r : handlers) names.push_back(r.name);
    out.emplace_back(name, std::move(names));
  }
  return out;
}

}  // namespace velmora::ui::models
