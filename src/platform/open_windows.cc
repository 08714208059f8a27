// Opening folders and files with the shell's default handler. ShellExecuteW takes the path as
// one argument; it is never parsed by the command interpreter.
#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include "platform/open.h"
#include "platform/windows_text.h"

namespace drovelin::platform {

std::vector<std::string> openCommandArgs(const std::string& path) {
  return {"open", path};
}

Error openFileWithDefaultApp(const std::string& path) {
  std::wstring wide = Utf8ToWide(path);
  auto rc = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) return Errorf("open %s: shell error %d", path.c_str(), static_cast<int>(rc));
  return {};
}

Error openFolderAndWait(const std::string& path) {
  return openFileWithDefaultApp(path);
}

}  // namespace drovelin::platform
