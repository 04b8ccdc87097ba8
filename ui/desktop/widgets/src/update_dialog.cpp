#include "velmora/ui/desktop/widgets/update_dialog.hpp"

#include <nlohmann/json.hpp>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/models/event_json.hpp"
#include "velmora/ui/models/platform_ffi.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::desktop::widgets {

namespace {

constexpr common::Argb kTrack = 0xFFE0E0E0;  // Material grey 300
constexpr common::Argb kBar = 0xFF2196F3;    // Material blue

std::string as_text(const runtime::Value& value) {
  if (const std::string* text = value.as_string()) return *text;
  return models::encode_json_value(value);
}

runtime::Task<models::HandlerResult> deliver(UpdateEvents::Handler handler, std::map<std::string, std::string> event) {
  handler(event);
  co_return models::HandlerResult();
}

// Cancel: stop the polling, ask the core to drop the downloader, wait up to ten rounds of 300 ms for it to be gone,
// then close the dialog in any case.
runtime::Task<void> cancel_download(common::DialogEnvironment* env, std::shared_ptr<UpdateProgress> progress,
                                    common::DialogControls<bool> controls) {
  progress->stopPolling();
  const std::string id = progress->downloadId();
  if (bridge::ParlaneImpl* core = env->core()) {
    (void)co_await core->mainSetCommon("cancel-downloader", id);
    for (int round = 0; round < 10; ++round) {
      co_await runtime::sleep_for(*env->scheduler, UpdateProgress::kPollInterval);
      bridge::ParlaneImpl* still = env->core();
      if (still == nullptr) break;
      auto answer = co_await still->mainGetCommon("download-data-" + id);
      if (answer && *answer == "error:Downloader not found") break;
    }
  }
  controls.close();
}

void run(const std::function<void(runtime::Task<void>)>& spawn, runtime::Task<void> task) {
  if (spawn) {
    spawn(std::move(task));
  } else {
    runtime::start_detached(std::move(task));
  }
}

}  // namespace

void PlatformUpdateEvents::listen(const std::string& event, Handler handler) {
  if (ffi_ == nullptr) return;
  ffi_->registerEventHandler(
      event, event,
      [handler = std::move(handler)](const runtime::Value::Map& fields) {
        std::map<std::string, std::string> event_fields;
        for (const auto& [key, value] : fields) {
          if (key != "name") event_fields[key] = as_text(value);
        }
        return deliver(handler, std::move(event_fields));
      },
      /*replace=*/true);
}

void PlatformUpdateEvents::unlisten(const std::string& event) {
  if (ffi_ != nullptr) ffi_->unregisterEventHandler(event, event);
}

std::string download_address_of(const std::string& url) {
  // Only whole path segments: a host or a version holding the letters "tag" stays as it is.
  const std::size_t scheme = url.find("://");
  const std::size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (path == std::string::npos) return url;
  std::string out = url.substr(0, path);
  std::size_t at = path;
  while (at < url.size()) {
    const std::size_t next = url.find('/', at + 1);
    const std::string segment = url.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    out += "/" + (segment == "tag" ? std::string("download") : segment);
    if (next == std::string::npos) break;
    at = next;
  }
  return out;
}

void handleUpdate(const UpdateDialogContext& ctx, const std::string& url) {
  common::DialogEnvironment* env = ctx.env;
  ctx.extracting->set(false);
  std::string download = download_address_of(url);
  const std::string file_key = "download-file-" + download.substr(download.rfind('/') + 1);
  bridge::ParlaneImpl* core = env->core();
  const std::string reply = core != nullptr ? core->mainGetCommonSync(file_key).value_or("error:") : "error:";
  if (reply.starts_with("error:")) {
    common::msgBox(*env, ctx.sessionId, "custom-nocancel-nook-hasclose", "Error", reply.substr(6), url, *ctx.dialogs);
    return;
  }
  download += "/" + reply;
  ctx.dialogs->dismissAll();

  UpdateProgress::Context progress_context;
  progress_context.env = env;
  progress_context.dialogs = ctx.dialogs;
  progress_context.events = ctx.events;
  progress_context.sessionId = ctx.sessionId;
  progress_context.extracting = ctx.extracting;
  progress_context.appName = ctx.appName;
  progress_context.retry = [ctx](const std::string& page) { handleUpdate(ctx, page); };
  progress_context.spawn = ctx.spawn;
  auto progress = std::make_shared<UpdateProgress>(progress_context, url, download);
  auto redraw = std::make_shared<std::function<void()>>();
  auto extracting = ctx.extracting;
  const std::string app = ctx.appName;
  auto spawn = ctx.spawn;
  run(spawn, runtime::discard_value(ctx.dialogs->show<bool>(
      [env, progress, redraw, extracting, app, spawn](common::DialogControls<bool>& controls) {
        // The bar and the title follow the progress and the preparation flag.
        *redraw = [controls] { controls.setState(); };
        common::CustomAlertDialog d;
        const bool preparing = extracting->get();
        d.title = common::text(env->tr(preparing ? "Preparing for installation ..." : "Downloading {" + app + "}"));
        common::ProgressNode bar;
        bar.value = progress->value();
        bar.height = 20;
        bar.radius = 5;
        bar.track = kTrack;
        bar.bar = kBar;
        d.content = bar;
        if (!preparing) {
          common::Node cancel = common::dialogButton(
              *env, "Cancel",
              [env, progress, controls, spawn] { run(spawn, cancel_download(env, progress, controls)); }, {},
              true);
          d.actions = common::Nodes{cancel};
        }
        d.max_width = 500;
        return d;
      },
      {})));
  auto extracting_changed = std::make_shared<runtime::Subscription>(
      extracting->listen([redraw](const bool&) {
        if (*redraw) (*redraw)();
      }));
  progress->setRedraw([redraw, extracting_changed] {
    if (*redraw) (*redraw)();
  });
  progress->start();
}

}  // namespace velmora::ui::desktop::widgets
