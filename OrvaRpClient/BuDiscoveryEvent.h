// The re-provisioning of the gateway when the base unit is reported: the SIP
// client registration from the provisioning file, the routing rules aimed at
// the base unit, then a restart of the gateway.
#pragma once

// wcBuIpAddr and wcNicIpAddr are dotted IPv4 text. 0 all steps succeeded;
// 1 the registration file was not written; 2 the routing rules were not
// written; otherwise the result of restart_gateway.
int BuDiscoveryEvent(const wchar_t* wcBuIpAddr, const wchar_t* wcNicIpAddr);

// The result of GwSipClientRegistration::PdlFileInput for the agent's device
// file base name: 0 written.
int write_sip_client_registration(const wchar_t* wcBuIpAddr, const wchar_t* wcNicIpAddr);

// The result of GwRoutingRules::CreateRoutingRules: 0 written.
int update_routing_rules(const wchar_t* wcBuIpAddr);

// 1 stopping the gateway failed, else the result of starting it (0 ended).
int restart_gateway();
