// Processes: start a program by its path with a Windows command line (split
// into arguments by the Windows quoting rules and never handed to a shell),
// wait for it with a time-out, read its exit code, close its handles.
//
// Every started process is reaped by the stand-in as soon as it ends,
// whether or not anyone still waits for it or holds its handles: a program
// that outlives a wait never stays behind as a zombie.
#pragma once

#include <string>
#include <vector>

#include "win32/command_line.h"
#include "win32/types.h"

namespace process {

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// Start-up settings. Only the size field is read (window and standard
// handle settings have no counterpart here).
struct STARTUPINFOW {
  DWORD cb;
  DWORD dwFlags;
};

// The exit code of a process that still runs.
inline constexpr DWORD STILL_ACTIVE = 259;
// Last error for a program file that cannot be run.
inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;

class Processes {
 public:
  virtual ~Processes() = default;

  // Starts application_name (a path; when null, the first argument of
  // command_line) with the arguments of command_line (null: the path alone),
  // in current_directory (null: ours) with our environment. Without
  // inherit_handles only standard input, output and error pass to the child.
  // TRUE with both handles and ids in *info (the caller closes the handles);
  // FALSE with the last error set: 2 no such program, 5 not executable, 193
  // no program format, 87 neither name nor command line (or a non-null
  // environment block, which is not supported), 8 out of memory.
  virtual BOOL CreateProcessW(const wchar_t* application_name, wchar_t* command_line, bool inherit_handles,
                              const wchar_t* current_directory, const STARTUPINFOW* startup,
                              PROCESS_INFORMATION* info) = 0;
  // Waits up to milliseconds (INFINITE: without limit) for the process of
  // handle to end: WAIT_OBJECT_0 when it has ended; WAIT_TIMEOUT; WAIT_FAILED
  // with last error 6 for a handle that is no process handle.
  virtual DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) = 0;
  // TRUE with the exit code (STILL_ACTIVE while it runs; 128 plus the signal
  // number when a signal ended it); FALSE with last error 6 for a bad handle.
  virtual BOOL GetExitCodeProcess(HANDLE handle, DWORD* exit_code) = 0;
  // Closes a process or thread handle (the process keeps running): TRUE;
  // FALSE with last error 6 for a handle that is not open.
  virtual BOOL CloseHandle(HANDLE handle) = 0;

  // The processes the agent uses; tests may install another (nullptr
  // restores the default). The caller keeps ownership.
  static Processes* Current();
  static void SetCurrent(Processes* processes);
  static Processes* Default();
};

// Forwards every call to a target; subclass it to make one call fail.
class ProcessesWrapper : public Processes {
 public:
  explicit ProcessesWrapper(Processes* target) : target_(target) {}
  BOOL CreateProcessW(const wchar_t* application_name, wchar_t* command_line, bool inherit_handles,
                      const wchar_t* current_directory, const STARTUPINFOW* startup,
                      PROCESS_INFORMATION* info) override {
    return target_->CreateProcessW(application_name, command_line, inherit_handles, current_directory, startup,
                                   info);
  }
  DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override {
    return target_->WaitForSingleObject(handle, milliseconds);
  }
  BOOL GetExitCodeProcess(HANDLE handle, DWORD* exit_code) override {
    return target_->GetExitCodeProcess(handle, exit_code);
  }
  BOOL CloseHandle(HANDLE handle) override { return target_->CloseHandle(handle); }

 private:
  Processes* target_;
};

// The Windows-shaped calls, forwarding to Processes::Current(). The
// attribute and creation-flag arguments are accepted and ignored.
BOOL CreateProcessW(const wchar_t* application_name, wchar_t* command_line, void* process_attributes,
                    void* thread_attributes, BOOL inherit_handles, DWORD creation_flags, void* environment,
                    const wchar_t* current_directory, STARTUPINFOW* startup, PROCESS_INFORMATION* info);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL GetExitCodeProcess(HANDLE handle, DWORD* exit_code);
BOOL CloseHandle(HANDLE handle);

// Command lines are split by the Windows rules (see win32/command_line.h).
using win32::SplitCommandLine;

}  // namespace process
