/*
 * Forwards the engine's public calls to a heap-allocated PSTNMediaEngineImpl that each engine
 * creates and deletes, so callers depend on this thin shell while state and results come from the
 * implementation.
 */
#include "PSTNMediaEngine.h"

#include "PSTNMediaEngineImpl.h"

namespace Quorvel {

const Logger& PSTNMediaEngine::getLogger() {
  // Built on the first call, so static initializers elsewhere can log through it whatever order
  // they run in.
  static AceCleanupLogger* logger = new AceCleanupLogger("kestralon.media.PSTNMediaEngine");
  return *logger;
}

namespace {
// Binding this reference creates the logger during static initialization instead of at the first
// log call.
[[maybe_unused]] const Logger& s_engineLogger = PSTNMediaEngine::getLogger();
} // namespace

PSTNMediaEngine::PSTNMediaEngine() : m_pImpl(new PSTNMediaEngineImpl) {}

PSTNMediaEngine::~PSTNMediaEngine() {
  if (m_pImpl)
    delete m_pImpl;
}

bool PSTNMediaEngine::configure(const TSHandle<ROConfiguration>& in_hConfig) { return m_pImpl->configure(in_hConfig); }

MediaEndpoint* PSTNMediaEngine::getEndpoint(MediaEndpointCallback* in_pCallback, const char* in_szCallId,
                                            const char* in_szEndpointIndex, MediaEndpointSpec* in_pSpec) {
  return m_pImpl->getEndpoint(in_pCallback, in_szCallId, in_szEndpointIndex, in_pSpec);
}

bool PSTNMediaEngine::start() { return m_pImpl->start(); }
bool PSTNMediaEngine::kill() { return m_pImpl->kill(); }
bool PSTNMediaEngine::stop() { return m_pImpl->stop(); }
bool PSTNMediaEngine::waitUntilDone() { return m_pImpl->waitUntilDone(); }

void PSTNMediaEngine::setMediaDeviceFactory(const MediaDeviceFactoryPtr& in_pFactory) {
  // Writes straight into the implementation's member, with no call that would tell it the factory
  // changed.
  m_pImpl->m_pMediaDevFactory = in_pFactory;
}

void PSTNMediaEngine::setToneDetectorFactory(const ToneDetectorFactoryPtr& in_pFactory) {
  m_pImpl->m_pToneDetectorFactory = in_pFactory;
}

} // namespace Quorvel
