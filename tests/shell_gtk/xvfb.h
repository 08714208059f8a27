// A private X server for the window tests: Xvfb on a free display, started once per test
// process and stopped at its end.
#pragma once

namespace drovelin::testing {

// True when the X server runs and DISPLAY names it.
bool HaveDisplay();

}  // namespace drovelin::testing
