#include "PSTNMediaEngineImpl.h"

#include <iterator>

#include <quorvel/TraceScope.h>

#include "PSTNMediaEngineImplDeviceProxy.h"
#include "PSTNMediaEptSM.h"
#include "kestralon/infra/Assertion.h"

namespace Quorvel {

const Logger& PSTNMediaEngineImpl::getLogger() {
  static AceCleanupLogger* logger = new AceCleanupLogger("kestralon.media.PSTNMediaEngineImpl");
  return *logger;
}

const Logger& PSTNMediaEngineImpl::Call::getLogger() {
  static AceCleanupLogger* logger = new AceCleanupLogger("kestralon.media.PSTNMediaEngineImpl.Call");
  return *logger;
}

namespace {
// Initializing these references calls both getters while the library loads, so later calls find
// the loggers already built.
[[maybe_unused]] const Logger& s_engineImplLogger = PSTNMediaEngineImpl::getLogger();
[[maybe_unused]] const Logger& s_callLogger = PSTNMediaEngineImpl::Call::getLogger();

TSHandle<ROConfiguration> globalConfiguration() { return TSHandle<ROConfiguration>(GlobalConfig::getInstance()); }
} // namespace

PSTNMediaEngineImpl::Call::Call() : m_logger(getLogger()) {}

PSTNMediaEngineImpl::Call::~Call() = default;

// The 100 given to each map is a minimum number of initial buckets, not a limit on the number of
// calls or proxies.
PSTNMediaEngineImpl::PSTNMediaEngineImpl()
    : MediaEngineImpl<MediaPeerData>(getLogger(), globalConfiguration()), StaticReactorTaskImpl(), m_eptPool(3),
      m_callHash(100), m_proxyCallHash(100), m_pMediaDevFactory(), m_pToneDetectorFactory() {
  setTaskName("PSTNMediaEngineImpl");
  m_logger.refreshCachedLogLevel();
  QUORVEL_TRACE_SCOPE(getEngineLogger(), "PSTNMediaEngineImpl ctor");
}

PSTNMediaEngineImpl::~PSTNMediaEngineImpl() {
  // The thread runs on the members below, the logger's level cache among them:
  // it is ended and joined before any of them is touched. The shared media
  // task is left alone.
  const bool threadWasServing = endThreadBeforeDestruction();
  // What is still queued goes now, while the engine it refers to is whole;
  // releases left unrun go with the pool.
  {
    std::lock_guard<std::mutex> lock(m_deferredMutex);
    m_bDefersWork = false;
    m_deferredWork.clear();
  }
  closeQueue();
  m_logger.refreshCachedLogLevel();
  QUORVEL_TRACE_SCOPE(getEngineLogger(), "PSTNMediaEngineImpl dtor");
  if (threadWasServing)
    QUORVEL_LOG_WARN(getEngineLogger(), "PSTNMediaEngineImpl deleted while its thread ran: the thread was killed");
}

bool PSTNMediaEngineImpl::configure(const TSHandle<ROConfiguration>& in_hConfig) {
  if (!ManageableTaskImplBase::configure(in_hConfig))
    return false;
  // A caller may pass m_hConfig itself, which needs no assignment. The member changes only after
  // the base has accepted the configuration.
  if (&in_hConfig != &m_hConfig)
    m_hConfig = in_hConfig;
  return true;
}

bool PSTNMediaEngineImpl::start() {
  {
    std::lock_guard<std::mutex> lock(m_requestMutex);
    // Remembers how many stops came before this start, so that the new thread can tell a later
    // one. With one earlier stop both counters are 1; a stop() arriving before the thread runs
    // makes m_uiStops 2, and takeRequestsOnThreadStart_i then leaves requests refused.
    m_uiStopsBeforeStart = m_uiStops;
    // A thread that still serves goes on as it is: serving, or ending a stop
    // or a kill, which the platform's start leaves to end.
    if (!isServing())
      m_bTakesRequests = true;
  }
  return ManageableTaskImplBase::start();
}

void PSTNMediaEngineImpl::takeRequestsOnThreadStart_i() {
  // A thread that the platform started after all, the one before it having
  // ended just then, serves requests unless it was stopped since.
  std::lock_guard<std::mutex> lock(m_requestMutex);
  if (m_uiStops == m_uiStopsBeforeStart)
    m_bTakesRequests = true;
}

bool PSTNMediaEngineImpl::kill() {
  std::lock_guard<std::mutex> lock(m_requestMutex);
  m_bTakesRequests = false;
  ++m_uiStops;
  return ManageableTaskImplBase::kill();
}

bool PSTNMediaEngineImpl::stop() {
  // The lock spans the flag and the platform's stop. std::mutex is not recursive, so stop() and
  // kill() must not be called by code that already holds m_requestMutex.
  std::lock_guard<std::mutex> lock(m_requestMutex);
  m_bTakesRequests = false;
  ++m_uiStops;
  return ManageableTaskImplBase::stop();
}

bool PSTNMediaEngineImpl::enqueueRequest(ACE_Method_Request* in_pRequest) {
  std::lock_guard<std::mutex> lock(m_requestMutex);
  return m_bTakesRequests && queueTakenRequest_l(in_pRequest);
}

bool PSTNMediaEngineImpl::queueTakenRequest_l(ACE_Method_Request* in_pRequest) {
  return getActivationQueue().enqueue(in_pRequest) != -1;
}

// Waits without m_requestMutex, so other threads can still call stop(), or have a request refused,
// in the meantime.
bool PSTNMediaEngineImpl::waitUntilDone() { return ManageableTaskImplBase::waitUntilDone(); }
Task::State PSTNMediaEngineImpl::getTaskState() const { return ManageableTaskImplBase::getTaskState(); }
bool PSTNMediaEngineImpl::addTaskObserver(TaskObserver* in_pObserver) {
  return ManageableTaskImplBase::addTaskObserver(in_pObserver);
}
bool PSTNMediaEngineImpl::removeTaskObserver(TaskObserver* in_pObserver) {
  return ManageableTaskImplBase::removeTaskObserver(in_pObserver);
}
bool PSTNMediaEngineImpl::getTaskData(TaskData& out_data) const {
  return ManageableTaskImplBase::getTaskData(out_data);
}

void PSTNMediaEngineImpl::onSvcEntry() {
  QUORVEL_TRACE_SCOPE(getEngineLogger(), "PSTNMediaEngineImpl::onSvcEntry");
  takeRequestsOnThreadStart_i();
  carryOutDeferredWork_i();
  if (!m_pMediaDevFactory.isNull()) {
    if (MediaEngineImplNoT::getTaskHandle()->start()) {
      setTaskState_i(Task::STATE_STARTED);
      return;
    }
    QUORVEL_LOG_ERROR(getEngineLogger(), "the shared media task refused to start: PSTNMediaEngineImpl stops");
  } else {
    Assertion(false, "! m_pMediaDevFactory.isNull()", &getEngineLogger(), __FILE__, __LINE__);
  }
  stop();
}

void PSTNMediaEngineImpl::deferRelease(uint64_t in_uiOrder, const ProxyData& in_proxyData,
                                       IDGenerator* in_pGenerator) {
  if (in_proxyData.getObjContainer().isNull())
    return; // nothing was ever bound under it
  std::lock_guard<std::mutex> lock(m_deferredMutex);
  defer_l(DeferredWork{in_uiOrder, DeferredWork::RELEASE, in_proxyData, in_pGenerator});
}

void PSTNMediaEngineImpl::deferUnboundDevice(uint64_t in_uiOrder, const ProxyData& in_proxyData) {
  std::lock_guard<std::mutex> lock(m_deferredMutex);
  defer_l(DeferredWork{in_uiOrder, DeferredWork::UNBOUND_DEVICE, in_proxyData, nullptr});
}

void PSTNMediaEngineImpl::defer_l(const DeferredWork& in_work) {
  if (!m_bDefersWork)
    return;
  // Work mostly comes in order: its place is found from the back.
  auto place = m_deferredWork.end();
  while (place != m_deferredWork.begin() && std::prev(place)->order > in_work.order)
    --place;
  m_deferredWork.insert(place, in_work);
}

void PSTNMediaEngineImpl::carryOutDeferredWork_i() {
  for (;;) {
    std::vector<DeferredWork> work;
    {
      std::lock_guard<std::mutex> lock(m_deferredMutex);
      work.swap(m_deferredWork);
    }
    if (work.empty())
      return;
    for (DeferredWork& item : work) {
      if (item.kind == DeferredWork::UNBOUND_DEVICE) {
        bindStandIn_i(item.proxyData, EptPool::ObjPtr(new UnboundDevice));
        continue;
      }
      QUORVEL_LOG_DEBUG(getEngineLogger(), "PSTNMediaEngineImpl::onSvcEntry carries out a release deferred while "
                                           "the engine did not serve, proxy id = "
                                               << item.proxyData.getObjectId());
      if (item.pGenerator)
        item.pGenerator->takeBack(item.proxyData.getObjectId());
      proxyDtor_i(item.proxyData);
    }
  }
}

void PSTNMediaEngineImpl::handleMOCallStop() {
  QUORVEL_TRACE_SCOPE(getEngineLogger(), "PSTNMediaEngineImpl::handleMOCallStop");
  // The counted handle keeps the shared task alive through the stop and the wait. The engine
  // thread blocks until that task has ended, and stopCompleted() comes last, so the engine's stop
  // is not reported complete while the shared task still runs.
  CountedObjPtr<ManageableTask, TSReferenceCount> hSharedTask = MediaEngineImplNoT::getTaskHandle();
  hSharedTask->stop();
  hSharedTask->waitUntilDone();
  ManageableTaskImplBase::stopCompleted();
}

MediaDeviceHandle<CTBusMediaDevice> PSTNMediaEngineImpl::getCTBusMediaDevice(const ROConfiguration& in_config) {
  MediaDeviceHandle<Object> hDevice;
  const int result = m_pMediaDevFactory->acquireDevice(CTBUS_MEDIA_DEVICE, in_config, hDevice);
  if (result == 1) {
    QUORVEL_LOG_ERROR(getEngineLogger(), "failed to get CTBusMediaDevice from the factory");
    return MediaDeviceHandle<CTBusMediaDevice>();
  }
  // The factory fills a general Object handle, which is converted to the device type here. The
  // null test on the converted handle keeps an unusable result from being returned as a device.
  MediaDeviceHandle<CTBusMediaDevice> hCTBusDev(hDevice);
  if (hCTBusDev.isNull()) {
    Assertion(false, "! hCTBusDev.isNull()", &getEngineLogger(), __FILE__, __LINE__);
    return MediaDeviceHandle<CTBusMediaDevice>();
  }
  return hCTBusDev;
}

MediaDeviceHandle<InMemoryMediaDevice> PSTNMediaEngineImpl::getInMemoryMediaDevice(const ROConfiguration& in_config) {
  QUORVEL_TRACE_SCOPE(getEngineLogger(), "PSTNMediaEngineImpl::getInMemoryMediaDevice");
  MediaDeviceHandle<Object> hDevice;
  const int result = m_pMediaDevFactory->acquireDevice(IN_MEMORY_MEDIA_DEVICE, in_config, hDevice);
  // Any result other than 0 counts as failure, and the caller learns of it only through the null
  // handle.
  if (result != 0) {
    QUORVEL_LOG_ERROR(getEngineLogger(), "failed to get InMemoryMediaDevice from the factory");
    return MediaDeviceHandle<InMemoryMediaDevice>();
  }
  MediaDeviceHandle<InMemoryMediaDevice> hInMemDev(hDevice);
  if (hInMemDev.isNull()) {
    Assertion(false, "! hInMemDev.isNull()", &getEngineLogger(), __FILE__, __LINE__);
    return MediaDeviceHandle<InMemoryMediaDevice>();
  }
  return hInMemDev;
}

} // namespace Quorvel
