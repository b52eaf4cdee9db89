#include "BuDiscoveryEvent.h"

#include <malloc.h>

#include "GwProcessControl.h"
#include "GwRoutingRules.h"
#include "GwSipClientRegistration.h"
#include "OrvaRpClient.h"
#include "OrvaRpLog.h"

int BuDiscoveryEvent(const wchar_t* wcBuIpAddr, const wchar_t* wcNicIpAddr) {
  log_printf(LOG_DEBUG, "%s()\n", "BuDiscoveryEvent");
  log_wprintf(LOG_INFO, L"BU Discovery/Change Event: BU IP Address: %s, Event received on NIC IP Address: %s\n",
              wcBuIpAddr, wcNicIpAddr);
  int registration = write_sip_client_registration(wcBuIpAddr, wcNicIpAddr);
  // The two documents of a large provisioning file take many times its size;
  // the heap gives those pages back to the system instead of keeping them
  // for the rest of the agent's life.
  ::malloc_trim(0);
  if (registration != 0) return 1;
  if (update_routing_rules(wcBuIpAddr) != 0) return 2;
  return restart_gateway();
}

int write_sip_client_registration(const wchar_t* wcBuIpAddr, const wchar_t* wcNicIpAddr) {
  GwSipClientRegistration registration;
  return registration.PdlFileInput(g_ddlPdlFileName, wcBuIpAddr, wcNicIpAddr);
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
