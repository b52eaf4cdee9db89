#pragma once

#include "PSTNMediaEngineImpl.h"
#include "kestralon/infra/StaticMemAllocator.h"
#include "kestralon/media/MediaProxies.h"

namespace Quorvel {

// The in-memory device of an endpoint as its peer sees it. Lifecycle: made
// by getDevice on the peer's thread, which also queues its binding; bound on
// the engine thread to the endpoint's state machine, which it then keeps out
// of the pool. Owned and destroyed by the peer, on any thread: the destructor
// queues the release (ProxyDtor_MO) and only then gives its identifier back.
// Its start and stop requests reach the bound machine as in-memory streaming
// events; through a proxy whose endpoint was gone they are answered with
// failure (UnboundDevice). One the engine refuses returns false and leaves
// its status callback with the caller.
class PSTNMediaEngineImpl::InMemoryDeviceProxy : public InMemoryMediaDeviceProxy {
public:
  QUORVEL_TAGGED_ALLOCATION("PSTNMediaEngineImpl::InMemoryDeviceProxy")
  InMemoryDeviceProxy(IDGenerator& io_generator, ACE_Activation_Queue& io_queue,
                      TaskObjectContainer<EventProcessor<CloneableEvent>>* in_pContainer,
                      PSTNMediaEngineImpl* in_pEngine);
  ~InMemoryDeviceProxy() override;

  // The lookup was refused: nothing is ever bound under the identifier.
  void lookupRefused() { m_bLookupQueued = false; }

protected:
  // What the peer posts is taken only while the engine takes requests.
  bool enqueueEventRequest(ACE_Method_Request* in_pRequest, const char* in_name) override;

private:
  PSTNMediaEngineImpl* m_pEngine;
  bool m_bLookupQueued = true;
};

// Stands for the device of an endpoint that was gone when its peer asked for
// it, so that the peer hears of every start and stop it sends: each is
// answered opFailure through the request's status callback. Lifecycle:
// engine thread only; bound under the device proxy's identifier and held by
// the engine until the proxy is released.
class PSTNMediaEngineImpl::UnboundDevice : public EventProcessor<CloneableEvent> {
public:
  UnboundDevice() {}
  ~UnboundDevice() override {}
  bool processEvent(const CloneableEvent& in_event) override;
};

} // namespace Quorvel
