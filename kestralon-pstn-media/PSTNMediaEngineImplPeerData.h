#pragma once

// The peer data through which the peer endpoint reaches an endpoint's
// in-memory device.

#include <cstdint>
#include <string>

#include "PSTNMediaEngineImpl.h"
#include "kestralon/media/InMemoryMediaDriver.h"
#include "kestralon/media/MediaEndpoint.h"

namespace Quorvel {

// Made by an endpoint's INITIAL state and handed, through the endpoint
// callback, to the peer endpoint, which calls getDevice on its own thread.
// It refers to the engine without a count: it must not outlive the engine.
class PSTNMediaEngineImpl::InMemoryMediaDriverPeerData : public virtual InMemoryMediaDriver,
                                                          public virtual MediaPeerData {
public:
  InMemoryMediaDriverPeerData(PSTNMediaEngineImpl& in_engine, const char* in_szCallId, uint32_t in_uiIndex);
  InMemoryMediaDriverPeerData(const InMemoryMediaDriverPeerData& in_other);
  ~InMemoryMediaDriverPeerData() override;

  Cloneable* clone() const override { return new InMemoryMediaDriverPeerData(*this); }
  // A new in-memory device proxy for the endpoint; null only when the
  // engine refuses requests (it was stopped) or its queue refuses.
  InMemoryMediaDevice* getDevice() override;

  PSTNMediaEngineImpl& getEngine() const { return m_engine; }
  const std::string& getCallId() const { return m_strCallId; }
  uint32_t getIndex() const { return m_uiIndex; }

private:
  PSTNMediaEngineImpl& m_engine;
  std::string m_strCallId;
  uint32_t m_uiIndex;
};

} // namespace Quorvel
