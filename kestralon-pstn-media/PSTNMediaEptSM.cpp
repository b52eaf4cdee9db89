/*
 * Routes the events of one endpoint to its receive machine, its transmit machine or both, and
 * holds what the two share: the endpoint callback, the bus device and the counted in-memory
 * device. The constructor builds both machines once; initialize then binds the engine and call
 * data and puts each machine into its initial state, which has to happen before events are
 * processed. An event with a single direction reaches one half only; an undirected one goes to
 * receive first, and receive's result decides whether transmit sees it. Reset drops the holds so
 * that the object can be initialized again.
 */
#include "PSTNMediaEptSM.h"

#include <quorvel/NullEvent.h>
#include <quorvel/TraceScope.h>

#include "PSTNMediaEngineImpl.h"
#include "PSTNMediaEptSMDirSM.h"
#include "PSTNMediaEptSMRxStates.h"
#include "PSTNMediaEptSMStates.h"
#include "PSTNMediaEptSMTxStates.h"
#include "kestralon/infra/Assertion.h"
#include "kestralon/infra/BasicEvent.h"
#include "kestralon/media/MediaEvents.h"

namespace Quorvel {

const Logger& getPSTNMediaEptSMLogger() {
  // Built on the first call, so static initializers elsewhere can ask for the logger in any order.
  static AceCleanupLogger* logger = new AceCleanupLogger("kestralon.media.PSTNMediaEptSM");
  return *logger;
}

namespace {
[[maybe_unused]] const Logger& s_eptSMLogger = getPSTNMediaEptSMLogger();

bool isFinal(const PSTNMediaEptSM::DirSM& in_dirSM) { return in_dirSM.getCurrentStateType() == FINAL_STATE; }
} // namespace

PSTNMediaEptSM::PSTNMediaEptSM()
    : ObjectWithLogger<CallLogger>(CallLogger(getPSTNMediaEptSMLogger())), m_pEngine(nullptr), m_uiIndex(0),
      m_pRxSM(nullptr), m_pTxSM(nullptr), m_uiInMemoryDevRefCount(0) {
  QUORVEL_TRACE_SCOPE(getLogger(), "PSTNMediaEptSM ctor");
  // Each machine keeps a reference to this endpoint and reads its members through it, so the
  // endpoint has to outlive both.
  m_pRxSM = new RxSM(*this);
  m_pTxSM = new TxSM(*this);
}

PSTNMediaEptSM::~PSTNMediaEptSM() {
  QUORVEL_TRACE_SCOPE(getLogger(), "PSTNMediaEptSM dtor");
  m_hInMemoryDevice.setNull();
  m_hCTBusDevice.setNull();
  // The machines are deleted in the body, while the members they refer to still exist.
  delete m_pTxSM;
  delete m_pRxSM;
}

bool PSTNMediaEptSM::initialize(PSTNMediaEngineImpl* in_pEngine, const char* in_szCallId, uint32_t in_uiIndex,
                                MediaEndpointCallback* in_pCallback, const ProxyData& in_proxyData) {
  // A null call id becomes an empty one; building a std::string from a null pointer is undefined.
  const std::string callId(in_szCallId ? in_szCallId : "");
  CallLogger& logger = getLogger();
  logger.clearLoggingIds();
  logger.callStart(callId);
  logger.addLoggingId("ept-id=" + std::to_string(in_uiIndex));
  logger.refreshCachedLogLevel();
  QUORVEL_TRACE_SCOPE(logger, "PSTNMediaEptSM::initialize");

  const bool bEngine = in_pEngine != nullptr;
  const bool bFactory = bEngine && !in_pEngine->m_pMediaDevFactory.isNull();
  if (!bEngine)
    Assertion(false, "! in_pEngine.isNull()", &logger, __FILE__, __LINE__);
  else if (!bFactory)
    Assertion(false, "! in_pEngine->m_pMediaDevFactory.isNull()", &logger, __FILE__, __LINE__);
  // Up to here only the logger has changed. The members are assigned below this check, which is
  // what keeps the previous binding intact on this return.
  if (!bFactory) // the callback stays with the caller
    return false;

  m_pEngine = in_pEngine;
  m_strCallId = callId;
  m_uiIndex = in_uiIndex;
  m_pCallback = in_pCallback;
  m_proxyData = in_proxyData;

  // callStart copies the call id and index into each half's logging ids, so both members are set
  // before it. It also clears what a former call left, so it comes before the reset that enters
  // the initial state.
  m_pRxSM->callStart();
  m_pTxSM->callStart();
  NullEvent rxStart;
  if (!m_pRxSM->reset(rxStart))
    return false;
  NullEvent txStart;
  return m_pTxSM->reset(txStart);
}

bool PSTNMediaEptSM::processEvent(const CloneableEvent& in_event) {
  QUORVEL_TRACE_SCOPE(getLogger(), "PSTNMediaEptSM::processEvent");
  QUORVEL_ASSERT(m_pEngine == nullptr || !m_pEngine->isServing() || m_pEngine->isTaskThread(), &getLogger());
  QUORVEL_LOG_DEBUG(getLogger(), "PSTNMediaEptSM processing " << in_event);
  if (const EventWithMediaDirection* pDirEvent = dynamic_cast<const EventWithMediaDirection*>(&in_event)) {
    switch (pDirEvent->getDirection()) {
    case MediaEndpoint::RX_DIRECTION:
      return m_pRxSM->processEvent(in_event);
    case MediaEndpoint::TX_DIRECTION:
      return m_pTxSM->processEvent(in_event);
    // Both directions, or none given, means that the event is handled below like one without a
    // direction.
    case MediaEndpoint::RXTX_DIRECTION:
    case MediaEndpoint::UNSPECIFIED_DIRECTION:
      break;
    default:
      QUORVEL_LOG_ERROR(getPSTNMediaEptSMLogger(), "unexpected evt direction for event " << in_event);
      return false;
    }
  }
  if (State::isOutOfServiceRequest(in_event)) {
    // A receive-side failure must not leave the transmit half on the bus.
    const bool bRx = m_pRxSM->processEvent(in_event);
    const bool bTx = m_pTxSM->processEvent(in_event);
    // Both results are taken before they are combined: with the calls themselves joined by &&, a
    // false from receive would skip transmit.
    return bRx && bTx;
  }
  if (!m_pRxSM->processEvent(in_event)) {
    // The transmit half does not act on it, but its part is owed an answer.
    State::refuseEndpointRequest(*m_pTxSM, in_event);
    return false;
  }
  // Reached only when receive returned true, so the result is true only if both halves took the
  // event.
  return m_pTxSM->processEvent(in_event);
}

bool PSTNMediaEptSM::processBasicEvtType2() {
  const BasicEvent::Evt goOutOfService(BasicEvent::GO_OUT_OF_SERVICE);
  return processEvent(goOutOfService);
}

bool PSTNMediaEptSM::processBasicEvtType3() {
  const BasicEvent::Evt outOfServiceNow(BasicEvent::OUT_OF_SERVICE_NOW);
  return processEvent(outOfServiceNow);
}

void PSTNMediaEptSM::reset() {
  QUORVEL_TRACE_SCOPE(getLogger(), "PSTNMediaEptSM::reset");
  m_pCallback = CountedObjPtr<MediaEndpointCallback, ReferenceCount>();
  m_hCTBusDevice.setNull();
  // The directions give up their holds first, so that no device stays alive
  // in a pooled machine; the count then ends at zero with the handle empty.
  m_pRxSM->reset();
  m_pTxSM->reset();
  m_hInMemoryDevice.setNull();
  m_uiInMemoryDevRefCount = 0;
  getLogger().callEnd();
}

// One half can be out of service while the other still waits for its device to stop; the endpoint
// counts as final only when both are.
bool PSTNMediaEptSM::isInFinalState() const { return isFinal(*m_pRxSM) && isFinal(*m_pTxSM); }

OpStatusCallback* PSTNMediaEptSM::getInMemoryMediaDeviceCallback(MediaEndpoint::Direction in_direction) {
  if (m_pEngine == nullptr)
    return nullptr;
  return m_pEngine->getInMemoryMediaDeviceCallback(m_proxyData, in_direction);
}

} // namespace Quorvel
