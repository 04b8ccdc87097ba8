#include "tarnwick/logging/logging_setup.hpp"

#include <unistd.h>

#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "tarnwick/logging/level_text.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::logging {

namespace {

constexpr const char* kCoreTarget = "CORE";
constexpr std::uint64_t kMegabyte = 1048576;

std::mutex g_slots_mutex;
// Set once and never released, so that the logger service may send through it on any thread until the process
// ends; its channel is closed for the receiver at exit instead (ReloaderThreads).
LogReloadChannel::Sender* g_reload_sender = nullptr;
std::optional<std::string> g_current_file_level;

// The reloader threads, stopped and joined when the process exits. A reloader installs the sink into the
// process-wide log state, which is destroyed at exit too: left running, one still applying a reload would write
// into that state while it is destroyed. This is made after the log state (init_logging asks for the installed sink
// first), so it is destroyed before it.
class ReloaderThreads {
 public:
  void start(const std::shared_ptr<LogReloadChannel>& channel, const std::shared_ptr<NodeLogSink>& sink) {
    std::lock_guard lock(mutex_);
    running_.push_back(Running{channel, std::thread(run_log_filter_reloader, channel, sink)});
  }
  ReloaderThreads() = default;
  ReloaderThreads(const ReloaderThreads&) = delete;
  ReloaderThreads& operator=(const ReloaderThreads&) = delete;
  ~ReloaderThreads() {
    std::lock_guard lock(mutex_);
    for (Running& r : running_) {
      r.channel->close();
      // A reloader that ends the process itself cannot wait for itself.
      if (r.thread.get_id() == std::this_thread::get_id()) {
        r.thread.detach();
      } else {
        r.thread.join();
      }
    }
  }

 private:
  struct Running {
    std::shared_ptr<LogReloadChannel> channel;
    std::thread thread;
  };
  std::mutex mutex_;  // guards running_
  std::vector<Running> running_;
};

ReloaderThreads& reloader_threads() {
  static ReloaderThreads threads;
  return threads;
}

velmora::Result<Level, common::Error> parse_option_level(const std::string& text, const char* option) {
  auto level = parse_level_text(text);
  if (!level) {
    return velmora::err(common::Error::from_text(level.error())
                            .context_formatted(fmt::format("invalid {} \"{}\"", option, text)));
  }
  return *level;
}

}  // namespace

LogReloadChannel::Sender::Sender(std::shared_ptr<LogReloadChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex_);
  ++channel_->senders_;
}

LogReloadChannel::Sender::~Sender() {
  {
    std::lock_guard lock(channel_->mutex_);
    --channel_->senders_;
  }
  channel_->ready_.notify_all();
}

bool LogReloadChannel::Sender::send(std::string level_text) {
  {
    std::lock_guard lock(channel_->mutex_);
    if (channel_->closed_) return false;
    channel_->queue_.push_back(std::move(level_text));
  }
  channel_->ready_.notify_one();
  return true;
}

std::optional<std::string> LogReloadChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !queue_.empty() || senders_ == 0; });
  if (closed_ || queue_.empty()) return std::nullopt;
  std::string text = std::move(queue_.front());
  queue_.pop_front();
  return text;
}

void LogReloadChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool LogReloadChannel::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

LogReloadChannel::Sender* log_reload_sender() {
  std::lock_guard lock(g_slots_mutex);
  return g_reload_sender;
}

std::optional<std::string> current_file_log_level() {
  std::lock_guard lock(g_slots_mutex);
  return g_current_file_level;
}

void set_current_file_log_level(std::string level) {
  std::lock_guard lock(g_slots_mutex);
  g_current_file_level = std::move(level);
}

velmora::Result<void, FileLevelChangeError> change_file_log_level(std::string level_text) {
  std::lock_guard lock(g_slots_mutex);
  if (g_reload_sender == nullptr) return velmora::err(FileLevelChangeError::NotInitialized);
  if (!g_reload_sender->send(level_text)) return velmora::err(FileLevelChangeError::ChannelClosed);
  if (g_current_file_level) g_current_file_level = std::move(level_text);
  return {};
}

std::string_view to_string(FileLevelChangeError error) {
  switch (error) {
    case FileLevelChangeError::NotInitialized: return "Logger reloader is not initialized";
    case FileLevelChangeError::ChannelClosed: return "sending on a closed channel";
  }
  return "sending on a closed channel";
}

