// Runs the gateway program with a service command ("--start-service" or
// "--stop-service") and waits for it to end; used to restart the gateway
// after a re-provisioning.
#pragma once

#include "process/process.h"
#include "win32/types.h"

// The wait for one run of the gateway program, in milliseconds: the setting
// ORVA_GATEWAY_WAIT_MS, or kGatewayWaitMs when it is unset or cannot be taken.
inline constexpr DWORD kGatewayWaitMs = 20000;
DWORD gateway_wait_ms();

class GwProcessControl {
 public:
  GwProcessControl();
  // Closes the handles of the last process started.
  ~GwProcessControl();
  GwProcessControl(const GwProcessControl&) = delete;
  GwProcessControl& operator=(const GwProcessControl&) = delete;

  // Starts executable_name with command_line (either may be null): 0 when
  // the process was created, 1 when not (the system error is printed).
  int create_process(const wchar_t* executable_name, const wchar_t* command_line);
  // Waits up to milliseconds for the started process and reads its exit
  // code into *exit_code: 0 when it ended (any exit code), 1 when the wait
  // or the exit code failed. A program that outlives the wait keeps running.
  int get_process_exit_code(DWORD* exit_code, DWORD milliseconds);
  // Runs the gateway program of the program folder with arguments and
  // waits: 0; 1 no program folder; 2 process not created; 1 when the wait or
  // the exit code failed.
  int RunGatewayCommand(const wchar_t* arguments);
  // The start and stop commands; a failure is logged.
  int StartGateway();
  int StopGateway();

 private:
  void close_handles();

  process::PROCESS_INFORMATION m_processInfo{};
};
