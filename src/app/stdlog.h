// The process's standard logger: one line to standard error with a local date and time prefix.
#pragma once

#include <string>

namespace drovelin::app {

// Writes "2006/01/02 15:04:05 message\n" to standard error.
void StdLog(const std::string& message);

}  // namespace drovelin::app
