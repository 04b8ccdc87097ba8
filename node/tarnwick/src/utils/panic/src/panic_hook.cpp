/*
 * Turns a panic() call, an uncaught exception or a fatal signal into one printed and saved report,
 * then ends the process. The three entry points each build a message and a location and meet in
 * report_and_exit, which writes through file descriptors and leaves by _exit. install_panic_hook
 * fills the global buffers that the report reads, and sets the handlers only once those are ready.
 * The signal stack is per thread: the installing thread gets one there, any other through
 * prepare_thread_for_panics.
 */
#include "tarnwick/panic/panic_hook.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "tarnwick/lib/help_texts.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::panic {

namespace {

constexpr const char* kCoreTarget = "CORE";
constexpr const char* kIssueTracker = "https://github.com/tarnwick/tarnwick/issues";
#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

// Prepared at installation; read-only afterwards.
std::array<char, 128> g_version{};
std::array<char, 256> g_saved_line{};
std::array<char, 16> g_main_comm{};
// Stays empty until install_panic_hook has run; an earlier panic() then tries the working
// directory only.
std::array<char, 4096> g_temp_dir{};
// The thread that ran install_panic_hook. The initial 0 matches no thread id.
pid_t g_main_tid = 0;

// Counted per thread: a fault while this thread writes its report is the second panic and ends the
// process at once, while a panic in another thread starts from its own zero.
thread_local int t_panics = 0;

// An appendable text in a fixed buffer: no allocation, so it may be used inside a signal handler.
class FixedText {
 public:
  void add(const char* text) { add(text, std::strlen(text)); }
  void add(std::string_view text) { add(text.data(), text.size()); }
  // Text beyond the buffer is cut without notice, and one byte is kept for the terminator: with
  // 8190 bytes stored, adding 5 keeps 1. data() is therefore a C string at any moment.
  void add(const char* text, std::size_t size) {
    const std::size_t room = sizeof buffer_ - 1 - size_;
    const std::size_t n = size < room ? size : room;
    std::memcpy(buffer_ + size_, text, n);
    size_ += n;
    buffer_[size_] = '\0';
  }
  // Digits are gathered from the lowest up and then added in reverse. Zeros fill up to `width`
  // before the sign goes on, so 7 with width 2 gives "07" and -5 gives "-05". `width` must not
  // exceed the 24 places of `digits`.
  void add_number(long long value, int width = 0) {
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    // Negating in unsigned arithmetic also covers the lowest long long, whose positive counterpart
    // does not fit the signed type.
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    while (n < width) digits[n++] = '0';
    if (negative) add("-");
    while (n > 0) add(&digits[--n], 1);
  }
  const char* data() const { return buffer_; }
  std::size_t size() const { return size_; }

 private:
  char buffer_[8192] = {};
  std::size_t size_ = 0;
};

// Cuts the text to N - 1 bytes, so the result is terminated whatever its length.
template <std::size_t N>
void copy_text(std::array<char, N>& out, std::string_view text) {
  const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(out.data(), text.data(), n);
  out[n] = '\0';
}

// write may take only part of the data: if 60 of 100 bytes go out, the next round sends the other
// 40. An interrupted call is simply repeated.
void write_fd(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // any other error stops this text
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// A negative `file` means standard error only.
void emit_panic_text(const FixedText& text, int file) {
  write_fd(STDERR_FILENO, text.data(), text.size());
  if (file >= 0) write_fd(file, text.data(), text.size());
}

// Three lines of equal width: 70 signs, ten times the seven characters of "!PANIC!", and 70 signs
// again.
FixedText banner_text() {
  FixedText banner;
  for (int i = 0; i < 70; ++i) banner.add("=");
  banner.add("\n");
  for (int i = 0; i < 10; ++i) banner.add("!PANIC!");
  banner.add("\n");
  for (int i = 0; i < 70; ++i) banner.add("=");
  banner.add("\n");
  return banner;
}

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void thread_name(FixedText& out) {
  if (current_tid() == g_main_tid) {
    out.add("main");
    return;
  }
  // The kernel's thread name has at most 16 bytes with its terminator. A thread whose name equals
  // the one saved at installation counts as unnamed, even if it was set on purpose.
  char comm[17] = {};
  // A thread that never named itself carries the process's name.
  if (::prctl(PR_GET_NAME, comm, 0, 0, 0) != 0 || comm[0] == '\0' || std::strcmp(comm, g_main_comm.data()) == 0) {
    out.add("<unnamed>");
    return;
  }
  out.add(comm);
}

// "2025-03-01 14:07:09.518211 +08:00"
void local_time(FixedText& out) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm parts {};
  const time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &parts);
  out.add_number(parts.tm_year + 1900, 4);
  out.add("-");
  out.add_number(parts.tm_mon + 1, 2);
  out.add("-");
  out.add_number(parts.tm_mday, 2);
  out.add(" ");
  out.add_number(parts.tm_hour, 2);
  out.add(":");
  out.add_number(parts.tm_min, 2);
  out.add(":");
  out.add_number(parts.tm_sec, 2);
  out.add(".");
  // Nanoseconds to microseconds, padded so that 5,000 ns prints as 000005.
  out.add_number(now.tv_nsec / 1000, 6);
  out.add(" ");
  // Seconds east of UTC. The sign is written first and then dropped, so that hours and minutes
  // both come out positive: -12600 gives "-03:30".
  long offset = parts.tm_gmtoff;
  out.add(offset < 0 ? "-" : "+");
  if (offset < 0) offset = -offset;
  out.add_number(offset / 3600, 2);
  out.add(":");
  out.add_number((offset % 3600) / 60, 2);
}

