// tarnwick-core: the mesh node. Joins an overlay network of peers.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 0;
}
