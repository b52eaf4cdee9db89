// In-memory device proxies: a peer endpoint's way to the in-memory device of
// the endpoint that offered it.

#include "PSTNMediaEngineImplDeviceProxy.h"

#include <quorvel/TraceScope.h>

#include "PSTNMediaEngineImplNewProxy.h"
#include "PSTNMediaEngineImplProxyRelease.h"
#include "PSTNMediaEptSM.h"
#include "kestralon/infra/Assertion.h"
#include "kestralon/media/MediaEvents.h"
#include "kestralon/thread/OpStatusCallback.h"

namespace Quorvel {

PSTNMediaEngineImpl::InMemoryDeviceProxy::InMemoryDeviceProxy(
    IDGenerator& io_generator, ACE_Activation_Queue& io_queue,
    TaskObjectContainer<EventProcessor<CloneableEvent>>* in_pContainer, PSTNMediaEngineImpl* in_pEngine)
    : InMemoryMediaDeviceProxy(io_generator, io_queue, in_pContainer), m_pEngine(in_pEngine) {}

PSTNMediaEngineImpl::InMemoryDeviceProxy::~InMemoryDeviceProxy() {
  // A proxy whose lookup was never queued has nothing bound to release.
  if (m_bLookupQueued)
    Task::enqueue(getActivationQueue(), new ProxyDtor_MO(m_pEngine, getProxyData()), "InMemoryCallbackProxy dtor");
  getIDGenerator().takeBack(getObjectId());
}

namespace {

// A refused start or stop leaves its status callback with the caller: the
// event lets it go before the method object that carries it is deleted.
void giveBackStatusCallback(ACE_Method_Request& io_request) {
  auto* pEventRequest = dynamic_cast<EventProcessorProxy<CloneableEvent>::Event_MO*>(&io_request);
  if (!pEventRequest)
    return;
  if (auto* pStreamingRequest = dynamic_cast<InMemoryStartStopEventImpl*>(pEventRequest->getEvent()))
    pStreamingRequest->giveBackOpStatusCallback();
}

} // namespace

bool PSTNMediaEngineImpl::InMemoryDeviceProxy::enqueueEventRequest(ACE_Method_Request* in_pRequest,
                                                                   const char*) {
  if (m_pEngine->enqueueRequest(in_pRequest))
    return true;
  giveBackStatusCallback(*in_pRequest);
  delete in_pRequest; // with its event
  return false;
}

InMemoryMediaDevice* PSTNMediaEngineImpl::getDevice(const char* in_szCallId, uint32_t in_uiIndex) {
  QUORVEL_TRACE_SCOPE(getEngineLogger(), "PSTNMediaEngineImpl::getDevice");
  InMemoryDeviceProxy* pProxy = nullptr;
  GetMediaDevice_MO* pLookup = nullptr;
  {
    // Asked first: a request the engine will not serve makes nothing.
    std::lock_guard<std::mutex> lock(m_requestMutex);
    if (m_bTakesRequests) {
      EptPool::ProxyData& container = m_eptPool.getContainer(IN_MEMORY_DEVICE_PROXIES);
      pProxy = new InMemoryDeviceProxy(container.getIDGenerator(), getActivationQueue(), &container, this);
      pLookup = new GetMediaDevice_MO(this, pProxy->getProxyData(), in_szCallId, in_uiIndex);
      if (queueTakenRequest_l(pLookup))
        return pProxy;
    }
  }
  if (!pProxy) // refused at once, like getEndpoint
    return nullptr;
  // The queue closed before the gate did: what was made goes unqueued.
  pLookup->refused();
  delete pLookup;
  pProxy->lookupRefused();
  delete pProxy;
  return nullptr;
}

PSTNMediaEngineImpl::GetMediaDevice_MO::~GetMediaDevice_MO() {
  if (m_bOwed)
    m_pEngine->deferUnboundDevice(m_uiOrder, m_proxyData);
}

int PSTNMediaEngineImpl::GetMediaDevice_MO::call() {
  // Cleared before the work, so that the destructor does not ask for a second binding, whatever
  // getDevice_i returns.
  m_bOwed = false;
  return m_pEngine->getDevice_i(m_proxyData, m_strCallId.c_str(), m_uiArg);
}

int PSTNMediaEngineImpl::getDevice_i(ProxyData& in_proxyData, const char* in_szCallId, uint32_t in_uiIndex) {
  QUORVEL_TRACE_SCOPE(getEngineLogger(), "PSTNMediaEngineImpl::getDevice_i ");
  requireEngineThread();
  CallPtr pCall;
  EptPool::ObjPtr pEvtProcessor;
  const int result = findDeviceTarget_i(in_szCallId, in_uiIndex, pCall, pEvtProcessor);
  if (pEvtProcessor.isNull()) {
    bindStandIn_i(in_proxyData, EptPool::ObjPtr(new UnboundDevice));
    return result;
  }
  in_proxyData.setObject(pEvtProcessor);
  QUORVEL_LOG_DEBUG(getEngineLogger(), "PSTNMediaEngineImpl::getDevice_i "
                                           << " m_proxyCallHash before insert, size = " << m_proxyCallHash.size()
                                           << ", proxy id = " << in_proxyData.getObjectId()
                                           << ", obj container = " << in_proxyData.getObjContainer().get());
  // proxyDtor_i finds the call to detach from through this entry. A failed insert means that the
  // identifier is still listed from an earlier binding.
  if (!m_proxyCallHash.insert(ProxyCallHash::value_type(in_proxyData, pCall)).second)
    Assertion(false,
              "m_proxyCallHash. insert(ProxyCallHash:: value_type(in_proxyData, foundCall->second)). second == true",
              &getEngineLogger(), __FILE__, __LINE__);
  return 0;
}

// Sets out_pCall only when a target was found, so the caller can rely on the pair once out_pTarget
// is not null.
int PSTNMediaEngineImpl::findDeviceTarget_i(const char* in_szCallId, uint32_t in_uiIndex, CallPtr& out_pCall,
                                            EptPool::ObjPtr& out_pTarget) {
  CallHash::iterator foundCall = m_callHash.find(in_szCallId);
  if (foundCall == m_callHash.end()) {
    QUORVEL_LOG_DEBUG(getEngineLogger(), "PSTNMediaEngineImpl::getDevice_i : foundCall == m_callHash.end()");
    return 0;
  }
  if (foundCall->second.isNull()) {
    Assertion(false, "! foundCall->second.isNull()", &getEngineLogger(), __FILE__, __LINE__);
    return 1;
  }
  Handle<PSTNMediaEptSM> hEptSM = foundCall->second->getEptSMHandle(in_uiIndex);
  if (hEptSM.isNull()) {
    QUORVEL_LOG_DEBUG(getEngineLogger(), "PSTNMediaEngineImpl::getDevice_i : hEptSM.isNull()");
    return 0;
  }
  // The machine is reached through the slot of its own endpoint proxy, so an endpoint with nothing
  // bound there counts as gone even though the call still lists it.
  out_pTarget = hEptSM->m_proxyData.getObject();
  if (out_pTarget.isNull()) {
    QUORVEL_LOG_DEBUG(getEngineLogger(), "PSTNMediaEngineImpl::getDevice_i : pEvtProcessor.isNull()");
    return 0;
  }
  out_pCall = foundCall->second;
  return 0;
}

void PSTNMediaEngineImpl::bindStandIn_i(const ProxyData& in_proxyData, const EptPool::ObjPtr& in_pStandIn) {
  in_proxyData.setObject(in_pStandIn);
  m_standIns[in_proxyData] = in_pStandIn;
}

bool PSTNMediaEngineImpl::UnboundDevice::processEvent(const CloneableEvent& in_event) {
  const auto* pRequest = dynamic_cast<const InMemoryStartStopEventImpl*>(&in_event);
  if (!pRequest)
    return true;
  // The result of opFailure is passed on; a request without a status callback has nobody to tell
  // and counts as handled.
  CountedObjPtr<OpStatusCallback, ReferenceCount> pStatus = pRequest->getOpStatusCallback();
  return pStatus.isNull() ? true : pStatus->opFailure();
}

} // namespace Quorvel
