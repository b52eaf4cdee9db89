#include "BuDiscoveryEvent.h"

#include <sys/stat.h>

#include <mutex>
#include <string>

#include "CRpHttpServer.h"
#include "GwProcessControl.h"
#include "GwRoutingRules.h"
#include "GwSipClientRegistration.h"
#include "OrvaRpClient.h"
#include "OrvaRpLog.h"
#include "win32/text.h"

namespace {

bool file_exists(const wchar_t* path) {
  struct stat status{};
  return ::stat(win32::Narrow(path).c_str(), &status) == 0;
}

// Writes the registration file, but only from a provisioning file that the
// reported base unit posted itself; the lock keeps the file and the record
// of its sender together while they are read.
int write_registration(GwSipClientRegistration& registration, const wchar_t* wcBuIpAddr,
                       const wchar_t* wcNicIpAddr) {
  char pdl_file_name[260];
  win32::FormatTruncated(pdl_file_name, sizeof pdl_file_name, "%s.pdl", g_ddlPdlFileName);
  wchar_t wide_name[260];
  ansi_to_wide(pdl_file_name, wide_name, 260);
  wchar_t pdl_path[260];
  // Without a configuration folder the registration step fails and says so.
  if (registration.GetPdlFilePath(wide_name, pdl_path) != 0) {
    return registration.PdlFileInput(g_ddlPdlFileName, wcBuIpAddr, wcNicIpAddr);
  }

  std::lock_guard lock(PdlFileLock());
  std::wstring sender = ReadPdlFileSender(pdl_path);
  // Without a provisioning file at all the registration step reports that
  // itself.
  if (sender != wcBuIpAddr && (!sender.empty() || file_exists(pdl_path))) {
    log_wprintf(LOG_WARNING,
                L"%s(): the PDL file was posted by '%s', not by the BU at %s! It is not used.\n",
                L"BuDiscoveryEvent", sender.c_str(), wcBuIpAddr);
    return 1;
  }
  return registration.PdlFileInput(g_ddlPdlFileName, wcBuIpAddr, wcNicIpAddr);
}

}  // namespace

int BuDiscoveryEvent(const wchar_t* wcBuIpAddr, const wchar_t* wcNicIpAddr) {
  log_printf(LOG_DEBUG, "%s()\n", "BuDiscoveryEvent");
  log_wprintf(LOG_INFO, L"BU Discovery/Change Event: BU IP Address: %s, Event received on NIC IP Address: %s\n",
              wcBuIpAddr, wcNicIpAddr);
  GwSipClientRegistration registration;
  if (write_registration(registration, wcBuIpAddr, wcNicIpAddr) != 0) return 1;
  if (update_routing_rules(wcBuIpAddr) != 0) return 2;
  return restart_gateway();
}

int update_routing_rules(const wchar_t* wcBuIpAddr) {
  GwRoutingRules routing_rules;
  return routing_rules.CreateRoutingRules(wcBuIpAddr);
}

int restart_gateway() {
  GwProcessControl process_control;
  if (process_control.StopGateway() != 0) return 1;
  return process_control.StartGateway();
}
