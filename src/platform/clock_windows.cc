/*
 * Fills a local tm through Microsoft's localtime_s, which takes the destination first.
 */
#include "platform/clock.h"

namespace drovelin::platform {

std::tm LocalTime(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

}  // namespace drovelin::platform
