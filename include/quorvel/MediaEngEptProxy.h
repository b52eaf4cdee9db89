#pragma once

// The endpoint proxy of an engine whose endpoints take peer data of type T.

#include <quorvel/MediaEngineEndpoint.h>
#include <quorvel/TaskObjectProxy.h>

#include "kestralon/media/MediaEvents.h"
#include "kestralon/media/MediaProxies.h"

namespace Quorvel {

// Lifecycle: made and destroyed on whatever thread owns the endpoint; every
// operation that reaches the endpoint is posted as an event to the object
// bound under the proxy's identifier, on the engine's thread, in call order.
// The proxy owns its held object; what it posts belongs to the queue.
template <class T>
class MediaEngEptProxy : public virtual MediaEngineEndpoint<T>, public MediaEngEptProxyNoT {
public:
  // Peer data posted through the proxy: a clone of the caller's object,
  // deleted with the event. The event's own target stays empty: the method
  // object that carries it knows where it goes.
  class PeerDataProxyEvt : public ProxyEvent<EventProcessor<MediaEvent>>, public SendPeerDataEvent {
  public:
    PeerDataProxyEvt(MediaEndpoint::Direction in_direction, const T& in_peerData)
        : ProxyEvent<EventProcessor<MediaEvent>>(typename ProxyEvent<EventProcessor<MediaEvent>>::ProxyData()),
          SendPeerDataEvent(in_direction, in_peerData) {}
    PeerDataProxyEvt(const PeerDataProxyEvt& in_other)
        : Object(), OutputStreamable(), EventIf(), EventWithMediaDirection(), Cloneable(), CloneableEvent(),
          MediaEvent(), ProxyEvent<EventProcessor<MediaEvent>>(in_other.getTarget()), SendPeerDataEvent(in_other) {}
    ~PeerDataProxyEvt() override {}
    Cloneable* clone() const override { return new PeerDataProxyEvt(*this); }
  };

  MediaEngEptProxy(MediaEndpointSpec* in_pHeld, const char* in_szName, IDGenerator& io_generator,
                   ACE_Activation_Queue& io_queue, TaskObjectContainer<EventProcessor<CloneableEvent>>* in_pContainer)
      : MediaEngEptProxyNoT(in_pHeld, in_szName, io_generator, io_queue, in_pContainer) {}
  ~MediaEngEptProxy() override {}

  // The caller keeps its object; true when the event was queued.
  bool sendPeerData(MediaEndpoint::Direction in_direction, const T& in_peerData) override {
    return this->enqueueEvent(new PeerDataProxyEvt(in_direction, in_peerData), "MediaEngEptProxy::sendPeerData");
  }
};

} // namespace Quorvel
