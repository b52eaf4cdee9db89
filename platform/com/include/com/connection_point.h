// Connection points: how a COM object offers an outgoing (event) interface
// and how a client subscribes its implementation of it. The object that
// raises events implements both interfaces.
#pragma once

#include "com/unknown.h"

struct IConnectionPointContainer;

// One outgoing interface of an object.
struct IConnectionPoint : IUnknown {
  static constexpr IID kIid = {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

  // S_OK with the identifier of the outgoing interface in *iid; E_POINTER
  // for null.
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  // S_OK with a new reference to the object that owns this point in
  // *container; E_POINTER for null.
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
  // Subscribes sink, which must offer the outgoing interface (the point asks
  // it with QueryInterface and keeps that reference until Unadvise): S_OK
  // with a non-zero cookie in *cookie; E_POINTER for null arguments;
  // CONNECT_E_CANNOTCONNECT when sink lacks the interface;
  // CONNECT_E_ADVISELIMIT when no further subscriber is taken.
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  // Ends the subscription of cookie and releases its sink: S_OK;
  // CONNECT_E_NOCONNECTION for a cookie that is not subscribed.
  virtual HRESULT Unadvise(DWORD cookie) = 0;
};

// An object with outgoing interfaces.
struct IConnectionPointContainer : IUnknown {
  static constexpr IID kIid = {0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

  // S_OK with a new reference to the connection point of outgoing interface
  // iid in *point; CONNECT_E_NOCONNECTION (and *point null) when the object
  // has no such interface; E_POINTER for a null point slot.
  virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;
};

inline constexpr IID IID_IConnectionPoint = IConnectionPoint::kIid;
inline constexpr IID IID_IConnectionPointContainer = IConnectionPointContainer::kIid;
