/*
 * Keeps what one direction needs during a call: its configuration, its hold on the endpoint's
 * in-memory device and the callback of a stream request that still waits for an answer. The first
 * half that needs the device fetches it from the engine, each holding half is counted once, and
 * the last one to let go empties the shared handle. Ending or resetting a call answers a waiting
 * request with failure and then drops the hold.
 */
#include "PSTNMediaEptSMDirSM.h"

#include <quorvel/TraceScope.h>

#include "PSTNMediaEngineImpl.h"
#include "kestralon/infra/Assertion.h"

namespace Quorvel {

// ---- DirSM ----------------------------------------------------------------

PSTNMediaEptSM::DirSM::DirSM(PSTNMediaEptSM& in_eptSM, MediaEndpoint::Direction in_direction)
    : PSTNMediaEptSMDirSMBase(CallLogger(getPSTNMediaEptSMLogger())), m_eptSM(in_eptSM), m_eDirection(in_direction),
      m_bInMemoryPeerDataSent(false), m_bScratchStreamInUse(false) {}

// This direction's device copy goes without touching the endpoint's count.
PSTNMediaEptSM::DirSM::~DirSM() = default;

void PSTNMediaEptSM::DirSM::addScratchLoggingId(const char* in_prefix, const std::string& in_value) {
  ScratchMemberGuard guard(*this, m_bScratchStreamInUse, &getLogger());
  // Empties the text of the previous id; without this, index 7 followed by the direction would
  // give one id starting "ept-id=7dir=".
  m_scratchStream.str(std::string());
  m_scratchStream << in_prefix << in_value;
  getLogger().addLoggingId(m_scratchStream.str());
}

void PSTNMediaEptSM::DirSM::callStart() {
  // A virtual call: for the receive half it also stops tone detection.
  reset();
  CallLogger& logger = getLogger();
  logger.clearLoggingIds();
  logger.setCallId(m_eptSM.m_strCallId);
  const std::string direction = MediaEndpoint::getDirectionString(m_eDirection);
  addScratchLoggingId("ept-id=", std::to_string(m_eptSM.m_uiIndex));
  addScratchLoggingId("dir=", direction);
  logger.callStart(m_eptSM.m_strCallId);
  addScratchLoggingId("dir=", direction);
  logger.refreshCachedLogLevel();
}

void PSTNMediaEptSM::DirSM::callEnd() {
  QUORVEL_TRACE_SCOPE(getLogger(), "PSTNMediaEptSM::DirSM::callEnd");
  m_config.clear();
  // A request still waiting for its answer hears that it failed.
  reportInMemoryDevOpFailure();
  releaseInMemoryDevice();
  getLogger().callEnd();
}

// Runs before a call as well as after one, so every step here has to be harmless when nothing is
// held or waiting.
void PSTNMediaEptSM::DirSM::reset() {
  getLogger().clearLoggingIds();
  m_config.clear();
  reportInMemoryDevOpFailure();
  releaseInMemoryDevice();
}

bool PSTNMediaEptSM::DirSM::acquireInMemoryDevice() {
  // A half that already holds the device is not counted again, so one release always matches any
  // number of acquires.
  if (inMemoryDeviceAcquired())
    return true;
  if (m_eptSM.m_hInMemoryDevice.isNull()) {
    // The configuration of the half that comes first is the one passed to the engine; the other
    // half then shares that device.
    m_eptSM.m_hInMemoryDevice = m_eptSM.m_pEngine->getInMemoryMediaDevice(m_config);
    if (!m_eptSM.m_hInMemoryDevice.isNull())
      QUORVEL_LOG_DEBUG(getLogger(), "PSTNMediaEptSM::DirSM acquired an InMemoryMediaDevice");
    else
      QUORVEL_LOG_DEBUG(getLogger(), "Failed to acquire an InMemoryMediaDevice");
  }
  if (!m_eptSM.m_hInMemoryDevice.isNull()) {
    m_hInMemoryDevice = m_eptSM.m_hInMemoryDevice;
    // With receive and then transmit acquiring, the count goes 1, 2; the first release takes it to
    // 1 and keeps the device, the second to 0 and empties the shared handle.
    ++m_eptSM.m_uiInMemoryDevRefCount;
  }
  return inMemoryDeviceAcquired();
}

void PSTNMediaEptSM::DirSM::releaseInMemoryDevice() {
  if (!inMemoryDeviceAcquired())
    return;
  m_hInMemoryDevice.setNull();
  if (m_eptSM.m_uiInMemoryDevRefCount == 0)
    Assertion(false, "m_eptSM.m_uiInMemoryDevRefCount > 0", &getLogger(), __FILE__, __LINE__);
  else
    --m_eptSM.m_uiInMemoryDevRefCount;
  if (!m_eptSM.m_hInMemoryDevice.isNull() && m_eptSM.m_uiInMemoryDevRefCount == 0) {
    m_eptSM.m_hInMemoryDevice.setNull();
    QUORVEL_LOG_DEBUG(getLogger(), "PSTNMediaEptSM::DirSM released an InMemoryMediaDevice");
  }
}

bool PSTNMediaEptSM::DirSM::reportInMemoryDevOp(bool in_bSuccess) {
  bool bResult = true;
  if (!m_pInMemoryDevCallback.isNull())
    bResult = in_bSuccess ? m_pInMemoryDevCallback->opSuccess() : m_pInMemoryDevCallback->opFailure();
  // Dropping the callback gives a request one answer at most. The result is what the callback
  // returned, not in_bSuccess: a failure report that was accepted yields true, and so does having
  // nobody to answer.
  m_pInMemoryDevCallback = CountedObjPtr<OpStatusCallback, ReferenceCount>();
  return bResult;
}

bool PSTNMediaEptSM::DirSM::reportInMemoryDevOpSuccess() { return reportInMemoryDevOp(true); }

bool PSTNMediaEptSM::DirSM::reportInMemoryDevOpFailure() { return reportInMemoryDevOp(false); }

void PSTNMediaEptSM::DirSM::logUnexpectedEvent(const CloneableEvent& in_event, const char* in_stateName) {
  QUORVEL_LOG_WARN(getLogger(), in_event << " unexpected event in state " << in_stateName << ". Ignoring.");
}

bool PSTNMediaEptSM::DirSM::processTimeout(const TimeoutDatum& in_datum, uint32_t in_value) {
  CloneableTimeoutEvent event(in_datum, in_value);
  return processEvent(event);
}

} // namespace Quorvel
