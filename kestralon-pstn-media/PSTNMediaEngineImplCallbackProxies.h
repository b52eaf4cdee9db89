#pragma once

// The callback proxies that the engine hands to devices and tone detectors:
// what they report comes back to the endpoint state machine as an event on
// the engine thread.

#include <cstdint>

#include <quorvel/TaskObjectProxy.h>

#include "PSTNMediaEngineImpl.h"
#include "kestralon/gateway/GatewayInterfaces.h"
#include "kestralon/infra/StaticMemAllocator.h"
#include "kestralon/media/MediaEndpoint.h"
#include "kestralon/media/MediaEvents.h"
#include "kestralon/thread/OpStatusCallback.h"

namespace Quorvel {

// The operation-status callback of one half of an endpoint, handed to a
// device stop. Made and bound on the engine thread by
// getInMemoryMediaDeviceCallback; opSuccess and opFailure run on the device's
// threads and post an EventWithDir carrying the half's direction. Its
// receiver destroys it, on any thread; the destructor queues its release,
// which gives the identifier back and unbinds it on the engine thread.
class PSTNMediaEngineImpl::OpStatusProxy : public OpStatusCallbackProxy {
public:
  // The outcome of the operation, addressed to the proxy, with its direction.
  class EventWithDir : public virtual OpStatusCallbackProxy::Event, public virtual EventWithMediaDirection {
  public:
    QUORVEL_TAGGED_ALLOCATION("EventWithDir")
    EventWithDir(TaskObjectContainer<EventProcessor<CloneableEvent>>* in_pContainer, uint32_t in_objectId,
                 bool in_bSuccess, MediaEndpoint::Direction in_direction);
    EventWithDir(const EventWithDir& in_other);
    ~EventWithDir() override;
    MediaEndpoint::Direction getDirection() const override { return m_direction; }
    Cloneable* clone() const override;

  private:
    MediaEndpoint::Direction m_direction;
  };

  QUORVEL_TAGGED_ALLOCATION("PSTNMediaEngineImpl::OpStatusProxy")
  OpStatusProxy(IDGenerator& io_generator, ACE_Activation_Queue& io_queue,
                TaskObjectContainer<EventProcessor<CloneableEvent>>* in_pContainer,
                MediaEndpoint::Direction in_direction, PSTNMediaEngineImpl* in_pEngine);
  ~OpStatusProxy() override;

  bool opSuccess() override;
  bool opFailure() override;
  MediaEndpoint::Direction getDirection() const { return m_direction; }

private:
  MediaEndpoint::Direction m_direction;
  PSTNMediaEngineImpl* m_pEngine;
};

// The tone-detection callback of an endpoint's receive half, handed to a tone
// detector's start. Made and bound on the engine thread by
// getToneDetectionCallback; toneDetected runs on the detector's threads and
// posts a ToneDetectedEvent. Its receiver destroys it, on any thread; the
// destructor queues its release as for the operation-status proxy.
class PSTNMediaEngineImpl::ToneDetectionCallbackProxy : public ToneDetectionCallback,
                                                        public EventProcessorProxy<CloneableEvent> {
public:
  QUORVEL_TAGGED_ALLOCATION("ToneDetectionCallbackProxy")
  ToneDetectionCallbackProxy(IDGenerator& io_generator, ACE_Activation_Queue& io_queue,
                             TaskObjectContainer<EventProcessor<CloneableEvent>>* in_pContainer,
                             PSTNMediaEngineImpl* in_pEngine);
  ~ToneDetectionCallbackProxy() override;

  bool toneDetected(int32_t in_first, int32_t in_second) override;

private:
  PSTNMediaEngineImpl* m_pEngine;
};

} // namespace Quorvel
