// The service control manager: a file-backed service database and the
// service side of a running service (dispatcher, control handler, status
// reports).
//
// Database: the folder ORVA_SERVICES_DIR (default <data>/services, read at
// every call) holds one file "<name in lower case>.service" per installed
// service, lines "key=value" (name, display_name, type, start_type,
// error_control, binary_path, account).
//
// Running a service: the manager (tools/service-control) starts the
// service's program with a connected local socket whose descriptor number it
// names in the environment variable ORVA_SERVICE_CHANNEL. Lines on it, with
// fields separated by '\t' ('\\', '\t', '\n' escaped with a backslash):
//   manager -> service:  start <name> <arg>...    (once, first)
//                        control <code>
//   service -> manager:  status <type> <state> <controls accepted>
//                        <win32 exit code> <service exit code>
//                        <check point> <wait hint>
// A process without that channel was not started by the manager: its
// dispatcher fails with 1063.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "win32/command_line.h"
#include "win32/types.h"

namespace scm {

struct HandleObject;
using SC_HANDLE = HandleObject*;
struct StatusHandleObject;
using SERVICE_STATUS_HANDLE = StatusHandleObject*;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, wchar_t** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYW {
  const wchar_t* lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// The configuration of an installed service.
struct ServiceConfig {
  std::wstring name;
  std::wstring display_name;
  DWORD type = 0;
  DWORD start_type = 0;
  DWORD error_control = 0;
  std::wstring binary_path;  // the command that starts the service
  std::wstring account;      // empty: the local system account
};

// Access rights.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD DELETE = 0x10000;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Service types, start types, error control.
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// States.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;

// Controls and the controls a service accepts.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_ACCEPT_STOP = 1;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 4;

// The win32 exit code that says the service-specific exit code holds the
// reason.
inline constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;

// The environment variable that carries the manager's channel.
inline constexpr char kChannelVariable[] = "ORVA_SERVICE_CHANNEL";

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Database side. Handles are released with CloseServiceHandle.

  // Connects to the database; a handle, or null with last error 5 when its
  // folder cannot be made.
  virtual SC_HANDLE OpenSCManager(DWORD access) = 0;
  // Records a new service; a handle to it, or null with last error 1073 when
  // it exists, 123 for a bad name, 6 for a bad manager handle, 5 when the
  // database cannot be written.
  virtual SC_HANDLE CreateService(SC_HANDLE manager, const wchar_t* name, const wchar_t* display_name,
                                  DWORD access, DWORD service_type, DWORD start_type, DWORD error_control,
                                  const wchar_t* binary_path, const wchar_t* account) = 0;
  // Opens an installed service (name matched without regard to case); a
  // handle, or null with last error 1060 when it is not installed, 6 for a
  // bad manager handle.
  virtual SC_HANDLE OpenService(SC_HANDLE manager, const wchar_t* name, DWORD access) = 0;
  // Removes the service from the database; TRUE, or FALSE with last error 5
  // without the DELETE right or when the file cannot be removed, 1060 when it
  // is gone, 6 for a bad handle.
  virtual BOOL DeleteService(SC_HANDLE service) = 0;
  // Gives the service's configuration; TRUE, or FALSE with last error 5
  // without SERVICE_QUERY_CONFIG, 1060 when it is gone, 6 for a bad handle.
  virtual BOOL QueryServiceConfig(SC_HANDLE service, ServiceConfig* config) = 0;
  // Releases a handle; TRUE, or FALSE with last error 6.
  virtual BOOL CloseServiceHandle(SC_HANDLE handle) = 0;

  // Service side.

  // Connects to the manager, runs the table's service main on a new service
  // thread and delivers controls on the calling thread until the service
  // reports stopped (or its service main returns); TRUE then. FALSE with
  // last error 1063 when this process was not started by the manager, 1060
  // when the table does not hold the service that the manager starts.
  virtual BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYW* table) = 0;
  // Registers the control handler of the running service; its status
  // handle, or null with last error 1063 outside a dispatcher, 1060 for
  // another service's name.
  virtual SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const wchar_t* name, LPHANDLER_FUNCTION handler) = 0;
  // Reports the status to the manager; TRUE, or FALSE with last error 6 for
  // a bad handle, 1229 when the manager is gone. Safe from any thread; the
  // record is read during the call only, so a service that reports from its
  // own thread and from the control handler keeps its record under its own
  // lock across the call.
  virtual BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) = 0;
};

