/*
 * Turns calls on an endpoint or an in-memory device into events and puts them in the task's queue
 * through enqueueEvent(). The work itself is done later by the object bound to the proxy, so the
 * boolean result speaks of the queueing and not of the outcome. Whatever a request needs travels
 * inside its event.
 */
#include "kestralon/media/MediaProxies.h"

#include "kestralon/media/MediaEvents.h"

namespace Quorvel {

MediaEndpointImpl::~MediaEndpointImpl() = default;

// One stream, whatever the direction; an engine that takes more overrides this.
int MediaEndpointImpl::getCapacity(Direction) { return 1; }

// getHeldPtr() just lends this object, so pointers obtained from it end here. A null one is fine
// to delete.
MediaEngineEndpointImpl::~MediaEngineEndpointImpl() { delete m_pHeld; }

MediaEngEptProxyNoT::MediaEngEptProxyNoT(MediaEndpointSpec* in_pHeld, const char* in_szName, IDGenerator& io_generator,
                                         ACE_Activation_Queue& io_queue,
                                         TaskObjectContainer<EventProcessor<CloneableEvent>>* in_pContainer)
    : MediaEngineEndpointImpl(in_pHeld, in_szName),
      EventProcessorProxy<CloneableEvent>(io_generator, io_queue, in_pContainer) {}

// Bases are destroyed in reverse order: the EventProcessorProxy part goes first, then the endpoint
// part, which deletes the held object.
MediaEngEptProxyNoT::~MediaEngEptProxyNoT() = default;

bool MediaEngEptProxyNoT::configure(Direction in_direction, MediaEndpointConfig* in_pConfig) {
  // The event takes its own copy, so in_pConfig stays the caller's; null travels on as an event
  // without a configuration.
  return enqueueEvent(new EptConfigMediaEvent(in_direction, in_pConfig), "MediaEngEptProxyNoT::configure");
}

bool MediaEngEptProxyNoT::start(Direction in_direction, const MediaCallData& in_callData) {
  return enqueueEvent(new MediaCallDataEventImpl(in_direction, in_callData), "MediaEngEptProxyNoT::start");
}

bool MediaEngEptProxyNoT::stop(Direction in_direction) {
  // A stop has no payload, so the plain event with a direction is enough.
  return enqueueEvent(new MediaEventWithDirImpl(MediaEvent::STOP, in_direction), "MediaEngEptProxyNoT::stop");
}

InMemoryMediaDeviceProxy::InMemoryMediaDeviceProxy(IDGenerator& io_generator, ACE_Activation_Queue& io_queue,
                                                   TaskObjectContainer<EventProcessor<CloneableEvent>>* in_pContainer)
    : EventProcessorProxy<CloneableEvent>(io_generator, io_queue, in_pContainer) {}

InMemoryMediaDeviceProxy::~InMemoryMediaDeviceProxy() = default;

bool InMemoryMediaDeviceProxy::stopPlayback(OpStatusCallback* in_pStatus) {
  // Playback is what the endpoint transmits, hence TX; the record requests use RX. Swapping them
  // would stop the wrong half.
  return enqueueEvent(new InMemoryStopStreamingEvent(MediaEndpoint::TX_DIRECTION, in_pStatus),
                      "InMemoryMediaDeviceProxy::stopPlayback");
}

bool InMemoryMediaDeviceProxy::stopRecord(OpStatusCallback* in_pStatus) {
  return enqueueEvent(new InMemoryStopStreamingEvent(MediaEndpoint::RX_DIRECTION, in_pStatus),
                      "InMemoryMediaDeviceProxy::stopRecord");
}

bool InMemoryMediaDeviceProxy::startPlayback(const CountedObjPtr<InMemoryAudioCallback, TSReferenceCount>& in_pAudio,
                                             OpStatusCallback* in_pStatus) {
  // Carries both callbacks: one for the audio, one for the outcome of the request.
  return enqueueEvent(new InMemoryStartStreamingEvent(MediaEndpoint::TX_DIRECTION, in_pAudio, in_pStatus),
                      "InMemoryMediaDeviceProxy::startPlayback");
}

bool InMemoryMediaDeviceProxy::startRecord(const CountedObjPtr<InMemoryAudioCallback, TSReferenceCount>& in_pAudio,
                                           OpStatusCallback* in_pStatus) {
  return enqueueEvent(new InMemoryStartStreamingEvent(MediaEndpoint::RX_DIRECTION, in_pAudio, in_pStatus),
                      "InMemoryMediaDeviceProxy::startRecord");
}

} // namespace Quorvel
