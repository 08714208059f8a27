// The process and its terminal: the command line as UTF-8, standard input read with a
// timeout, and whether a standard stream is a terminal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace drovelin::platform {

// Sets the process up for a terminal program: a closed pipe is an error, not a signal, and
// text written to a console is read as UTF-8.
void PrepareProcess();

// The arguments after the program name, UTF-8 (Windows hands `argv` in the ANSI code page,
// so there they are read again from the wide command line).
std::vector<std::string> ProgramArguments(int argc, char** argv);

enum class InputWait { kReady, kNothingYet, kFailed };

// Waits up to `timeout_ms` for standard input to have something to read (or its end).
InputWait WaitForInput(int timeout_ms);
// Reads standard input as read(2) does: bytes, 0 at its end, -1 with errno.
ssize_t ReadInput(void* buf, size_t len);

enum class Stream { kInput, kOutput, kError };
bool IsTerminal(Stream stream);

}  // namespace drovelin::platform
