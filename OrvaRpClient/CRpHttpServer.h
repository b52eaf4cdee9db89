// The agent's HTTP server: serves the device description and provisioning
// files and takes the provisioning file that the base unit posts.
#pragma once

#include <mutex>
#include <string>

#include "CThread.h"

class CRpHttpServer : public CThread {
 public:
  CRpHttpServer();
  ~CRpHttpServer() override;

  // 0 running; 1 file names, the device description file or the API;
  // 2 request queue; 3 URL registration; 4 receive thread.
  int Initialize(int port, const char* pPdlDdlFileName);
  int CleanUp();

  int threadFunction(int parameter) override;
};

extern CRpHttpServer RpHttpServerObj;

// Held while the provisioning file and the record of its sender are
// replaced, and by a reader that needs the two to belong together.
std::mutex& PdlFileLock();

// Gives the dotted IPv4 address (wide) of the peer that posted the
// provisioning file at pdl_path, from its record "<pdl_path>.sender";
// empty when there is no record.
std::wstring ReadPdlFileSender(const wchar_t* pdl_path);
