#pragma once

// The engine's private state for its white-box tests. Touch it on the engine
// thread (a method object of the test), or while the engine thread does not
// serve, as the engine itself does.

#include <cstddef>
#include <mutex>

#include "PSTNMediaEngineImpl.h"

namespace Quorvel {

class PSTNMediaEngineImplInspector {
public:
  static PSTNMediaEngineImpl::EptPool& pool(PSTNMediaEngineImpl& io_engine) { return io_engine.m_eptPool; }
  static PSTNMediaEngineImpl::CallHash& calls(PSTNMediaEngineImpl& io_engine) { return io_engine.m_callHash; }
  static PSTNMediaEngineImpl::ProxyCallHash& proxyCalls(PSTNMediaEngineImpl& io_engine) {
    return io_engine.m_proxyCallHash;
  }
  // Stand-ins bound for proxies whose endpoint failed or was gone.
  static std::size_t standIns(const PSTNMediaEngineImpl& in_engine) { return in_engine.m_standIns.size(); }
  // Proxy releases waiting for the engine thread to serve again.
  static std::size_t deferredReleases(PSTNMediaEngineImpl& io_engine) {
    return deferredOfKind(io_engine, PSTNMediaEngineImpl::DeferredWork::RELEASE);
  }
  // Device proxies whose lookup never ran, to be bound to a stand-in then.
  static std::size_t deferredUnboundDevices(PSTNMediaEngineImpl& io_engine) {
    return deferredOfKind(io_engine, PSTNMediaEngineImpl::DeferredWork::UNBOUND_DEVICE);
  }
  // Method objects in the engine's activation queue, not yet run.
  static std::size_t queued(PSTNMediaEngineImpl& io_engine) { return io_engine.getActivationQueue().method_count(); }

private:
  static std::size_t deferredOfKind(PSTNMediaEngineImpl& io_engine, PSTNMediaEngineImpl::DeferredWork::Kind in_kind) {
    std::lock_guard<std::mutex> lock(io_engine.m_deferredMutex);
    std::size_t count = 0;
    for (const PSTNMediaEngineImpl::DeferredWork& work : io_engine.m_deferredWork)
      count += work.kind == in_kind;
    return count;
  }
};

} // namespace Quorvel
