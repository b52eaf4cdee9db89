#pragma once

#include <quorvel/MediaEngEptProxy.h>

#include "PSTNMediaEngineImpl.h"
#include "kestralon/infra/CachedLLLogger.h"
#include "kestralon/infra/StaticMemAllocator.h"

namespace Quorvel {

// The endpoint the gateway holds. Lifecycle: made by newEngineEndpoint on
// the gateway's thread, which also queues the creation of the endpoint;
// bound to its endpoint state machine on the engine thread. Owned and
// destroyed by the gateway, on any thread: the destructor queues the
// release (ProxyDtor_MO) and only then gives its identifier back, so that a
// proxy reusing the identifier is bound after this one is unbound. It owns
// its held object and a copy of the engine's logger; it never touches engine
// state itself.
class PSTNMediaEngineImpl::EptProxy : public MediaEngEptProxy<MediaPeerData>,
                                      public ObjectWithLogger<CachedLLLogger> {
public:
  QUORVEL_TAGGED_ALLOCATION("PSTNMediaEngineImpl::EptProxy")
  EptProxy(MediaEndpointSpec* in_pHeld, const char* in_szIgnored, IDGenerator& io_generator,
           ACE_Activation_Queue& io_queue, TaskObjectContainer<EventProcessor<CloneableEvent>>* in_pContainer,
           PSTNMediaEngineImpl* in_pEngine);
  ~EptProxy() override;

  // The creation was refused: nothing is ever bound under the identifier.
  void creationRefused() { m_bCreationQueued = false; }

protected:
  // What the gateway posts is taken only while the engine takes requests.
  bool enqueueEventRequest(ACE_Method_Request* in_pRequest, const char* in_name) override;

private:
  PSTNMediaEngineImpl* m_pEngine;
  bool m_bCreationQueued = true;
};

// Stands for an endpoint whose creation failed, so that the gateway hears of
// every configuration, start and stop it asks for: each is answered through
// the endpoint callback with failure, in each direction it concerns.
// Lifecycle: engine thread only; bound under the proxy's identifier in place
// of a state machine, and held by the engine as well, so that the pool never
// takes it for a spare; dropped with its callback when the proxy is
// released.
class PSTNMediaEngineImpl::RefusedEndpoint : public EventProcessor<CloneableEvent> {
public:
  explicit RefusedEndpoint(const CountedObjPtr<MediaEndpointCallback, ReferenceCount>& in_pCallback)
      : m_pCallback(in_pCallback) {}
  ~RefusedEndpoint() override {}
  bool processEvent(const CloneableEvent& in_event) override;

private:
  enum Request { CONFIGURE_REQUEST, START_REQUEST, STOP_REQUEST, OTHER_REQUEST };
  bool answer(Request in_request, MediaEndpoint::Direction in_direction);
  CountedObjPtr<MediaEndpointCallback, ReferenceCount> m_pCallback;
};

} // namespace Quorvel
