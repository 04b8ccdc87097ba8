#include "velmora/ui/desktop/widgets/update_progress.hpp"

#include <nlohmann/json.hpp>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::desktop::widgets {

UpdateProgress::UpdateProgress(Context context, std::string releasePageUrl, std::string downloadUrl)
    : ctx_(std::move(context)), release_page_url_(std::move(releasePageUrl)), download_url_(std::move(downloadUrl)) {}

UpdateProgress::~UpdateProgress() {
  stopPolling();
  if (ctx_.events != nullptr) {
    ctx_.events->unlisten("download-new-version");
    ctx_.events->unlisten("extract-update-dmg");
  }
}

void UpdateProgress::set_common(const std::string& key, const std::string& value,
                                std::function<void(const std::string&)> refused) {
  bridge::ParlaneImpl* core = ctx_.env->core();
  if (core == nullptr) return;
  if (!refused) {
    runtime::start_detached(core->mainSetCommon(key, value));
    return;
  }
  // A step the core refused never starts, and no event would ever end it: the bar would wait at 0 (or spin) for
  // good. The refusal ends the flow as the step's own failure would.
  runtime::start_detached([](bridge::ParlaneImpl* c, std::string k, std::string v, std::weak_ptr<bool> alive,
                             std::function<void(const std::string&)> on_refused) -> runtime::Task<void> {
    auto stored = co_await c->mainSetCommon(k, v);
    if (!stored && !alive.expired()) on_refused(stored.error().message.empty() ? "Failed" : stored.error().message);
  }(core, key, value, alive_, std::move(refused)));
}

void UpdateProgress::start() {
  if (ctx_.extracting) ctx_.extracting->set(false);
  ctx_.events->listen("download-new-version", [this](const auto& event) { on_download_started(event); });
  set_common("download-new-version", download_url_, [this](const std::string& error) { fail(error); });
  ctx_.events->listen("extract-update-dmg", [this](const auto& event) { on_extracted(event); });
}

void UpdateProgress::stopPolling() { timer_.cancel(); }

void UpdateProgress::schedule_poll() {
  timer_ = runtime::ScopedTimer(ctx_.env->scheduler->post_after(kPollInterval, [this] {
    read_progress();
  }));
}

void UpdateProgress::on_download_started(const std::map<std::string, std::string>& event) {
  const auto id = event.find("id");
  if (id != event.end()) {
    download_id_ = id->second;
    schedule_poll();
    return;
  }
  const auto error = event.find("error");
  if (error != event.end()) {
    fail(error->second);
    return;
  }
  nlohmann::json whole = event;
  fail(whole.dump());
}

DownloadData parse_download_data(std::string_view answer) {
  DownloadData data;
  if (answer.starts_with("error:")) {
    data.error = std::string(answer.substr(6));
    return data;
  }
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(answer);
  } catch (const nlohmann::json::exception& e) {
    data.parse_error = e.what();
    return data;
  }
  if (!parsed.is_object()) {
    data.parse_error = "not a JSON object";
    return data;
  }
  auto size = [](const nlohmann::json& value) -> std::optional<std::int64_t> {
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
      return std::nullopt;
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::int64_t>();
    return std::nullopt;
  };
  for (const auto& [key, value] : parsed.items()) {
    if (key == "total_size") {
      if (auto v = size(value)) data.total = v;
    } else if (key == "downloaded_size") {
      if (auto v = size(value)) data.downloaded = v;
    } else if (key == "error" && !value.is_null()) {
      data.error = value.is_string() ? value.get<std::string>() : value.dump();
    }
  }
  return data;
}

