#include "velmora/host/platform/x11_drop_pasteboard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QTimer>
#include <QUrl>
#include <optional>

#include "velmora/base/percent_encoding.hpp"

// Xlib last: its macros (Status, None, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velmora::host {
namespace {

// A name a source may give its file: one plain piece of a path.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// A file URL's path keeps the unreserved characters and its slashes; every other byte is escaped.
constexpr ByteSet kFileUrlPathKept = kUriUnreserved | ByteSet("/");

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// `name` in `folder`, or "name 2", "name 3", ... when taken.
std::filesystem::path free_path(const std::filesystem::path& folder, const std::string& name) {
  std::error_code error;
  std::filesystem::path candidate = folder / name;
  const std::filesystem::path stem = std::filesystem::path(name).stem();
  const std::filesystem::path extension = std::filesystem::path(name).extension();
  for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(candidate, error)); ++n) {
    candidate = folder / (stem.string() + " " + std::to_string(n) + extension.string());
  }
  return candidate;
}

class DirectSavePromise final : public FilePromiseReceiver, public std::enable_shared_from_this<DirectSavePromise> {
 public:
  DirectSavePromise(X11Display& display, Window source, std::string name, std::chrono::milliseconds timeout)
      : display_(display), source_(source), name_(std::move(name)), timeout_(timeout) {}

  ~DirectSavePromise() override {
    if (listener_ != 0) display_.remove_event_listener(listener_);
  }

  std::vector<std::string> file_names() const override { return {name_}; }

  void receive(const std::filesystem::path& folder,
               std::function<void(Result<std::filesystem::path, std::string>)> on_file) override {
    on_file_ = std::move(on_file);
    if (!plain_file_name(name_)) {
      finish_later("the source names no plain file");
      return;
    }
    Display* x = display_.display();
    path_ = free_path(folder, name_);
    const std::string address = "file://" + host_name() + percent_encode(path_.string(), kFileUrlPathKept);
    direct_save_ = XInternAtom(x, X11DropPasteboard::kDirectSaveType, False);
    const Atom text = XInternAtom(x, "text/plain", False);
    const Atom selection = XInternAtom(x, "XdndSelection", False);
    static unsigned counter = 0;
    result_property_ = XInternAtom(x, ("VELMORA_DIRECT_SAVE_" + std::to_string(++counter)).c_str(), False);
    XChangeProperty(x, source_, direct_save_, text, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(address.data()), static_cast<int>(address.size()));
    XConvertSelection(x, selection, direct_save_, result_property_, display_.own_window(), CurrentTime);
    // Sent before the drop is acknowledged: the source answers it while it still holds the drag.
    XSync(x, False);
    std::weak_ptr<DirectSavePromise> weak = weak_from_this();
    listener_ = display_.add_event_listener([weak](XEvent& event) {
      auto self = weak.lock();
      return self ? self->on_event(event) : false;
    });
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [weak] {
      if (auto self = weak.lock()) self->finish(false, "the promised file did not arrive in time");
    });
    timer_.start(timeout_);
    QTimer::singleShot(0, &display_, [weak] {
      if (auto self = weak.lock()) self->display_.dispatch_pending();
    });
  }

 private:
  bool on_event(XEvent& event) {
    if (event.type != SelectionNotify || event.xselection.requestor != display_.own_window() ||
        event.xselection.target != direct_save_) {
      return false;
    }
    if (event.xselection.property == None) {
      finish(false, "the source refused to save the file");
      return true;
    }
    if (event.xselection.property != result_property_) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string answer;
    if (XGetWindowProperty(display_.display(), display_.own_window(), result_property_, 0, 16, True,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      if (format == 8) answer.assign(reinterpret_cast<const char*>(data), count);
      XFree(data);
    }
    if (answer == "S") {
      finish(true, {});
    } else if (answer == "F") {
      finish(false, "the source cannot save the file itself");
    } else {
      finish(false, "the source could not save the file");
    }
    return true;
  }

  void finish_later(std::string why) {
    std::weak_ptr<DirectSavePromise> weak = weak_from_this();
    QTimer::singleShot(0, &display_, [weak, why] {
      if (auto self = weak.lock()) self->finish(false, why);
    });
  }

  void finish(bool saved, std::string why) {
    if (!on_file_) return;
    timer_.stop();
    if (listener_ != 0) display_.remove_event_listener(listener_);
    listener_ = 0;
    auto on_file = std::move(on_file_);
    on_file_ = nullptr;
    struct stat info {};
    if (saved && ::lstat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      on_file(path_);
      return;
    }
    if (saved) why = "the source saved no file";
    // Whatever the source left of a file that did not arrive is not kept.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove(path_, ignored);
    on_file(err(std::move(why)));
  }

  X11Display& display_;
  Window source_;
  std::string name_;
  std::chrono::milliseconds timeout_;
  std::filesystem::path path_;
  Atom direct_save_ = None;
  Atom result_property_ = None;
  std::uint64_t listener_ = 0;
  QTimer timer_;
  std::function<void(Result<std::filesystem::path, std::string>)> on_file_;
};

// The file a URL of a drag names, when it names one.
std::optional<std::string> file_path(const QUrl& url) {
  // A file URL names a file of this machine by its path whatever host it carries: X clients write
  // "file://localhost/..." or the machine's own name as well as "file:///...", and GIO reads all of them as
  // that path. (Qt's local-file form would turn such a host into a network share's "//host/...".)
  std::string path = url.path(QUrl::FullyDecoded).toStdString();
  if (!url.isLocalFile() || !path.starts_with('/')) return std::nullopt;
  return path;
}

}  // namespace

bool X11DropPasteboard::offers_files(const QMimeData& data) const {
  if (data.hasFormat(QString::fromLatin1(kDirectSaveType))) return true;
  for (const QUrl& url : data.urls()) {
    if (file_path(url)) return true;
  }
  return false;
}

std::vector<DropItem> X11DropPasteboard::read(const QMimeData& data) {
  std::vector<DropItem> items;
  for (const QUrl& url : data.urls()) {
    if (auto path = file_path(url)) items.emplace_back(std::move(*path));
  }
  if (display_ == nullptr || !data.hasFormat(QString::fromLatin1(kDirectSaveType))) return items;
  Display* x = display_->display();
  const Window source = XGetSelectionOwner(x, XInternAtom(x, "XdndSelection", False));
  if (source == None) return items;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* value = nullptr;
  std::string name;
  if (XGetWindowProperty(x, source, XInternAtom(x, kDirectSaveType, False), 0, 1024, False, AnyPropertyType, &type,
                         &format, &count, &after, &value) == Success &&
      value != nullptr) {
    if (format == 8) name.assign(reinterpret_cast<const char*>(value), count);
    XFree(value);
  }
  display_->dispatch_pending();
  if (name.empty()) return items;
  // The promise lives as long as the drop view keeps it: the view holds it until its file arrived or failed.
  items.emplace_back(std::make_shared<DirectSavePromise>(*display_, source, std::move(name), promise_timeout_));
  return items;
}

}  // namespace velmora::host
