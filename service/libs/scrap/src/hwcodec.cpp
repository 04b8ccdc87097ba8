// The hardware-codec configuration's store, its in-memory copy, and the probe child.
#include "service/scrap/hwcodec.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "service/config/config.hpp"
#include "service/config/toml.hpp"
#include "service/system_facts/system_facts.hpp"
#include "velmora/log/log.hpp"
#include "velmora/process/run.hpp"


namespace service::scrap {

namespace {

constexpr std::string_view kLogModule = "scrap::hwcodec";
constexpr std::string_view kSuffix = "_hwcodec";

struct Stored {
  std::mutex config_mutex;  // guards config
  std::optional<HwCodecConfig> config;
  std::mutex set_mutex;  // guards set
  bool set = false;
  std::atomic<bool> check_started{false};
  std::atomic<bool> busy{false};
};

Stored& stored() {
  static Stored* instance = new Stored();
  return *instance;
}

// A number per thread, unique within the process.
std::uint64_t thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t number = next++;
  return number;
}

std::string errno_text(int code) { return std::strerror(code); }

velmora::Result<void, std::string> store_file(const HwCodecConfig& config) {
  const std::string json = hwcodec_config_pretty_json(config);
  const std::filesystem::path path = config::Config::file_path(kSuffix);
  if (path.empty() || !path.has_parent_path()) return velmora::err(std::string("no configuration directory"));
  const std::filesystem::path dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return velmora::err(ec.message());
  config::toml::Writer writer;
  writer.string("config", json);
  const std::string& text = writer.text();
  int fd = -1;
  std::filesystem::path temporary;
  for (std::uint64_t attempt = 1; fd < 0; ++attempt) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const std::uint64_t n = nanos >= 0 ? static_cast<std::uint64_t>(nanos) : attempt;
    temporary = dir / (std::to_string(::getpid()) + "_" + std::to_string(thread_number()) + "_" + std::to_string(n));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return velmora::err(errno_text(errno));
  }
  auto fail = [&](int code) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return velmora::err(errno_text(code));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    ::unlink(temporary.c_str());
    return velmora::err(errno_text(errno));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return velmora::err(errno_text(code));
  }
  return {};
}

std::string debug_form(const HwCodecConfig& config) { return hwcodec_config_json(config); }

std::string wait_outcome(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

void start_probe_thread() {
  std::thread([] {
    auto executable = system_facts::system_facts()->executable_path();
    if (!executable) return;
    boost::asio::io_context io(1);
    boost::asio::co_spawn(io, run_hwcodec_check_child(*executable, velmora::async::real_clock()),
                          boost::asio::detached);
    io.run();
  }).detach();
}

}  // namespace

void set_hwcodec_config(std::string_view json) {
  auto parsed = parse_hwcodec_config(json);
  if (!parsed) {
    // A text that is not a configuration must not replace a good one with the empty record.
    VELMORA_LOG_WARN(kLogModule, "Ignoring an unreadable hwcodec config: {}", parsed.error());
    return;
  }
  HwCodecConfig config = std::move(*parsed);
  VELMORA_LOG_INFO(kLogModule, "set hwcodec config");
  VELMORA_LOG_DEBUG(kLogModule, "{}", debug_form(config));
  if (auto written = store_file(config); !written) {
    VELMORA_LOG_ERROR(kLogModule, "Failed to store {} config: {}", kSuffix, written.error());
  }
  {
    std::lock_guard lock(stored().config_mutex);
    stored().config = std::move(config);
  }
  std::lock_guard lock(stored().set_mutex);
  stored().set = true;
}

bool hwcodec_config_is_set() {
  std::lock_guard lock(stored().set_mutex);
  return stored().set;
}

std::optional<HwCodecConfig> get_hwcodec_config_if_set() {
  if (!hwcodec_config_is_set()) return std::nullopt;
  std::lock_guard lock(stored().config_mutex);
  return stored().config;
}

bool hwcodec_busy() { return stored().busy.load(); }

void start_hwcodec_check() { start_hwcodec_check(start_probe_thread); }

void start_hwcodec_check(const std::function<void()>& start_probe) {
  if (config::Config::get_option("enable-hwcodec") == "N") return;
  if (hwcodec_busy() || hwcodec_config_is_set()) return;
  if (stored().check_started.exchange(true)) return;
  start_probe();
}

boost::asio::awaitable<void> run_hwcodec_check_child(std::string executable, velmora::async::Clock& clock) {
  if (std::filesystem::path(executable).filename().empty()) co_return;
  velmora::process::Command command;
  command.program = executable;
  command.arguments = {"--check-hwcodec-config"};
  // Standard input, output and error are the parent's own.
  command.input = velmora::process::Input::kInherit;
  command.out = velmora::process::Output::kInherit;
  command.err = velmora::process::Output::kInherit;
  auto spawned = velmora::process::spawn(command);
  if (!spawned) co_return;
  const pid_t pid = *spawned;
  bool exited = false;
  int status = 0;
  for (int poll = 0; poll < 30 && !exited; ++poll) {
    co_await clock.sleep_for(std::chrono::seconds(1));
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!exited && ::kill(pid, SIGKILL) != 0) {
    VELMORA_LOG_DEBUG(kLogModule, "Failed to kill hwcodec check child: {}", errno_text(errno));
  }
  co_await clock.sleep_for(std::chrono::milliseconds(30));
  if (exited) {
    VELMORA_LOG_INFO(kLogModule, "Check hwcodec config, exit with: {}", wait_outcome(status));
    co_return;
  }
  const pid_t checked = ::waitpid(pid, &status, WNOHANG);
  if (checked == pid) {
    VELMORA_LOG_INFO(kLogModule, "Check hwcodec config, exit with: {}", wait_outcome(status));
  } else if (checked == 0) {
    VELMORA_LOG_INFO(kLogModule, "Check hwcodec config, status not ready yet, let's really wait");
    pid_t waited;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    VELMORA_LOG_INFO(kLogModule, "Check hwcodec config, wait result: {}",
                     waited == pid ? wait_outcome(status) : errno_text(errno));
  } else {
    VELMORA_LOG_ERROR(kLogModule, "Check hwcodec config, error attempting to wait: {}", errno_text(errno));
  }
}

void reset_hwcodec_state() {
  {
    std::lock_guard lock(stored().config_mutex);
    stored().config.reset();
  }
  {
    std::lock_guard lock(stored().set_mutex);
    stored().set = false;
  }
  stored().check_started = false;
}

}  // namespace service::scrap
