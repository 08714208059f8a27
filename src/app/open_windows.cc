#ifdef _WIN32
// Opening folders and files with the shell's default handler. ShellExecuteW takes the path as
// one argument; it is never parsed by the command interpreter.
#include <shellapi.h>
#include <windows.h>

#include "app/desktop.h"

namespace drovelin {
namespace {

std::wstring Widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace

std::vector<std::string> openCommandArgs(const std::string& path) {
  return {"open", path};
}

Error openFileWithDefaultApp(const std::string& path) {
  std::wstring wide = Widen(path);
  auto rc = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) return Errorf("open %s: shell error %d", path.c_str(), static_cast<int>(rc));
  return {};
}

Error openFolderAndWait(const std::string& path) {
  return openFileWithDefaultApp(path);
}

}  // namespace drovelin
#endif  // _WIN32
