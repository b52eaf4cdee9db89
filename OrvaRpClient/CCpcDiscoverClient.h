// The base-unit discovery client: drives the discovery component and starts
// the re-provisioning when the base unit is reported.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "CThread.h"
#include "discovery/discovery.h"

class CCpcDiscoverClient : public ICpcDiscoverClientEvents, public CThread {
 public:
  CCpcDiscoverClient();
  ~CCpcDiscoverClient() override;
  CCpcDiscoverClient(const CCpcDiscoverClient&) = delete;
  CCpcDiscoverClient& operator=(const CCpcDiscoverClient&) = delete;

  // IUnknown of the event interface. The count starts at 1 (the object's own
  // reference); the object is never deleted through Release.
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // The component's events.
  HRESULT OnFound(ICpcDiscoverResponse* pICpcDiscoverResponse) override;
  HRESULT OnIgnoredEvent() override;
  HRESULT OnFoundReset() override;
  HRESULT OnError(HRESULT error) override;

  // 0 discovery runs; the COM result when the apartment cannot be joined;
  // 3 the component cannot be created; 4 URL or thread.
  int Initialize(int port, const char* pDdlPdlFileName);
  // Creates the component and subscribes to its events.
  HRESULT _Initialize();
  HRESULT SetDeviceDDLUrl(const wchar_t* url);
  HRESULT Search(int interval);

  // Ends the discovery thread (waiting for it), waits for a re-provisioning
  // in progress, unsubscribes and releases the component; gives 0.
  int Uninitialize();

  int threadFunction(int parameter) override;
  // The search loop; returns once a stop has been requested.
  void DoRpDiscovery();

  // The base unit's address of the report that last started a
  // re-provisioning, and the local interface's ("0.0.0.0" before any).
  std::wstring BaseUnitAddress();
  std::wstring InterfaceAddress();
  bool Found() const { return m_bFound.load(); }

 private:
  // Asks the discovery thread to stop and waits for it; "OK" or "Failed!!".
  const char* StopDiscoveryThread();
  // Waits up to milliseconds or until a stop is requested; true on a stop.
  bool WaitForStop(int milliseconds);
  // Ends the event subscription and releases the component.
  void ReleaseComponent();

  HANDLE m_hThread = nullptr;
  wchar_t wcDDLUri[1024] = {};
  wchar_t m_wcBuIpAddr[128] = {};
  wchar_t m_wcNicIpAddr[128] = {};
  std::atomic<int> m_nSearchInterval{0};
  std::atomic<bool> m_bFound{false};
  std::atomic<LONG> m_lRefCount{1};
  com::ComPtr<ICpcDiscoverClient> m_spDiscoverClient;
  DWORD m_dwAdviseCookie = 0;

  std::mutex m_addressLock;      // guards m_wcBuIpAddr and m_wcNicIpAddr
  std::mutex m_reprovisionLock;  // one re-provisioning at a time
  std::atomic<bool> m_closing{false};
  std::mutex m_stopLock;
  std::condition_variable m_stopSignal;
  bool m_stopRequested = false;
};

extern CCpcDiscoverClient gpCpcDiscoverClient;
