#pragma once

#include <cstdint>
#include <string>

#include <quorvel/CountedObjPtr.h>
#include <quorvel/TaskObjectProxy.h>

#include "kestralon/gateway/GatewayInterfaces.h"
#include "kestralon/infra/Logger.h"
#include "kestralon/infra/Object.h"

namespace Quorvel {

class PSTNMediaEngineImpl;
class OpStatusCallback;

// The media state machine of one PSTN endpoint, pooled by the engine.
// Thread: the engine thread only; no locks. Reached through the endpoint's
// proxies and the engine, never directly from other threads.
// Hooks: the pool constructs it once; initialize binds it to an endpoint and
// resets both direction machines into their initial state; processEvent routes
// every event by its media direction; reset (at the endpoint's release) drops
// what the endpoint held; the pool deletes it.
// Ownership: it owns its receive and transmit machines and, through a plain
// count, the endpoint callback handed to initialize; the device handles hold
// their devices with the thread-safe count.
class PSTNMediaEptSM : public EventProcessor<CloneableEvent>, public ObjectWithLogger<CallLogger> {
public:
  using ProxyData = TaskObjectProxy<EventProcessor<CloneableEvent>>::ProxyData;

  class State;
  class DirSM;
  // The shared states, and the receive machine with its states.
  class InitialState;
  class OutOfServiceState;
  class RxSM;
  class RxState;
  class RxStoppedState;
  class RxEptStartedState;
  class RxStreamingState;
  class RxStreamingStoppingState;
  class RxStreamingStoppingOOSState;
  class RxStreamingStoppedState;
  // The transmit machine and its states.
  class TxSM;
  class TxStoppedState;
  class TxListeningCTBusState;
  class TxFakeStreamingStartedState;
  class TxStreamingEptStartedState;
  class TxStreamingStoppingEptStoppingState;
  class TxStreamingStoppingEptStartedState;
  class TxFakeEptStartedState;
  class TxStreamingStoppingOOSState;

  PSTNMediaEptSM();
  ~PSTNMediaEptSM() override;

  // False, keeping the previous binding, without an engine or without its
  // device factory; the callback then stays with its caller (the engine
  // answers the endpoint's requests through it until the proxy is released).
  bool initialize(PSTNMediaEngineImpl* in_pEngine, const char* in_szCallId, uint32_t in_uiIndex,
                  MediaEndpointCallback* in_pCallback, const ProxyData& in_proxyData);
  bool processEvent(const CloneableEvent& in_event) override;
  // The engine's out-of-service requests, built here and processed at once:
  // type 2 stops what streams first, type 3 leaves at once. Results are
  // those of processEvent.
  bool processBasicEvtType2();
  bool processBasicEvtType3();
  void reset();
  bool isInFinalState() const;
  // A new operation-status proxy bound to this endpoint and the direction,
  // owned by the caller; null when the engine gives none.
  OpStatusCallback* getInMemoryMediaDeviceCallback(MediaEndpoint::Direction in_direction);
  uint32_t getIndex() const { return m_uiIndex; }
  const std::string& getCallId() const { return m_strCallId; }

  PSTNMediaEngineImpl* m_pEngine;
  std::string m_strCallId;
  uint32_t m_uiIndex;
  CountedObjPtr<MediaEndpointCallback, ReferenceCount> m_pCallback;
  ProxyData m_proxyData;
  DirSM* m_pRxSM;
  DirSM* m_pTxSM;
  MediaDeviceHandle<CTBusMediaDevice> m_hCTBusDevice;
  // Shared by the two directions: holds a device exactly when the count of
  // holding directions is above zero.
  MediaDeviceHandle<InMemoryMediaDevice> m_hInMemoryDevice;
  uint32_t m_uiInMemoryDevRefCount;
};

// The file logger of the endpoint state machines.
const Logger& getPSTNMediaEptSMLogger();

} // namespace Quorvel