// Opened for appending, never through a symbolic link, and only when the file is ours. Without O_NONBLOCK a FIFO
// planted at the path would hold the opening until someone reads it, and the crash would never end the process.
int open_panic_log(const char* path) {
  // Mode 0600 leaves a newly created log readable and writable by its owner only.
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `may_log` is false on the signal path, because the logger and stdio may take locks or allocate,
// and the interrupted thread may be in the middle of either. That path writes its lines straight
// to standard error.
[[noreturn]] void report_and_exit(const char* message, const char* location, bool may_log) {
  // No log is open yet, so the opening banner goes to standard error alone; the closing one goes
  // to both.
  emit_panic_text(banner_text(), -1);
  // Counted before any file or report work, so that a failure in that work is recognised as a
  // repeat.
  if (++t_panics > 1) {
    if (may_log) {
      VELMORA_LOG_ERROR(kCoreTarget, "panic happened more than once, exit immediately");
    } else {
      static const char kOnce[] = "panic happened more than once, exit immediately\n";
      write_fd(STDERR_FILENO, kOnce, sizeof kOnce - 1);
    }
    ::_exit(1);
  }

  FixedText path;
  int file = open_panic_log(kPanicLogName);
  if (file >= 0) {
    path.add(kPanicLogName);
  } else if (g_temp_dir[0] != '\0') {
    FixedText temp;
    temp.add(g_temp_dir.data());
    temp.add("/");
    temp.add(kPanicLogName);
    file = open_panic_log(temp.data());
    if (file >= 0) path.add(temp.data());
  }

  if (may_log) {
    VELMORA_LOG_ERROR(kCoreTarget, "{}", g_saved_line.data());
  } else {
    FixedText line;
    line.add(g_saved_line.data());
    line.add("\n");
    write_fd(STDERR_FILENO, line.data(), line.size());
  }

  // The message is added last: when the report outgrows the buffer, the end of the message is lost
  // and the version, time and location remain.
  FixedText report;
  report.add("panic occurred, if this is a bug, please report this issue on github (");
  report.add(kIssueTracker);
  report.add(")\n    tarnwick version: ");
  report.add(g_version.data());
  report.add("\n    os: linux\n    arch: ");
  report.add(kArch);
  report.add("\n    panic is recorded in: ");
  report.add(file >= 0 ? path.data() : "<no file>");
  report.add("\n    thread: ");
  thread_name(report);
  report.add("\n    time: ");
  local_time(report);
  report.add("\n    location: ");
  report.add(location);
  report.add("\n    panic info: ");
  report.add(message);
  report.add("\n");
  emit_panic_text(report, file);
  emit_panic_text(banner_text(), file);

  void* frames[128];
  // Keeps at most 128 frames. backtrace_symbols_fd then writes the names directly to a descriptor,
  // without the allocation that backtrace_symbols would make.
  const int depth = ::backtrace(frames, 128);
  ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
  if (file >= 0) {
    ::backtrace_symbols_fd(frames, depth, file);
    ::close(file);
  }
  // _exit does not flush stdio, so output still buffered for stdout would be lost.
  if (may_log) std::fflush(stdout);
  ::_exit(1);
}

// std::terminate may also be called with no exception in flight; then, as with a thrown type not
// derived from std::exception, such as an int, the placeholder message stays.
void on_terminate() {
  FixedText message;
  message.add("<unknown panic info>");
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      // add() only appends, so the placeholder has to be cleared first.
      message = FixedText();
      message.add(error.what());
    } catch (...) {
    }
  }
  report_and_exit(message.data(), "<unknown>", true);
}

