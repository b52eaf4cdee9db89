/*
 * Searches for the base unit on a thread of its own and re-provisions the gateway when a report
 * brings a new address or a new provisioning file is waiting. Initialize joins COM, creates the
 * component, subscribes to its events and only then starts the thread, which repeats Search until
 * it is told to stop. Results come back through OnFound, which compares them with the stored
 * address and calls BuDiscoveryEvent. Shutdown runs in a fixed order: m_closing is set, the thread
 * is joined, the subscription ended, and m_reprovisionLock taken once to let a running
 * re-provisioning finish.
 */
#include "CCpcDiscoverClient.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>

#include "BuDiscoveryEvent.h"
#include "OrvaRpClient.h"
#include "OrvaRpLog.h"
#include "threads/threads.h"
#include "win32/last_error.h"
#include "win32/text.h"

namespace {

// "%d.%d.%d.%d" of the four bytes in memory order.
void format_ipv4(const BYTE address[4], wchar_t* text, std::size_t chars) {
  win32::FormatWideTruncated(text, chars, L"%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
}

}  // namespace

CCpcDiscoverClient::CCpcDiscoverClient() {
  console_printf("%s(): Line: %d\n\n", "CCpcDiscoverClient::CCpcDiscoverClient", 68);
  std::wcscpy(m_wcBuIpAddr, L"0.0.0.0");
  std::wcscpy(m_wcNicIpAddr, L"0.0.0.0");
}

CCpcDiscoverClient::~CCpcDiscoverClient() {
  console_printf("%s(): Line: %d\n\n", "CCpcDiscoverClient::~CCpcDiscoverClient", 78);
  // Uninitialize may not have run (a failed start, an exit without it): the
  // thread and the subscription must not outlive the object.
  m_closing.store(true);
  // Uninitialize leaves the handle null, so the thread is not joined a second time after it.
  if (m_hThread != nullptr) StopDiscoveryThread();
  // The component has to be released while COM is still initialized, hence before CoUninitialize.
  ReleaseComponent();
  { std::lock_guard wait(m_reprovisionLock); }
  CoUninitialize();
}

HRESULT CCpcDiscoverClient::QueryInterface(REFIID iid, void** object) {
  console_printf("%s(): Line: %d\n\n", "CCpcDiscoverClient::QueryInterface", 231);
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // Both interfaces are served by the same pointer, and the caller receives a counted reference.
  // For other ids the output stays null.
  if (iid == IID_IUnknown || iid == ICpcDiscoverClientEvents::kIid) {
    *object = static_cast<ICpcDiscoverClientEvents*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

// fetch_add gives the count before the change, so one is added: the first call turns 1 into 2 and
// returns 2.
ULONG CCpcDiscoverClient::AddRef() { return static_cast<ULONG>(m_lRefCount.fetch_add(1) + 1); }

ULONG CCpcDiscoverClient::Release() { return static_cast<ULONG>(m_lRefCount.fetch_sub(1) - 1); }

int CCpcDiscoverClient::Initialize(int port, const char* pDdlPdlFileName) {
  console_printf("%s(): Line: %d\n\n", "CCpcDiscoverClient::Initialize", 118);
  m_closing.store(false);
  {
    std::lock_guard lock(m_stopLock);
    // The flag stays set after a stop. Without this reset, a thread started after Uninitialize
    // would end at its first WaitForStop.
    m_stopRequested = false;
  }

  char ddl_uri[260];
  // Port 8080 and the name "device" give "http:8080/device.ddl"; a null name gives
  // "http:8080/.ddl".
  win32::FormatTruncated(ddl_uri, sizeof ddl_uri, "http:%d/%s.ddl", port, pDdlPdlFileName ? pDdlPdlFileName : "");
  ansi_to_wide(ddl_uri, wcDDLUri, 1024);
  log_wprintf(LOG_DEBUG, L"wcDDLUri: %s\n", wcDDLUri);

  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // S_FALSE means COM was already initialized on this thread, RPC_E_CHANGED_MODE that the thread
  // already belongs to another kind of apartment. COM is usable in both cases, so the start goes
  // on.
  if (hr != S_OK && hr != S_FALSE && hr != RPC_E_CHANGED_MODE) {
    log_printf(LOG_ERROR, "%s(): CoInitialize(NULL) failed! (hr: %s)\n", "CCpcDiscoverClient::Initialize",
               hr == E_INVALIDARG ? "E_INVALIDARG" : "Unknown HR");
    return hr;
  }

  if (FAILED(_Initialize())) {
    log_printf(LOG_ERROR, "%s(): Line: %d: '_Initialize()' failed!\n", "CCpcDiscoverClient::Initialize", 137);
    return 3;
  }
  log_printf(LOG_INFO, "Initialization of 'CpcDiscoverClient()' was successful.\n");

  if (FAILED(SetDeviceDDLUrl(wcDDLUri))) {
    log_printf(LOG_ERROR, "%s(): Line: %d: 'SetDeviceDDLUrl()' failed!\n", "CCpcDiscoverClient::Initialize", 145);
    return 4;
  }

  m_spDiscoverClient->SetOptions(0);

  // Started last because the thread calls Search on the component at once. The 1 is the parameter
  // that threadFunction accepts. After a failure here or at the URL, the subscription stays until
  // Uninitialize or the destructor ends it.
  if (!Start(1, &m_hThread)) {
    log_printf(LOG_ERROR, "%s(): Line: %d: 'CreateThread(1)' failed!\n", "CCpcDiscoverClient::Initialize", 156);
    return 4;
  }
  log_printf(LOG_DEBUG, "%s(): Line: %d: ThreadHandle: 0x%p\n", "CCpcDiscoverClient::Initialize", 160, m_hThread);
  return 0;
}

HRESULT CCpcDiscoverClient::_Initialize() {
  console_printf("%s(): Line: %d\n\n", "CCpcDiscoverClient::_Initialize", 173);
  HRESULT hr = CoCreateInstance(CLSID_CpcDiscoverClient, nullptr, CLSCTX_INPROC_SERVER, ICpcDiscoverClient::kIid,
                                m_spDiscoverClient.put_void());
  if (FAILED(hr)) return hr;

  com::ComPtr<IConnectionPointContainer> container;
  hr = m_spDiscoverClient.As(&container);
  if (FAILED(hr)) return hr;
  com::ComPtr<IConnectionPoint> point;
  hr = container->FindConnectionPoint(ICpcDiscoverClientEvents::kIid, point.put());
  if (FAILED(hr)) return hr;
  // Events can arrive from here on, before the search thread exists. The cookie is what
  // ReleaseComponent needs to unsubscribe, and 0 stands for no subscription.
  return point->Advise(static_cast<ICpcDiscoverClientEvents*>(this), &m_dwAdviseCookie);
}

// This method and Search use the component pointer unchecked, so _Initialize must have succeeded
// first.
HRESULT CCpcDiscoverClient::SetDeviceDDLUrl(const wchar_t* url) {
  console_printf("%s(): Line: %d\n\n", "CCpcDiscoverClient::SetDeviceDDLUrl", 204);
  return m_spDiscoverClient->SetDeviceDDLUrl(url);
}

HRESULT CCpcDiscoverClient::Search(int interval) { return m_spDiscoverClient->Search(interval); }

int CCpcDiscoverClient::threadFunction(int parameter) {
  console_printf("%s(): thread id: %d, parameter: %d\n", "CCpcDiscoverClient::threadFunction",
                 static_cast<int>(win32::GetCurrentThreadId()), parameter);
  if (parameter != 1) return 1;
  DoRpDiscovery();
  return 0;
}

void CCpcDiscoverClient::DoRpDiscovery() {
  m_nSearchInterval.store(2000);
  for (;;) {
    // A failed search is logged and tried again after the usual pause; it does not end the thread.
    if (FAILED(Search(m_nSearchInterval.load()))) {
      log_printf(LOG_ERROR, "%s(): Line: %d: 'Search()' failed!\n", "CCpcDiscoverClient::DoRpDiscovery", 50);
    }
    if (WaitForStop(0)) return;
    int interval = m_nSearchInterval.load();
    // With the interval at 2000, the next search follows after 2010 ms while nothing is found and
    // after 6000 ms once a report has come in.
    if (WaitForStop(m_bFound.load() ? 3 * interval : interval + 10)) return;
  }
}

bool CCpcDiscoverClient::WaitForStop(int milliseconds) {
  std::unique_lock lock(m_stopLock);
  // The predicate is tested before sleeping and after each wake-up, so a stop requested earlier
  // returns true at once and a spurious wake-up does not end the pause.
  return m_stopSignal.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_stopRequested; });
}

const char* CCpcDiscoverClient::StopDiscoveryThread() {
  {
    // Setting the flag under the lock keeps the notification from falling between the waiting
    // thread's test and its sleep, where it would be lost until the pause ran out.
    std::lock_guard lock(m_stopLock);
    m_stopRequested = true;
  }
  m_stopSignal.notify_all();
  bool ended = threads::Current()->WaitForThread(m_hThread, INFINITE) == WAIT_OBJECT_0;
  threads::Current()->CloseThread(m_hThread);
  m_hThread = nullptr;
  return ended ? "OK" : "Failed!!";
}

void CCpcDiscoverClient::ReleaseComponent() {
  // A second call finds a null pointer or a zero cookie and skips this block, as when the
  // destructor follows Uninitialize.
  if (m_spDiscoverClient && m_dwAdviseCookie != 0) {
    com::ComPtr<IConnectionPointContainer> container;
    com::ComPtr<IConnectionPoint> point;
    // Unadvise waits for an event in progress, a re-provisioning included.
    if (SUCCEEDED(m_spDiscoverClient.As(&container)) &&
        SUCCEEDED(container->FindConnectionPoint(ICpcDiscoverClientEvents::kIid, point.put()))) {
      point->Unadvise(m_dwAdviseCookie);
    }
    m_dwAdviseCookie = 0;
  }
  m_spDiscoverClient.Reset();
}

int CCpcDiscoverClient::Uninitialize() {
  console_printf("%s(): Line: %d\n\n", "CCpcDiscoverClient::Uninitialize", 84);
  // Set before anything is waited for, so that a report held up at m_reprovisionLock starts no
  // re-provisioning when it gets the lock.
  m_closing.store(true);
  if (m_hThread != nullptr) {
    console_printf("%s(): Terminate Discovery Thread rc: %s\n", "CCpcDiscoverClient::Uninitialize",
                   StopDiscoveryThread());
  }
  // The thread must have ended by now, because Search would otherwise use the pointer that is
  // reset here.
  ReleaseComponent();
  { std::lock_guard wait(m_reprovisionLock); }
  return 0;
}

HRESULT CCpcDiscoverClient::OnFound(ICpcDiscoverResponse* pICpcDiscoverResponse) {
  console_printf("%s(): pICpcDiscoverResponse: 0x%p\n", "CCpcDiscoverClient::OnFound",
                 static_cast<void*>(pICpcDiscoverResponse));
  if (pICpcDiscoverResponse != nullptr) {
    SAFEARRAY* device_mac = nullptr;
    SAFEARRAY* local_mac = nullptr;
    BYTE device_address[4] = {};
    BYTE local_address[4] = {};
    BSTR ddl_url = nullptr;
    BSTR host_name = nullptr;
    pICpcDiscoverResponse->get_DeviceMacAddress(&device_mac);
    HRESULT device_hr = pICpcDiscoverResponse->get_DeviceIPv4Address(device_address);
    pICpcDiscoverResponse->get_DeviceDDLUrl(&ddl_url);
    pICpcDiscoverResponse->get_DeviceHostName(&host_name);
    pICpcDiscoverResponse->get_LocalMacAddress(&local_mac);
    HRESULT local_hr = pICpcDiscoverResponse->get_LocalIPv4Address(local_address);
    // The response is given up after the last getter. The arrays and strings it handed out belong
    // to this method and are freed next, although only the two addresses are used.
    pICpcDiscoverResponse->Release();
    if (device_mac != nullptr) SafeArrayDestroy(device_mac);
    if (local_mac != nullptr) SafeArrayDestroy(local_mac);
    SysFreeString(ddl_url);
    SysFreeString(host_name);

    // A report whose addresses cannot be read says nothing about where the
    // base unit is.
    if (FAILED(device_hr) || FAILED(local_hr)) {
      log_printf(LOG_ERROR, "%s(): reading the report's addresses failed (hr: 0x%08X, 0x%08X)! Report ignored.\n",
                 "CCpcDiscoverClient::OnFound", static_cast<unsigned>(device_hr), static_cast<unsigned>(local_hr));
      // Returning here leaves m_bFound untouched, so an unreadable report does not slow the search
      // down.
      return S_OK;
    }

    wchar_t bu_address[128];
    wchar_t nic_address[128];
    format_ipv4(device_address, bu_address, 128);
    format_ipv4(local_address, nic_address, 128);

    // Held through BuDiscoveryEvent. If two reports carry the same new address, the second waits,
    // then finds that address already stored and does nothing unless a new file has arrived.
    std::lock_guard one_at_a_time(m_reprovisionLock);
    if (!m_closing.load()) {
      bool changed;
      {
        // A separate lock, held only briefly, lets BaseUnitAddress and InterfaceAddress answer
        // while a re-provisioning runs.
        std::lock_guard lock(m_addressLock);
        changed = std::wcscmp(bu_address, m_wcBuIpAddr) != 0;
      }
      // Taken before the provisioning file is read, so that a file posted
      // during the re-provisioning raises the flag anew.
      bool new_pdl = g_newPdlReceived.exchange(0) != 0;
      // A different local interface alone is no reason: the same base unit seen on another NIC
      // leaves both stored addresses as they are.
      if (changed || new_pdl) {
        log_wprintf(LOG_DEBUG, L"Found Response Point Base Unit at IPAddr: %ws\n", bu_address);
        log_wprintf(LOG_DEBUG, L"BU Response was received on Local NIC   : %ws\n", nic_address);
        {
          std::lock_guard lock(m_addressLock);
          std::wcscpy(m_wcBuIpAddr, bu_address);
          std::wcscpy(m_wcNicIpAddr, nic_address);
        }
        BuDiscoveryEvent(bu_address, nic_address);
      }
    }
  }
  // Also reached when the address is unchanged or the client is closing; it lengthens the search
  // pause to three intervals.
  m_bFound.store(true);
  return S_OK;
}

HRESULT CCpcDiscoverClient::OnIgnoredEvent() { return S_OK; }

HRESULT CCpcDiscoverClient::OnFoundReset() {
  // The shorter pause applies from the next wait; one already running is not cut short.
  m_bFound.store(false);
  return S_OK;
}

HRESULT CCpcDiscoverClient::OnError(HRESULT) {
  console_printf("%s(): Line: %d\n\n", "CCpcDiscoverClient::OnError", 379);
  return S_OK;
}

std::wstring CCpcDiscoverClient::BaseUnitAddress() {
  // The string is built while the lock is held, so a caller cannot see a half-written address.
  std::lock_guard lock(m_addressLock);
  return m_wcBuIpAddr;
}

std::wstring CCpcDiscoverClient::InterfaceAddress() {
  std::lock_guard lock(m_addressLock);
  return m_wcNicIpAddr;
}
