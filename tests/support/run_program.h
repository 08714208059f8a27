// Runs a program to its end without a shell and collects what it wrote to standard output. A
// shell in between adds its own ways to fail (Wine's cmd sometimes does not find the program).
#pragma once

#include <string>
#include <vector>

namespace drovelin::testing {

struct ProgramRun {
  int exit_code = -1;  // -1 when the program could not be started or did not exit normally
  std::string out;     // standard output; standard error is left to the test's own
};

ProgramRun RunProgram(const std::vector<std::string>& argv);

}  // namespace drovelin::testing
