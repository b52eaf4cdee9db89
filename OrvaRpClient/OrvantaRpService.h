// The agent's service "OrvantaRp": its body starts the agent and waits for
// the stop event.
#pragma once

#include "CNTService.h"

class OrvantaRpService : public CNTService {
 public:
  explicit OrvantaRpService(const char* szServiceName) : CNTService(szServiceName) {}
  ~OrvantaRpService() = default;

  void Run(DWORD dwArgc, wchar_t** lpszArgv) override;
};
