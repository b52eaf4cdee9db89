#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <quorvel/CountedObjPtr.h>
#include <quorvel/MediaEngineImpl.h>
#include <quorvel/TaskObjectPool.h>
#include <quorvel/TaskObjectProxy.h>

#include "kestralon/gateway/GatewayInterfaces.h"
#include "kestralon/infra/Assertion.h"
#include "kestralon/infra/Configuration.h"
#include "kestralon/infra/Logger.h"
#include "kestralon/media/MediaEngine.h"
#include "kestralon/thread/ReactorTask.h"

namespace Quorvel {

class PSTNMediaEptSM;

// The media engine: a reactor task with its own thread and activation queue,
// owning the pool of endpoint state machines, the call map and the proxy map.
// Calls, state machines, the maps and the pool are touched by the engine
// thread only.
class PSTNMediaEngineImpl : public MediaEngineImpl<MediaPeerData>,
                            public StaticReactorTaskImpl,
                            public virtual MediaEngine {
public:
  using EptPool = TaskObjectPool<EventProcessor<CloneableEvent>, PSTNMediaEptSM>;
  using ProxyData = TaskObjectProxy<EventProcessor<CloneableEvent>>::ProxyData;
  using ProxyDataHash = TaskObjectProxy<EventProcessor<CloneableEvent>>::ProxyDataHash;

  // The endpoint state machines of one call of the gateway.
  class Call {
    // First, so that it outlives the members below.
    LoggingIdLogger m_logger;

  public:
    Call();
    ~Call();
    static const Logger& getLogger();
    const LoggingIdLogger& getCallLogger() const { return m_logger; }

    // Engine thread only, like the whole call.
    void addEpt(const Handle<PSTNMediaEptSM>& in_hEpt);
    // The first endpoint state machine with the index, or a null handle.
    Handle<PSTNMediaEptSM> getEptSMHandle(uint32_t in_uiIndex) const;
    // Releases a proxy's binding (clearing its valid flag); once no proxy
    // holds the endpoint state machine any more, drives it out of service,
    // resets it, gives it back to the pool and forgets it.
    bool disableProxy(ProxyData& in_proxyData, EptPool& in_eptPool);

    std::string m_strCallId;
    std::vector<Handle<PSTNMediaEptSM>> m_vEptSMHandle;

  private:
    static void releaseProxyData(ProxyData& io_proxyData);
    void driveOutOfService(PSTNMediaEptSM& io_eptSM);
  };

  using CallPtr = CountedObjPtr<Call, ReferenceCount>;
  using CallHash = std::unordered_map<std::string, CallPtr>;
  using ProxyCallHash = std::unordered_map<ProxyData, CallPtr, ProxyDataHash>;

  // The pool's proxy-data containers.
  enum ContainerIndex { CALLBACK_PROXIES = 0, ENDPOINT_PROXIES = 1, IN_MEMORY_DEVICE_PROXIES = 2 };

  PSTNMediaEngineImpl();
  ~PSTNMediaEngineImpl() override;

  static const Logger& getLogger();
  const LoggingIdLogger& getEngineLogger() const { return ObjectWithLogger<LoggingIdLogger>::getLogger(); }

  // MediaEngine
  bool configure(const TSHandle<ROConfiguration>& in_hConfig) override;

  // Task operations: the engine's own reactor task. From stop() or kill() on,
  // until start() starts the thread anew, the engine refuses new requests of
  // the gateway and the peer at once, so that every request it took is in
  // the queue ahead of the stop and is served before the thread ends.
  bool start() override;
  bool kill() override;
  bool stop() override;
  bool waitUntilDone() override;
  Task::State getTaskState() const override;
  bool addTaskObserver(TaskObserver* in_pObserver) override;
  bool removeTaskObserver(TaskObserver* in_pObserver) override;
  bool getTaskData(TaskData& out_data) const override;

  MediaEngineEndpointNoT* newEngineEndpoint(const char* in_szCallId, uint32_t in_uiIndex,
                                            MediaEndpointCallback* in_pCallback, MediaEndpointSpec* in_pHeld,
                                            const char* in_szEndpointIndex) override;

  // The endpoint and in-memory device proxies and the method objects that
  // create what they stand for (PSTNMediaEngineImplEndpointProxy.h,
  // PSTNMediaEngineImplDeviceProxy.h, PSTNMediaEngineImplNewProxy.h).
  class EptProxy;
  class RefusedEndpoint;
  class InMemoryDeviceProxy;
  class UnboundDevice;
  class NewProxy_MO;
  class NewEngEpt_MO;
  class GetMediaDevice_MO;
  // The peer data that reaches the endpoint's in-memory device
  // (PSTNMediaEngineImplPeerData.h).
  class InMemoryMediaDriverPeerData;

  // Any thread: a new in-memory device proxy for the endpoint of the call
  // with that index, owned by the caller; it is bound on the engine thread.
  // Null when the engine refuses requests or its queue refuses.
  InMemoryMediaDevice* getDevice(const char* in_szCallId, uint32_t in_uiIndex);

  // Any thread: queues a method object that serves what an endpoint or device
  // proxy posts. False when the engine takes no requests (see stop()) or its
  // queue refuses; the method object is then still the caller's. New
  // endpoints and devices ask before they make anything (getEndpoint,
  // getDevice).
  bool enqueueRequest(ACE_Method_Request* in_pRequest);

  // The callback proxies that devices and tone detectors report through
  // (PSTNMediaEngineImplCallbackProxies.h), and the method objects that
  // release proxies (PSTNMediaEngineImplProxyRelease.h).
  class OpStatusProxy;
  class ToneDetectionCallbackProxy;
  class ProxyDtor_MO;
  class SameThreadProxyDtor_MO;

  // Engine thread: a new callback proxy bound to the object and the call of
  // the endpoint proxy data given (for an operation-status proxy, with the
  // direction of the asking half); null when that proxy data is no longer
  // bound. The receiver of the proxy destroys it, on any thread.
  OpStatusCallback* getInMemoryMediaDeviceCallback(const ProxyData& in_proxyData,
                                                   MediaEndpoint::Direction in_direction);
  ToneDetectionCallback* getToneDetectionCallback(const ProxyData& in_proxyData);

  // Engine thread: forgets a released proxy and unbinds it; clears the valid
  // flag. 0 normally, 1 on proxy data without a container or a null call.
  int proxyDtor_i(ProxyData& in_proxyData);
  // Work of method objects deleted without having run, carried out by the
  // engine thread when it next starts serving, before anything queued then,
  // in the order the method objects were made (nextDeferrableOrder), which
  // is the order they were queued in for one proxy identifier: a lookup, the
  // release of its proxy, the lookup of a proxy that took the identifier
  // back. A release deferred by a refusing queue can come in before the
  // lookup that the closing queue deletes after it; the order sets them
  // right.
  //
  // Any thread: the release of a proxy whose release method object went
  // unrun (the queue of a stopped engine refused it, or the engine stopped
  // before it ran); an identifier given back meanwhile names no binding
  // once it is used again. With a generator, the identifier goes back to it
  // there.
  void deferRelease(uint64_t in_uiOrder, const ProxyData& in_proxyData, IDGenerator* in_pGenerator);
  // Any thread: the lookup of a device proxy that was queued and deleted
  // without having run (the engine was killed first). The proxy is bound to
  // an UnboundDevice, so that the peer's requests through it are answered
  // with failure.
  void deferUnboundDevice(uint64_t in_uiOrder, const ProxyData& in_proxyData);
  // Any thread: the place of a new deferrable method object in that order.
  uint64_t nextDeferrableOrder() { return m_uiDeferrableOrder.fetch_add(1, std::memory_order_relaxed); }

  // Engine thread: devices for the endpoint state machines, or null handles.
  MediaDeviceHandle<CTBusMediaDevice> getCTBusMediaDevice(const ROConfiguration& in_config);
  MediaDeviceHandle<InMemoryMediaDevice> getInMemoryMediaDevice(const ROConfiguration& in_config);

private:
  // Engine thread only, like the calls and machines they hold.
  EptPool m_eptPool;
  CallHash m_callHash;
  ProxyCallHash m_proxyCallHash;

public:
  // Read by the endpoint state machines on the engine thread.
  CountedObjPtr<MediaDeviceFactory, TSReferenceCount> m_pMediaDevFactory;
  CountedObjPtr<ToneDetectorFactory, TSReferenceCount> m_pToneDetectorFactory;

protected:
  void onSvcEntry() override;
  void handleMOCallStop() override;

private:
  // REQUIRES: engine thread. Each reports a caller on another thread.
  int newEngineEndpoint_i(ProxyData& in_proxyData, const char* in_szCallId, uint32_t in_uiIndex,
                          MediaEndpointCallback* in_pCallback);
  int getDevice_i(ProxyData& in_proxyData, const char* in_szCallId, uint32_t in_uiIndex);
  void bindRefusedEndpoint_i(const ProxyData& in_proxyData, const Handle<PSTNMediaEptSM>& in_hEptSM,
                             MediaEndpointCallback* in_pCallback);
  // The endpoint state machine a new device proxy stands for, with its call;
  // a null object when it is gone. 0, or 1 on a call entry with a null call.
  int findDeviceTarget_i(const char* in_szCallId, uint32_t in_uiIndex, CallPtr& out_pCall,
                         EptPool::ObjPtr& out_pTarget);
  // Binds an object in place of what the proxy stands for, held until the
  // proxy is released.
  void bindStandIn_i(const ProxyData& in_proxyData, const EptPool::ObjPtr& in_pStandIn);
  void carryOutDeferredWork_i();
  void takeRequestsOnThreadStart_i();
  // REQUIRES: m_requestMutex held and requests taken. Queues a new proxy's
  // method object; false when the queue refuses, which leaves it the
  // caller's.
  bool queueTakenRequest_l(ACE_Method_Request* in_pRequest);
  void requireEngineThread() const { QUORVEL_ASSERT(isTaskThread(), &getEngineLogger()); }

  // Reads the private state for the engine's tests.
  friend class PSTNMediaEngineImplInspector;

  // Stand-ins by proxy, until the proxy is released: endpoints whose creation
  // failed, devices whose endpoint was gone when the peer asked for them.
  std::unordered_map<ProxyData, EptPool::ObjPtr, ProxyDataHash> m_standIns;

  // Work of method objects deleted unrun, for the next time the engine serves
  // (deferRelease, deferUnboundDevice).
  struct DeferredWork {
    enum Kind { RELEASE, UNBOUND_DEVICE };
    uint64_t order;
    Kind kind;
    ProxyData proxyData;
    IDGenerator* pGenerator; // a release's, when the identifier goes back with it
  };
  void defer_l(const DeferredWork& in_work);
  std::atomic<uint64_t> m_uiDeferrableOrder{0};
  std::mutex m_deferredMutex;
  std::vector<DeferredWork> m_deferredWork; // by order; guarded by m_deferredMutex
  bool m_bDefersWork = true;                // guarded by m_deferredMutex; false once the engine goes

  // Whether requests of the gateway and the peer are taken: until stop() or
  // kill(), and again once start() starts the thread. Taking a request and
  // queuing the stop are one step each under the mutex, so that no request
  // taken lands behind the stop.
  std::mutex m_requestMutex;
  bool m_bTakesRequests = true;     // guarded by m_requestMutex
  unsigned m_uiStops = 0;           // stop() and kill() calls; guarded by m_requestMutex
  unsigned m_uiStopsBeforeStart = 0; // m_uiStops at the last start(); guarded by m_requestMutex

  // Binds a new callback proxy like the endpoint proxy data given, or deletes
  // it and answers null.
  template <class Proxy>
  Proxy* bindCallbackProxy(Proxy* in_pProxy, const ProxyData& in_proxyData, const char* in_szOperation);
};

} // namespace Quorvel
