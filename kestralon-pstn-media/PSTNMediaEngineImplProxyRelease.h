#pragma once

// The method objects that release a destroyed proxy on the engine thread.

#include <ace/Method_Request.h>

#include "PSTNMediaEngineImpl.h"
#include "kestralon/infra/StaticMemAllocator.h"
#include "kestralon/thread/IDGenerator.h"

namespace Quorvel {

// Queued by a proxy's destructor, on the destroying thread, for a proxy whose
// creation was queued; runs proxyDtor_i on the engine thread. Deleted by the
// queue after it ran; deleted unrun (the queue refused it, or the engine
// stopped first), it hands the release to the engine, which carries it out
// when it serves again, in the order it came among the work deferred.
class PSTNMediaEngineImpl::ProxyDtor_MO : public virtual ACE_Method_Request {
public:
  QUORVEL_TAGGED_ALLOCATION("PSTNMediaEngineImpl::ProxyDtor_MO")
  ProxyDtor_MO(PSTNMediaEngineImpl* in_pEngine, const ProxyData& in_proxyData);
  ~ProxyDtor_MO() override;
  int call() override;

protected:
  PSTNMediaEngineImpl* m_pEngine;
  ProxyData m_proxyData;
  uint64_t m_uiOrder; // when it came, among the engine's deferrable work
  bool m_bOwed = true; // until it runs or is handed to the engine
};

// The release of a proxy whose identifier generator is used on the engine
// thread only (the callback proxies): the identifier goes back there, before
// the proxy is unbound. Deleted unrun, the identifier goes back when the engine
// carries the release out.
class PSTNMediaEngineImpl::SameThreadProxyDtor_MO : public ProxyDtor_MO {
public:
  QUORVEL_TAGGED_ALLOCATION("PSTNMediaEngineImpl::SameThreadProxyDtor_MO")
  SameThreadProxyDtor_MO(PSTNMediaEngineImpl* in_pEngine, const ProxyData& in_proxyData,
                         IDGenerator* in_pGenerator);
  ~SameThreadProxyDtor_MO() override;
  int call() override;

private:
  IDGenerator* m_pGenerator;
};

} // namespace Quorvel
