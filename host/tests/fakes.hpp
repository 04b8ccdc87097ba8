/*
 * Stands in for the pointer, keyboard, login item, DNS-SD, update, download, tool, workspace and
 * drag-and-drop interfaces, so host code runs without the real platform. A test sets public fields
 * to script answers, hands the fake to the code under test, then reads counters and recorded
 * arguments. Callbacks passed in are mostly kept, and the test fires them later on its own thread
 * of control; no fake starts background work. Where the code under test may own the object, its
 * state sits in a shared Endpoint or Control that the test holds as well.
 */
#pragma once
// Fakes of the host's platform interfaces, with fault injection: each records what it was asked and answers what
// the test scripted.

#include <QUrl>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/host/platform/dns_sd.hpp"
#include "velmora/host/platform/download_session.hpp"
#include "velmora/host/platform/drop_pasteboard.hpp"
#include "velmora/host/platform/key_state.hpp"
#include "velmora/host/platform/pointer_control.hpp"
#include "velmora/host/platform/service_management.hpp"
#include "velmora/host/platform/tool_runner.hpp"
#include "velmora/host/platform/update_framework.hpp"
#include "velmora/host/platform/workspace.hpp"

namespace velmora::host::fakes {

// Has room for one motion monitor at a time and tracks whether mouse and cursor are joined.
class FakePointerControl final : public PointerControl {
 public:
  int associate_mouse_and_cursor(bool join) override {
    // Recorded before the outcome is known, so failed attempts show up as well.
    associate_calls.push_back(join);
    int error = 0;
    // Each call uses up one scripted error, and an empty queue means success. With {1, 0} queued,
    // a first call with false returns 1 and leaves joined as it was; a second returns 0 and sets
    // it.
    if (!associate_errors.empty()) {
      error = associate_errors.front();
      associate_errors.pop_front();
    }
    if (error == 0) joined = join;
    return error;
  }
  std::optional<PointerPoint> event_location() override { return event_point; }
  std::optional<PointerPoint> mouse_location() override { return mouse_point; }
  std::optional<double> first_screen_height() override { return screen_height; }
  void move_cursor(PointerPoint point) override {
    moves.push_back(point);
    // The event location follows the cursor unless the test has cleared it to script a missing
    // location; mouse_point stays put.
    if (event_point) event_point = point;
  }
  std::optional<MonitorToken> add_motion_monitor(std::function<void(double, double)> on_motion) override {
    // Counts attempts, so a refused monitor is counted too, though it gets no token.
    ++monitors_added;
    if (!monitor_possible) return std::nullopt;
    monitor = std::move(on_motion);
    return ++last_token;
  }
  // Ignores the token and drops whichever monitor is set.
  void remove_motion_monitor(MonitorToken) override {
    ++monitors_removed;
    monitor = nullptr;
  }
  // The platform delivers one mouse-motion event.
  void move(double dx, double dy) {
    if (monitor) monitor(dx, dy);
  }

  // Errors the next associate calls report (0: success), in order.
  std::deque<int> associate_errors;
  bool monitor_possible = true;
  // The defaults describe one place with opposite vertical axes: 900 - 700 = 200, so the mouse
  // point's y of 700 matches the event point's y of 200.
  std::optional<PointerPoint> event_point = PointerPoint{100, 200};
  std::optional<PointerPoint> mouse_point = PointerPoint{100, 700};
  std::optional<double> screen_height = 900;

  std::vector<bool> associate_calls;
  bool joined = true;
  std::vector<PointerPoint> moves;
  std::function<void(double, double)> monitor;
  int monitors_added = 0;
  int monitors_removed = 0;
  MonitorToken last_token = 0;
};

class FakeKeyState final : public KeyState {
 public:
  // A key counts as pressed while it has an entry in held, whatever bool the entry maps to; erase
  // the entry to release it.
  bool is_pressed(std::uint16_t mac_key) override { return held.count(mac_key) != 0; }
  std::map<std::uint16_t, bool> held;
};

class FakeServiceManagement final : public ServiceManagement {
 public:
  LoginItemStatus status() override { return current; }
  Result<void, std::string> register_app() override {
    ++registrations;
    // A scripted error stays in force until the test clears it, and leaves the current status
    // unchanged. The attempt is counted either way.
    if (register_error) return err(*register_error);
    current = register_result;
    return {};
  }
  Result<void, std::string> unregister_app() override {
    ++unregistrations;
    if (unregister_error) return err(*unregister_error);
    current = LoginItemStatus::kNotRegistered;
    return {};
  }
  void open_system_settings() override { ++settings_opened; }

