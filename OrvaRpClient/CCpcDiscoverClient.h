// The base-unit discovery client: drives the discovery component and starts
// the re-provisioning when the base unit is reported.
#pragma once

#include "CThread.h"

class CCpcDiscoverClient : public CThread {
 public:
  CCpcDiscoverClient();
  ~CCpcDiscoverClient() override;

  // 0 discovery runs; the COM result when the apartment cannot be joined;
  // 3 the component cannot be created; 4 URL or thread.
  int Initialize(int port, const char* pDdlPdlFileName);

  // Ends the discovery thread, unsubscribes and releases the component.
  int Uninitialize();

  int threadFunction(int parameter) override;
};

extern CCpcDiscoverClient gpCpcDiscoverClient;
