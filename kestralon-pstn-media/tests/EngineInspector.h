#pragma once

// The engine's private state for its white-box tests. Touch it on the engine
// thread (a method object of the test), or while the engine thread does not
// serve, as the engine itself does.

#include <cstddef>

#include "PSTNMediaEngineImpl.h"

namespace Quorvel {

class PSTNMediaEngineImplInspector {
public:
  static PSTNMediaEngineImpl::EptPool& pool(PSTNMediaEngineImpl& io_engine) { return io_engine.m_eptPool; }
  static PSTNMediaEngineImpl::CallHash& calls(PSTNMediaEngineImpl& io_engine) { return io_engine.m_callHash; }
  static PSTNMediaEngineImpl::ProxyCallHash& proxyCalls(PSTNMediaEngineImpl& io_engine) {
    return io_engine.m_proxyCallHash;
  }
  // Endpoints whose creation failed, still standing for their proxies.
  static std::size_t refusedEndpoints(const PSTNMediaEngineImpl& in_engine) {
    return in_engine.m_refusedEndpoints.size();
  }
};

} // namespace Quorvel
