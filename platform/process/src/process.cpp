/*
 * Starts programs with posix_spawn and hands out handles that are the addresses of records in a
 * table of open handles. A started child gets a shared state and a detached thread blocked in
 * waitpid; that thread collects the child, stores its wait status and wakes the waiters. Waits and
 * exit-code queries never touch the child: they look up the handle and read the state under its
 * mutex. The free functions at the end go to the installed object, or to a default one when none
 * is installed.
 */
#include "process/process.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "win32/last_error.h"
#include "win32/text.h"

extern char** environ;

namespace process {

namespace {

// What is known of one started process. A reaper thread waits for it and
// records its end; waits and exit-code queries read the record.
struct ProcessState {
  pid_t pid = -1;
  // Guards ended and status. pid is set before the reaper starts and not changed afterwards, so
  // Reap reads it without the lock.
  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;
  // The raw status from waitpid, meaningful once ended is true; ExitCodeOf decodes it.
  int status = 0;
};

// The process handle and the thread handle of one child are two records that share one state. A
// thread record can be closed, but ProcessOf refuses it.
struct HandleRecord {
  std::shared_ptr<ProcessState> state;
  bool is_process = true;
};

class HandleTable {
 public:
  HANDLE Add(std::shared_ptr<ProcessState> state, bool is_process) {
    auto* record = new HandleRecord{std::move(state), is_process};
    std::lock_guard<std::mutex> lock(mutex_);
    open_.insert(record);
    return record;
  }
  // Looks the address up in the set before reading through it, so a null or foreign value is
  // refused without being dereferenced. The returned reference keeps the state alive for a waiter
  // even if another thread closes the handle meanwhile.
  std::shared_ptr<ProcessState> ProcessOf(HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto* record = static_cast<HandleRecord*>(handle);
    if (!open_.count(record) || !record->is_process) return nullptr;
    return record->state;
  }
  bool Close(HANDLE handle) {
    auto* record = static_cast<HandleRecord*>(handle);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Erasing under the lock decides who deletes: of two threads closing the same handle, one
      // gets true and frees the record.
      if (!open_.erase(record)) return false;
    }
    delete record;
    return true;
  }

