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
    CURL* handle = nullptr;
    const CurlDownloadTask* task = nullptr;
    int hop = 0;
    bool head_seen = false;
    // The address a redirect leads on to, once its head has shown that it is followed. Its body is no part of
    // the download and is not read at all: a host can make it as long as it likes.
    std::optional<std::string> followed_to;
  };

  // Whether the transfer goes on from a response with `status` to `next`, the address its redirect names.
  bool follows(long status, const std::string& next, int hop) const {
    return status >= 300 && status < 400 && !next.empty() && hop < CurlDownloadSession::kMaximumRedirects &&
           options_.follow_redirect && options_.follow_redirect(next);
  }

  static std::string redirect_url(CURL* handle) {
    char* redirect = nullptr;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &redirect);
    return redirect == nullptr ? std::string() : std::string(redirect);
  }

  // The address the Location header of the response whose head has just arrived names, made absolute against
  // the address asked for, as the transfer's own redirect handling makes it; empty when there is none. (The
  // transfer reports its redirect address only once the response has ended.)
  static std::string head_redirect_url(CURL* handle) {
    curl_header* location = nullptr;
    char* base = nullptr;
    if (curl_easy_header(handle, "Location", 0, CURLH_HEADER, -1, &location) != CURLHE_OK ||
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &base) != CURLE_OK || base == nullptr) {
      return {};
    }
    std::string resolved;
    CURLU* url = curl_url();
    char* full = nullptr;
    if (url != nullptr && curl_url_set(url, CURLUPART_URL, base, 0) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, location->value, CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_URL, &full, 0) == CURLUE_OK) {
      resolved = full;
    }
    curl_free(full);
    curl_url_cleanup(url);
    return resolved;
  }

  static std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    if (body->shared->cancelled) return 0;
    if (!body->head_seen) {
      // The head has arrived: its status and the address a redirect names are known.
      body->head_seen = true;
      long status = 0;
      curl_easy_getinfo(body->handle, CURLINFO_RESPONSE_CODE, &status);
      if (std::string next = head_redirect_url(body->handle); body->task->follows(status, next, body->hop)) {
        body->followed_to = std::move(next);
        return 0;  // ends this hop; the next one begins at once
      }
    }
    std::size_t left = size * count;
    const char* at = data;
    while (left > 0) {
      const ssize_t n = ::write(body->fd, at, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        body->write_error = errno;
        return 0;
      }
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    body->written += static_cast<std::int64_t>(size * count);
    // Every body that is not a followed redirect's is the download, a redirect that is not followed included:
    // its bytes are reported as they arrive, so that a delegate can stop one that outgrows what it expects.
    report_progress(*body);
    return size * count;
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

  static int check_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<TaskShared*>(user)->cancelled ? 1 : 0;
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
    ensure_curl_initialized();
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
      CURL* handle = curl_easy_init();
      Body body;
      body.fd = fd;
      body.shared = shared_.get();
      body.main_queue = &main_queue_;
      body.keep = shared_;
      body.handle = handle;
      body.task = this;
      body.hop = hop;
      curl_slist* connect_to = nullptr;
      apply_common_options(handle, settings_, connect_to);
      curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
      curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.request_timeout.count()));
      // "Nothing for the request time-out" is less than one byte a second over that time.
      curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.request_timeout.count()));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &write_body);
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
      curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &check_cancel);
      curl_easy_setopt(handle, CURLOPT_XFERINFODATA, shared_.get());
      const CURLcode code = curl_easy_perform(handle);
      long status = 0;
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
      const std::string next = redirect_url(handle);
      curl_easy_cleanup(handle);
      curl_slist_free_all(connect_to);

      if (body.followed_to && !shared_->cancelled) {
        url = std::move(*body.followed_to);
        continue;
      }
      if (code != CURLE_OK) {
        ::close(fd);
        std::filesystem::remove(file);
        std::string why = curl_easy_strerror(code);
        if (shared_->cancelled) {
          why = "cancelled";
        } else if (body.write_error != 0) {
          why = std::string("cannot write the download: ") + std::strerror(body.write_error);
        }
        post_end(std::nullopt, UpdateError::system(why));
        return;
      }
      // A redirect without a body.
      if (follows(status, next, hop)) {
        url = next;
        continue;
      }
      response_ = DownloadResponse{static_cast<int>(status), url};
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
