// Standard input may be a console, a pipe or a file; each is waited on in its own way, since
// none of them is a socket WSAPoll could watch.
#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include <cerrno>

#include "platform/console.h"
#include "platform/windows_text.h"

namespace drovelin::platform {
namespace {

HANDLE HandleOf(Stream stream) {
  switch (stream) {
    case Stream::kInput:
      return GetStdHandle(STD_INPUT_HANDLE);
    case Stream::kOutput:
      return GetStdHandle(STD_OUTPUT_HANDLE);
    case Stream::kError:
      return GetStdHandle(STD_ERROR_HANDLE);
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

void PrepareProcess() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
  }
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(WideToUtf8(wide[i]));
  LocalFree(wide);
  return args;
}

InputWait WaitForInput(int timeout_ms) {
  HANDLE in = HandleOf(Stream::kInput);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return InputWait::kFailed;
  switch (GetFileType(in)) {
    case FILE_TYPE_PIPE: {
      DWORD avail = 0;
      // A closed writer counts as ready: the read then reports the end.
      if (!PeekNamedPipe(in, nullptr, 0, nullptr, &avail, nullptr) || avail > 0) {
        return InputWait::kReady;
      }
      Sleep(static_cast<DWORD>(timeout_ms));
      return InputWait::kNothingYet;
    }
    case FILE_TYPE_CHAR: {
      DWORD mode = 0;
      if (!GetConsoleMode(in, &mode)) return InputWait::kReady;  // NUL and other devices
      DWORD rc = WaitForSingleObject(in, static_cast<DWORD>(timeout_ms));
      if (rc == WAIT_OBJECT_0) return InputWait::kReady;
      return rc == WAIT_TIMEOUT ? InputWait::kNothingYet : InputWait::kFailed;
    }
    default:
      return InputWait::kReady;  // a file: reads never wait
  }
}

ssize_t ReadInput(void* buf, size_t len) {
  DWORD got = 0;
  if (ReadFile(HandleOf(Stream::kInput), buf, static_cast<DWORD>(len), &got, nullptr)) {
    return static_cast<ssize_t>(got);
  }
  DWORD code = GetLastError();
  if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
  errno = ErrnoFromWin32(code);
  return -1;
}

bool IsTerminal(Stream stream) {
  DWORD mode = 0;
  return GetConsoleMode(HandleOf(stream), &mode) != 0;
}

}  // namespace drovelin::platform
