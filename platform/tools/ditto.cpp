// Stand-in of the system's bundle copier, with the one form the updater uses:
//   ditto <source> <destination>   copies the tree, keeping modes, owners, times and links (cp -a)
// Run with an argument vector, never through a shell.

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage: ditto <source> <destination>\n");
    return 2;
  }
  char cp[] = "/bin/cp";
  char archive[] = "-a";
  char end[] = "--";
  char* copy[] = {cp, archive, end, argv[1], argv[2], nullptr};
  ::execv(cp, copy);
  std::perror("ditto: /bin/cp");
  return 1;
}
