// The root service's entry point. The daemon and its helper modes are not built yet: with no argument it exits at
// once, and any mode argument is refused as unknown.
#include <cstdio>

#include "velmora/log/log.hpp"

int main(int argc, char** argv) {
  // Records are dropped until the mode installs its log file (service::config::log::setup_logging).
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  if (argc > 1) {
    std::fprintf(stderr, "service: unknown mode %s\n", argv[1]);
    return 2;
  }
  return 0;
}
