/*
 * Keeps a separate last-error value for each thread, translates errno values into Windows codes,
 * and supplies fixed English texts for known codes. Failing calls store a code, and callers read
 * it back on the same thread before another call replaces it. Nothing here clears the value on
 * success, so it means something only after a reported failure.
 */
#include "win32/last_error.h"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace win32 {
namespace {
// Being thread_local, a failure on one thread cannot overwrite the code another thread is about to
// read.
thread_local DWORD t_last_error = 0;
}

DWORD GetLastError() { return t_last_error; }

void SetLastError(DWORD code) { t_last_error = code; }

// Takes the errno value as an argument, so callers should capture it before any library call that
// may change it. Several values share one code: EACCES, EPERM and EISDIR all become 5, so the
// original cannot be recovered.
void SetLastErrorFromErrno(int errno_value) {
  switch (errno_value) {
    case 0: SetLastError(ERROR_SUCCESS); break;
    case ENOENT: SetLastError(ERROR_FILE_NOT_FOUND); break;
    case ENOTDIR: SetLastError(ERROR_PATH_NOT_FOUND); break;
    case EACCES:
    case EISDIR:  // a folder opened as a file
    case EPERM: SetLastError(ERROR_ACCESS_DENIED); break;
    case ENOMEM: SetLastError(ERROR_NOT_ENOUGH_MEMORY); break;
    case EEXIST: SetLastError(ERROR_FILE_EXISTS); break;
    case EBUSY:
    case ETXTBSY: SetLastError(ERROR_SHARING_VIOLATION); break;
    case EINVAL: SetLastError(ERROR_INVALID_PARAMETER); break;
    case EBADF: SetLastError(ERROR_INVALID_HANDLE); break;
    default: SetLastError(31); break;  // a device attached to the system is not functioning
  }
}

// Looking up a text leaves the last error untouched. A code without a case, such as
// ERROR_CANTOPEN, gives an empty string, so callers that print the text need their own fallback.
std::wstring SystemMessageText(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS: return L"The operation completed successfully.\r\n";
    case ERROR_FILE_NOT_FOUND: return L"The system cannot find the file specified.\r\n";
    case ERROR_PATH_NOT_FOUND: return L"The system cannot find the path specified.\r\n";
    case ERROR_ACCESS_DENIED: return L"Access is denied.\r\n";
    case ERROR_INVALID_HANDLE: return L"The handle is invalid.\r\n";
    case ERROR_NOT_ENOUGH_MEMORY: return L"Not enough memory resources are available to process this command.\r\n";
    case ERROR_INVALID_DATA: return L"The data is invalid.\r\n";
    case 31: return L"A device attached to the system is not functioning.\r\n";
    case ERROR_SHARING_VIOLATION: return L"The process cannot access the file because it is being used by another process.\r\n";
    case ERROR_HANDLE_EOF: return L"Reached the end of the file.\r\n";
    case ERROR_FILE_EXISTS: return L"The file exists.\r\n";
    case ERROR_INVALID_PARAMETER: return L"The parameter is incorrect.\r\n";
    case ERROR_ALREADY_EXISTS: return L"Cannot create a file when that file already exists.\r\n";
    case ERROR_MORE_DATA: return L"More data is available.\r\n";
    case ERROR_OPERATION_ABORTED: return L"The I/O operation has been aborted because of either a thread exit or an application request.\r\n";
    case ERROR_SERVICE_DOES_NOT_EXIST: return L"The specified service does not exist as an installed service.\r\n";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: return L"The service process could not connect to the service controller.\r\n";
    case ERROR_SERVICE_EXISTS: return L"The specified service already exists.\r\n";
    case ERROR_CONNECTION_INVALID: return L"An operation was attempted on a nonexistent network connection.\r\n";
    case WAIT_TIMEOUT: return L"The wait operation timed out.\r\n";
    default: return L"";
  }
}

// Asks the Linux kernel for its thread id, which is unique among running threads but may be reused
// after a thread ends.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

}  // namespace win32
