// The root service's entry point. The daemon and its helper modes are not built yet: with no argument it exits at
// once, and any mode argument is refused as unknown.
#include <cstdio>

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "service: unknown mode %s\n", argv[1]);
    return 2;
  }
  return 0;
}