// For SIGSEGV on Linux the message reads "fatal signal 11 (SIGSEGV)"; the abbreviation comes
// without its "SIG" prefix.
void on_fatal_signal(int signal_number) {
  FixedText message;
  message.add("fatal signal ");
  message.add_number(signal_number);
  const char* name = ::sigabbrev_np(signal_number);
  if (name != nullptr) {
    message.add(" (SIG");
    message.add(name);
    message.add(")");
  }
  report_and_exit(message.data(), "<unknown>", false);
}

}  // namespace

std::string panic_banner() {
  const FixedText banner = banner_text();
  return std::string(banner.data(), banner.size());
}

namespace {

// A thread's alternate signal stack: switched off and given back when the thread ends, so that threads that come
// and go do not each leave one behind.
struct AltStack {
  // Set only once sigaltstack has accepted the memory, so null means there is nothing to switch
  // off or free. Copying is deleted because two owners would free the same block.
  void* memory = nullptr;
  AltStack() = default;
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;
  ~AltStack() {
    if (memory == nullptr) return;
    stack_t off{};
    // Switching off comes before the free; otherwise the kernel could still run a handler on
    // memory already given back.
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    std::free(memory);
  }
};
thread_local AltStack t_alt_stack;

}  // namespace

void prepare_thread_for_panics() {
  // A signal report runs wholly on this stack and holds several FixedText objects of over 8 KiB
  // each at once, so a larger buffer or more of them calls for a larger stack here.
  static constexpr std::size_t kStack = 64 * 1024;
  if (t_alt_stack.memory != nullptr) return;  // this thread has one already
  stack_t stack{};
  stack.ss_sp = std::malloc(kStack);
  // Without a stack of its own the thread goes on, and its signals are handled on its normal
  // stack.
  if (stack.ss_sp == nullptr) return;
  stack.ss_size = kStack;
  if (::sigaltstack(&stack, nullptr) != 0) {
    std::free(stack.ss_sp);
    return;
  }
  t_alt_stack.memory = stack.ss_sp;
}

void install_panic_hook(const PanicHookSettings& settings) {
  copy_text(g_version, settings.version);
  const auto saved = lib::lookup_help_text(settings.locale, "core_app.panic_backtrace_save");
  // A missing translation falls back to the text's key.
  copy_text(g_saved_line, saved ? *saved : std::string_view("core_app.panic_backtrace_save"));
  ::prctl(PR_GET_NAME, g_main_comm.data(), 0, 0, 0);
  g_main_tid = current_tid();
  const char* tmpdir = std::getenv("TMPDIR");
  copy_text(g_temp_dir, tmpdir != nullptr && *tmpdir != '\0' ? std::string_view(tmpdir) : std::string_view("/tmp"));
  // The first backtrace loads the unwinder; do it now rather than inside a signal handler.
  void* warm[4];
  (void)::backtrace(warm, 4);

  std::set_terminate(on_terminate);
  prepare_thread_for_panics();
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  // SA_ONSTACK uses the alternate stack where the thread has one. SA_RESETHAND restores the
  // default action on entry, so this handler takes each signal once.
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  // With an empty mask a different fatal signal can still arrive during the report; in the same
  // thread it then meets the t_panics check.
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(signal_number, &action, nullptr);
}

void panic(std::string_view message, velmora::SourceLocation where) {
  // A string_view need not end in a NUL, while report_and_exit takes C strings, so the message is
  // copied first.
  FixedText text;
  text.add(message);
  FixedText location;
  location.add(where.file_name());
  location.add(":");
  location.add_number(where.line());
  location.add(":");
  location.add_number(where.column());
  report_and_exit(text.data(), location.data(), true);
}

}  // namespace tarnwick::panic
