#include <cstdio>
#include <cstring>

// The entry point grows into the daemon; for now it answers `version`.
int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("rorara %s\n", RORARA_VERSION);
    return 0;
  }
  std::fprintf(stderr, "rorara: the daemon is not built yet; try \"rorara version\"\n");
  return 1;
}
