// A named kernel mutex, visible across sessions; it disappears with the last handle.
#include <windows.h>

#include <mutex>

#include "platform/instance_lock.h"
#include "platform/windows_text.h"

namespace drovelin::platform {
namespace {

std::mutex g_mu;  // guards g_handle
HANDLE g_handle = nullptr;

}  // namespace

Error TakeInstanceLock(const std::string&, const std::string& mutex_name,
                       const char* already_running) {
  std::lock_guard lock(g_mu);
  HANDLE h = CreateMutexW(nullptr, FALSE, Utf8ToWide(mutex_name).c_str());
  DWORD code = GetLastError();
  if (!h) return Errorf("failed to create mutex: %s", SystemMessage(code).c_str());
  if (code == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return Errorf("%s", already_running);
  }
  g_handle = h;
  return {};
}

void ReleaseInstanceLock() {
  std::lock_guard lock(g_mu);
  if (!g_handle) return;
  CloseHandle(g_handle);
  g_handle = nullptr;
}

}  // namespace drovelin::platform
