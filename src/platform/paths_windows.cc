#include <windows.h>

#include <vector>

#include "platform/paths.h"
#include "platform/windows_text.h"

namespace drovelin::platform {

std::string HomeDir() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetEnvironmentVariableW(L"USERPROFILE", buf, static_cast<DWORD>(std::size(buf)));
  if (n == 0 || n >= std::size(buf)) return "";
  return WideToUtf8(std::wstring(buf, n));
}

std::string ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) return WideToUtf8(std::wstring(buf.data(), n));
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
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size()) return "";
  out.resize(n);
  return WideToUtf8(out);
}

}  // namespace drovelin::platform