  LoginItemStatus current = LoginItemStatus::kNotRegistered;
  // What a registration leads to (the system may want the user's approval).
  LoginItemStatus register_result = LoginItemStatus::kEnabled;
  std::optional<std::string> register_error;
  std::optional<std::string> unregister_error;
  int registrations = 0;
  int unregistrations = 0;
  int settings_opened = 0;
};

// Listeners and browsers whose states and results the test sends; they record start and cancel.
class FakeDnsSd final : public DnsSd {
 public:
  // Shared between the fake's list and the listener or browser handed out, so the test can still
  // send states and read the flags after that object is destroyed. Destroying it does not set
  // cancelled. For listeners on_results stays empty and must not be called.
  struct Endpoint {
    std::function<void(DnsSdState)> on_state;
    std::function<void(const std::vector<DnsSdService>&)> on_results;
    DnsSdService service;
    bool started = false;
    bool cancelled = false;
  };
  class Listener final : public DnsSdListener {
   public:
    explicit Listener(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
    void start() override { endpoint_->started = true; }
    void cancel() override { endpoint_->cancelled = true; }

   private:
    std::shared_ptr<Endpoint> endpoint_;
  };
  class Browser final : public DnsSdBrowser {
   public:
    explicit Browser(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
    void start() override { endpoint_->started = true; }
    void cancel() override { endpoint_->cancelled = true; }

   private:
    std::shared_ptr<Endpoint> endpoint_;
  };

  // The scheduler is ignored: a state the test sends through the endpoint runs the callback at
  // once, in the test's own call.
  std::unique_ptr<DnsSdListener> create_listener(const DnsSdService& service, ui::runtime::Scheduler&,
                                                 std::function<void(DnsSdState)> on_state) override {
    ++listeners_created;
    // A refused listener is counted but leaves no endpoint, so listeners_created can exceed
    // listeners.size().
    if (!listener_possible) return nullptr;
    auto endpoint = std::make_shared<Endpoint>();
    endpoint->on_state = std::move(on_state);
    endpoint->service = service;
    listeners.push_back(endpoint);
    return std::make_unique<Listener>(endpoint);
  }
  std::unique_ptr<DnsSdBrowser> create_browser(
      const std::string& type, ui::runtime::Scheduler&, std::function<void(DnsSdState)> on_state,
      std::function<void(const std::vector<DnsSdService>&)> on_results) override {
    auto endpoint = std::make_shared<Endpoint>();
    endpoint->on_state = std::move(on_state);
    endpoint->on_results = std::move(on_results);
    // A browser's service carries just the type being looked for; the other fields keep their
    // defaults.
    endpoint->service.type = type;
    browsers.push_back(endpoint);
    return std::make_unique<Browser>(endpoint);
  }

  bool listener_possible = true;
  int listeners_created = 0;
  std::vector<std::shared_ptr<Endpoint>> listeners;
  std::vector<std::shared_ptr<Endpoint>> browsers;
};

// The update framework: the test answers each check with one of the three outcomes.
class FakeUpdateFramework final : public UpdateFramework {
 public:
  // Nothing in the fake fills in delegate; it stays null until set from outside.
  struct Control {
    UpdateFrameworkDelegate* delegate = nullptr;
    std::optional<std::string> start_error;
    bool started = false;
    bool in_progress = false;
    int checks = 0;
  };
  explicit FakeUpdateFramework(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  Result<void, std::string> start() override {
    if (control_->start_error) return err(*control_->start_error);
    control_->started = true;
    return {};
  }
  bool session_in_progress() const override { return control_->in_progress; }
  void check_for_update_information() override {
    ++control_->checks;
    // The session stays in progress until the test clears the flag, so it can hold a check open as
    // long as it likes.
    control_->in_progress = true;
  }

 private:
  std::shared_ptr<Control> control_;
};

// A download session whose tasks the test drives: progress, the finished file, the completion.
class FakeDownloadSession final : public DownloadSession {
 public:
  struct Task final : DownloadTask {
    std::string url;
    DownloadDelegate* delegate = nullptr;
    DownloadResponse response_value;
    bool cancelled = false;
    void cancel() override { cancelled = true; }
    const DownloadResponse& response() const override { return response_value; }
  };
  struct Control {
    // Not owned: the caller of download() owns each task, so a pointer here is valid only while
    // that caller keeps it.
    std::vector<Task*> tasks;
    std::vector<DownloadOptions> sessions;
    int invalidated = 0;
  };
  // Records the options of each session made, so sessions.size() is also the number of sessions.
  FakeDownloadSession(std::shared_ptr<Control> control, DownloadOptions options) : control_(std::move(control)) {
    control_->sessions.push_back(std::move(options));
  }
  std::unique_ptr<DownloadTask> download(const std::string& url, DownloadDelegate& delegate) override {
    auto task = std::make_unique<Task>();
    task->url = url;
    // Keeps the delegate's address, so the delegate must outlive the test's use of the task.
    task->delegate = &delegate;
    control_->tasks.push_back(task.get());
    return task;
  }
  // Counts the call and nothing more; the tasks stay as they are for the test to finish.
  void finish_tasks_and_invalidate() override { ++control_->invalidated; }

