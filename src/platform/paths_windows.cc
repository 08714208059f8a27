/*
 * Asks the wide-character Windows API for each path or name and converts the answer to UTF-8. Most
 * of the work is in reading the returned lengths: depending on the call, a buffer that is too
 * small yields the needed size or a truncated result, and each method checks for its own case.
 * ExecutablePath, ResolvedPath and TempDir also pass their result through WithSlashes.
 */
#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/paths.h"
#include "platform/windows_text.h"

namespace drovelin::platform {
namespace {

// The program joins paths with "/", which Windows accepts too; one separator keeps them whole.
std::string WithSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

std::string HomeDir() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetEnvironmentVariableW(L"USERPROFILE", buf, static_cast<DWORD>(std::size(buf)));
  // On success `n` leaves out the terminator; a value that reaches the buffer size is the size
  // needed, and nothing usable was written.
  if (n == 0 || n >= std::size(buf)) return "";
  return WideToUtf8(std::wstring(buf, n));
}

std::string ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) return WithSlashes(WideToUtf8(std::wstring(buf.data(), n)));
    // A truncated result returns the full buffer size, so the buffer doubles from 260 up to 33280,
    // past the longest path Windows supports, before giving up.
    if (buf.size() >= 32768) return "";
    buf.resize(buf.size() * 2);
  }
}

std::string HostName() {
  wchar_t buf[256];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return WideToUtf8(std::wstring(buf, n));
}

std::string AbsolutePath(const std::string& path) {
  std::wstring wide = Utf8ToWide(path);
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return "";
  // The first call counts the terminator and the second does not: C:\tmp gives 7, then 6. A second
  // result that is not smaller means the path grew in between.
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size()) return "";
  out.resize(n);
  return WideToUtf8(out);
}

std::string ResolvedPath(const std::string& path) {
  // Access 0 is enough to query the name, and FILE_FLAG_BACKUP_SEMANTICS is required to open a
  // folder.
  HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  std::vector<wchar_t> buf(MAX_PATH);
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), 0);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), 0);
  }
  CloseHandle(h);
  if (n == 0 || n >= buf.size()) return "";
  std::wstring wide(buf.data(), n);
  // "\\?\C:\x" for a drive, "\\?\UNC\host\share" for a share.
  if (wide.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    // Tested before the shorter prefix, which would match too. Dropping 8 characters leaves
    // host\share, which gets its two leading backslashes back.
    wide = L"\\\\" + wide.substr(8);
  } else if (wide.rfind(L"\\\\?\\", 0) == 0) {
    wide = wide.substr(4);
  }
  return WithSlashes(WideToUtf8(wide));
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(static_cast<DWORD>(std::size(buf)), buf);
  if (n == 0 || n > MAX_PATH) return ".";
  std::wstring wide(buf, n);
  while (wide.size() > 3 && (wide.back() == L'\\' || wide.back() == L'/')) wide.pop_back();
  return WithSlashes(WideToUtf8(wide));
}

}  // namespace drovelin::platform
