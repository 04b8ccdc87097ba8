// Test probe: sets up logging and the panic hook as the node does, then fails the way its argument names.
#include <pthread.h>
#include <signal.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "tarnwick/lib/help_texts.hpp"
#include "tarnwick/logging/logging_setup.hpp"
#include "tarnwick/panic/panic_hook.hpp"

int main(int argc, char** argv) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  tarnwick::panic::install_panic_hook({"2.6.4-0000abcd~", tarnwick::lib::help_locale_from_environment()});
  if (!tarnwick::logging::init_logging({})) return 3;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "text") tarnwick::panic::panic("boom");
  if (mode == "thread") std::thread([] { tarnwick::panic::panic("in a worker"); }).join();
  if (mode == "named") {
    std::thread([] {
      pthread_setname_np(pthread_self(), "worker-1");
      tarnwick::panic::panic("in a named worker");
    }).join();
  }
  if (mode == "throw-error") throw std::runtime_error("nobody caught this");
  if (mode == "throw-int") throw 42;
  if (mode == "segv") ::raise(SIGSEGV);
  if (mode == "worker-stacks") {
    // Threads that take their own signal stack (twice) and end: nothing of theirs may be left behind.
    for (int i = 0; i < 32; ++i) {
      std::thread([] {
        tarnwick::panic::prepare_thread_for_panics();
        tarnwick::panic::prepare_thread_for_panics();
      }).join();
    }
    return 0;
  }
  return 2;
}
