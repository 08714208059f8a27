// Helper programs through CreateProcessW. Each argument is quoted by the rules the C runtime
// of the started program uses to split its command line, so a file name stays one argument.
#include <windows.h>

#include <map>
#include <mutex>

#include "platform/process.h"
#include "platform/windows_text.h"

namespace drovelin::platform {
namespace {

std::wstring QuoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');  // before the closing quote
  return out + L"\"";
}

// The handle of every started process until it is reaped: while it is open Windows does not
// give the id to another process, as an unreaped child keeps its pid on Linux.
std::mutex g_mu;  // guards g_handles
std::map<pid_t, HANDLE> g_handles;

HANDLE HandleOf(pid_t pid) {
  std::lock_guard lock(g_mu);
  auto it = g_handles.find(pid);
  return it == g_handles.end() ? nullptr : it->second;
}

HANDLE TakeHandle(pid_t pid) {
  std::lock_guard lock(g_mu);
  auto it = g_handles.find(pid);
  if (it == g_handles.end()) return nullptr;
  HANDLE h = it->second;
  g_handles.erase(it);
  return h;
}

}  // namespace

Result<pid_t> SpawnProcess(const std::vector<std::string>& argv, bool search_path) {
  if (argv.empty()) return Errorf("exec: no command");
  std::wstring cmd;
  for (const auto& a : argv) {
    if (!cmd.empty()) cmd += L' ';
    cmd += QuoteArg(Utf8ToWide(a));
  }
  std::wstring program = Utf8ToWide(argv[0]);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Without search_path the program is taken as named; CreateProcessW searches PATH only when
  // no application name is given.
  BOOL ok = CreateProcessW(search_path ? nullptr : program.c_str(), cmd.data(), nullptr, nullptr,
                           FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  if (!ok) {
    DWORD code = GetLastError();
    if (search_path && code == ERROR_FILE_NOT_FOUND) {
      return Errorf("exec: \"%s\": executable file not found in %%PATH%%", argv[0].c_str());
    }
    return Errorf("fork/exec %s: %s", argv[0].c_str(), SystemMessage(code).c_str());
  }
  CloseHandle(pi.hThread);
  auto pid = static_cast<pid_t>(pi.dwProcessId);
  std::lock_guard lock(g_mu);
  g_handles[pid] = pi.hProcess;
  return pid;
}

void WaitUntilExited(pid_t pid) {
  if (HANDLE h = HandleOf(pid)) WaitForSingleObject(h, INFINITE);
}

Error ReapProcess(pid_t pid) {
  HANDLE h = TakeHandle(pid);
  if (!h) return Errorf("wait: no child process %d", static_cast<int>(pid));
  WaitForSingleObject(h, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  if (code == 0) return {};
  return Errorf("exit status %lu", static_cast<unsigned long>(code));
}

void KillProcess(pid_t pid) {
  if (HANDLE h = HandleOf(pid)) TerminateProcess(h, 1);
}

Error StartDetached(const std::vector<std::string>& argv) {
  auto pid = SpawnProcess(argv, /*search_path=*/true);
  if (!pid.ok()) return pid.error();
  CloseHandle(TakeHandle(*pid));  // nobody waits for it
  return {};
}

}  // namespace drovelin::platform