 private:
  std::shared_ptr<Control> control_;
};

// Tools that succeed unless the test names one to fail; every call is recorded.
class FakeToolRunner final : public ToolRunner {
 public:
  struct Call {
    std::string executable;
    std::vector<std::string> arguments;
  };
  Result<std::string, UpdateError> run(const std::string& executable,
                                       const std::vector<std::string>& arguments) override {
    calls.push_back(Call{executable, arguments});
    // The call is already recorded here, but a failing one returns before on_run, so on_run can
    // stand in for the effects of a tool that succeeded.
    if (fails && fails(executable, arguments)) return err(UpdateError::of(UpdateFailure::kInstaller));
    if (on_run) on_run(executable, arguments);
    return std::string();
  }
  // Which calls exit with a non-zero status.
  std::function<bool(const std::string&, const std::vector<std::string>&)> fails;
  std::function<void(const std::string&, const std::vector<std::string>&)> on_run;
  std::vector<Call> calls;
};

class FakeWorkspace final : public Workspace {
 public:
  void open_application(const std::filesystem::path& bundle,
                        std::function<void(std::optional<std::string>)> done) override {
    opened.push_back(bundle);
    // Calls back before open_application returns, with the scripted error or an empty optional.
    done(error);
  }
  std::optional<std::string> error;
  std::vector<std::filesystem::path> opened;
};

// A promise whose file arrives, fails or never comes, as the test says.
class FakePromise final : public FilePromiseReceiver {
 public:
  explicit FakePromise(std::vector<std::string> names) : names_(std::move(names)) {}
  std::vector<std::string> file_names() const override { return names_; }
  // Just stores the request; nothing is delivered until arrive or fail, both of which need this
  // call first. A second call replaces folder and callback.
  void receive(const std::filesystem::path& folder,
               std::function<void(Result<std::filesystem::path, std::string>)> on_file) override {
    folder_ = folder;
    on_file_ = std::move(on_file);
  }
  // Delivers one announced file (written into the folder) or a failure.
  void arrive(const std::string& name, const std::string& content = "promised") {
    const std::filesystem::path path = folder_ / name;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out != nullptr) {
      std::fwrite(content.data(), 1, content.size(), out);
      std::fclose(out);
    }
    on_file_(path);
  }
  void fail() { on_file_(err(std::string("the source failed"))); }
  // Stays true after a delivery, as the callback is kept.
  bool asked() const { return static_cast<bool>(on_file_); }

 private:
  std::vector<std::string> names_;
  std::filesystem::path folder_;
  std::function<void(Result<std::filesystem::path, std::string>)> on_file_;
};

class FakeDropPasteboard final : public DropPasteboard {
 public:
  // Local files come first, in the order of the drag's URLs, then the scripted promises; URLs that
  // are not local are skipped.
  std::vector<DropItem> read(const QMimeData& data) override {
    std::vector<DropItem> items;
    for (const QUrl& url : data.urls()) {
      if (url.isLocalFile()) items.emplace_back(url.toLocalFile().toStdString());
    }
    for (auto& promise : promises) items.emplace_back(promise);
    return items;
  }
  // Agrees with read, true exactly when it would return an item, unless offers_unreadable_files
  // forces true for a drag that yields an empty list.
  bool offers_files(const QMimeData& data) const override {
    if (offers_unreadable_files || !promises.empty()) return true;
    for (const QUrl& url : data.urls()) {
      if (url.isLocalFile()) return true;
    }
    return false;
  }
  std::vector<std::shared_ptr<FakePromise>> promises;
  // Every drag offers files, also one from which nothing can be read.
  bool offers_unreadable_files = false;
};

}  // namespace velmora::host::fakes
