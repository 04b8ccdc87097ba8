#pragma once
// The node's handler of fatal program errors (a panic): a broken invariant reported through `panic`, an exception
// nobody caught (std::terminate), or a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT). The handler writes a
// report with a backtrace to standard error and appends it to "tarnwick-panic.log" (in the working directory, else
// the temporary directory), logs where it was saved, and ends the process with status 1. No panic is survived.
//
// The report is put together in fixed buffers with plain system calls, so the same path serves a signal handler;
// the texts it needs (version, translated log line) are prepared when the hook is installed.

#include <string>
#include <string_view>

#include "velmora/base/source_location.hpp"

namespace tarnwick::panic {

inline constexpr const char* kPanicLogName = "tarnwick-panic.log";

struct PanicHookSettings {
  std::string version;  // the node's version text
  std::string locale;   // the help locale, for the "backtrace saved" line
};

// Installs the handler for the process (and an alternate signal stack for the calling thread).
void install_panic_hook(const PanicHookSettings& settings);
// Gives the calling thread its own alternate signal stack, so a stack overflow there is reported too.
void prepare_thread_for_panics();

// Reports a panic with this message at this place and ends the process.
[[noreturn]] void panic(std::string_view message, velmora::SourceLocation where = velmora::SourceLocation::current());

// "======...\n!PANIC!...\n======...\n".
std::string panic_banner();

}  // namespace tarnwick::panic
