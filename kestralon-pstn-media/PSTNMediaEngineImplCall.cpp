// A call's endpoint state machines: added at creation, looked up by index
// for the peer device lookup, and given back to the pool once no proxy holds
// them any more.

#include <algorithm>

#include <quorvel/TraceScope.h>

#include "PSTNMediaEngineImpl.h"
#include "PSTNMediaEptSM.h"
#include "kestralon/infra/Assertion.h"

namespace Quorvel {

namespace {

using EptSMHandle = Handle<PSTNMediaEptSM>;

struct HandleHasIndex {
  explicit HandleHasIndex(uint32_t in_uiIndex) : m_uiIndex(in_uiIndex) {}
  bool operator()(const EptSMHandle& in_hEpt) const { return !in_hEpt.isNull() && in_hEpt->getIndex() == m_uiIndex; }
  uint32_t m_uiIndex;
};

// Two endpoints of one call may share an index: releasing one must not
// touch the other's entry.
struct HandleIs {
  explicit HandleIs(const PSTNMediaEptSM* in_pEptSM) : m_pEptSM(in_pEptSM) {}
  bool operator()(const EptSMHandle& in_hEpt) const { return in_hEpt.get() == m_pEptSM; }
  const PSTNMediaEptSM* m_pEptSM;
};

} // namespace

void PSTNMediaEngineImpl::Call::addEpt(const Handle<PSTNMediaEptSM>& in_hEpt) {
  QUORVEL_TRACE_SCOPE(m_logger, "Call::addEpt ");
  if (in_hEpt.isNull()) {
    Assertion(false, "! in_hEpt.isNull()", nullptr, __FILE__, __LINE__);
    return;
  }
  if (std::find_if(m_vEptSMHandle.begin(), m_vEptSMHandle.end(), HandleHasIndex(in_hEpt->getIndex())) !=
      m_vEptSMHandle.end())
    Assertion(false,
              "find_if(m_vEptSMHandle.begin(), m_vEptSMHandle.end(), HandleHasIndex(in_hEpt->getIndex())) == "
              "m_vEptSMHandle.end()",
              nullptr, __FILE__, __LINE__);
  m_vEptSMHandle.push_back(in_hEpt);
  QUORVEL_LOG_DEBUG(m_logger, "Call::addEpt "
                                  << "Number of entry after addition = "
                                  << static_cast<unsigned>(m_vEptSMHandle.size()));
}

Handle<PSTNMediaEptSM> PSTNMediaEngineImpl::Call::getEptSMHandle(uint32_t in_uiIndex) const {
  std::vector<EptSMHandle>::const_iterator found =
      std::find_if(m_vEptSMHandle.begin(), m_vEptSMHandle.end(), HandleHasIndex(in_uiIndex));
  return found == m_vEptSMHandle.end() ? EptSMHandle() : *found;
}

bool PSTNMediaEngineImpl::Call::disableProxy(ProxyData& in_proxyData, EptPool& in_eptPool) {
  QUORVEL_TRACE_SCOPE(m_logger, "Call::disableProxy ");
  // Holds the machine until the end, whatever the proxy data lets go of.
  Handle<EventProcessor<CloneableEvent>> hObj(in_proxyData.getObject());
  if (hObj.isNull()) {
    QUORVEL_LOG_WARN(m_logger, "Call::disableProxy " << "Disabling proxy but no EptSMHandle.");
    releaseProxyData(in_proxyData);
    return true;
  }
  EptSMHandle hEptSM(hObj);
  if (hEptSM.isNull()) {
    Assertion(false, "! hEptSM.isNull()", nullptr, __FILE__, __LINE__);
    return false;
  }
  ProxyData& eptProxyData = hEptSM->m_proxyData;
  const bool bOwnProxy = eptProxyData.getObjContainer().get() == in_proxyData.getObjContainer().get() &&
                         eptProxyData.getObjectId() == in_proxyData.getObjectId();
  if (bOwnProxy)
    eptProxyData.setValid(false); // the endpoint's own proxy goes away
  releaseProxyData(in_proxyData);
  // The gateway let the endpoint go: its halves stop what runs now, whoever
  // else still holds the machine. Otherwise a running tone detector's
  // callback proxy would keep it from ever going out of service, and out of
  // the pool for good.
  if (bOwnProxy)
    driveOutOfService(*hEptSM);

  std::vector<EptSMHandle>::iterator found =
      std::find_if(m_vEptSMHandle.begin(), m_vEptSMHandle.end(), HandleIs(hEptSM.get()));
  if (found == m_vEptSMHandle.end()) {
    Assertion(false, "found != m_vEptSMHandle.end()", nullptr, __FILE__, __LINE__);
    return true;
  }
  hEptSM = static_cast<PSTNMediaEptSM*>(nullptr);
  *found = static_cast<PSTNMediaEptSM*>(nullptr);
  if (hObj.useCount() != 1) {
    // Another proxy's slot still holds the machine.
    QUORVEL_LOG_DEBUG(m_logger, "Call::disableProxy " << "PSTNMediaEptSM not ready to be taken back by pool");
    *found = EptSMHandle(hObj);
    return true;
  }

  m_vEptSMHandle.erase(found);
  QUORVEL_LOG_DEBUG(m_logger, "Call::disableProxy "
                                  << "MediaEngineTask releasing PSTNMediaEptSM."
                                  << "Number of entry after deletion = " << static_cast<unsigned>(m_vEptSMHandle.size()));
  EptSMHandle hEptSMToRelease(hObj);
  driveOutOfService(*hEptSMToRelease);
  hEptSMToRelease->reset();
  hEptSMToRelease = static_cast<PSTNMediaEptSM*>(nullptr);
  if (!in_eptPool.takeBack(hObj)) {
    Assertion(false, "in_eptPool.takeBack(objPtr)", nullptr, __FILE__, __LINE__);
    return false;
  }
  QUORVEL_LOG_DEBUG(m_logger, "Call::disableProxy " << "Pool took back a PSTNMediaEptSM");
  return true;
}

void PSTNMediaEngineImpl::Call::releaseProxyData(ProxyData& io_proxyData) {
  if (io_proxyData.isValid() && !io_proxyData.getObjContainer().isNull())
    io_proxyData.getObjContainer()->releaseObject(io_proxyData.getObjectId());
  io_proxyData.setValid(false);
}

void PSTNMediaEngineImpl::Call::driveOutOfService(PSTNMediaEptSM& io_eptSM) {
  if (io_eptSM.isInFinalState())
    return;
  io_eptSM.processBasicEvtType2();
  if (io_eptSM.isInFinalState())
    return;
  QUORVEL_LOG_ERROR(m_logger, "Call::disableProxy "
                                  << "Endpoint is not in final state, ept index = " << io_eptSM.getIndex());
  io_eptSM.processBasicEvtType3();
  if (!io_eptSM.isInFinalState())
    Assertion(false, "hEptSMToRelease->isInFinalState()", &m_logger, __FILE__, __LINE__);
}

} // namespace Quorvel
