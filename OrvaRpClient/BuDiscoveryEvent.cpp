#include "BuDiscoveryEvent.h"

#include "GwProcessControl.h"
#include "GwRoutingRules.h"
#include "GwSipClientRegistration.h"
#include "OrvaRpClient.h"
#include "OrvaRpLog.h"

int BuDiscoveryEvent(const wchar_t* wcBuIpAddr, const wchar_t* wcNicIpAddr) {
  log_printf(LOG_DEBUG, "%s()\n", "BuDiscoveryEvent");
  log_wprintf(LOG_INFO, L"BU Discovery/Change Event: BU IP Address: %s, Event received on NIC IP Address: %s\n",
              wcBuIpAddr, wcNicIpAddr);
  GwSipClientRegistration registration;
  if (registration.PdlFileInput(g_ddlPdlFileName, wcBuIpAddr, wcNicIpAddr) != 0) return 1;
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
