// The gateway's SIP client registrations "sip-client-registration.xml": one
// entry per line address of record of the provisioning file, the base unit
// as registrar.
#pragma once

#include "XmlFileHandler.h"

class GwSipClientRegistration : public XmlFileHandler {
 public:
  // Builds and writes the registration file from "<pPdlFileName>.pdl":
  // 0 written; 1 no configuration folder, the provisioning file unreadable or
  // without aor, or no new document; 2 an aor cannot be read; 3 an entry,
  // the registrar or the expiration cannot be added; 4 an aor is no text, or
  // the file cannot be written.
  int PdlFileInput(const char* pPdlFileName, const wchar_t* wcBuIpAddr, const wchar_t* wcNicIpAddr);

  // The elements under the root: 0, 1, 2 as the layer.
  int AddRegistrationEntry(const wchar_t* aor, const wchar_t* wcBuIpAddr, const wchar_t* wcNicIpAddr);
  int AddSipRegistrar(const wchar_t* wcBuIpAddr, int retry_interval_sec);
  int AddExpiration(int seconds);

  int CreateNewRegistrationFile();
  // 0 written and re-indented; 1 no configuration folder; 2 the save
  // failed; else the result of FormatFile.
  int WriteRegistrationFile();
  // The configuration folder joined with file_name into path (260
  // characters): 0, or 1 when there is no configuration folder.
  int GetPdlFilePath(const wchar_t* file_name, wchar_t* path);
};