void UpdateProgress::read_progress() {
  bridge::ParlaneImpl* core = ctx_.env->core();
  const std::string answer = core != nullptr ? core->mainGetCommonSync("download-data-" + download_id_).value_or("")
                                             : std::string();
  const DownloadData data = parse_download_data(answer);
  std::string err = data.error;
  if (data.parse_error) {
    ++failed_reads_;  // never reset
    ctx_.env->debug("Failed to get download data " + download_url_ + ", error " + *data.parse_error);
    if (failed_reads_ > 3) err = *data.parse_error;
  } else {
    if (data.total) total_ = data.total;
    if (data.downloaded) downloaded_ = *data.downloaded;
  }
  if (!err.empty()) {
    fail(err);
    return;
  }
  if (total_ && downloaded_ >= *total_) {
    stopPolling();
    set_common("remove-downloader", download_id_);
    if (*total_ == 0) {
      fail("The download file size is 0.");
      return;
    }
    if (ctx_.redraw) ctx_.redraw();
    // The bar spins before the step is asked for: a refusal the core has already answered when the call is awaited
    // ends the step inside set_common, and must find the spinning on to stop it.
    if (ctx_.extracting) ctx_.extracting->set(true);
    set_common("extract-update-dmg", download_url_, [this](const std::string& error) {
      if (ctx_.extracting) ctx_.extracting->set(false);
      fail(error, true);
    });
    return;
  }
  if (ctx_.redraw) ctx_.redraw();
  schedule_poll();
}

void UpdateProgress::on_extracted(const std::map<std::string, std::string>& event) {
  if (ctx_.extracting) ctx_.extracting->set(false);
  const auto err = event.find("err");
  if (err != event.end() && !err->second.empty()) {
    fail(err->second, true);
    return;
  }
  show_restart_box();
}

void UpdateProgress::show_restart_box() {
  common::DialogEnvironment* env = ctx_.env;
  const std::string url = download_url_;
  common::msgBox(*env, ctx_.sessionId, "custom-nocancel", "{" + ctx_.appName + "} Update",
                 "{" + ctx_.appName + "}-to-update-tip", "", *ctx_.dialogs,
                 {.onSubmit =
                      [env, url] {
                        env->debug("Downloaded, update to new version now");
                        if (bridge::ParlaneImpl* core = env->core()) runtime::start_detached(core->mainSetCommon("update-me", url));
                      },
                  .submitTimeout = 5});
}

void UpdateProgress::fail(const std::string& error, bool unpacking) {
  stopPolling();
  ctx_.env->debug((unpacking ? "Extract new version error: " : "Download new version error: ") + error);
  common::DialogEnvironment* env = ctx_.env;
  common::OverlayDialogManager* dialogs = ctx_.dialogs;
  const std::string page = release_page_url_;
  auto retry = ctx_.retry;
  auto spawn = ctx_.spawn;
  // Dismissing the download dialog may free this progress (the dialog holds it): only copies are used below.
  dialogs->dismissAll();
  // The box's wait belongs to the window: a window closed with the box open would leave a detached wait suspended.
  runtime::Task<void> box = runtime::discard_value(dialogs->show<bool>(
      [env, dialogs, page, retry, unpacking](common::DialogControls<bool>&) {
        common::Nodes buttons{common::dialogButton(*env, "Download", [env, dialogs, page] {
          if (env->openUrl) env->openUrl(page);
          dialogs->dismissAll();
        })};
        if (!unpacking) {
          buttons.push_back(common::dialogButton(*env, "Retry", [dialogs, page, retry] {
            dialogs->dismissAll();
            if (retry) retry(page);
          }));
        }
        buttons.push_back(common::dialogButton(*env, "Close", [dialogs] { dialogs->dismissAll(); }));
        common::CustomAlertDialog d;
        // The error itself goes only to the log.
        d.content = common::msgboxContent(*env, "custom-nocancel-nook-hasclose", "Error", "download-new-version-failed-tip");
        d.actions = std::move(buttons);
        d.max_width = 500;
        return d;
      },
      {.tag = "custom-nocancel-nook-hasclose-Error-Error"}));
  if (spawn) {
    spawn(std::move(box));
  } else {
    runtime::start_detached(std::move(box));
  }
}

std::optional<double> UpdateProgress::value() const {
  if (ctx_.extracting && ctx_.extracting->get()) return std::nullopt;
  if (!total_) return 0.0;
  if (*total_ == 0) return 1.0;
  return static_cast<double>(downloaded_) / static_cast<double>(*total_);
}

}  // namespace velmora::ui::desktop::widgets
