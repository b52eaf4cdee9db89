/*
 * Serves the receive and the transmit half of an endpoint with one set of helpers and two ready
 * states, INITIAL and OUT_OF_SERVICE. Events come in through processEvent_i, and a handler reports
 * its result by the out state name and the returned bool. Requests are answered either through the
 * endpoint's callback or through the status callback that a streaming request carries. The half's
 * data sits in its direction machine, while the bus device handle belongs to the endpoint and is
 * shared by both halves, so configuring one half has to respect what the other is using.
 */
#include "PSTNMediaEptSMStates.h"

#include <quorvel/TraceScope.h>

#include "PSTNMediaEngineImpl.h"
#include "PSTNMediaEngineImplPeerData.h"
#include "PSTNMediaEptSMDirSM.h"
#include "kestralon/infra/Assertion.h"
#include "kestralon/infra/BasicEvent.h"
#include "kestralon/media/MediaEvents.h"

namespace Quorvel {

// ---- State ----------------------------------------------------------------

PSTNMediaEptSM::State::State(DirSM& in_dirSM) : m_dirSM(in_dirSM) {}

PSTNMediaEptSM::State::~State() {}

// Marking goes through m_pNotifiable, which has to be set by the time an event is handled; without
// it the event is reported by the assertion and stays unmarked.
void PSTNMediaEptSM::State::notifyEventNotProcessed() {
  if (m_pNotifiable == nullptr) {
    Assertion(false, "! m_pNotifiable.isNull()", &m_dirSM.getLogger(), "StateMachineWithEventQueue", __LINE__);
    return;
  }
  m_pNotifiable->notifyUnprocessedEvent();
}

void PSTNMediaEptSM::State::enqueueUnprocessedEvent(const CloneableEvent* in_pEvent) {
  QUORVEL_LOG_DEBUG(m_dirSM.getLogger(), *in_pEvent << " unprocessed, enqueueing.");
  notifyEventNotProcessed();
}

// Returning true without marking the event is what consumes it: it is not offered again, unlike
// one passed to queued().
bool PSTNMediaEptSM::State::logUnexpectedEvent(const CloneableEvent& in_event) {
  m_dirSM.logUnexpectedEvent(in_event, getName());
  return true;
}

// The class is tested before the number because media events have a getType of their own, whose
// values must not be read as basic event types.
bool PSTNMediaEptSM::State::isOutOfServiceRequest(const CloneableEvent& in_event) {
  const BasicEvent::Evt* pBasicEvent = dynamic_cast<const BasicEvent::Evt*>(&in_event);
  if (!pBasicEvent)
    return false;
  const int type = pBasicEvent->getType();
  return type == BasicEvent::GO_OUT_OF_SERVICE || type == BasicEvent::OUT_OF_SERVICE_NOW;
}

bool PSTNMediaEptSM::State::queued(const CloneableEvent& in_event) {
  enqueueUnprocessedEvent(&in_event);
  return true;
}

// The local counted pointer keeps the callback alive for the whole call, even if the endpoint
// drops its own reference meanwhile. startCompleted and stopCompleted do the same.
bool PSTNMediaEptSM::State::configureCompleted(int in_status) {
  CountedObjPtr<MediaEndpointCallback, ReferenceCount> pCallback = m_dirSM.m_eptSM.m_pCallback;
  return pCallback.isNull() || pCallback->configureCompleted(m_dirSM.getDirection(), in_status);
}

bool PSTNMediaEptSM::State::startCompleted(int in_status) {
  CountedObjPtr<MediaEndpointCallback, ReferenceCount> pCallback = m_dirSM.m_eptSM.m_pCallback;
  return pCallback.isNull() || pCallback->startCompleted(m_dirSM.getDirection(), in_status);
}

bool PSTNMediaEptSM::State::stopCompleted(int in_status) {
  CountedObjPtr<MediaEndpointCallback, ReferenceCount> pCallback = m_dirSM.m_eptSM.m_pCallback;
  return pCallback.isNull() || pCallback->stopCompleted(m_dirSM.getDirection(), in_status);
}

// Unlike refuseRequest, this stores the request's callback in the direction machine before
// reporting, replacing one saved earlier. A half that still owes an answer through the saved
// callback needs refuseRequest instead.
bool PSTNMediaEptSM::State::refuseInMemoryRequest(const CloneableEvent& in_event) {
  const InMemoryStartStopEventImpl* pRequest = dynamic_cast<const InMemoryStartStopEventImpl*>(&in_event);
  if (!pRequest)
    return true;
  m_dirSM.m_pInMemoryDevCallback = pRequest->getOpStatusCallback();
  return m_dirSM.reportInMemoryDevOpFailure();
}

// A configuration is recognised by class first, since it is a MediaEvent too; START and STOP are
// then told apart by type. Other media events get no answer, and what the callback returns is
// ignored because the request has failed either way.
void PSTNMediaEptSM::State::refuseEndpointRequest(DirSM& in_dirSM, const CloneableEvent& in_event) {
  const MediaEvent* pMediaEvent = dynamic_cast<const MediaEvent*>(&in_event);
  CountedObjPtr<MediaEndpointCallback, ReferenceCount> pCallback = in_dirSM.m_eptSM.m_pCallback;
  if (!pMediaEvent || pCallback.isNull())
    return;
  const MediaEndpoint::Direction direction = in_dirSM.getDirection();
  if (dynamic_cast<const EptConfigMediaEvent*>(pMediaEvent))
    pCallback->configureCompleted(direction, 1);
  else if (pMediaEvent->getType() == MediaEvent::START)
    pCallback->startCompleted(direction, 1);
  else if (pMediaEvent->getType() == MediaEvent::STOP)
    pCallback->stopCompleted(direction, 1);
}

void PSTNMediaEptSM::State::refuseRequest(DirSM& in_dirSM, const CloneableEvent& in_event) {
  refuseEndpointRequest(in_dirSM, in_event);
  // The request's own callback: one the half saved earlier stays saved.
  if (const auto* pRequest = dynamic_cast<const InMemoryStartStopEventImpl*>(&in_event)) {
    CountedObjPtr<OpStatusCallback, ReferenceCount> pStatus = pRequest->getOpStatusCallback();
    if (!pStatus.isNull())
      pStatus->opFailure();
  }
}

OpStatusCallback* PSTNMediaEptSM::State::newDeviceStopCallback(DirSM& in_dirSM) {
  PSTNMediaEptSM& eptSM = in_dirSM.m_eptSM;
  // The engine binds a callback to whatever its endpoint proxy's slot holds:
  // only ask while that is still this endpoint.
  const CountedObjPtr<EventProcessor<CloneableEvent>, ReferenceCount> pBound = eptSM.m_proxyData.getObject();
  if (pBound.get() == static_cast<EventProcessor<CloneableEvent>*>(&eptSM)) {
    if (OpStatusCallback* pCallback = eptSM.getInMemoryMediaDeviceCallback(in_dirSM.getDirection()))
      return pCallback;
  }
  // Reached when the slot holds something else and also when the engine returns null. The device
  // still gets a valid callback, but this one posts no completion event to the half.
  return new UnwatchedStopStatus;
}

UnwatchedStopStatus::~UnwatchedStopStatus() {}

// ---- INITIAL --------------------------------------------------------------

PSTNMediaEptSM::InitialState::InitialState(DirSM& in_dirSM) : State(in_dirSM) {}

// Clearing the flag on entry makes the next configuration decide afresh whether in-memory
// streaming applies.
void PSTNMediaEptSM::InitialState::entryAction(const CloneableEvent&, std::string& out_stateName) {
  m_dirSM.m_bInMemoryPeerDataSent = false;
  out_stateName = NAME;
}

// A request that comes too early waits: a START before the configuration is queued, the
// configuration moves the half to STOPPED, and the START is then offered again there.
bool PSTNMediaEptSM::InitialState::processEvent_i(const CloneableEvent& in_event, std::string& out_stateName) {
  QUORVEL_TRACE_SCOPE(m_dirSM.getLogger(), "InitialState::processEvent_i");
  out_stateName = NAME;
  if (const EptConfigMediaEvent* pConfigEvent = dynamic_cast<const EptConfigMediaEvent*>(&in_event))
    return configure(*pConfigEvent, out_stateName);
  if (isOutOfServiceRequest(in_event)) {
    out_stateName = OutOfServiceState::NAME;
    return true;
  }
  return queued(in_event);
}

// The configuration is copied first because both following steps read m_config. When the bus step
// fails, the out state is still INITIAL, so a later configuration event can run the whole sequence
// again.
bool PSTNMediaEptSM::InitialState::configure(const EptConfigMediaEvent& in_configEvent, std::string& out_stateName) {
  const MediaEndpointConfig* pConfig = in_configEvent.getConfig();
  if (!pConfig) {
    QUORVEL_LOG_ERROR(m_dirSM.getLogger(), "null config ptr. Ignoring event.");
    return configureCompleted(1);
  }
  // The event may carry the direction's own m_config; clearing it would then wipe the source
  // before the copy.
  if (pConfig != &m_dirSM.m_config) {
    m_dirSM.m_config.clear();
    m_dirSM.m_config = *pConfig;
  }
  offerInMemoryPeerData();
  // A configuration that needs the bus fails without a bus device: the first
  // start could not be served. The machine stays unconfigured.
  if (!acquireCTBusDevice())
    return configureCompleted(1);
  // Each machine registers its own STOPPED class under this name, so the shared state uses the
  // plain string, which must match their NAME.
  out_stateName = "STOPPED";
  return configureCompleted(0);
}

void PSTNMediaEptSM::InitialState::offerInMemoryPeerData() {
  PSTNMediaEptSM& eptSM = m_dirSM.m_eptSM;
  if (!eptSM.m_pEngine->m_pMediaDevFactory->usesDevice(IN_MEMORY_MEDIA_DEVICE, m_dirSM.m_config))
    return;
  CountedObjPtr<MediaEndpointCallback, ReferenceCount> pCallback = eptSM.m_pCallback;
  if (!pCallback.isNull()) {
    const bool bSent = pCallback->sendPeerData(
        m_dirSM.getDirection(),
        new PSTNMediaEngineImpl::InMemoryMediaDriverPeerData(*(eptSM.m_pEngine), m_dirSM.getCallId(), eptSM.m_uiIndex));
    Assertion(bSent,
              "eptSM.m_pCallback-> sendPeerData (getDirection(), new PSTNMediaEngineImpl:: "
              "InMemoryMediaDriverPeerData(*(eptSM.m_pEngine), m_dirSM.getCallId(), eptSM.m_uiIndex))",
              &m_dirSM.getLogger(), __FILE__, __LINE__);
  }
  // True means that the configuration uses in-memory streaming, even when no callback was there to
  // take the data.
  m_dirSM.m_bInMemoryPeerDataSent = true;
}

// Suppose the transmit half listens on device A and the receive half is now configured: a newly
// acquired B is let go, A stays in the handle, and the timeslot sent to the peer is A's.
bool PSTNMediaEptSM::InitialState::acquireCTBusDevice() {
  PSTNMediaEptSM& eptSM = m_dirSM.m_eptSM;
  // The endpoint has one bus device handle: while a half uses the device it
  // holds, no configuration takes that device away.
  const bool bInUse = eptSM.m_pRxSM->isUsingCTBusDevice() || eptSM.m_pTxSM->isUsingCTBusDevice();
  if (!eptSM.m_pEngine->m_pMediaDevFactory->usesDevice(CTBUS_MEDIA_DEVICE, m_dirSM.m_config)) {
    if (!bInUse)
      eptSM.m_hCTBusDevice.setNull();
    QUORVEL_LOG_DEBUG(m_dirSM.getLogger(), "did NOT acquire a CTBus device");
    return true;
  }
  MediaDeviceHandle<CTBusMediaDevice> hAcquired = eptSM.m_pEngine->getCTBusMediaDevice(m_dirSM.m_config);
  if (hAcquired.isNull()) {
    // What the endpoint holds stays.
    QUORVEL_LOG_DEBUG(m_dirSM.getLogger(), "did NOT acquire a CTBus device");
    return false;
  }
  QUORVEL_LOG_DEBUG(m_dirSM.getLogger(), "acquired a CTBus device");
  // In use, the held device stays and serves this half too; the new one goes
  // unused.
  if (!bInUse || eptSM.m_hCTBusDevice.isNull())
    eptSM.m_hCTBusDevice = hAcquired;
  const MediaEndpoint::Direction direction = m_dirSM.getDirection();
  if (direction == MediaEndpoint::RX_DIRECTION || direction == MediaEndpoint::RXTX_DIRECTION)
    sendRxTimeslot();
  return true;
}

// Needs a non-null bus handle, which acquireCTBusDevice has just filled or kept. A failure here is
// reported but does not fail the configuration.
void PSTNMediaEptSM::InitialState::sendRxTimeslot() {
  PSTNMediaEptSM& eptSM = m_dirSM.m_eptSM;
  unsigned uiRxTimeslot = 0;
  const bool bRead = eptSM.m_hCTBusDevice->getRxTimeslot(uiRxTimeslot);
  Assertion(bRead, "eptSM.m_hCTBusDevice-> getRxTimeslot(uiRxTimeslot)", &m_dirSM.getLogger(), __FILE__,
            __LINE__);
  // Whatever the variable holds then may be another call's timeslot.
  if (!bRead)
    return;
  QUORVEL_LOG_DEBUG(m_dirSM.getLogger(), "Sending Rx timeslot " << uiRxTimeslot << " to peer");
  CountedObjPtr<MediaEndpointCallback, ReferenceCount> pCallback = eptSM.m_pCallback;
  if (pCallback.isNull())
    return;
  const bool bSent = pCallback->sendPeerData(MediaEndpoint::RX_DIRECTION, new CTBusPeerData(uiRxTimeslot));
  Assertion(bSent, "eptSM.m_pCallback-> sendPeerData(MediaEndpoint::RX_DIRECTION, new CTBusPeerData (uiRxTimeslot))",
            &m_dirSM.getLogger(), __FILE__, __LINE__);
}

// ---- OUT_OF_SERVICE -------------------------------------------------------

PSTNMediaEptSM::OutOfServiceState::OutOfServiceState(DirSM& in_dirSM) : State(in_dirSM) {}

// callEnd is virtual: for the receive half it also stops and drops the tone detector.
void PSTNMediaEptSM::OutOfServiceState::entryAction(const CloneableEvent&, std::string& out_stateName) {
  out_stateName = NAME;
  m_dirSM.callEnd();
}

// Events that are neither media nor streaming requests, such as a late stop completion or a
// repeated out-of-service request, come back true from refuseInMemoryRequest and are simply
// consumed.
bool PSTNMediaEptSM::OutOfServiceState::processEvent_i(const CloneableEvent& in_event, std::string& out_stateName) {
  out_stateName = NAME;
  if (const MediaEvent* pMediaEvent = dynamic_cast<const MediaEvent*>(&in_event))
    return processMediaEvent_i(*pMediaEvent);
  return refuseInMemoryRequest(in_event);
}

bool PSTNMediaEptSM::OutOfServiceState::processMediaEvent_i(const MediaEvent& in_mediaEvent) {
  // A configuration that waited in the queue (the half was configured
  // already) is owed an answer like any other request.
  if (dynamic_cast<const EptConfigMediaEvent*>(&in_mediaEvent))
    return configureCompleted(1);
  // Nothing runs any more, so a stop is already fulfilled while a start cannot be. A START queued
  // during STREAMING_STOPPING_OOS is thus answered with 1 once it is offered here, and a STOP with
  // 0.
  switch (in_mediaEvent.getType()) {
  case MediaEvent::START:
    return startCompleted(1);
  case MediaEvent::STOP:
    return stopCompleted(0);
  default:
    return true;
  }
}

} // namespace Quorvel
