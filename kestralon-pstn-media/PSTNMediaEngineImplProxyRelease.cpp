#include "PSTNMediaEngineImplProxyRelease.h"

#include <quorvel/TraceScope.h>

#include "kestralon/infra/Assertion.h"

namespace Quorvel {

namespace {

// Lets the container slot of a released proxy go; clears the valid flag.
void releaseProxyBinding(PSTNMediaEngineImpl::ProxyData& io_proxyData) {
  // Data already marked invalid is skipped, so releasing the same object twice does not free the
  // slot again.
  if (io_proxyData.isValid() && !io_proxyData.getObjContainer().isNull())
    io_proxyData.getObjContainer()->releaseObject(io_proxyData.getObjectId());
  io_proxyData.setValid(false);
}

} // namespace

PSTNMediaEngineImpl::ProxyDtor_MO::ProxyDtor_MO(PSTNMediaEngineImpl* in_pEngine, const ProxyData& in_proxyData)
    : ACE_Method_Request(0), m_pEngine(in_pEngine), m_proxyData(in_proxyData),
      m_uiOrder(in_pEngine ? in_pEngine->nextDeferrableOrder() : 0) {}

PSTNMediaEngineImpl::ProxyDtor_MO::~ProxyDtor_MO() {
  if (m_bOwed && m_pEngine)
    m_pEngine->deferRelease(m_uiOrder, m_proxyData, nullptr);
}

int PSTNMediaEngineImpl::ProxyDtor_MO::call() {
  m_bOwed = false;
  return m_pEngine->proxyDtor_i(m_proxyData);
}

PSTNMediaEngineImpl::SameThreadProxyDtor_MO::SameThreadProxyDtor_MO(PSTNMediaEngineImpl* in_pEngine,
                                                                    const ProxyData& in_proxyData,
                                                                    IDGenerator* in_pGenerator)
    : ACE_Method_Request(0), ProxyDtor_MO(in_pEngine, in_proxyData), m_pGenerator(in_pGenerator) {}

PSTNMediaEngineImpl::SameThreadProxyDtor_MO::~SameThreadProxyDtor_MO() {
  if (m_bOwed && m_pEngine)
    m_pEngine->deferRelease(m_uiOrder, m_proxyData, m_pGenerator);
  m_bOwed = false;
}

int PSTNMediaEngineImpl::SameThreadProxyDtor_MO::call() {
  m_bOwed = false;
  // Giving the identifier back before unbinding does no harm here: bindings are made on the engine
  // thread, which is busy with this request until the old one is gone.
  m_pGenerator->takeBack(m_proxyData.getObjectId());
  return m_pEngine->proxyDtor_i(m_proxyData);
}

int PSTNMediaEngineImpl::proxyDtor_i(ProxyData& in_proxyData) {
  const LoggingIdLogger& logger = getEngineLogger();
  QUORVEL_TRACE_SCOPE(logger, "PSTNMediaEngineImpl::proxyDtor_i ");
  requireEngineThread();
  TaskObjectProxy<EventProcessor<CloneableEvent>>::ContainerPtr container = in_proxyData.getObjContainer();
  if (container.isNull()) {
    Assertion(false, "! in_proxyData.getObjContainer().isNull()", &logger, __FILE__, __LINE__);
    return 1;
  }
  ProxyCallHash::iterator found = m_proxyCallHash.find(in_proxyData);
  QUORVEL_LOG_DEBUG(logger, "PSTNMediaEngineImpl::proxyDtor_i " << " m_proxyCallHash size = " << m_proxyCallHash.size());
  if (found == m_proxyCallHash.end()) {
    QUORVEL_LOG_DEBUG(logger, "PSTNMediaEngineImpl::proxyDtor_i "
                                  << " Call object not found, proxy id = " << in_proxyData.getObjectId()
                                  << ", obj container = " << container.get());
    // Copied before releaseProxyBinding clears the valid flag, so that the erase looks for the key
    // as it was filed.
    const ProxyData key = in_proxyData;
    releaseProxyBinding(in_proxyData);
    // A stand-in goes with its proxy (its slot first, so that the pool never
    // takes it for a spare).
    m_standIns.erase(key);
    return 0;
  }
  // Holds the call through the erase below, which destroys the map's own reference to it.
  CallPtr pCall = found->second;
  if (pCall.isNull()) {
    Assertion(false, "! pCall.isNull()", &logger, __FILE__, __LINE__);
    return 1;
  }
  QUORVEL_LOG_DEBUG(logger, "PSTNMediaEngineImpl::proxyDtor_i "
                                << " m_proxyCallHash size = " << m_proxyCallHash.size()
                                << ", before removing proxy id = " << in_proxyData.getObjectId()
                                << ", obj container = " << container.get());
  m_proxyCallHash.erase(found);
  // May remove the call's last endpoint, so the test for an empty list has to follow it.
  pCall->disableProxy(in_proxyData, m_eptPool);
  if (pCall->m_vEptSMHandle.empty()) {
    QUORVEL_LOG_DEBUG(logger, "call " << pCall->m_strCallId << " is over");
    // Only this call's own entry: the identifier may name a newer call.
    CallHash::iterator entry = m_callHash.find(pCall->m_strCallId);
    if (entry != m_callHash.end() && entry->second.get() == pCall.get())
      m_callHash.erase(entry);
  }
  return 0;
}


} // namespace Quorvel
