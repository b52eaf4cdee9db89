/*
 * Carries an engine reference, a call identifier and an endpoint index to the peer, and turns them
 * into a device proxy when the peer asks.
 */
#include "PSTNMediaEngineImplPeerData.h"

namespace Quorvel {

PSTNMediaEngineImpl::InMemoryMediaDriverPeerData::InMemoryMediaDriverPeerData(PSTNMediaEngineImpl& in_engine,
                                                                              const char* in_szCallId,
                                                                              uint32_t in_uiIndex)
    : m_engine(in_engine), m_strCallId(in_szCallId ? in_szCallId : ""), m_uiIndex(in_uiIndex) {}

// Names the virtual bases because the most derived class constructs them; the copy refers to the
// same engine.
PSTNMediaEngineImpl::InMemoryMediaDriverPeerData::InMemoryMediaDriverPeerData(
    const InMemoryMediaDriverPeerData& in_other)
    : InMemoryMediaDriver(), Object(), Cloneable(), MediaPeerData(), m_engine(in_other.m_engine),
      m_strCallId(in_other.m_strCallId), m_uiIndex(in_other.m_uiIndex) {}

PSTNMediaEngineImpl::InMemoryMediaDriverPeerData::~InMemoryMediaDriverPeerData() = default;

// Each call makes a separate proxy, which the caller owns.
InMemoryMediaDevice* PSTNMediaEngineImpl::InMemoryMediaDriverPeerData::getDevice() {
  return m_engine.getDevice(m_strCallId.c_str(), m_uiIndex);
}

} // namespace Quorvel
