/*
 * Starts or stops the gateway by running its own program with a service command and waiting for
 * that run to end. RunGatewayCommand builds the program path and command line, create_process
 * keeps the new handles in m_processInfo, and get_process_exit_code waits on them. The exit code
 * is logged but not judged: a result of 0 means that the program ended in time, not that the
 * service changed state.
 */
#include "GwProcessControl.h"

#include "GwInstallFolder.h"
#include "OrvaRpLog.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace {

constexpr const wchar_t* kStartCommand = L"--start-service --svc-name \"Kestralon Edge Gateway\" ";
constexpr const wchar_t* kStopCommand = L"--stop-service --svc-name \"Kestralon Edge Gateway\" ";
constexpr int kPathChars = 260;

}  // namespace

// The upper bound 0xFFFFFFFE, about 49.7 days, is one below the system's INFINITE, so the wait
// keeps an end.
DWORD gateway_wait_ms() {
  // A wait longer than the DWORD count of milliseconds is as good as forever.
  return static_cast<DWORD>(win32::NumberSettingOr("ORVA_GATEWAY_WAIT_MS", kGatewayWaitMs, 0, 0xFFFFFFFELL,
                                                   win32::AboveRange::kClamp));
}

GwProcessControl::GwProcessControl() = default;

GwProcessControl::~GwProcessControl() { close_handles(); }

void GwProcessControl::close_handles() {
  if (m_processInfo.hProcess) process::CloseHandle(m_processInfo.hProcess);
  if (m_processInfo.hThread) process::CloseHandle(m_processInfo.hThread);
  // Cleared handles make a repeated call harmless; both create_process and the destructor come
  // through here.
  m_processInfo = process::PROCESS_INFORMATION{};
}

int GwProcessControl::create_process(const wchar_t* executable_name, const wchar_t* command_line) {
  // One object tracks one process: a new start drops the handles of the previous one, which
  // closing does not end.
  close_handles();
  process::STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (executable_name) log_wprintf(LOG_DEBUG, L"executable_name: %s\n", executable_name);
  if (command_line) log_wprintf(LOG_DEBUG, L"command_line: %s\n", command_line);
  // The system may write into the command line, so it gets a copy.
  wchar_t line[kPathChars] = {};
  if (command_line) win32::FormatWideTruncated(line, kPathChars, L"%s", command_line);
  if (!process::CreateProcessW(executable_name, command_line ? line : nullptr, nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &m_processInfo)) {
    print_last_error("GwProcessControl::create_process");
    return 1;
  }
  return 0;
}

int GwProcessControl::get_process_exit_code(DWORD* exit_code, DWORD milliseconds) {
  if (process::WaitForSingleObject(m_processInfo.hProcess, milliseconds) != WAIT_OBJECT_0) {
    log_printf(LOG_ERROR, "%s(): Wait for for Process Exit failed!\n", "GwProcessControl::get_process_exit_code");
    return 1;
  }
  if (!process::GetExitCodeProcess(m_processInfo.hProcess, exit_code)) {
    log_printf(LOG_ERROR, "%s(): Failed to get Process Exit Code!\n", "GwProcessControl::get_process_exit_code");
    return 1;
  }
  log_printf(LOG_DEBUG, "%s():Process Exit Code: 0x%08X.\n", "GwProcessControl::get_process_exit_code",
             static_cast<unsigned>(*exit_code));
  return 0;
}

int GwProcessControl::RunGatewayCommand(const wchar_t* arguments) {
  wchar_t bin_dir[kPathChars];
  if (GwInstallFolder().GetBinDir(bin_dir, kPathChars) != 0) return 1;
  wchar_t program[kPathChars];
  win32::FormatWideTruncated(program, kPathChars, L"%s/%s", bin_dir, L"kestralon-gateway.exe");
  wchar_t command_line[kPathChars];
  // The quotes keep a program path with blanks together as the first argument; without them
  // "C:/Program Files/..." would be split at the blank.
  win32::FormatWideTruncated(command_line, kPathChars, L"\"%s\" %s", program, arguments);
  if (create_process(program, command_line) != 0) return 2;
  DWORD exit_code = 0;
  return get_process_exit_code(&exit_code, gateway_wait_ms());
}

int GwProcessControl::StartGateway() {
  int result = RunGatewayCommand(kStartCommand);
  if (result != 0) log_printf(LOG_ERROR, "Failed to start the GateWay!\n");
  return result;
}

int GwProcessControl::StopGateway() {
  int result = RunGatewayCommand(kStopCommand);
  if (result != 0) log_printf(LOG_ERROR, "Failed to stop the GateWay!\n");
  return result;
}
