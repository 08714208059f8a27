// Program entry: dispatches to the subcommands.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("drovelin %s\n", DROVELIN_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: drovelin --version\n");
  return 1;
}
