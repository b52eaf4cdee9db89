#pragma once

// The method objects that create what a new proxy stands for on the engine
// thread: an endpoint, or the binding of an in-memory device proxy.
//
// Lifecycle of both: made on the thread that creates the proxy and handed to
// Task::enqueue, which takes it in every case; it runs at most once on the
// engine thread and is deleted by the queue, through its virtual destructor,
// with its allocation tag.

#include <ace/Method_Request.h>

#include <cstdint>
#include <string>

#include "PSTNMediaEngineImpl.h"
#include "kestralon/infra/StaticMemAllocator.h"

namespace Quorvel {

// What the two proxy-creating method objects carry.
class PSTNMediaEngineImpl::NewProxy_MO {
protected:
  NewProxy_MO(PSTNMediaEngineImpl* in_pEngine, const ProxyData& in_proxyData, const char* in_szCallId,
              uint32_t in_uiArg)
      : m_pEngine(in_pEngine), m_proxyData(in_proxyData), m_strCallId(in_szCallId ? in_szCallId : ""),
        m_uiArg(in_uiArg) {}
  ~NewProxy_MO() {}

  PSTNMediaEngineImpl* m_pEngine;
  ProxyData m_proxyData;
  std::string m_strCallId;
  uint32_t m_uiArg; // the endpoint index
};

// Creates the endpoint of a new endpoint proxy. Owns the endpoint callback
// until call() hands it on; deleted unrun, it deletes the callback.
class PSTNMediaEngineImpl::NewEngEpt_MO : public ACE_Method_Request, public NewProxy_MO {
public:
  QUORVEL_TAGGED_ALLOCATION("PSTNMediaEngineImpl::NewEngEpt_MO")
  NewEngEpt_MO(PSTNMediaEngineImpl* in_pEngine, const ProxyData& in_proxyData, const char* in_szCallId,
               uint32_t in_uiIndex, MediaEndpointCallback* in_pCallback)
      : ACE_Method_Request(0), NewProxy_MO(in_pEngine, in_proxyData, in_szCallId, in_uiIndex),
        m_pCallback(in_pCallback) {}
  ~NewEngEpt_MO() override { delete m_pCallback; }
  int call() override;

private:
  MediaEndpointCallback* m_pCallback;
};

// Binds a new in-memory device proxy to the endpoint it stands for. Deleted
// unrun once queued (the engine was killed first), it has the engine bind the
// proxy to an UnboundDevice when it serves again.
class PSTNMediaEngineImpl::GetMediaDevice_MO : public ACE_Method_Request, public NewProxy_MO {
public:
  QUORVEL_TAGGED_ALLOCATION("PSTNMediaEngineImpl::GetMediaDevice_MO")
  GetMediaDevice_MO(PSTNMediaEngineImpl* in_pEngine, const ProxyData& in_proxyData, const char* in_szCallId,
                    uint32_t in_uiIndex)
      : ACE_Method_Request(0), NewProxy_MO(in_pEngine, in_proxyData, in_szCallId, in_uiIndex),
        m_uiOrder(in_pEngine ? in_pEngine->nextDeferrableOrder() : 0) {}
  ~GetMediaDevice_MO() override;
  int call() override;
  // Never queued: nothing is owed.
  void refused() { m_bOwed = false; }

private:
  uint64_t m_uiOrder; // when it came, among the engine's deferrable work
  bool m_bOwed = true; // until it runs
};

} // namespace Quorvel
