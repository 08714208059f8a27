#include "app/singleton.h"

#include <cstdio>
#include <cstdlib>

namespace drovelin::singleton {

void LockOrExit() {
  if (Error err = Lock()) {
    std::fprintf(stderr, "错误: %s\n", err.message().c_str());
    std::exit(1);
  }
}

}  // namespace drovelin::singleton
