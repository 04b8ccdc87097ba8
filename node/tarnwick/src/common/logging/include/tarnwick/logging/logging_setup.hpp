#pragma once
// The node's logging set-up: the console and file outputs from the logging options, installed as the process's
// log sink, and the reloader thread through which the management API's logger service changes the file filter
// while the node runs. Records logged before the set-up are discarded (the program's main selects that).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/common/error.hpp"
#include "tarnwick/logging/node_log_sink.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::logging {

// The logging options of the command line, each absent unless given.
struct LoggingSettings {
  std::optional<std::string> console_log_level;
  std::optional<std::string> file_log_level;
  std::optional<std::string> file_log_dir;
  std::optional<std::uint64_t> file_log_size;  // megabytes of 1048576 bytes
  std::optional<std::uint64_t> file_log_count;
};

inline constexpr const char* kLogFileName = "tarnwick.log";

// An unbounded first-in first-out channel of level texts with one receiver; closed when every sender is gone or
// when its receiver's owner closes it.
class LogReloadChannel {
 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<LogReloadChannel> channel);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    // False, keeping nothing, once the receiver's owner has closed the channel.
    bool send(std::string level_text);

   private:
    std::shared_ptr<LogReloadChannel> channel_;
  };

  // The next text, or none once the channel is closed and empty, or closed by close().
  std::optional<std::string> receive();
  // Ends the receiver's wait at once, whatever senders remain; later sends are kept but never received.
  void close();
  // Whether close() was called.
  bool closed();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  int senders_ = 0;
  bool closed_ = false;
};

// Where the logger service sends new file levels; null before set-up.
LogReloadChannel::Sender* log_reload_sender();
// The canonical name of the file filter's level: the start-up's ("off" when no file level was configured), then
// the logger service's after each change it sends. None while the logging set-up has not run.
std::optional<std::string> current_file_log_level();
void set_current_file_log_level(std::string level);

enum class FileLevelChangeError { NotInitialized, ChannelClosed };
// Sends `level_text` to the reloader and makes it the current file level under one lock, so that of two changes at
// once the level stored is always the one sent last. Nothing is stored when the send fails.
velmora::Result<void, FileLevelChangeError> change_file_log_level(std::string level_text);
// "Logger reloader is not initialized" or "sending on a closed channel".
std::string_view to_string(FileLevelChangeError error);

// Applies the texts of the channel one at a time until it closes: a text that is no level, or whose filter cannot
// be built (TARNWICK_LOG is read again for each), is logged as an error and leaves the filter in force.
void run_log_filter_reloader(const std::shared_ptr<LogReloadChannel>& channel,
                             const std::shared_ptr<NodeLogSink>& sink);

// What the set-up builds, before anything is installed (tests inspect it).
struct LoggingPlan {
  std::shared_ptr<NodeLogSink> sink;
  RollingLogSettings file;
  Level file_level = Level::Off;
};
velmora::Result<LoggingPlan, common::Error> plan_logging(const LoggingSettings& settings,
                                                          std::optional<std::string_view> filter_variable,
                                                          ConsoleStreams streams, WallClock clock = {});

// Once a process: builds the outputs, installs them, starts the reloader. Fails before installing anything on a
// bad level text or filter directive; fails when a sink is installed already. The reloader is stopped and joined
// when the process exits, before the process-wide log state it installs the sink into is destroyed.
velmora::Result<void, common::Error> init_logging(const LoggingSettings& settings);

}  // namespace tarnwick::logging
