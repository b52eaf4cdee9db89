// The service shell: installs and removes the agent as a service, serves as
// the service's entry for the dispatcher and answers the stop and shutdown
// controls.
#pragma once

#include <atomic>
#include <mutex>

#include "scm/scm.h"
#include "win32/types.h"

class CNTService {
 public:
  explicit CNTService(const char* szServiceName);
  ~CNTService();
  CNTService(const CNTService&) = delete;
  CNTService& operator=(const CNTService&) = delete;

  // True when the service exists in the service database.
  bool IsInstalled();
  // True when the service and its event-log source were registered.
  bool Install();
  // True when the service was deleted.
  bool Uninstall();
  // The dispatcher's success; returns only after the service has stopped.
  bool StartDispatcher();

  // The entry the dispatcher calls on the service thread.
  static void ServiceMain(DWORD dwArgc, wchar_t** lpszArgv);
  // The control handler, on the dispatcher's thread.
  static void Handler(DWORD dwOpcode);

  // True when the service is running.
  bool Initialize();
  // The start hook; true.
  bool OnInit();
  // Records the state and reports the whole status record.
  void SetStatus(DWORD dwState);
  // Reports the status record as it stands.
  void ReportStatus();
  // Records the exit codes that the next report carries.
  void SetExitCodes(DWORD dwWin32ExitCode, DWORD dwServiceSpecificExitCode);

  // The service body; this one writes "Hello! (<n>)" to the debugger output
  // every 3000 ms while the service runs.
  virtual void Run(DWORD dwArgc, wchar_t** lpszArgv);

  // The most recently constructed service: what ServiceMain and Handler
  // work on.
  static CNTService* s_pInstance;

  wchar_t m_wcServiceName[64];
  // The status handle and record are written on the service thread and read
  // by the control handler on the dispatcher's thread: only under
  // m_statusLock, which is held across each report so that reports go out
  // in the order of the states they carry.
  std::mutex m_statusLock;
  scm::SERVICE_STATUS_HANDLE m_hStatusHandle;
  scm::SERVICE_STATUS m_serviceStatus;
  std::atomic<int> m_bRunning;
  HANDLE m_hEventLogSource;  // no operation registers one
  HANDLE m_hStopEvent;
};
