/*
 * Runs recording on the in-memory device and the relay of detected tones for the receive half. A
 * start event leads from stopped to started, where tone detection may begin, and a stream start
 * then asks the device to record. Stopping takes two steps: the stop call only asks, and the
 * device's completion event releases the hold and picks the next state. The states derived from
 * RxState share a filter that handles detected tones before the state's own logic, so tones are
 * relayed without a transition. A stream request's callback is kept in m_pInMemoryDevCallback
 * until it has been answered.
 */
#include "PSTNMediaEptSMRxStates.h"

#include <set>

#include <quorvel/TraceScope.h>

#include "PSTNMediaEngineImpl.h"
#include "kestralon/infra/Assertion.h"
#include "kestralon/infra/BasicEvent.h"
#include "kestralon/infra/Logger.h"
#include "kestralon/media/MediaEvents.h"
#include "kestralon/rtp/RFC2833CustomToneRelay.h"

namespace Quorvel {

namespace {

// The media event that a stopped receive half consumes without a transition.
constexpr int MEDIA_EVENT_CONSUMED_WHEN_STOPPED = 13;

// The tone kind that the post-connect tone detector listens for.
constexpr int POST_CONNECT_TONE_KIND = 2;

const char* const DO_POST_CONNECT_TONE_RELAY = "kestralon.media.PSTNEngine.doPostConnectToneRelay";
const char* const START_RELAY_PREFIX = "PSTNMediaEptSM::RxSM::startPostConnectToneRelay : ";
const char* const STOP_DETECTION_PREFIX = "PSTNMediaEptSM::RxSM::stopToneDetection : ";

// The type of a basic event (the engine's out-of-service requests), or 0.
int basicEventType(const CloneableEvent& in_event) {
  const BasicEvent::Evt* pBasicEvent = dynamic_cast<const BasicEvent::Evt*>(&in_event);
  return pBasicEvent ? pBasicEvent->getType() : 0;
}

} // namespace

// ---- RxSM -----------------------------------------------------------------

PSTNMediaEptSM::RxSM::RxSM(PSTNMediaEptSM& in_eptSM) : DirSM(in_eptSM, MediaEndpoint::RX_DIRECTION) {
  using StatePtr = CountedObjPtr<State, ReferenceCount>;
  // States choose their successor by name, so a name that a handler can put into out_stateName has
  // to belong to a state registered in this constructor.
  StatePtr pInitial(new InitialState(*this));
  setInitialStateName(pInitial->getName());
  setInitialState(pInitial);
  const auto addNormal = [this](State* in_pState) {
    StatePtr pState(in_pState);
    addState(pState->getName(), pState);
  };
  addNormal(new RxStoppedState(*this));
  addNormal(new RxEptStartedState(*this));
  addNormal(new RxStreamingState(*this));
  addNormal(new RxStreamingStoppingState(*this));
  addNormal(new RxStreamingStoppingOOSState(*this));
  addNormal(new RxStreamingStoppedState(*this));
  // Registered as final because PSTNMediaEptSM::isInFinalState looks for the final state type in
  // both halves.
  StatePtr pFinal(new OutOfServiceState(*this));
  addFinalState(pFinal->getName(), pFinal);
}

PSTNMediaEptSM::RxSM::~RxSM() { m_hToneDetector.setNull(); }

const Logger& PSTNMediaEptSM::RxSM::getToneRelayLogger() { return RFC2833CustomToneRelay::getLogger(); }

bool PSTNMediaEptSM::RxSM::processEvent(const CloneableEvent& in_event) {
  // The result is true although nothing is done: for an undirected event the endpoint goes on to
  // the transmit half only if receive returned true.
  if (dynamic_cast<const SendPeerDataEvent*>(&in_event)) {
    QUORVEL_LOG_DEBUG(getLogger(), "RxSM not interested in any PeerData. Ignoring event.");
    return true;
  }
  return DirSM::processEvent(in_event);
}

void PSTNMediaEptSM::RxSM::callEnd() {
  // A detector dropped while running keeps reporting into a callback proxy
  // that holds the endpoint out of the pool.
  stopToneDetection();
  DirSM::callEnd();
}

void PSTNMediaEptSM::RxSM::reset() {
  stopToneDetection();
  DirSM::reset();
  // A name left over from a former call would send the next call's first completed stop to the
  // wrong state.
  m_pszStateAfterUndoneStart = nullptr;
}

bool PSTNMediaEptSM::RxSM::startRecord(const CloneableEvent& in_event, const char* in_successStateName,
                                       const char* in_failureStateName, std::string& out_stateName) {
  QUORVEL_TRACE_SCOPE(getLogger(), "RxSM::startRecord");
  // Set first, so that the early returns below leave the half in the failure state; only a running
  // recording, or one being stopped again, changes it.
  out_stateName = in_failureStateName;
  const InMemoryStartStreamingEvent* pStartStreamingEvent = dynamic_cast<const InMemoryStartStreamingEvent*>(&in_event);
  if (!pStartStreamingEvent) {
    Assertion(false, "pStartStreamingEvent != 0", &getLogger(), __FILE__, __LINE__);
    State::refuseRequest(*this, in_event);
    return false;
  }
  // Saved before the device is asked for, so that a failure to get one can be answered through it.
  m_pInMemoryDevCallback = pStartStreamingEvent->getOpStatusCallback();
  // With a callback present, the result tells whether the failure report was accepted, not whether
  // there is a device: true can go together with the failure state.
  if (!acquireInMemoryDevice())
    return m_pInMemoryDevCallback.isNull() ? false : reportInMemoryDevOpFailure();
  if (m_pInMemoryDevCallback.isNull()) {
    Assertion(false, "! m_pInMemoryDevCallback.isNull()", &getLogger(), __FILE__, __LINE__);
    return false;
  }
  if (!m_hInMemoryDevice->startRecord(pStartStreamingEvent->getAudioCallback(), nullptr))
    return reportInMemoryDevOpFailure();
  if (!m_pInMemoryDevCallback->opSuccess()) {
    // Refused: nobody heard that the recording runs, so nobody would stop it.
    // The request had its one answer, so the stop answers nobody; but until
    // its outcome is known the recording may still run on this hold.
    m_pInMemoryDevCallback = static_cast<OpStatusCallback*>(nullptr);
    if (stopRecording(State::newDeviceStopCallback(*this))) {
      // Read when the stop completes. A start from EPT_STARTED stores that state's name, so the
      // half returns there and not to STREAMING_STOPPED. Only the pointer is kept, so callers have
      // to pass names that outlive this call, as the NAME constants do.
      m_pszStateAfterUndoneStart = in_failureStateName;
      out_stateName = RxStreamingStoppingState::NAME;
    } else {
      // The recording runs on: the half owns it as if the report was taken.
      QUORVEL_LOG_ERROR(getLogger(), "failed to stop recording after a refused start report");
      out_stateName = in_successStateName;
    }
    return true;
  }
  // Answered: a later call end must not answer it again.
  m_pInMemoryDevCallback = static_cast<OpStatusCallback*>(nullptr);
  out_stateName = in_successStateName;
  return true;
}

// Needs the device to be held, as the handle is used unchecked. The callback passes to the device
// only when the stop is accepted; after false it is already deleted, so callers must not touch it
// again.
bool PSTNMediaEptSM::RxSM::stopRecording(OpStatusCallback* in_pStopStatus) {
  if (m_hInMemoryDevice->stopRecord(in_pStopStatus))
    return true;
  // A refused stop leaves its callback with us.
  delete in_pStopStatus;
  return false;
}

void PSTNMediaEptSM::RxSM::startPostConnectToneRelay() {
  // A detector held here runs already: back in EPT_STARTED after a stopped
  // recording whose start was refused, it goes on as it is.
  if (!m_hToneDetector.isNull())
    return;
  const Logger& logger = getToneRelayLogger();
  const TSHandle<ROConfiguration>& hConfig = m_eptSM.m_pEngine->ManageableTaskImplBase::getConfiguration();
  // The relay is off unless the parameter can be read and is true; a missing configuration or
  // parameter leaves it off.
  bool bRelay = false;
  if (hConfig.isNull() || !hConfig->getBoolParameter(DO_POST_CONNECT_TONE_RELAY, bRelay) || !bRelay)
    return;
  QUORVEL_LOG_DEBUG(logger, START_RELAY_PREFIX << DO_POST_CONNECT_TONE_RELAY << "=true");

  const CountedObjPtr<ToneDetectorFactory, TSReferenceCount>& pFactory = m_eptSM.m_pEngine->m_pToneDetectorFactory;
  if (m_hToneDetector.isNull() && !pFactory.isNull()) {
    const std::set<int> toneKinds{POST_CONNECT_TONE_KIND};
    // Results 1 and 2 are failures and empty the handle, so a later entry into EPT_STARTED tries
    // again. Any other result counts as success only if the handle was filled.
    const int result = pFactory->acquireToneDetector(m_config, toneKinds, m_hToneDetector);
    if (result == 1) {
      QUORVEL_LOG_ERROR(logger, START_RELAY_PREFIX << "error acquiring a tone detector");
      m_hToneDetector.setNull();
    } else if (result == 2) {
      QUORVEL_LOG_ERROR(logger, START_RELAY_PREFIX << "failed to acquire a tone detector : no resource left");
      m_hToneDetector.setNull();
    } else if (m_hToneDetector.isNull()) {
      Assertion(false, "! m_hToneDetector.isNull()", &logger, __FILE__, __LINE__);
      return;
    } else {
      QUORVEL_LOG_DEBUG(logger, START_RELAY_PREFIX << "successfully acquired a tone detector");
    }
  }
  // Also covers an engine without a detector factory, where the handle was never filled.
  if (m_hToneDetector.isNull())
    return;

  ToneDetectionCallback* pToneCallback = m_eptSM.m_pEngine->getToneDetectionCallback(m_eptSM.m_proxyData);
  // A null callback skips the start and takes the failure path below, where deleting null does
  // nothing.
  if (pToneCallback && m_hToneDetector->start(pToneCallback)) {
    QUORVEL_LOG_DEBUG(logger, START_RELAY_PREFIX << "successfully started tone detection");
    return;
  }
  QUORVEL_LOG_ERROR(logger, START_RELAY_PREFIX << "failed to start tone detection");
  // A refused start leaves the callback with us.
  delete pToneCallback;
  // A handle that is set means a detector that runs; the check at the top of this method relies on
  // it, so a detector that did not start must not stay here.
  m_hToneDetector.setNull();
}

// Called on entry to STOPPED, at call end and at reset, often one after the other; the emptied
// handle turns the repeated calls into no-ops.
void PSTNMediaEptSM::RxSM::stopToneDetection() {
  if (m_hToneDetector.isNull())
    return;
  m_hToneDetector->stop();
  QUORVEL_LOG_DEBUG(getToneRelayLogger(), STOP_DETECTION_PREFIX << "stopped tone detection");
  m_hToneDetector.setNull();
}

// ---- the tone filter ------------------------------------------------------

PSTNMediaEptSM::RxState::RxState(RxSM& in_rxSM) : State(in_rxSM), m_rxSM(in_rxSM) {}

bool PSTNMediaEptSM::RxState::processEvent_i(const CloneableEvent& in_event, std::string& out_stateName) {
  const ToneDetectedEvent* pToneEvent = dynamic_cast<const ToneDetectedEvent*>(&in_event);
  if (!pToneEvent)
    return processNonToneEvent_i(in_event, out_stateName);
  // A tone never changes the state, whether or not it can be relayed.
  out_stateName = getName();
  // The counted copy keeps the callback alive during the notification, even if the endpoint drops
  // its own reference meanwhile.
  CountedObjPtr<MediaEndpointCallback, ReferenceCount> pCallback = m_dirSM.m_eptSM.m_pCallback;
  if (pCallback.isNull())
    return true;
  // The event is only borrowed for this call, so the callback gets a clone.
  if (!pCallback->notifyEvent(dynamic_cast<MediaNotificationEvent*>(in_event.clone()))) {
    Assertion(false,
              "m_dirSM.m_eptSM.m_pCallback-> notifyEvent(dynamic_cast<MediaNotificationEvent*>(in_event.clone()))",
              &m_dirSM.getLogger(), __FILE__, __LINE__);
    return false;
  }
  QUORVEL_LOG_DEBUG(RxSM::getToneRelayLogger(), "PSTN Media Engine relaying a detected tone to peer : " << *pToneEvent);
  return true;
}

bool PSTNMediaEptSM::RxState::outOfServiceElseQueued(const CloneableEvent& in_event, std::string& out_stateName,
                                                     OutOfServiceOn in_on) {
  // A state that waits for its device passes the narrower choice, so that GO_OUT_OF_SERVICE is
  // queued until the stop has completed. In STREAMING_STOPPING, for example, it waits there, and
  // STREAMING_STOPPED then acts on it; OUT_OF_SERVICE_NOW does not wait in either case.
  const bool bOutOfService = in_on == ANY_OUT_OF_SERVICE_REQUEST
                                 ? isOutOfServiceRequest(in_event)
                                 : basicEventType(in_event) == BasicEvent::OUT_OF_SERVICE_NOW;
  if (!bOutOfService)
    return queued(in_event);
  out_stateName = OutOfServiceState::NAME;
  return true;
}

bool PSTNMediaEptSM::RxState::stoppedElseQueued(const MediaEvent& in_mediaEvent, std::string& out_stateName) {
  // Only a stop is acted on; any other media event, a second start included, is queued for a later
  // state.
  if (in_mediaEvent.getType() != MediaEvent::STOP)
    return queued(in_mediaEvent);
  out_stateName = RxStoppedState::NAME;
  return stopCompleted(0);
}

// ---- STOPPED --------------------------------------------------------------

PSTNMediaEptSM::RxStoppedState::RxStoppedState(RxSM& in_rxSM) : RxState(in_rxSM) {}

void PSTNMediaEptSM::RxStoppedState::entryAction(const CloneableEvent&, std::string& out_stateName) {
  out_stateName = NAME;
  // Detection starts on entry to EPT_STARTED and ends here, so it goes on through the streaming
  // states in between.
  m_rxSM.stopToneDetection();
}

bool PSTNMediaEptSM::RxStoppedState::processNonToneEvent_i(const CloneableEvent& in_event,
                                                           std::string& out_stateName) {
  QUORVEL_TRACE_SCOPE(m_dirSM.getLogger(), "RxStoppedState::processNonToneEvent_i");
  out_stateName = NAME;
  if (const MediaEvent* pMediaEvent = dynamic_cast<const MediaEvent*>(&in_event)) {
    switch (pMediaEvent->getType()) {
    case MediaEvent::START:
      out_stateName = RxEptStartedState::NAME;
      return startCompleted(0);
    case MediaEvent::STOP:
      // Already stopped: the stop has nothing left to do.
      return stopCompleted(0);
    case MEDIA_EVENT_CONSUMED_WHEN_STOPPED:
      return true;
    default:
      return queued(in_event);
    }
  }
  // Nothing streams in this state, so either kind of out-of-service request can leave at once.
  return outOfServiceElseQueued(in_event, out_stateName);
}

// ---- EPT_STARTED ----------------------------------------------------------

PSTNMediaEptSM::RxEptStartedState::RxEptStartedState(RxSM& in_rxSM) : RxState(in_rxSM) {}

void PSTNMediaEptSM::RxEptStartedState::entryAction(const CloneableEvent&, std::string& out_stateName) {
  out_stateName = NAME;
  m_rxSM.startPostConnectToneRelay();
}

bool PSTNMediaEptSM::RxEptStartedState::processNonToneEvent_i(const CloneableEvent& in_event,
                                                              std::string& out_stateName) {
  QUORVEL_TRACE_SCOPE(m_dirSM.getLogger(), "RxEptStartedState::processNonToneEvent_i");
  out_stateName = NAME;
  if (const MediaEvent* pMediaEvent = dynamic_cast<const MediaEvent*>(&in_event))
    return stoppedElseQueued(*pMediaEvent, out_stateName);
  // On success the half moves to STREAMING; if the recording cannot be started it stays here and
  // the caller can ask again.
  if (dynamic_cast<const InMemoryStartStreamingEvent*>(&in_event))
    return m_rxSM.startRecord(in_event, RxStreamingState::NAME, NAME, out_stateName);
  // Nothing streams here: the stop is done at once. Queued, it would stop the
  // next stream.
  if (const auto* pStopEvent = dynamic_cast<const InMemoryStopStreamingEvent*>(&in_event)) {
    // The callback goes through the member so that the usual report answers it and clears it.
    m_dirSM.m_pInMemoryDevCallback = pStopEvent->getOpStatusCallback();
    return m_dirSM.reportInMemoryDevOpSuccess();
  }
  return outOfServiceElseQueued(in_event, out_stateName);
}

// ---- STREAMING ------------------------------------------------------------

PSTNMediaEptSM::RxStreamingState::RxStreamingState(RxSM& in_rxSM) : RxState(in_rxSM) {}

bool PSTNMediaEptSM::RxStreamingState::processNonToneEvent_i(const CloneableEvent& in_event,
                                                             std::string& out_stateName) {
  QUORVEL_TRACE_SCOPE(m_dirSM.getLogger(), "RxStreamingState::processNonToneEvent_i");
  out_stateName = NAME;
  if (!m_dirSM.inMemoryDeviceAcquired()) {
    Assertion(false, "m_dirSM.inMemoryDeviceAcquired()", &m_dirSM.getLogger(), __FILE__, __LINE__);
    // Nothing to stop without the device: going out of service still ends
    // here, and every request hears that it cannot be served.
    if (isOutOfServiceRequest(in_event)) {
      out_stateName = OutOfServiceState::NAME;
      return true;
    }
    refuseRequest(m_dirSM, in_event);
    return false;
  }
  if (const InMemoryStopStreamingEvent* pStopEvent = dynamic_cast<const InMemoryStopStreamingEvent*>(&in_event)) {
    m_dirSM.m_pInMemoryDevCallback = pStopEvent->getOpStatusCallback();
    // A refused stop means that the recording goes on: the request hears of the failure and the
    // state stays STREAMING, where another stop can be tried.
    if (!m_rxSM.stopRecording(newDeviceStopCallback(m_dirSM)))
      return m_dirSM.reportInMemoryDevOpFailure();
    out_stateName = RxStreamingStoppingState::NAME;
    return true;
  }
  // An event that is no basic event gives 0 and falls to the default, where it is queued.
  switch (basicEventType(in_event)) {
  // The orderly way out: the half keeps its hold on the device and waits in STREAMING_STOPPING_OOS
  // for the completion.
  case BasicEvent::GO_OUT_OF_SERVICE:
    m_rxSM.stopRecording(newDeviceStopCallback(m_dirSM));
    out_stateName = RxStreamingStoppingOOSState::NAME;
    return true;
  // The immediate way out: the stop is requested, but its outcome is not awaited. The hold on the
  // device is dropped by callEnd when the final state is entered.
  case BasicEvent::OUT_OF_SERVICE_NOW:
    m_rxSM.stopRecording(newDeviceStopCallback(m_dirSM));
    out_stateName = OutOfServiceState::NAME;
    return true;
  default:
    return queued(in_event);
  }
}

// ---- STREAMING_STOPPING ---------------------------------------------------

PSTNMediaEptSM::RxStreamingStoppingState::RxStreamingStoppingState(RxSM& in_rxSM) : RxState(in_rxSM) {}

bool PSTNMediaEptSM::RxStreamingStoppingState::processNonToneEvent_i(const CloneableEvent& in_event,
                                                                     std::string& out_stateName) {
  QUORVEL_TRACE_SCOPE(m_dirSM.getLogger(), "RxStreamingStoppingState::processNonToneEvent_i");
  out_stateName = NAME;
  if (const OpStatusCallbackProxy::Event* pCompletion = dynamic_cast<const OpStatusCallbackProxy::Event*>(&in_event)) {
    // A stop of a recording whose start report was refused goes back where
    // that start came from; nothing is owed an answer then.
    const char* pszStateAfterUndoneStart = m_rxSM.m_pszStateAfterUndoneStart;
    // Cleared before the outcome is looked at, so that a failed stop does not leave it behind for
    // the next one.
    m_rxSM.m_pszStateAfterUndoneStart = nullptr;
    if (pCompletion->isSuccess()) {
      // The hold goes before the answer, so whoever hears of the success finds this direction's
      // device already given up.
      m_dirSM.releaseInMemoryDevice();
      // A stop that was asked for ends in STREAMING_STOPPED; one that undid a start from
      // EPT_STARTED ends in EPT_STARTED.
      out_stateName = pszStateAfterUndoneStart ? pszStateAfterUndoneStart : RxStreamingStoppedState::NAME;
      return completionAnswered(m_dirSM.reportInMemoryDevOpSuccess());
    }
    // The recording still runs on the device this direction holds.
    out_stateName = RxStreamingState::NAME;
    return completionAnswered(m_dirSM.reportInMemoryDevOpFailure());
  }
  // GO_OUT_OF_SERVICE is queued here, since the completion still has to decide what becomes of the
  // device.
  return outOfServiceElseQueued(in_event, out_stateName, OUT_OF_SERVICE_NOW_ONLY);
}

// ---- STREAMING_STOPPING_OOS -----------------------------------------------

PSTNMediaEptSM::RxStreamingStoppingOOSState::RxStreamingStoppingOOSState(RxSM& in_rxSM) : RxState(in_rxSM) {}

bool PSTNMediaEptSM::RxStreamingStoppingOOSState::processNonToneEvent_i(const CloneableEvent& in_event,
                                                                        std::string& out_stateName) {
  QUORVEL_TRACE_SCOPE(m_dirSM.getLogger(), "RxStreamingStoppingOOSState::processNonToneEvent_i");
  out_stateName = NAME;
  // Success is not asked for: whether the stop worked or failed, the half gives up its hold and
  // leaves, because there is no state to go back to once it is going out of service.
  if (dynamic_cast<const OpStatusCallbackProxy::Event*>(&in_event)) {
    m_dirSM.releaseInMemoryDevice();
    out_stateName = OutOfServiceState::NAME;
    return true;
  }
  // OUT_OF_SERVICE_NOW cuts the wait short; a second GO_OUT_OF_SERVICE is queued, as the half is
  // on its way out already.
  return outOfServiceElseQueued(in_event, out_stateName, OUT_OF_SERVICE_NOW_ONLY);
}

// ---- STREAMING_STOPPED ----------------------------------------------------

PSTNMediaEptSM::RxStreamingStoppedState::RxStreamingStoppedState(RxSM& in_rxSM) : RxState(in_rxSM) {}

bool PSTNMediaEptSM::RxStreamingStoppedState::processNonToneEvent_i(const CloneableEvent& in_event,
                                                                    std::string& out_stateName) {
  QUORVEL_TRACE_SCOPE(m_dirSM.getLogger(), "RxStreamingStoppedState::processNonToneEvent_i");
  out_stateName = NAME;
  // A stop ends the started phase from here too, leading to STOPPED without another pass through
  // EPT_STARTED.
  if (const MediaEvent* pMediaEvent = dynamic_cast<const MediaEvent*>(&in_event))
    return stoppedElseQueued(*pMediaEvent, out_stateName);
  if (const InMemoryMediaEventImpl* pInMemoryEvent = dynamic_cast<const InMemoryMediaEventImpl*>(&in_event)) {
    switch (pInMemoryEvent->getType()) {
    // A new stream can start directly from here. If it fails, or its start is undone, the half
    // comes back to this state, whose name is passed as the failure state.
    case InMemoryMediaEvent::START_STREAMING:
      return m_rxSM.startRecord(in_event, RxStreamingState::NAME, NAME, out_stateName);
    // Unlike in EPT_STARTED, where a stop with nothing streaming is answered with success, a stop
    // here is logged as unexpected and refused.
    case InMemoryMediaEvent::STOP_STREAMING:
      logUnexpectedEvent(in_event);
      return refuseInMemoryRequest(in_event);
    default:
      return queued(in_event);
    }
  }
  // The device was released before this state was entered from a completed stop, so either
  // out-of-service request leaves without waiting.
  return outOfServiceElseQueued(in_event, out_stateName);
}

} // namespace Quorvel
