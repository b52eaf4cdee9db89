/*
 * Registers and removes the agent as a service and runs it under the service dispatcher.
 * StartDispatcher leads to ServiceMain on the service thread, which registers Handler, calls
 * Initialize, stays in Run and finally reports the stopped state. Handler works on another thread
 * and ends Run by clearing m_bRunning. Both callbacks are static and find their object through
 * s_pInstance, so it must be constructed before the dispatcher starts and outlive it.
 */
#include "CNTService.h"

#include <unistd.h>

#include <cwchar>

#include "OrvaRpLog.h"
#include "debugout/debugout.h"
#include "registry/registry.h"
#include "sync/sync.h"
#include "win32/last_error.h"
#include "win32/text.h"

using namespace scm;

CNTService* CNTService::s_pInstance = nullptr;

namespace {

// Counts the terminator, so a path may have 259 characters.
constexpr int kPathChars = 260;

// The full path of this program, as wide text in path (kPathChars); false
// when it cannot be read or does not fit.
bool ProgramFullPath(wchar_t* path) {
  char narrow[kPathChars * 4];
  // readlink writes no terminator, so one byte is kept free for the one added below.
  ssize_t n = ::readlink("/proc/self/exe", narrow, sizeof narrow - 1);
  if (n <= 0) {
    path[0] = L'\0';
    return false;
  }
  narrow[n] = '\0';
  return ansi_to_wide(narrow, path, kPathChars) != 0;
}

}  // namespace

CNTService::CNTService(const char* szServiceName)
    : m_hStatusHandle(nullptr), m_bRunning(0), m_hEventLogSource(nullptr) {
  s_pInstance = this;
  ansi_to_wide(szServiceName, m_wcServiceName, 64);
  m_serviceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  m_serviceStatus.dwCurrentState = SERVICE_STOPPED;
  m_serviceStatus.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  m_serviceStatus.dwWin32ExitCode = 0;
  m_serviceStatus.dwServiceSpecificExitCode = 0;
  m_serviceStatus.dwCheckPoint = 0;
  m_serviceStatus.dwWaitHint = 0;
  // Auto-reset and initially unset: one SetEvent releases a single waiter.
  m_hStopEvent = events::CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CNTService::~CNTService() {
  // No event-log source is ever registered, so there is none to deregister.
  if (m_hStopEvent) events::CloseHandle(m_hStopEvent);
  // If a newer service has taken the pointer over, destroying the older one must not clear it.
  if (s_pInstance == this) s_pInstance = nullptr;
}

bool CNTService::IsInstalled() {
  bool result = false;
  // Full access to the manager is requested, so a caller without the rights gets false even when
  // the service exists.
  SC_HANDLE hSCM = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (hSCM) {
    SC_HANDLE hService = OpenServiceW(hSCM, m_wcServiceName, SERVICE_QUERY_CONFIG);
    if (hService) {
      result = true;
      CloseServiceHandle(hService);
    }
    CloseServiceHandle(hSCM);
  }
  return result;
}

bool CNTService::Install() {
  SC_HANDLE hSCM = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!hSCM) return false;

  wchar_t wcFilePath[kPathChars];
  if (!ProgramFullPath(wcFilePath)) {
    // A service whose start command names no program could never start.
    CloseServiceHandle(hSCM);
    return false;
  }
  // Quoted, so that a path with blanks starts this program and no other.
  wchar_t wcCommand[kPathChars + 2];
  // At most 259 characters of path, two quotes and the terminator make 262, exactly the size of
  // the buffer.
  win32::FormatWideTruncated(wcCommand, kPathChars + 2, L"\"%s\"", wcFilePath);

  // Registered for start on demand, so it does not come up with the system by itself. Creation
  // also fails when the name is already taken.
  SC_HANDLE hService = CreateServiceW(hSCM, m_wcServiceName, m_wcServiceName, SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                      wcCommand, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!hService) {
    CloseServiceHandle(hSCM);
    return false;
  }

  wchar_t wcKey[256];
  win32::FormatWideTruncated(wcKey, 256, L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\%s",
                             m_wcServiceName);
  registry::HKEY hKey = nullptr;
  if (registry::RegCreateKeyExW(registry::HKEY_LOCAL_MACHINE, wcKey, 0, nullptr, 0, registry::KEY_ALL_ACCESS,
                                nullptr, &hKey, nullptr) != ERROR_SUCCESS) {
    CloseServiceHandle(hService);
    CloseServiceHandle(hSCM);
    return false;
  }
  // The size is in bytes and includes the terminator: a path of 20 characters is stored as 21 wide
  // characters. The path goes in without the quotes of the start command.
  registry::RegSetValueExW(hKey, L"EventMessageFile", 0, registry::REG_EXPAND_SZ,
                           reinterpret_cast<const BYTE*>(wcFilePath),
                           static_cast<DWORD>((std::wcslen(wcFilePath) + 1) * sizeof(wchar_t)));
  DWORD dwData = 7;  // error, warning and information events
  registry::RegSetValueExW(hKey, L"TypesSupported", 0, registry::REG_DWORD, reinterpret_cast<const BYTE*>(&dwData),
                           sizeof dwData);
  registry::RegCloseKey(hKey);
  CloseServiceHandle(hService);
  CloseServiceHandle(hSCM);
  return true;
}

