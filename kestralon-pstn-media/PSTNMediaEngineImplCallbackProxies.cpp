/*
 * Lets in-memory devices and tone detectors report from any thread into an endpoint state machine
 * that runs on the engine thread. The two getters at the end make a proxy on the engine thread,
 * and bindCallbackProxy ties it to the object and call of the endpoint's own proxy. From then on a
 * report becomes an event on the engine's queue, and destroying the proxy queues its release. A
 * bound proxy holds a reference to the state machine, so the receiver has to destroy it before the
 * machine can return to the pool.
 */
#include "PSTNMediaEngineImplCallbackProxies.h"

#include <quorvel/TraceScope.h>

#include "PSTNMediaEngineImplProxyRelease.h"
#include "kestralon/infra/Assertion.h"
#include "kestralon/thread/Task.h"

namespace Quorvel {

namespace {

// Queues the release of a callback proxy; the identifier goes back on the
// engine thread, with the release.
void queueCallbackProxyRelease(PSTNMediaEngineImpl* in_pEngine, const EventProcessorProxy<CloneableEvent>& in_proxy,
                               const char* in_name) {
  // Goes to the queue directly and not through enqueueRequest, which would refuse it after stop():
  // a release has to be taken even then. The identifier must not return earlier, or a new proxy
  // could get it while the old entry is still in m_proxyCallHash.
  Task::enqueue(in_proxy.getActivationQueue(),
                new PSTNMediaEngineImpl::SameThreadProxyDtor_MO(in_pEngine, in_proxy.getProxyData(),
                                                                &in_proxy.getIDGenerator()),
                in_name);
}

} // namespace

PSTNMediaEngineImpl::OpStatusProxy::EventWithDir::EventWithDir(
    TaskObjectContainer<EventProcessor<CloneableEvent>>* in_pContainer, uint32_t in_objectId, bool in_bSuccess,
    MediaEndpoint::Direction in_direction)
    : OpStatusCallbackProxy::Event(in_pContainer, in_objectId, in_bSuccess), m_direction(in_direction) {}

// Only the Event base and the direction carry over from the source; the other bases are
// default-constructed.
PSTNMediaEngineImpl::OpStatusProxy::EventWithDir::EventWithDir(const EventWithDir& in_other)
    : Object(), OutputStreamable(), EventIf(), Cloneable(), CloneableEvent(), OpStatusCallbackProxy::Event(in_other),
      EventWithMediaDirection(), m_direction(in_other.m_direction) {}

PSTNMediaEngineImpl::OpStatusProxy::EventWithDir::~EventWithDir() = default;

// Overridden so that a copy is a full EventWithDir; a copy made as the base event would lose the
// direction.
Cloneable* PSTNMediaEngineImpl::OpStatusProxy::EventWithDir::clone() const { return new EventWithDir(*this); }

PSTNMediaEngineImpl::OpStatusProxy::OpStatusProxy(IDGenerator& io_generator, ACE_Activation_Queue& io_queue,
                                                  TaskObjectContainer<EventProcessor<CloneableEvent>>* in_pContainer,
                                                  MediaEndpoint::Direction in_direction,
                                                  PSTNMediaEngineImpl* in_pEngine)
    : OpStatusCallbackProxy(io_generator, io_queue, in_pContainer), m_direction(in_direction), m_pEngine(in_pEngine) {}

// The release is queued from the destructor's body because the base part, which holds the queue,
// the proxy data and the generator, still exists there.
PSTNMediaEngineImpl::OpStatusProxy::~OpStatusProxy() {
  queueCallbackProxyRelease(m_pEngine, *this, "OpStatusProxy dtor");
}

// The event carries the direction stored when the proxy was made: for a proxy created with
// RX_DIRECTION, both success and failure come back marked RX_DIRECTION. The result is what
// enqueueEvent answers; the state machine has not necessarily acted on the event yet.
bool PSTNMediaEngineImpl::OpStatusProxy::opSuccess() {
  return enqueueEvent(new EventWithDir(getObjContainer(), getObjectId(), true, m_direction),
                      "OpStatusCallbackProxy::opSuccess");
}

bool PSTNMediaEngineImpl::OpStatusProxy::opFailure() {
  return enqueueEvent(new EventWithDir(getObjContainer(), getObjectId(), false, m_direction),
                      "OpStatusCallbackProxy::opFailure");
}

PSTNMediaEngineImpl::ToneDetectionCallbackProxy::ToneDetectionCallbackProxy(
    IDGenerator& io_generator, ACE_Activation_Queue& io_queue,
    TaskObjectContainer<EventProcessor<CloneableEvent>>* in_pContainer, PSTNMediaEngineImpl* in_pEngine)
    : EventProcessorProxy<CloneableEvent>(io_generator, io_queue, in_pContainer), m_pEngine(in_pEngine) {}

PSTNMediaEngineImpl::ToneDetectionCallbackProxy::~ToneDetectionCallbackProxy() {
  queueCallbackProxyRelease(m_pEngine, *this, "ToneDetectionCallbackProxy dtor");
}

// No direction is stored in this proxy, since its events are marked RX_DIRECTION; the two values
// are passed on unchanged and in order.
bool PSTNMediaEngineImpl::ToneDetectionCallbackProxy::toneDetected(int32_t in_first, int32_t in_second) {
  return enqueueEvent(new ToneDetectedEvent(MediaEndpoint::RX_DIRECTION, in_first, in_second),
                      "ToneDetectionCallbackProxy::toneDetected");
}

// Takes over the new proxy: it is either returned bound or deleted. REQUIRES: engine thread,
// because it uses m_proxyCallHash. The template is defined in this source file, so using it from
// another one needs an explicit instantiation here.
template <class Proxy>
Proxy* PSTNMediaEngineImpl::bindCallbackProxy(Proxy* in_pProxy, const ProxyData& in_proxyData,
                                              const char* in_szOperation) {
  const LoggingIdLogger& logger = getEngineLogger();
  CountedObjPtr<EventProcessor<CloneableEvent>, ReferenceCount> pEvtProcessor = in_proxyData.getObject();
  if (pEvtProcessor.isNull()) {
    Assertion(false, "! pEvtProcessor.isNull()", &logger, __FILE__, __LINE__);
    // Deleting the proxy runs its destructor, which queues a release; that is how the unused
    // identifier gets back to its generator.
    delete in_pProxy;
    return nullptr;
  }
  const ProxyData newProxyData = in_pProxy->getProxyData();
  // The new proxy's slot now holds the state machine too. If the gateway lets the endpoint go
  // while a tone detector still has its callback, Call::disableProxy sees a use count above 1 and
  // keeps the machine out of the pool until this proxy is released as well.
  newProxyData.setObject(pEvtProcessor);

  // The call is found through the endpoint proxy's entry, and the new entry shares it, so the
  // callback proxy's later release can reach the same call.
  ProxyCallHash::iterator foundCall = m_proxyCallHash.find(in_proxyData);
  if (foundCall == m_proxyCallHash.end()) {
    Assertion(false, "foundCall != m_proxyCallHash.end()", &logger, __FILE__, __LINE__);
    delete in_pProxy;
    return nullptr;
  }
  QUORVEL_LOG_DEBUG(logger, in_szOperation << " m_proxyCallHash before insert, size = " << m_proxyCallHash.size()
                                           << ", proxy id = " << newProxyData.getObjectId()
                                           << ", obj container = " << newProxyData.getObjContainer().get());
  // insert does not overwrite: it answers false when the key is present, which would mean that an
  // identifier was used again before its old entry was erased.
  const bool inserted = m_proxyCallHash.insert(ProxyCallHash::value_type(newProxyData, foundCall->second)).second;
  Assertion(inserted,
            "m_proxyCallHash. insert(ProxyCallHash::value_type(newProxyData, foundCall->second)). second == true",
            &logger, __FILE__, __LINE__);
  return in_pProxy;
}

OpStatusCallback* PSTNMediaEngineImpl::getInMemoryMediaDeviceCallback(const ProxyData& in_proxyData,
                                                                      MediaEndpoint::Direction in_direction) {
  QUORVEL_TRACE_SCOPE(getEngineLogger(), "PSTNMediaEngineImpl::getInMemoryMediaDeviceCallback");
  EptPool::ProxyData& container = m_eptPool.getContainer(CALLBACK_PROXIES);
  OpStatusProxy* pProxy =
      new OpStatusProxy(container.getIDGenerator(), getActivationQueue(), &container, in_direction, this);
  return bindCallbackProxy(pProxy, in_proxyData, "PSTNMediaEngineImpl::getInMemoryMediaDeviceCallback");
}

ToneDetectionCallback* PSTNMediaEngineImpl::getToneDetectionCallback(const ProxyData& in_proxyData) {
  QUORVEL_TRACE_SCOPE(getEngineLogger(), "PSTNMediaEngineImpl::getToneDetectionCallback");
  // Both kinds of callback proxy draw identifiers from this one container's generator, so they
  // share a single range of identifiers and cannot clash in m_proxyCallHash.
  EptPool::ProxyData& container = m_eptPool.getContainer(CALLBACK_PROXIES);
  ToneDetectionCallbackProxy* pProxy =
      new ToneDetectionCallbackProxy(container.getIDGenerator(), getActivationQueue(), &container, this);
  return bindCallbackProxy(pProxy, in_proxyData, "PSTNMediaEngineImpl::getToneDetectionCallback");
}

} // namespace Quorvel
