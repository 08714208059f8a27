// Calendar time in the user's time zone.
#pragma once

#include <ctime>

namespace drovelin::platform {

// The broken-down local time of `t` (thread-safe: localtime_r / localtime_s).
std::tm LocalTime(std::time_t t);

}  // namespace drovelin::platform
