#include "PSTNMediaEngineImpl.h"

#include <quorvel/TraceScope.h>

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
[[maybe_unused]] const Logger& s_engineImplLogger = PSTNMediaEngineImpl::getLogger();
[[maybe_unused]] const Logger& s_callLogger = PSTNMediaEngineImpl::Call::getLogger();

TSHandle<ROConfiguration> globalConfiguration() { return TSHandle<ROConfiguration>(GlobalConfig::getInstance()); }
} // namespace

PSTNMediaEngineImpl::Call::Call() : m_logger(getLogger()) {}

PSTNMediaEngineImpl::Call::~Call() = default;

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
    m_bDefersReleases = false;
    m_deferredReleases.clear();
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
  if (&in_hConfig != &m_hConfig)
    m_hConfig = in_hConfig;
  return true;
}

bool PSTNMediaEngineImpl::start() { return ManageableTaskImplBase::start(); }
bool PSTNMediaEngineImpl::kill() { return ManageableTaskImplBase::kill(); }
bool PSTNMediaEngineImpl::stop() { return ManageableTaskImplBase::stop(); }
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
  carryOutDeferredReleases_i();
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

void PSTNMediaEngineImpl::deferRelease(const ProxyData& in_proxyData, IDGenerator* in_pGenerator) {
  if (in_proxyData.getObjContainer().isNull())
    return; // nothing was ever bound under it
  std::lock_guard<std::mutex> lock(m_deferredMutex);
  if (m_bDefersReleases)
    m_deferredReleases.push_back(DeferredRelease{in_proxyData, in_pGenerator});
}

void PSTNMediaEngineImpl::carryOutDeferredReleases_i() {
  for (;;) {
    std::vector<DeferredRelease> releases;
    {
      std::lock_guard<std::mutex> lock(m_deferredMutex);
      releases.swap(m_deferredReleases);
    }
    if (releases.empty())
      return;
    for (DeferredRelease& release : releases) {
      QUORVEL_LOG_DEBUG(getEngineLogger(), "PSTNMediaEngineImpl::onSvcEntry carries out a release deferred while "
                                           "the engine did not serve, proxy id = "
                                               << release.proxyData.getObjectId());
      if (release.pGenerator)
        release.pGenerator->takeBack(release.proxyData.getObjectId());
      proxyDtor_i(release.proxyData);
    }
  }
}

void PSTNMediaEngineImpl::handleMOCallStop() {
  QUORVEL_TRACE_SCOPE(getEngineLogger(), "PSTNMediaEngineImpl::handleMOCallStop");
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