void run_log_filter_reloader(const std::shared_ptr<LogReloadChannel>& channel,
                             const std::shared_ptr<NodeLogSink>& sink) {
  while (auto text = channel->receive()) {
    auto level = parse_level_text(*text);
    if (!level) {
      VELMORA_LOG_ERROR(kCoreTarget, "Failed to parse new log level {}: {}", *text, level.error());
      continue;
    }
    auto filter = build_file_filter(*level, filter_variable_from_environment());
    if (!filter) {
      VELMORA_LOG_ERROR(kCoreTarget, "Failed to build new log filter for {}: {}", *text, filter.error().debug_text());
      continue;
    }
    sink->replace_file_filter(std::move(*filter));
    if (velmora::log::current_sink() != sink) {
      VELMORA_LOG_ERROR(kCoreTarget, "Failed to reload log filter: {}", "the log sink is no longer installed");
      continue;
    }
    // Installing the sink again makes the process-wide level gate follow the new filter.
    velmora::log::set_sink(sink);
    VELMORA_LOG_INFO(kCoreTarget, "Reload log filter succeed, new filter level: {}", *text);
  }
  // Stopped at the process's exit, it says nothing: the node never logged its reloader's end there.
  if (!channel->closed()) VELMORA_LOG_INFO(kCoreTarget, "Stop log filter reloader");
}

velmora::Result<LoggingPlan, common::Error> plan_logging(const LoggingSettings& settings,
                                                          std::optional<std::string_view> filter_variable,
                                                          ConsoleStreams streams, WallClock clock) {
  std::optional<Level> console_level;
  if (settings.console_log_level) {
    VELMORA_TRY(console_level, parse_option_level(*settings.console_log_level, "console log level"));
  }
  std::optional<DirectiveFilter> console;
  if (console_level != Level::Off) {
    auto filter = build_level_filter(console_level, filter_variable);
    if (!filter) return velmora::err(std::move(filter).error());
    console = std::move(*filter);
  }
  Level file_level = Level::Off;
  if (settings.file_log_level) {
    VELMORA_TRY(file_level, parse_option_level(*settings.file_log_level, "file log level"));
  }
  auto file_filter = build_file_filter(file_level, filter_variable);
  if (!file_filter) return velmora::err(std::move(file_filter).error());

  RollingLogSettings file;
  file.path = (std::filesystem::path(settings.file_log_dir.value_or(".")) / kLogFileName).string();
  if (settings.file_log_size) {
    // A size past 64 bits of bytes means no limit worth keeping.
    file.max_bytes = *settings.file_log_size > std::numeric_limits<std::uint64_t>::max() / kMegabyte
                         ? std::numeric_limits<std::uint64_t>::max()
                         : *settings.file_log_size * kMegabyte;
  }
  if (settings.file_log_count) file.keep = *settings.file_log_count;
  auto writer = RollingLogFile::create(file, std::move(clock));
  if (!writer) return velmora::err(writer.error().context("failed to initialize rolling file appender"));
  std::shared_ptr<RollingLogFile> shared_writer = std::move(*writer);

  LoggingPlan plan;
  plan.sink = std::make_shared<NodeLogSink>(std::move(console), streams, std::move(*file_filter),
                                            std::move(shared_writer), local_utc_offset_seconds());
  plan.file = std::move(file);
  plan.file_level = file_level;
  return plan;
}

velmora::Result<void, common::Error> init_logging(const LoggingSettings& settings) {
  ConsoleStreams streams;
  streams.colour = ::isatty(STDERR_FILENO) == 1;
  // Standard error is unbuffered and standard output line-buffered, whatever the streams are attached to.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  auto planned = plan_logging(settings, filter_variable_from_environment(), streams);
  if (!planned) return velmora::err(std::move(planned).error());
  LoggingPlan plan = std::move(*planned);
  if (velmora::log::current_sink() != nullptr) {
    return velmora::err(common::Error::from_static("a log sink is installed already"));
  }

  auto channel = std::make_shared<LogReloadChannel>();
  {
    std::lock_guard lock(g_slots_mutex);
    if (g_reload_sender == nullptr) g_reload_sender = new LogReloadChannel::Sender(channel);  // NOLINT: kept for good
    if (!g_current_file_level) g_current_file_level = std::string(canonical_level_name(plan.file_level));
  }
  reloader_threads().start(channel, plan.sink);
  velmora::log::set_sink(plan.sink);
  return {};
}

}  // namespace tarnwick::logging
