// The calling thread's last system error, as the agent's code reads it after
// a failed call, and the system's text for an error code.
#pragma once

#include <string>

#include "win32/types.h"

namespace win32 {

// Gives the last error stored by a failing stand-in call on this thread
// (0 when none failed since the thread started or since SetLastError(0)).
DWORD GetLastError();

// Stores code as this thread's last error.
void SetLastError(DWORD code);

// Stores the Windows code that matches a POSIX errno value
// (ENOENT -> 2, EACCES -> 5, ENOMEM -> 8, EEXIST -> 80, others -> 31 general failure).
void SetLastErrorFromErrno(int errno_value);

// Gives the system's message text for code, ending in "\r\n" as the
// system's texts do; empty when the code has no text.
std::wstring SystemMessageText(DWORD code);

// Gives a number that identifies the calling thread.
DWORD GetCurrentThreadId();

}  // namespace win32