 private:
  std::mutex mutex_;
  std::set<HandleRecord*> open_;
};

HandleTable& Handles() {
  static HandleTable* table = new HandleTable;  // used until the process ends
  return *table;
}

// Holds its own reference, so the state survives the closing of both handles. The lock is taken
// only after waitpid returns; queries are not held up while the child runs.
void Reap(std::shared_ptr<ProcessState> state) {
  int status = 0;
  pid_t result;
  do {
    result = waitpid(state->pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  std::lock_guard<std::mutex> lock(state->mutex);
  state->ended = true;
  // A failed waitpid still counts as an end, with status 0; otherwise a wait with INFINITE would
  // not return.
  state->status = result == state->pid ? status : 0;
  state->ended_signal.notify_all();
}

// An exit with 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137. An exit status has 8 bits, so
// an ended process is not mistaken for STILL_ACTIVE (259).
DWORD ExitCodeOf(int status) {
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return static_cast<DWORD>(128 + WTERMSIG(status));
  return 0;
}

class PosixProcesses final : public Processes {
 public:
  BOOL CreateProcessW(const wchar_t* application_name, wchar_t* command_line, bool inherit_handles,
                      const wchar_t* current_directory, const STARTUPINFOW*,
                      PROCESS_INFORMATION* info) override {
    if (!info || (!application_name && !command_line)) {
      win32::SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    *info = PROCESS_INFORMATION{};
    // With an application name, the first word of the command line is not what gets run, but it
    // still becomes the child's argv[0].
    std::vector<std::wstring> wide_arguments = SplitCommandLine(command_line ? command_line : L"");
    std::string path = application_name ? win32::Narrow(application_name)
                                        : (wide_arguments.empty() ? "" : win32::Narrow(wide_arguments[0]));
    if (path.empty()) {
      win32::SetLastError(ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
    if (wide_arguments.empty()) wide_arguments.push_back(win32::Widen(path));
    std::vector<std::string> arguments;
    for (const std::wstring& argument : wide_arguments) arguments.push_back(win32::Narrow(argument));
    // These pointers lead into the strings of arguments, which must not grow or change until
    // posix_spawn returns. That is why the strings are all added first, in a loop of their own.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!inherit_handles) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string directory;
    if (current_directory) {
      directory = win32::Narrow(current_directory);
      // File actions run in the child before the program is executed, so a relative program path
      // is also resolved from this directory.
      posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    }
    // A default signal mask and dispositions for the child, whatever this
    // thread has blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // The mask and the default set above take effect only with these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // The error comes back as the return value, not in errno. PATH is not searched: a bare name
    // means a file in the working directory.
    int error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
      if (error == ENOEXEC) {
        win32::SetLastError(ERROR_BAD_EXE_FORMAT);
      } else {
        win32::SetLastErrorFromErrno(error);
      }
      return FALSE;
    }
    auto state = std::make_shared<ProcessState>();
    state->pid = pid;
    try {
      // Started before any handle exists, so a failure here has no handles to undo; *info is still
      // zeroed.
      std::thread(Reap, state).detach();
    } catch (const std::system_error&) {
      // Without a reaper the child could neither be waited for with a time
      // limit nor collected: end it and report that no process was made.
      ::kill(pid, SIGKILL);
      int ignored = 0;
      while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
      win32::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    info->hProcess = Handles().Add(state, true);
    info->hThread = Handles().Add(state, false);
    info->dwProcessId = static_cast<DWORD>(pid);
    info->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
  }

  DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override {
    std::shared_ptr<ProcessState> state = Handles().ProcessOf(handle);
    if (!state) {
      win32::SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    if (milliseconds == INFINITE) {
      // The predicate covers a process that ended before the wait began, whose notification has
      // already passed, as well as spurious wake-ups.
      state->ended_signal.wait(lock, [&] { return state->ended; });
      return WAIT_OBJECT_0;
    }
    // With 0 milliseconds this is a poll of ended.
    bool ended = state->ended_signal.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                              [&] { return state->ended; });
    return ended ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }

  BOOL GetExitCodeProcess(HANDLE handle, DWORD* exit_code) override {
    std::shared_ptr<ProcessState> state = Handles().ProcessOf(handle);
    if (!state || !exit_code) {
      // A bad handle takes precedence over a null exit_code.
      win32::SetLastError(state ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
      return FALSE;
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    *exit_code = state->ended ? ExitCodeOf(state->status) : STILL_ACTIVE;
    return TRUE;
  }

  BOOL CloseHandle(HANDLE handle) override {
    if (!Handles().Close(handle)) {
      win32::SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    return TRUE;
  }
};

PosixProcesses& TheDefault() {
  static PosixProcesses* processes = new PosixProcesses;  // used until the process ends
  return *processes;
}

// Null stands for the default object. The release store and acquire load let a thread that sees a
// new pointer also see the object behind it fully built.
std::atomic<Processes*> g_current{nullptr};

}  // namespace

Processes* Processes::Current() {
  // Loaded once, so a SetCurrent(nullptr) between the test and the return cannot make the result
  // null.
  Processes* current = g_current.load(std::memory_order_acquire);
  return current ? current : &TheDefault();
}

void Processes::SetCurrent(Processes* processes) { g_current.store(processes, std::memory_order_release); }

Processes* Processes::Default() { return &TheDefault(); }

BOOL CreateProcessW(const wchar_t* application_name, wchar_t* command_line, void*, void*, BOOL inherit_handles,
                    DWORD, void* environment, const wchar_t* current_directory, STARTUPINFOW* startup,
                    PROCESS_INFORMATION* info) {
  // Refused here, before the installed object is asked, as the virtual call has no parameter for
  // an environment.
  if (environment) {
    win32::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return Processes::Current()->CreateProcessW(application_name, command_line, inherit_handles != FALSE,
                                              current_directory, startup, info);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return Processes::Current()->WaitForSingleObject(handle, milliseconds);
}

BOOL GetExitCodeProcess(HANDLE handle, DWORD* exit_code) {
  return Processes::Current()->GetExitCodeProcess(handle, exit_code);
}

BOOL CloseHandle(HANDLE handle) { return Processes::Current()->CloseHandle(handle); }

}  // namespace process
