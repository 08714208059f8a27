/*
 * Builds one command line, starts it without a window and gathers its output through an inherited
 * pipe until the write end closes. Elevation goes through the shell's "runas" verb instead, which
 * captures no output and does not wait for the program to finish.
 */
#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include "platform/elevation.h"
#include "platform/windows_text.h"

namespace drovelin::platform {
namespace {

// One argument as CommandLineToArgvW reads it back.
std::string QuoteArg(const std::string& arg) {
  // An empty argument needs quotes too, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Result<int> RunHidden(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return Errorf("no program to run");
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + QuoteArg(a);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) return Errorf("CreatePipe failed: %lu", GetLastError());
  // Both ends were created inheritable; the child needs only the write end.
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = wr;
  si.hStdError = wr;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may modify the command line in place, so it gets a writable buffer.
  std::wstring wcmd = Utf8ToWide(cmd);
  BOOL ok = CreateProcessW(nullptr, wcmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                           nullptr, &si, &pi);
  // Saved at once, since CloseHandle below may change the last error.
  DWORD start_error = ok ? 0 : GetLastError();
  // While this copy of the write end is open, ReadFile would never see the end of the output.
  CloseHandle(wr);
  if (!ok) {
    CloseHandle(rd);
    return Errorf("start %s failed: %lu", argv[0].c_str(), start_error);
  }
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) output->append(buf, n);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(rd);
  return static_cast<int>(code);
}

Error StartElevated(const std::string& file, const std::string& parameters) {
  std::wstring wfile = Utf8ToWide(file), wparams = Utf8ToWide(parameters);
  auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"runas", wfile.c_str(), wparams.c_str(), nullptr, SW_HIDE));
  // ShellExecuteW signals success with a value above 32; lower ones are error codes.
  if (r > 32) return {};
  return Errorf("ShellExecute 返回错误码 %d", static_cast<int>(r));
}

}  // namespace drovelin::platform