bool CNTService::Uninstall() {
  SC_HANDLE hSCM = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!hSCM) return false;
  bool result = false;
  // DELETE is the access right that DeleteService requires on the handle.
  SC_HANDLE hService = OpenServiceW(hSCM, m_wcServiceName, DELETE);
  if (hService) {
    result = DeleteService(hService) != FALSE;
    CloseServiceHandle(hService);
  }
  CloseServiceHandle(hSCM);
  return result;
}

bool CNTService::StartDispatcher() {
  // The dispatcher finds the end of the table by the entry of null pointers.
  SERVICE_TABLE_ENTRYW table[] = {{m_wcServiceName, ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) != FALSE;
}

void CNTService::ServiceMain(DWORD dwArgc, wchar_t** lpszArgv) {
  CNTService* pService = s_pInstance;
  trace_to_debugger("CNTService::ServiceMain", __LINE__);
  {
    // Held across the registration: a control that comes at once waits for
    // the handle its report needs.
    std::lock_guard<std::mutex> guard(pService->m_statusLock);
    // Written directly, since SetStatus would lock m_statusLock again, which this thread already
    // holds, and would report without a handle.
    pService->m_serviceStatus.dwCurrentState = SERVICE_START_PENDING;
    pService->m_hStatusHandle = RegisterServiceCtrlHandlerW(pService->m_wcServiceName, Handler);
    if (!pService->m_hStatusHandle) return;
  }
  if (pService->Initialize()) {
    pService->m_bRunning = 1;
    {
      std::lock_guard<std::mutex> guard(pService->m_statusLock);
      pService->m_serviceStatus.dwWin32ExitCode = 0;
      pService->m_serviceStatus.dwCheckPoint = 0;
      pService->m_serviceStatus.dwWaitHint = 0;
    }
    pService->Run(dwArgc, lpszArgv);
  }
  // Sent only after Run has returned. After a failed Initialize it repeats the stopped state
  // reported there.
  pService->SetStatus(SERVICE_STOPPED);
}

bool CNTService::Initialize() {
  // Reported before OnInit, so that the service manager sees the start in progress while the hook
  // works.
  SetStatus(SERVICE_START_PENDING);
  bool bResult = OnInit();
  {
    std::lock_guard<std::mutex> guard(m_statusLock);
    // Taken after OnInit so that the stopped report of a failed start carries the hook's error. On
    // success ServiceMain sets the code back to 0 before Run.
    m_serviceStatus.dwWin32ExitCode = win32::GetLastError();
    m_serviceStatus.dwCheckPoint = 0;
    m_serviceStatus.dwWaitHint = 0;
  }
  if (!bResult) {
    SetStatus(SERVICE_STOPPED);
    return false;
  }
  SetStatus(SERVICE_RUNNING);
  return true;
}

bool CNTService::OnInit() { return true; }

void CNTService::SetStatus(DWORD dwState) {
  // The mutex is not recursive, so callers must not hold it when they call SetStatus, ReportStatus
  // or SetExitCodes.
  std::lock_guard<std::mutex> guard(m_statusLock);
  m_serviceStatus.dwCurrentState = dwState;
  SetServiceStatus(m_hStatusHandle, &m_serviceStatus);
}

void CNTService::ReportStatus() {
  std::lock_guard<std::mutex> guard(m_statusLock);
  SetServiceStatus(m_hStatusHandle, &m_serviceStatus);
}

// Sends nothing itself. ServiceMain zeroes the first code just before Run, so a value meant for
// the final report has to be set after that. The service-specific code counts only when the first
// one is ERROR_SERVICE_SPECIFIC_ERROR.
void CNTService::SetExitCodes(DWORD dwWin32ExitCode, DWORD dwServiceSpecificExitCode) {
  std::lock_guard<std::mutex> guard(m_statusLock);
  m_serviceStatus.dwWin32ExitCode = dwWin32ExitCode;
  m_serviceStatus.dwServiceSpecificExitCode = dwServiceSpecificExitCode;
}

void CNTService::Handler(DWORD dwOpcode) {
  CNTService* pService = s_pInstance;
  if (dwOpcode == SERVICE_CONTROL_STOP || dwOpcode == SERVICE_CONTROL_SHUTDOWN) {
    // Reported before the flag is cleared. In the other order Run could end and the stopped state
    // go out first, only to be overwritten by stop pending.
    pService->SetStatus(SERVICE_STOP_PENDING);
    pService->m_bRunning = 0;
    events::SetEvent(pService->m_hStopEvent);
  }
  // Other controls, such as an interrogation, change nothing and are answered with the current
  // record.
  pService->ReportStatus();
}

void CNTService::Run(DWORD, wchar_t**) {
  // The flag is tested once per round, so a stop can take about 3000 ms to end the loop. An
  // override must also return once m_bRunning is 0, because the stopped state is reported only
  // then.
  for (int nCount = 0; m_bRunning; ++nCount) {
    wchar_t line[64];
    win32::FormatWideTruncated(line, 64, L"Hello! (%d)\n", nCount);
    debugout::OutputDebugStringW(line);
    events::Sleep(3000);
  }
}
