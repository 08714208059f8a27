/*
 * Sets and removes environment variables on both platforms and detects Wine.
 */
#include "support/env.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace drovelin::testing {

void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
  SetEnvironmentVariableA(name.c_str(), value.c_str());
#else
  setenv(name.c_str(), value.c_str(), 1);
#endif
}

void UnsetEnv(const std::string& name) {
#ifdef _WIN32
  // An empty value makes _putenv_s remove the variable from the C runtime's environment.
  _putenv_s(name.c_str(), "");
  SetEnvironmentVariableA(name.c_str(), nullptr);
#else
  unsetenv(name.c_str());
#endif
}

bool RunningUnderWine() {
#ifdef _WIN32
  // Wine's own ntdll exports this function; the one in Windows does not.
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace drovelin::testing
