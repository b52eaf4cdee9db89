// Endpoint creation: the proxy the gateway gets at once, and the endpoint
// state machine made for it on the engine thread.

#include "PSTNMediaEngineImplEndpointProxy.h"

#include <quorvel/TraceScope.h>

#include "PSTNMediaEngineImplNewProxy.h"
#include "PSTNMediaEngineImplProxyRelease.h"
#include "PSTNMediaEptSM.h"
#include "kestralon/infra/Assertion.h"
#include "kestralon/media/MediaEvents.h"

namespace Quorvel {

PSTNMediaEngineImpl::EptProxy::EptProxy(MediaEndpointSpec* in_pHeld, const char*, IDGenerator& io_generator,
                                        ACE_Activation_Queue& io_queue,
                                        TaskObjectContainer<EventProcessor<CloneableEvent>>* in_pContainer,
                                        PSTNMediaEngineImpl* in_pEngine)
    : MediaEngEptProxy<MediaPeerData>(in_pHeld, "", io_generator, io_queue, in_pContainer),
      ObjectWithLogger<CachedLLLogger>(CachedLLLogger(in_pEngine->getEngineLogger())), m_pEngine(in_pEngine) {
  QUORVEL_TRACE_SCOPE(getLogger(), "PSTNMediaEngineImpl::EptProxy ctor");
}

PSTNMediaEngineImpl::EptProxy::~EptProxy() {
  QUORVEL_TRACE_SCOPE(getLogger(), "PSTNMediaEngineImpl::EptProxy dtor");
  // A proxy whose creation was never queued has nothing bound to release.
  if (m_bCreationQueued)
    Task::enqueue(getActivationQueue(), new ProxyDtor_MO(m_pEngine, getProxyData()),
                  "PSTNMediaEngineImpl::EptProxy dtor");
  getIDGenerator().takeBack(getObjectId());
}

bool PSTNMediaEngineImpl::EptProxy::enqueueEventRequest(ACE_Method_Request* in_pRequest, const char*) {
  if (m_pEngine->enqueueRequest(in_pRequest))
    return true;
  delete in_pRequest; // with its event
  return false;
}

MediaEngineEndpointNoT* PSTNMediaEngineImpl::newEngineEndpoint(const char* in_szCallId, uint32_t in_uiIndex,
                                                               MediaEndpointCallback* in_pCallback,
                                                               MediaEndpointSpec* in_pHeld,
                                                               const char* in_szEndpointIndex) {
  QUORVEL_TRACE_SCOPE(getEngineLogger(), "PSTNMediaEngineImpl::newEngineEndpoint");
  EptProxy* pProxy = nullptr;
  NewEngEpt_MO* pCreation = nullptr;
  {
    // Asked first: a request the engine will not serve makes nothing.
    std::lock_guard<std::mutex> lock(m_requestMutex);
    if (m_bTakesRequests) {
      EptPool::ProxyData& container = m_eptPool.getContainer(ENDPOINT_PROXIES);
      pProxy = new EptProxy(in_pHeld, in_szEndpointIndex, container.getIDGenerator(), getActivationQueue(),
                            &container, this);
      pCreation = new NewEngEpt_MO(this, pProxy->getProxyData(), in_szCallId, in_uiIndex, in_pCallback);
      if (queueTakenRequest_l(pCreation))
        return pProxy;
    }
  }
  // Refused at once, without a line: callers that go on calling while the
  // engine stops would make the logger's locks the engine thread's bottleneck.
  if (!pProxy) {
    delete in_pCallback;
    delete in_pHeld;
    return nullptr;
  }
  // The queue closed before the gate did: what was made goes unqueued.
  delete pCreation; // with the callback
  pProxy->creationRefused();
  delete pProxy; // with the held object
  return nullptr;
}

int PSTNMediaEngineImpl::NewEngEpt_MO::call() {
  MediaEndpointCallback* pCallback = m_pCallback;
  // Emptied before the call, so that the destructor deletes nothing once newEngineEndpoint_i has
  // taken charge of the callback.
  m_pCallback = nullptr;
  return m_pEngine->newEngineEndpoint_i(m_proxyData, m_strCallId.c_str(), m_uiArg, pCallback);
}

// Finds or opens the call, initializes a pooled state machine and, only if that succeeds, lists it
// in the call and binds it to the proxy. Returns 0 on success; on a failed initialization it
// returns 1 with a RefusedEndpoint bound instead.
int PSTNMediaEngineImpl::newEngineEndpoint_i(ProxyData& in_proxyData, const char* in_szCallId, uint32_t in_uiIndex,
                                             MediaEndpointCallback* in_pCallback) {
  QUORVEL_TRACE_SCOPE(getEngineLogger(), "PSTNMediaEngineImpl::newEngineEndpoint_i ");
  requireEngineThread();
  // One insert with an empty pointer serves as both lookup and creation. The first endpoint of
  // call "A" gets entry.second true and fills the entry below; a second endpoint of "A" gets false
  // and joins the call already there.
  std::pair<CallHash::iterator, bool> entry = m_callHash.insert(CallHash::value_type(in_szCallId, CallPtr()));
  Handle<PSTNMediaEptSM> hEptSM(Handle<EventProcessor<CloneableEvent>>(m_eptPool.getObject()));
  CallPtr& pEntryCall = entry.first->second;
  if (entry.second) {
    QUORVEL_LOG_DEBUG(getEngineLogger(), "PSTNMediaEngineImpl : new call : " << in_szCallId);
  } else {
    Assertion(!pEntryCall.isNull(), "! pCall.isNull()", &getEngineLogger(), __FILE__, __LINE__);
    if (!pEntryCall.isNull())
      Assertion(pEntryCall->m_strCallId == in_szCallId, "pCall->m_strCallId == in_szCallId", &getEngineLogger(),
                __FILE__, __LINE__);
  }
  // A new entry, or one whose call went missing: the call is made here.
  if (pEntryCall.isNull()) {
    pEntryCall = new Call;
    pEntryCall->m_strCallId = in_szCallId;
  }
  // A counted copy is needed because pEntryCall refers into the map: erasing the entry below would
  // leave that reference dangling.
  CallPtr pCall = pEntryCall;

  if (!hEptSM->initialize(this, in_szCallId, in_uiIndex, in_pCallback, in_proxyData)) {
    QUORVEL_LOG_ERROR(getEngineLogger(), "failed to initialize new media engine endpoint");
    // Has to run while hEptSM is still held, since it looks in the machine for the callback.
    bindRefusedEndpoint_i(in_proxyData, hEptSM, in_pCallback);
    hEptSM = static_cast<PSTNMediaEptSM*>(nullptr);
    // A call that this endpoint would have opened is not left behind empty.
    if (pCall->m_vEptSMHandle.empty())
      m_callHash.erase(entry.first);
    return 1;
  }
  // Reached only after a successful initialization, so the call never lists a refused machine.
  // That is what lets the failure path above treat an empty list as a call nobody else uses, while
  // a call with other endpoints stays.
  pCall->addEpt(hEptSM);
  in_proxyData.setObject(Handle<EventProcessor<CloneableEvent>>(hEptSM));
  QUORVEL_LOG_DEBUG(getEngineLogger(), "PSTNMediaEngineImpl::newEngineEndpoint_i "
                                           << " m_proxyCallHash before insert, size = " << m_proxyCallHash.size()
                                           << ", proxy id = " << in_proxyData.getObjectId()
                                           << ", obj container = " << in_proxyData.getObjContainer().get());
  // Without this entry proxyDtor_i would free the slot alone and leave the machine listed in its
  // call.
  if (!m_proxyCallHash.insert(ProxyCallHash::value_type(in_proxyData, pCall)).second)
    Assertion(false, "m_proxyCallHash. insert(ProxyCallHash::value_type(in_proxyData, pCall)). second == true",
              &getEngineLogger(), __FILE__, __LINE__);
  return 0;
}

void PSTNMediaEngineImpl::bindRefusedEndpoint_i(const ProxyData& in_proxyData, const Handle<PSTNMediaEptSM>& in_hEptSM,
                                                MediaEndpointCallback* in_pCallback) {
  // The machine holds the callback when it got that far; otherwise the
  // refusal left it to the engine.
  CountedObjPtr<MediaEndpointCallback, ReferenceCount> pCallback = in_hEptSM->m_pCallback;
  // When the machine already holds this callback, its counted pointer is shared; the raw pointer
  // is taken over only if the machine holds none or a different one.
  if (pCallback.get() != in_pCallback)
    pCallback = in_pCallback;
  bindStandIn_i(in_proxyData, EptPool::ObjPtr(new RefusedEndpoint(pCallback)));
}

bool PSTNMediaEngineImpl::RefusedEndpoint::processEvent(const CloneableEvent& in_event) {
  const MediaEvent* pMediaEvent = dynamic_cast<const MediaEvent*>(&in_event);
  if (!pMediaEvent)
    return true;
  // The class of the event is tested before its type, so a configuration event is answered as one
  // whatever getType returns.
  const Request request = dynamic_cast<const EptConfigMediaEvent*>(pMediaEvent) ? CONFIGURE_REQUEST
                          : pMediaEvent->getType() == MediaEvent::START      ? START_REQUEST
                          : pMediaEvent->getType() == MediaEvent::STOP       ? STOP_REQUEST
                                                                             : OTHER_REQUEST;
  const MediaEndpoint::Direction direction = pMediaEvent->getDirection();
  if (direction == MediaEndpoint::RX_DIRECTION || direction == MediaEndpoint::TX_DIRECTION)
    return answer(request, direction);
  // Both halves would have answered, each for its own direction.
  const bool rx = answer(request, MediaEndpoint::RX_DIRECTION);
  // Both answers are made before the results are combined; calling answer inside the && would skip
  // the transmit half whenever the receive half returned false.
  const bool tx = answer(request, MediaEndpoint::TX_DIRECTION);
  return rx && tx;
}

// Reports the failure as status 1 and passes on what the callback returns. With no callback, or
// for a request of another kind, there is nothing to report and the event counts as handled.
bool PSTNMediaEngineImpl::RefusedEndpoint::answer(Request in_request, MediaEndpoint::Direction in_direction) {
  if (m_pCallback.isNull())
    return true;
  switch (in_request) {
  case CONFIGURE_REQUEST:
    return m_pCallback->configureCompleted(in_direction, 1);
  case START_REQUEST:
    return m_pCallback->startCompleted(in_direction, 1);
  case STOP_REQUEST:
    return m_pCallback->stopCompleted(in_direction, 1);
  case OTHER_REQUEST:
    break;
  }
  return true;
}

} // namespace Quorvel
