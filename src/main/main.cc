// Program entry: dispatches to the subcommands.
#include <cstdio>
#include <cstring>

#include "main/id_command.h"

namespace {

constexpr const char* kUsage =
    "usage: drovelin --version\n"
    "       drovelin id\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("drovelin %s\n", DROVELIN_VERSION);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "id") == 0) return drovelin::RunIdCommand();
  std::fputs(kUsage, stderr);
  return 1;
}