// The manager the agent calls: the file-backed database in ORVA_SERVICES_DIR
// and the channel of ORVA_SERVICE_CHANNEL, unless a test installed another.
// SetCurrent(nullptr) restores the default. The caller keeps ownership.
ServiceManager* Current();
void SetCurrent(ServiceManager* manager);

// A manager whose database lies in folder (empty: the setting).
std::unique_ptr<ServiceManager> NewServiceManager(const std::string& folder = "");

// The database folder that the default manager uses now.
std::string DefaultDatabaseFolder();

class ServiceManagerWrapper : public ServiceManager {
 public:
  explicit ServiceManagerWrapper(ServiceManager* target) : target_(target) {}
  SC_HANDLE OpenSCManager(DWORD access) override { return target_->OpenSCManager(access); }
  SC_HANDLE CreateService(SC_HANDLE manager, const wchar_t* name, const wchar_t* display_name, DWORD access,
                          DWORD service_type, DWORD start_type, DWORD error_control, const wchar_t* binary_path,
                          const wchar_t* account) override {
    return target_->CreateService(manager, name, display_name, access, service_type, start_type, error_control,
                                  binary_path, account);
  }
  SC_HANDLE OpenService(SC_HANDLE manager, const wchar_t* name, DWORD access) override {
    return target_->OpenService(manager, name, access);
  }
  BOOL DeleteService(SC_HANDLE service) override { return target_->DeleteService(service); }
  BOOL QueryServiceConfig(SC_HANDLE service, ServiceConfig* config) override {
    return target_->QueryServiceConfig(service, config);
  }
  BOOL CloseServiceHandle(SC_HANDLE handle) override { return target_->CloseServiceHandle(handle); }
  BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYW* table) override {
    return target_->StartServiceCtrlDispatcher(table);
  }
  SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const wchar_t* name, LPHANDLER_FUNCTION handler) override {
    return target_->RegisterServiceCtrlHandler(name, handler);
  }
  BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) override {
    return target_->SetServiceStatus(handle, status);
  }

 private:
  ServiceManager* target_;
};

// The Windows-named calls, forwarding to Current(). The machine and
// database names, load-order group, tag, dependencies and password are
// accepted and ignored.
SC_HANDLE OpenSCManagerW(const wchar_t* machine, const wchar_t* database, DWORD access);
SC_HANDLE CreateServiceW(SC_HANDLE manager, const wchar_t* name, const wchar_t* display_name, DWORD access,
                         DWORD service_type, DWORD start_type, DWORD error_control, const wchar_t* binary_path,
                         const wchar_t* load_order_group, DWORD* tag, const wchar_t* dependencies,
                         const wchar_t* account, const wchar_t* password);
SC_HANDLE OpenServiceW(SC_HANDLE manager, const wchar_t* name, DWORD access);
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(const wchar_t* name, LPHANDLER_FUNCTION handler);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// Start commands are split by the Windows rules (see win32/command_line.h).
using win32::SplitCommandLine;

// The channel's line format, shared by the service side and the manager
// tool: fields joined with '\t' and escaped; and the reverse.
std::string JoinChannelFields(const std::vector<std::string>& fields);
std::vector<std::string> SplitChannelFields(const std::string& line);

// The name of a state ("START_PENDING", ...), "UNKNOWN" for others.
const char* StateName(DWORD state);

}  // namespace scm
