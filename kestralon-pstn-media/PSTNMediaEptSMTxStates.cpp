#include "PSTNMediaEptSMTxStates.h"

#include <typeinfo>

#include <quorvel/DynCastAssert.h>
#include <quorvel/TraceScope.h>

#include "kestralon/infra/Assertion.h"
#include "kestralon/infra/BasicEvent.h"
#include "kestralon/media/MediaEndpoint.h"
#include "kestralon/media/MediaEvents.h"
#include "kestralon/thread/OpStatusCallback.h"

namespace Quorvel {

namespace {

using DirSM = PSTNMediaEptSM::DirSM;
using TxSM = PSTNMediaEptSM::TxSM;

constexpr int STATUS_SUCCESS = 0;
constexpr int STATUS_FAILURE = 1;

// What a transmit handler tells apart, in the order the classes are tested:
// media events, in-memory events, stop completions, basic events.
enum class TxKind {
  START_EPT,
  STOP_EPT,
  OTHER_MEDIA,
  START_STREAMING,
  STOP_STREAMING,
  OTHER_IN_MEMORY,
  STOP_SUCCEEDED,
  STOP_FAILED,
  GO_OUT_OF_SERVICE,
  OUT_OF_SERVICE_NOW,
  OTHER
};

// The classes a state tests; the others fall through to OTHER.
enum Tests : unsigned { MEDIA = 1, IN_MEMORY = 2, COMPLETION = 4, BASIC = 8 };

struct TxEvent {
  TxKind kind = TxKind::OTHER;
  const MediaEvent* pMediaEvent = nullptr;
  const InMemoryMediaEvent* pInMemoryEvent = nullptr;
};

TxEvent classify(const CloneableEvent& in_event, unsigned in_tests) {
  TxEvent result;
  if (in_tests & MEDIA) {
    if ((result.pMediaEvent = dynamic_cast<const MediaEvent*>(&in_event))) {
      const int type = result.pMediaEvent->getType();
      result.kind = type == MediaEvent::START  ? TxKind::START_EPT
                    : type == MediaEvent::STOP ? TxKind::STOP_EPT
                                               : TxKind::OTHER_MEDIA;
      return result;
    }
  }
  if (in_tests & IN_MEMORY) {
    if ((result.pInMemoryEvent = dynamic_cast<const InMemoryMediaEvent*>(&in_event))) {
      const int type = result.pInMemoryEvent->getType();
      result.kind = type == InMemoryMediaEvent::START_STREAMING  ? TxKind::START_STREAMING
                    : type == InMemoryMediaEvent::STOP_STREAMING ? TxKind::STOP_STREAMING
                                                                 : TxKind::OTHER_IN_MEMORY;
      return result;
    }
  }
  if (in_tests & COMPLETION) {
    if (const auto* pCompletion = dynamic_cast<const OpStatusCallbackProxy::Event*>(&in_event)) {
      result.kind = pCompletion->isSuccess() ? TxKind::STOP_SUCCEEDED : TxKind::STOP_FAILED;
      return result;
    }
  }
  if (in_tests & BASIC) {
    if (const auto* pBasic = dynamic_cast<const BasicEvent::Evt*>(&in_event)) {
      const int type = pBasic->getType();
      result.kind = type == BasicEvent::GO_OUT_OF_SERVICE    ? TxKind::GO_OUT_OF_SERVICE
                    : type == BasicEvent::OUT_OF_SERVICE_NOW ? TxKind::OUT_OF_SERVICE_NOW
                                                             : TxKind::OTHER;
    }
  }
  return result;
}

// A check of a handler: reported on the machine's logger when it fails.
bool check(const DirSM& in_dirSM, bool in_condition, const char* in_text, int in_line) {
  if (!in_condition)
    Assertion(false, in_text, &in_dirSM.getLogger(), __FILE__, in_line);
  return in_condition;
}
#define TX_CHECK(condition, text) check(m_dirSM, (condition), (text), __LINE__)

// A streaming request that this half cannot take: refused through the
// request's own status callback, leaving the saved one alone.
bool refuseStreamingRequest(const InMemoryMediaEvent& in_event) {
  const auto* pRequest = dynamic_cast<const InMemoryStartStopEventImpl*>(&in_event);
  CountedObjPtr<OpStatusCallback, ReferenceCount> pStatus;
  if (pRequest)
    pStatus = pRequest->getOpStatusCallback();
  return pStatus.isNull() ? true : pStatus->opFailure();
}

// A start streaming request as such; null, after a report, when the event is
// not one, and the request is refused.
const InMemoryStartStreamingEvent* takeStartStreamingRequest(const InMemoryMediaEvent* pInMemoryEvent) {
  const auto* pStartStreamingEvent = QUORVEL_DYNCAST_ASSERT(const InMemoryStartStreamingEvent, pInMemoryEvent);
  if (!pStartStreamingEvent)
    refuseStreamingRequest(*pInMemoryEvent);
  return pStartStreamingEvent;
}

// Asks the device this half holds to stop playing back; its outcome arrives
// later as a stop completion. A refused stop leaves the status callback with
// us, so it goes at once.
bool stopPlayback(DirSM& in_dirSM) {
  OpStatusCallback* pStatus = PSTNMediaEptSM::State::newDeviceStopCallback(in_dirSM);
  const bool bTaken = in_dirSM.m_hInMemoryDevice->stopPlayback(pStatus);
  if (!bTaken)
    delete pStatus;
  return bTaken;
}

// Saves a stop streaming request's status callback for its answer; false, after
// a report, when the event is not one.
bool takeStopStreamingRequest(DirSM& io_dirSM, const InMemoryMediaEvent* in_pInMemoryEvent) {
  const auto* pStopStreamingEvent = dynamic_cast<const InMemoryStopStreamingEvent*>(in_pInMemoryEvent);
  if (!check(io_dirSM, pStopStreamingEvent != 0, "pStopStreamingEvent != 0", __LINE__)) {
    refuseStreamingRequest(*in_pInMemoryEvent);
    return false;
  }
  io_dirSM.m_pInMemoryDevCallback = pStopStreamingEvent->getOpStatusCallback();
  return true;
}

// The out-of-service rows: no answer, straight to OUT_OF_SERVICE.
bool goOutOfService(std::string& out_stateName) {
  out_stateName = PSTNMediaEptSM::OutOfServiceState::NAME;
  return true;
}

// Stops a playback whose start nobody heard of: the half waits for the
// outcome in the stopping state given, whose answers then go to nobody. A stop
// the device refuses leaves the playback running, and the half owns it in
// STREAMING_EPT_STARTED as if the answer had been taken. True when taken.
bool undoPlayback(DirSM& in_dirSM, const char* in_stoppingStateName, std::string& out_stateName) {
  if (stopPlayback(in_dirSM)) {
    out_stateName = in_stoppingStateName;
    return true;
  }
  QUORVEL_LOG_ERROR(in_dirSM.getLogger(), "failed to stop playback");
  out_stateName = PSTNMediaEptSM::TxStreamingEptStartedState::NAME;
  return false;
}

// Acquires the shared device when this half holds none and starts playing the
// audio back; the start's result decides at once.
bool startPlayback(DirSM& in_dirSM, const CountedObjPtr<InMemoryAudioCallback, TSReferenceCount>& in_pAudio) {
  return in_dirSM.acquireInMemoryDevice() && in_dirSM.m_hInMemoryDevice->startPlayback(in_pAudio, nullptr);
}

} // namespace

// ---------------------------------------------------------------------------
// The machine

PSTNMediaEptSM::TxSM::TxSM(PSTNMediaEptSM& in_eptSM) : DirSM(in_eptSM, MediaEndpoint::TX_DIRECTION) {
  CountedObjPtr<State, ReferenceCount> pInitial(new InitialState(*this));
  setInitialStateName(pInitial->getName());
  setInitialState(pInitial);

  const CountedObjPtr<State, ReferenceCount> states[] = {
      new TxStoppedState(*this),
      new TxListeningCTBusState(*this),
      new TxFakeStreamingStartedState(*this),
      new TxStreamingEptStartedState(*this),
      new TxStreamingStoppingEptStoppingState(*this),
      new TxStreamingStoppingEptStartedState(*this),
      new TxFakeEptStartedState(*this),
      new TxStreamingStoppingOOSState(*this),
  };
  for (const CountedObjPtr<State, ReferenceCount>& pState : states)
    addState(pState->getName(), pState);

  CountedObjPtr<State, ReferenceCount> pOutOfService(new OutOfServiceState(*this));
  addFinalState(pOutOfService->getName(), pOutOfService);
}

PSTNMediaEptSM::TxSM::~TxSM() {}

bool PSTNMediaEptSM::TxSM::processEvent(const CloneableEvent& in_event) {
  QUORVEL_TRACE_SCOPE(getLogger(), "TxSM::processEvent");
  QUORVEL_LOG_DEBUG(getLogger(), "Event typeid name : " << typeid(in_event).name());
  // Peer data never reaches a state: the peer's receive timeslot comes with
  // the start request's call data.
  if (const auto* pPeerDataEvent = dynamic_cast<const SendPeerDataEvent*>(&in_event)) {
    if (pPeerDataEvent->m_pPeerData.isNull()) {
      Assertion(false, "! pPeerDataEvent->m_pPeerData.isNull()", &getLogger(), __FILE__, __LINE__);
      return false;
    }
    if (!dynamic_cast<const CTBusPeerData*>(pPeerDataEvent->m_pPeerData.get()))
      QUORVEL_LOG_DEBUG(getLogger(), "Ignored Peer data type : " << typeid(*pPeerDataEvent->m_pPeerData).name());
    return true;
  }
  return DirSM::processEvent(in_event);
}

void PSTNMediaEptSM::TxSM::reset() {
  DirSM::reset();
  m_pInMemAudioCallback = nullptr;
  m_bStopUndoesStart = false;
}

bool PSTNMediaEptSM::TxSM::isUsingCTBusDevice() const {
  return std::string(getCurrentStateName()) == TxListeningCTBusState::NAME;
}

// ---------------------------------------------------------------------------
// STOPPED

PSTNMediaEptSM::TxStoppedState::TxStoppedState(TxSM& in_txSM) : State(in_txSM), m_txSM(in_txSM) {}

void PSTNMediaEptSM::TxStoppedState::entryAction(const CloneableEvent&, std::string& out_stateName) {
  out_stateName = NAME;
  m_txSM.m_pInMemAudioCallback = nullptr;
  // Nothing plays here: a hold that a refused playback left goes too.
  m_txSM.releaseInMemoryDevice();
}

bool PSTNMediaEptSM::TxStoppedState::processEvent_i(const CloneableEvent& in_event, std::string& out_stateName) {
  QUORVEL_TRACE_SCOPE(m_dirSM.getLogger(), "TxStoppedState::processEvent_i");
  out_stateName = NAME;
  if (!m_dirSM.m_bInMemoryPeerDataSent)
    QUORVEL_LOG_DEBUG(m_dirSM.getLogger(), "No InMemoryPeerData was sent. Potential Deadlock");

  const TxEvent event = classify(in_event, MEDIA | IN_MEMORY | BASIC);
  switch (event.kind) {
  case TxKind::START_EPT:
    return startListening(*event.pMediaEvent, out_stateName);
  case TxKind::STOP_EPT:
    return stopCompleted(STATUS_SUCCESS);
  case TxKind::START_STREAMING: {
    const InMemoryStartStreamingEvent* pStartStreamingEvent = takeStartStreamingRequest(event.pInMemoryEvent);
    if (!pStartStreamingEvent)
      return false;
    m_dirSM.m_pInMemoryDevCallback = pStartStreamingEvent->getOpStatusCallback();
    if (!m_dirSM.reportInMemoryDevOpSuccess())
      return false; // refused: the half stays without the peer's stream
    m_txSM.m_pInMemAudioCallback = pStartStreamingEvent->getAudioCallback();
    out_stateName = TxFakeStreamingStartedState::NAME;
    return true;
  }
  case TxKind::STOP_STREAMING: {
    const InMemoryMediaEvent* pInMemoryEvent = event.pInMemoryEvent;
    const auto* pStopStreamingEvent = QUORVEL_DYNCAST_ASSERT(const InMemoryStopStreamingEvent, pInMemoryEvent);
    if (!pStopStreamingEvent) {
      refuseStreamingRequest(*pInMemoryEvent);
      return false;
    }
    m_dirSM.m_pInMemoryDevCallback = pStopStreamingEvent->getOpStatusCallback();
    return m_dirSM.reportInMemoryDevOpSuccess();
  }
  case TxKind::GO_OUT_OF_SERVICE:
  case TxKind::OUT_OF_SERVICE_NOW:
    return goOutOfService(out_stateName);
  default:
    return queued(in_event);
  }
}

// An endpoint start in STOPPED always takes the bus road. A start that fails a
// check is still answered, with failure.
bool PSTNMediaEptSM::TxStoppedState::startListening(const MediaEvent& in_mediaEvent, std::string& out_stateName) {
  const MediaEvent* pMediaEvent = &in_mediaEvent;
  const auto* pCallDataEvent = QUORVEL_DYNCAST_ASSERT(const MediaCallDataEventImpl, pMediaEvent);
  unsigned long ulTimeslot = 0;
  if (!pCallDataEvent ||
      !TX_CHECK(CTBusPeerData::getStartedRxPeerTimeslot(m_dirSM.m_eptSM.getIndex(), pCallDataEvent->m_mediaCallData,
                                                        ulTimeslot),
                "CTBusPeerData:: getStartedRxPeerTimeslot(m_dirSM.m_eptSM.getIndex(), "
                "pCallDataEvent->m_mediaCallData, ulTimeslot)") ||
      !TX_CHECK(!m_dirSM.m_eptSM.m_hCTBusDevice.isNull(), "! m_dirSM.m_eptSM. m_hCTBusDevice.isNull()")) {
    startCompleted(STATUS_FAILURE);
    return false;
  }
  const unsigned uiTimeslot = static_cast<unsigned>(ulTimeslot);
  if (!m_dirSM.m_eptSM.m_hCTBusDevice->listen(uiTimeslot)) {
    QUORVEL_LOG_ERROR(m_dirSM.getLogger(), "PSTNMediaEndPoint failed to listen to timeslot " << uiTimeslot);
    return startCompleted(STATUS_FAILURE);
  }
  QUORVEL_LOG_DEBUG(m_dirSM.getLogger(), "PSTNMediaEndPoint success listen to timeslot " << uiTimeslot);
  m_txSM.m_uiListenedTimeslot = uiTimeslot;
  out_stateName = TxListeningCTBusState::NAME;
  if (startCompleted(STATUS_SUCCESS))
    return true;
  // Refused: the half stays STOPPED, and the line does not listen there.
  if (m_dirSM.m_eptSM.m_hCTBusDevice->unlisten())
    return false;
  // The line listens on: the half owns it in LISTENING_CTBUS as if the answer
  // had been taken, so that the next stop or going out of service ends it.
  QUORVEL_LOG_ERROR(m_dirSM.getLogger(), "failed to unlisten the CTBus device after a refused start answer");
  return true;
}

// ---------------------------------------------------------------------------
// LISTENING_CTBUS

PSTNMediaEptSM::TxListeningCTBusState::TxListeningCTBusState(TxSM& in_txSM) : State(in_txSM), m_txSM(in_txSM) {}

bool PSTNMediaEptSM::TxListeningCTBusState::processEvent_i(const CloneableEvent& in_event,
                                                           std::string& out_stateName) {
  QUORVEL_TRACE_SCOPE(m_dirSM.getLogger(), "TxListeningCTBusState::processEvent_i");
  out_stateName = NAME;
  MediaDeviceHandle<CTBusMediaDevice>& hBus = m_dirSM.m_eptSM.m_hCTBusDevice;
  const bool bHasBus = TX_CHECK(!hBus.isNull(), "! m_dirSM.m_eptSM.m_hCTBusDevice.isNull()");

  switch (classify(in_event, MEDIA | BASIC).kind) {
  case TxKind::STOP_EPT:
    if (!bHasBus)
      break;
    if (!hBus->unlisten())
      return stopCompleted(STATUS_FAILURE);
    out_stateName = TxStoppedState::NAME;
    if (stopCompleted(STATUS_SUCCESS))
      return true;
    // Refused: the half stays here, and here the line listens.
    if (!hBus->listen(m_txSM.m_uiListenedTimeslot))
      QUORVEL_LOG_ERROR(m_dirSM.getLogger(), "PSTNMediaEndPoint failed to listen to timeslot "
                                                 << m_txSM.m_uiListenedTimeslot);
    return false;
  case TxKind::GO_OUT_OF_SERVICE:
  case TxKind::OUT_OF_SERVICE_NOW:
    // Out of service whatever the device says, so that the endpoint can go
    // back to the pool.
    if (bHasBus && !hBus->unlisten())
      QUORVEL_LOG_ERROR(m_dirSM.getLogger(), "failed to unlisten the CTBus device on going out of service");
    return goOutOfService(out_stateName);
  default:
    if (bHasBus)
      return queued(in_event);
  }
  // Without the device nothing here can be served, but every request hears so.
  refuseRequest(m_dirSM, in_event);
  return false;
}

// ---------------------------------------------------------------------------
// FAKE_STREAMING_STARTED

PSTNMediaEptSM::TxFakeStreamingStartedState::TxFakeStreamingStartedState(TxSM& in_txSM)
    : State(in_txSM), m_txSM(in_txSM) {}

bool PSTNMediaEptSM::TxFakeStreamingStartedState::processEvent_i(const CloneableEvent& in_event,
                                                                 std::string& out_stateName) {
  QUORVEL_TRACE_SCOPE(m_dirSM.getLogger(), "TxFakeStreamingStartedState::processEvent_i");
  out_stateName = NAME;

  const TxEvent event = classify(in_event, MEDIA | IN_MEMORY | BASIC);
  switch (event.kind) {
  case TxKind::START_EPT: {
    if (!TX_CHECK(!m_txSM.m_pInMemAudioCallback.isNull(), "! m_txSM.m_pInMemAudioCallback.isNull()")) {
      startCompleted(STATUS_FAILURE);
      return false;
    }
    // The saved callback stays: the peer still streams, and an endpoint stop
    // and start lead back here.
    if (!startPlayback(m_dirSM, m_txSM.m_pInMemAudioCallback))
      return startCompleted(STATUS_FAILURE);
    out_stateName = TxStreamingEptStartedState::NAME;
    if (startCompleted(STATUS_SUCCESS))
      return true;
    // Refused, and the refusal was the answer: the playback is stopped again.
    m_txSM.m_bStopUndoesStart = undoPlayback(m_dirSM, TxStreamingStoppingEptStoppingState::NAME, out_stateName);
    return true;
  }
  case TxKind::STOP_EPT:
    // The endpoint is not started: its stop has nothing to do.
    logUnexpectedEvent(in_event);
    return stopCompleted(STATUS_SUCCESS);
  case TxKind::STOP_STREAMING: {
    if (!takeStopStreamingRequest(m_dirSM, event.pInMemoryEvent))
      return false;
    out_stateName = TxStoppedState::NAME;
    return m_dirSM.reportInMemoryDevOpSuccess();
  }
  case TxKind::GO_OUT_OF_SERVICE:
  case TxKind::OUT_OF_SERVICE_NOW:
    return goOutOfService(out_stateName);
  default:
    return queued(in_event);
  }
}

// ---------------------------------------------------------------------------
// STREAMING_EPT_STARTED

PSTNMediaEptSM::TxStreamingEptStartedState::TxStreamingEptStartedState(TxSM& in_txSM) : State(in_txSM) {}

bool PSTNMediaEptSM::TxStreamingEptStartedState::processEvent_i(const CloneableEvent& in_event,
                                                                std::string& out_stateName) {
  QUORVEL_TRACE_SCOPE(m_dirSM.getLogger(), "TxStreamingEptStartedState::processEvent_i");
  out_stateName = NAME;
  const TxEvent event = classify(in_event, MEDIA | IN_MEMORY | BASIC);
  if (!TX_CHECK(m_dirSM.inMemoryDeviceAcquired(), "m_dirSM.inMemoryDeviceAcquired()")) {
    // Nothing to stop without the device: going out of service still ends
    // here, and every request hears that it cannot be served.
    if (event.kind == TxKind::GO_OUT_OF_SERVICE || event.kind == TxKind::OUT_OF_SERVICE_NOW)
      return goOutOfService(out_stateName);
    refuseRequest(m_dirSM, in_event);
    return false;
  }

  switch (event.kind) {
  case TxKind::START_EPT:
    logUnexpectedEvent(in_event);
    return startCompleted(STATUS_FAILURE);
  case TxKind::STOP_EPT:
    if (!stopPlayback(m_dirSM)) {
      QUORVEL_LOG_ERROR(m_dirSM.getLogger(), "failed to stop playback");
      return stopCompleted(STATUS_FAILURE);
    }
    out_stateName = TxStreamingStoppingEptStoppingState::NAME;
    return true;
  case TxKind::START_STREAMING:
    logUnexpectedEvent(in_event);
    return refuseStreamingRequest(*event.pInMemoryEvent);
  case TxKind::STOP_STREAMING: {
    if (!takeStopStreamingRequest(m_dirSM, event.pInMemoryEvent))
      return false;
    if (!stopPlayback(m_dirSM)) {
      QUORVEL_LOG_ERROR(m_dirSM.getLogger(), "failed to stop playback");
      return m_dirSM.reportInMemoryDevOpFailure();
    }
    out_stateName = TxStreamingStoppingEptStartedState::NAME;
    return true;
  }
  case TxKind::GO_OUT_OF_SERVICE:
    stopPlayback(m_dirSM);
    out_stateName = TxStreamingStoppingOOSState::NAME;
    return true;
  case TxKind::OUT_OF_SERVICE_NOW:
    stopPlayback(m_dirSM);
    return goOutOfService(out_stateName);
  default:
    return queued(in_event);
  }
}

// ---------------------------------------------------------------------------
// STREAMING_STOPPING_EPT_STOPPING

PSTNMediaEptSM::TxStreamingStoppingEptStoppingState::TxStreamingStoppingEptStoppingState(TxSM& in_txSM)
    : State(in_txSM), m_txSM(in_txSM) {}

bool PSTNMediaEptSM::TxStreamingStoppingEptStoppingState::answerStop(int in_status) {
  const bool bUndo = m_txSM.m_bStopUndoesStart;
  m_txSM.m_bStopUndoesStart = false;
  return bUndo || stopCompleted(in_status);
}

bool PSTNMediaEptSM::TxStreamingStoppingEptStoppingState::processEvent_i(const CloneableEvent& in_event,
                                                                         std::string& out_stateName) {
  QUORVEL_TRACE_SCOPE(m_dirSM.getLogger(), "TxStreamingStoppingEptStoppingState::processEvent_i");
  out_stateName = NAME;

  const TxEvent event = classify(in_event, MEDIA | IN_MEMORY | COMPLETION | BASIC);
  switch (event.kind) {
  case TxKind::STOP_SUCCEEDED:
    m_dirSM.releaseInMemoryDevice();
    out_stateName = TxFakeStreamingStartedState::NAME;
    return completionAnswered(answerStop(STATUS_SUCCESS));
  case TxKind::STOP_FAILED:
    // The playback still runs on the device this half holds.
    out_stateName = TxStreamingEptStartedState::NAME;
    return completionAnswered(answerStop(STATUS_FAILURE));
  case TxKind::START_STREAMING:
    logUnexpectedEvent(in_event);
    return refuseStreamingRequest(*event.pInMemoryEvent);
  case TxKind::GO_OUT_OF_SERVICE:
    // The endpoint stop waiting here for its completion is answered now:
    // the half goes out of service and nothing answers it later.
    answerStop(STATUS_SUCCESS);
    out_stateName = TxStreamingStoppingOOSState::NAME;
    return true;
  case TxKind::OUT_OF_SERVICE_NOW:
    answerStop(STATUS_SUCCESS);
    return goOutOfService(out_stateName);
  default:
    return queued(in_event);
  }
}

// ---------------------------------------------------------------------------
// STREAMING_STOPPING_EPT_STARTED

PSTNMediaEptSM::TxStreamingStoppingEptStartedState::TxStreamingStoppingEptStartedState(TxSM& in_txSM)
    : State(in_txSM), m_txSM(in_txSM) {}

bool PSTNMediaEptSM::TxStreamingStoppingEptStartedState::processEvent_i(const CloneableEvent& in_event,
                                                                        std::string& out_stateName) {
  QUORVEL_TRACE_SCOPE(m_dirSM.getLogger(), "TxStreamingStoppingEptStartedState::processEvent_i");
  out_stateName = NAME;

  switch (classify(in_event, MEDIA | IN_MEMORY | COMPLETION | BASIC).kind) {
  case TxKind::STOP_SUCCEEDED:
    // The peer's stream has ended: its audio callback goes with it.
    m_dirSM.releaseInMemoryDevice();
    m_txSM.m_pInMemAudioCallback = nullptr;
    out_stateName = TxFakeEptStartedState::NAME;
    return completionAnswered(m_dirSM.reportInMemoryDevOpSuccess());
  case TxKind::STOP_FAILED:
    // The playback still runs on the device this half holds.
    out_stateName = TxStreamingEptStartedState::NAME;
    return completionAnswered(m_dirSM.reportInMemoryDevOpFailure());
  case TxKind::GO_OUT_OF_SERVICE:
    out_stateName = TxStreamingStoppingOOSState::NAME;
    return true;
  case TxKind::OUT_OF_SERVICE_NOW:
    return goOutOfService(out_stateName);
  default:
    return queued(in_event);
  }
}

// ---------------------------------------------------------------------------
// FAKE_EPT_STARTED

PSTNMediaEptSM::TxFakeEptStartedState::TxFakeEptStartedState(TxSM& in_txSM) : State(in_txSM), m_txSM(in_txSM) {}

bool PSTNMediaEptSM::TxFakeEptStartedState::processEvent_i(const CloneableEvent& in_event,
                                                           std::string& out_stateName) {
  QUORVEL_TRACE_SCOPE(m_dirSM.getLogger(), "TxFakeEptStartedState::processEvent_i");
  out_stateName = NAME;

  const TxEvent event = classify(in_event, MEDIA | IN_MEMORY | BASIC);
  switch (event.kind) {
  case TxKind::STOP_EPT:
    out_stateName = TxStoppedState::NAME;
    return stopCompleted(STATUS_SUCCESS);
  case TxKind::START_STREAMING: {
    const InMemoryStartStreamingEvent* pStartStreamingEvent = takeStartStreamingRequest(event.pInMemoryEvent);
    if (!pStartStreamingEvent)
      return false;
    m_dirSM.m_pInMemoryDevCallback = pStartStreamingEvent->getOpStatusCallback();
    if (!startPlayback(m_dirSM, pStartStreamingEvent->getAudioCallback()))
      return m_dirSM.reportInMemoryDevOpFailure();
    out_stateName = TxStreamingEptStartedState::NAME;
    // Kept for a later endpoint stop and start while this stream runs.
    m_txSM.m_pInMemAudioCallback = pStartStreamingEvent->getAudioCallback();
    if (m_dirSM.reportInMemoryDevOpSuccess())
      return true;
    // Refused, and the refusal was the answer: the playback is stopped again.
    // The request's callback is gone, so the stop's outcome answers nobody.
    undoPlayback(m_dirSM, TxStreamingStoppingEptStartedState::NAME, out_stateName);
    return true;
  }
  case TxKind::STOP_STREAMING: {
    // The peer does not stream: its stop has nothing to do.
    if (!takeStopStreamingRequest(m_dirSM, event.pInMemoryEvent))
      return false;
    return m_dirSM.reportInMemoryDevOpSuccess();
  }
  case TxKind::GO_OUT_OF_SERVICE:
  case TxKind::OUT_OF_SERVICE_NOW:
    return goOutOfService(out_stateName);
  default:
    return queued(in_event);
  }
}

// ---------------------------------------------------------------------------
// STREAMING_STOPPING_OOS

PSTNMediaEptSM::TxStreamingStoppingOOSState::TxStreamingStoppingOOSState(TxSM& in_txSM) : State(in_txSM) {}

bool PSTNMediaEptSM::TxStreamingStoppingOOSState::processEvent_i(const CloneableEvent& in_event,
                                                                 std::string& out_stateName) {
  QUORVEL_TRACE_SCOPE(m_dirSM.getLogger(), "TxStreamingStoppingOOSState::processEvent_i");
  out_stateName = NAME;

  // In-memory events are not told apart here: they wait in the queue.
  switch (classify(in_event, MEDIA | COMPLETION | BASIC).kind) {
  case TxKind::STOP_SUCCEEDED:
    m_dirSM.releaseInMemoryDevice();
    out_stateName = OutOfServiceState::NAME;
    return completionAnswered(m_dirSM.reportInMemoryDevOpSuccess());
  case TxKind::STOP_FAILED:
    m_dirSM.releaseInMemoryDevice();
    return completionAnswered(m_dirSM.reportInMemoryDevOpFailure());
  case TxKind::GO_OUT_OF_SERVICE:
    return true;
  case TxKind::OUT_OF_SERVICE_NOW:
    return goOutOfService(out_stateName);
  default:
    return queued(in_event);
  }
}

} // namespace Quorvel
