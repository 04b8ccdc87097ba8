// The root service: with no argument the daemon, with a mode argument a short-lived helper.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argv;
  if (argc > 1) {
    std::fprintf(stderr, "service: unknown mode %s\n", argv[1]);
    return 2;
  }
  return 0;
}
