/*
 * Detects a second running instance by whether a named mutex already exists. The mutex is created
 * but never owned or waited on; the handle in g_handle merely keeps it alive between Lock and
 * Unlock.
 */
#ifdef _WIN32
// A named kernel mutex, visible across sessions; it disappears with the last handle.
#include <windows.h>

#include <mutex>
#include <string>

#include "app/singleton.h"

namespace drovelin::singleton {
namespace {

std::mutex g_mu;  // guards g_handle
HANDLE g_handle = nullptr;

std::string SystemMessage(DWORD code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n ? std::string(text, n) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
  // is denied".
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
    out.pop_back();
  }
  return out;
}

}  // namespace

std::string LockFilePath() {
  return "";
}

Error Lock() {
  std::lock_guard lock(g_mu);
  HANDLE h = CreateMutexW(nullptr, FALSE, L"Global\\Drovelin_SingleInstance");
  // Read before another call can overwrite it: an existing mutex still yields a valid handle, and
  // only this code tells it from a new one.
  DWORD code = GetLastError();
  if (!h) return Errorf("failed to create mutex: %s", SystemMessage(code).c_str());
  if (code == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return Errorf("%s", kAlreadyRunning);
  }
  g_handle = h;
  return {};
}

void Unlock() {
  std::lock_guard lock(g_mu);
  if (!g_handle) return;
  CloseHandle(g_handle);
  g_handle = nullptr;
}

}  // namespace drovelin::singleton
#endif  // _WIN32
