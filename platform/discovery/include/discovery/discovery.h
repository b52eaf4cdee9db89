// The base-unit discovery component: a COM class that looks for the Response
// Point base unit over UDP and reports it to its subscribers.
//
// Create it with CoCreateInstance(CLSID_CpcDiscoverClient, ...,
// CLSCTX_INPROC_SERVER, ICpcDiscoverClient::kIid, ...); subscribe an
// ICpcDiscoverClientEvents implementation at the connection point that
// IConnectionPointContainer gives for ICpcDiscoverClientEvents::kIid.
// Events come on one thread of the component's own, one after the other, in
// the order of the datagrams; Unadvise and the last Release wait for an event
// in progress (unless called from inside the event). At most 16 events wait
// for delivery: datagrams that come while 16 wait are dropped (one line on
// standard error for each run of drops).
//
// A report's addresses are those the datagram came from and arrived at. A
// FOUND whose "base-unit-ip" or "interface-ip" names another address is
// reported as OnError(E_ACCESSDENIED), a malformed value as
// OnError(E_INVALIDARG).
//
// Settings, read when the component is created:
//   ORVA_BASE_UNIT_ADDRESS  where Search sends to, default 127.0.0.1
//   ORVA_BASE_UNIT_PORT     its UDP port, default 48888
//   ORVA_DISCOVERY_ADDRESS  local address the component listens on (port
//                           chosen by the system), default 0.0.0.0
#pragma once

#include "com/com.h"

// One report of the base unit. The addresses are four bytes in network
// order as held in memory; the arrays and strings handed out belong to the
// caller (SafeArrayDestroy, SysFreeString).
struct ICpcDiscoverResponse : IUnknown {
  static constexpr IID kIid = {0x7C2D51A8, 0x3E0B, 0x4F52, {0x9A, 0x61, 0x2B, 0xD4, 0x0E, 0x77, 0xC1, 0x3F}};

  // S_OK with the local interface's hardware address (VT_UI1 vector, maybe
  // empty); E_POINTER for null.
  virtual HRESULT get_LocalMacAddress(SAFEARRAY** address) = 0;
  // S_OK with the local interface's IPv4 address; E_POINTER for null.
  virtual HRESULT get_LocalIPv4Address(BYTE address[4]) = 0;
  // S_OK with the base unit's hardware address; E_POINTER for null.
  virtual HRESULT get_DeviceMacAddress(SAFEARRAY** address) = 0;
  // S_OK with the base unit's IPv4 address; E_POINTER for null.
  virtual HRESULT get_DeviceIPv4Address(BYTE address[4]) = 0;
  // S_OK with the base unit's host name (maybe empty); E_POINTER for null;
  // E_OUTOFMEMORY.
  virtual HRESULT get_DeviceHostName(BSTR* name) = 0;
  // S_OK with the device description URL the report refers to; as above.
  virtual HRESULT get_DeviceDDLUrl(BSTR* url) = 0;
};

// What the component reports to a subscriber. Each call returns S_OK.
struct ICpcDiscoverClientEvents : IUnknown {
  static constexpr IID kIid = {0x21ECC7CC, 0x1F73, 0x4DB1, {0x87, 0x4B, 0x57, 0xE2, 0x38, 0x8E, 0x7F, 0xC3}};

  // The base unit answered or announced itself. The subscriber receives one
  // reference to the report and releases it.
  virtual HRESULT OnFound(ICpcDiscoverResponse* pICpcDiscoverResponse) = 0;
  // A datagram came that the component does not act on.
  virtual HRESULT OnIgnoredEvent() = 0;
  // The base unit withdrew itself.
  virtual HRESULT OnFoundReset() = 0;
  // Something went wrong: a malformed datagram, a failed receive, or an
  // error the base unit reported; error says what.
  virtual HRESULT OnError(HRESULT error) = 0;
};

// The component's main interface.
struct ICpcDiscoverClient : IUnknown {
  static constexpr IID kIid = {0x3F847C2E, 0xB3BC, 0x40A6, {0x80, 0x02, 0xBE, 0xCE, 0x75, 0x52, 0xB5, 0x3B}};

  // Sends one search datagram to the base unit: S_OK when it was sent,
  // E_FAIL when the send failed, E_INVALIDARG for an interval below 0.
  virtual HRESULT Search(LONG interval_ms) = 0;
  // Slots that this component does not offer: E_NOTIMPL.
  virtual HRESULT UnusedSlot2() = 0;
  virtual HRESULT UnusedSlot3() = 0;
  virtual HRESULT UnusedSlot4() = 0;
  // Sets the device description URL that searches carry: S_OK;
  // E_POINTER for null; E_OUTOFMEMORY.
  virtual HRESULT SetDeviceDDLUrl(const OLECHAR* url) = 0;
  virtual HRESULT UnusedSlot6() = 0;
  virtual HRESULT UnusedSlot7() = 0;
  virtual HRESULT UnusedSlot8() = 0;
  // Keeps an option word; no option is defined (the agent passes 0): S_OK.
  virtual HRESULT SetOptions(LONG options) = 0;
};

// The component's class; defined with its registration in the class table.
extern const CLSID CLSID_CpcDiscoverClient;
