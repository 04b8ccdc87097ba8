#include "velmora/host/platform/curl_download_session.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace velmora::host {
namespace {

// What the transfer thread and the main queue share; `alive` is read and written on the main thread only.
struct TaskShared {
  DownloadDelegate* delegate = nullptr;
  DownloadTask* task = nullptr;
  bool alive = true;
  std::atomic<bool> cancelled{false};
  std::atomic<std::int64_t> written{0};
  std::atomic<bool> progress_posted{false};
};

class CurlDownloadTask final : public DownloadTask {
 public:
  CurlDownloadTask(std::string url, const DownloadOptions& options, const CurlSettings& settings,
                   ui::runtime::Scheduler& main_queue, DownloadDelegate& delegate)
      : url_(std::move(url)), options_(options), settings_(settings), main_queue_(main_queue) {
    shared_->delegate = &delegate;
    shared_->task = this;
    worker_ = std::thread([this] { run(); });
  }

  ~CurlDownloadTask() override {
    shared_->alive = false;
    shared_->cancelled = true;
    worker_.join();
  }

  void cancel() override { shared_->cancelled = true; }
  const DownloadResponse& response() const override { return response_; }

 private:
  struct Body {
    int fd = -1;
    std::int64_t written = 0;
    TaskShared* shared = nullptr;
    ui::runtime::Scheduler* main_queue = nullptr;
    std::shared_ptr<TaskShared> keep;
    // The file system's error when writing the body failed (a full disk), else 0.
    int write_error = 0;
    // The address a redirect leads on to, once its head has shown that it is followed. Its body is no part of
    // the download and is not read at all: a host can make it as long as it likes.
    std::optional<std::string> followed_to;
  };

  // Whether the transfer goes on from a response with `status` to `next`, the address its redirect names.
  bool follows(long status, const std::string& next, int hop) const {
    return status >= 300 && status < 400 && !next.empty() && hop < CurlDownloadSession::kMaximumRedirects &&
           options_.follow_redirect && options_.follow_redirect(next);
  }

  // Writes a piece of the body to the file; false when the download is to stop.
  static bool write_body(Body& body, std::string_view data) {
    if (body.shared->cancelled) return false;
    while (!data.empty()) {
      const ssize_t n = ::write(body.fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        body.write_error = errno;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
      body.written += n;
    }
    // Every body that is not a followed redirect's is the download, a redirect that is not followed included:
    // its bytes are reported as they arrive, so that a delegate can stop one that outgrows what it expects.
    report_progress(body);
    return true;
  }

  static void report_progress(Body& body) {
    body.shared->written = body.written;
    // One progress report in flight at a time; it reads the latest count when it runs.
    if (!body.shared->progress_posted.exchange(true)) {
      std::shared_ptr<TaskShared> shared = body.keep;
      body.main_queue->post([shared] {
        shared->progress_posted = false;
        if (shared->alive) shared->delegate->on_download_progress(*shared->task, shared->written);
      });
    }
  }

  // `fd` is the finished body's descriptor: it stays open, and so the file held, until the delegate has moved
  // the file away or it is removed.
  void post_end(std::optional<std::filesystem::path> file, std::optional<UpdateError> error, int fd = -1) {
    std::shared_ptr<TaskShared> shared = shared_;
    main_queue_.post([shared, file = std::move(file), error = std::move(error), fd] {
      if (file) {
        if (shared->alive) shared->delegate->on_download_finished(*shared->task, *file);
        std::error_code ignored;
        std::filesystem::remove(*file, ignored);
      }
      if (fd >= 0) ::close(fd);
      if (shared->alive) shared->delegate->on_download_completed(*shared->task, error);
    });
  }

  void run() {
    std::string path_text = (options_.temporary_folder / (std::string(kDownloadFilePrefix) + "XXXXXX")).string();
    const int fd = ::mkostemp(path_text.data(), O_CLOEXEC);
    if (fd < 0) {
      post_end(std::nullopt, UpdateError::system(std::string(std::strerror(errno))));
      return;
    }
    // Held until the file is given up: a clean-up of the folder removes only bodies no transfer holds.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int saved = errno;
      ::close(fd);
      std::filesystem::remove(path_text);
      post_end(std::nullopt, UpdateError::system(std::string(std::strerror(saved))));
      return;
    }
    const std::filesystem::path file = path_text;
    const auto deadline = std::chrono::steady_clock::now() + options_.resource_timeout;
    std::string url = url_;
    for (int hop = 0;; ++hop) {
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        std::filesystem::remove(file);
        post_end(std::nullopt, UpdateError::system(std::string(std::strerror(errno))));
        return;
      }
      Body body;
      body.fd = fd;
      body.shared = shared_.get();
      body.main_queue = &main_queue_;
      body.keep = shared_;
      http::Request request = updater_request(url, settings_);
      request.connect_timeout = options_.request_timeout;
      // "Nothing for the request time-out" is less than one byte a second over that time.
      request.stall_timeout = options_.request_timeout;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      request.timeout = std::max(left, std::chrono::milliseconds(1));
      request.on_head = [&](const http::Head& head) {
        // The head has arrived: its status and the address a redirect names are known.
        if (follows(head.status, head.redirect_url, hop)) {
          body.followed_to = head.redirect_url;
          return false;  // ends this hop; the next one begins at once
        }
        return !shared_->cancelled;
      };
      request.on_body = [&](std::string_view data) { return write_body(body, data); };
      request.keep_going = [this] { return !shared_->cancelled; };
      auto done = http::perform(request);

      if (body.followed_to && !shared_->cancelled) {
        url = std::move(*body.followed_to);
        continue;
      }
      if (!done) {
        ::close(fd);
        std::filesystem::remove(file);
        std::string why = done.error().message;
        if (shared_->cancelled) {
          why = "cancelled";
        } else if (body.write_error != 0) {
          why = std::string("cannot write the download: ") + std::strerror(body.write_error);
        }
        post_end(std::nullopt, UpdateError::system(why));
        return;
      }
      // A redirect without a body.
      if (follows(done->status, done->redirect_url, hop)) {
        url = done->redirect_url;
        continue;
      }
      response_ = DownloadResponse{static_cast<int>(done->status), url};
      post_end(file, std::nullopt, fd);
      return;
    }
  }

  std::string url_;
  DownloadOptions options_;
  CurlSettings settings_;
  ui::runtime::Scheduler& main_queue_;
  DownloadResponse response_;
  std::shared_ptr<TaskShared> shared_ = std::make_shared<TaskShared>();
  std::thread worker_;
};

}  // namespace

CurlDownloadSession::CurlDownloadSession(DownloadOptions options, CurlSettings settings, ui::runtime::Scheduler& main_queue)
    : options_(std::move(options)), settings_(std::move(settings)), main_queue_(main_queue) {}

CurlDownloadSession::~CurlDownloadSession() = default;

std::unique_ptr<DownloadTask> CurlDownloadSession::download(const std::string& url, DownloadDelegate& delegate) {
  if (invalidated_) return nullptr;
  return std::make_unique<CurlDownloadTask>(url, options_, settings_, main_queue_, delegate);
}

}  // namespace velmora::host
