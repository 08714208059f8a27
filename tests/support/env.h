// Environment helpers for tests that run on Linux and, cross-built, under Wine.
#pragma once

#include <string>

namespace drovelin::testing {

// The variable the program reads its home folder from: HOME, or USERPROFILE on Windows.
#ifdef _WIN32
inline constexpr const char* kHomeVar = "USERPROFILE";
#else
inline constexpr const char* kHomeVar = "HOME";
#endif

void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// True when the program runs under Wine; tests that Wine cannot exercise skip with a reason.
bool RunningUnderWine();

// Skips the current test under Wine, naming why.
#define DROVELIN_SKIP_UNDER_WINE(reason)                                               \
  do {                                                                                 \
    if (::drovelin::testing::RunningUnderWine()) GTEST_SKIP() << "wine: " << (reason); \
  } while (0)

}  // namespace drovelin::testing
