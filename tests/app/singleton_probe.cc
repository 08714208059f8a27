// A stand-in for a second program start: takes the single-instance lock the way the program
// entry does, says "locked", and holds it until its standard input closes.
#include <unistd.h>
#include <cstdio>

#include "app/singleton.h"

int main() {
  drovelin::singleton::LockOrExit();
  std::printf("locked\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  drovelin::singleton::Unlock();
  return 0;
}
