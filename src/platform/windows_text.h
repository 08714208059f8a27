// Text at the Windows boundary: paths and messages cross it as UTF-8 and become UTF-16 only
// inside the *_windows.cc files. Windows builds only.
#pragma once

#include <string>

namespace drovelin::platform {

std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);
// FormatMessageW's text for a system error code, lower-case first letter, no trailing dot.
std::string SystemMessage(unsigned long code);
// The errno name of a GetLastError() code for file calls (ENOENT, EACCES, EEXIST, ...).
int ErrnoFromWin32(unsigned long code);

}  // namespace drovelin::platform
