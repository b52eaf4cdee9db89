#pragma once

#include <cstdint>
#include <string>

#include <quorvel/CountedObjPtr.h>
#include <quorvel/TaskObjectProxy.h>

#include "kestralon/gateway/GatewayInterfaces.h"
#include "kestralon/infra/Logger.h"
#include "kestralon/infra/Object.h"

namespace Quorvel {

class PSTNMediaEngineImpl;

// The media state machine of one PSTN endpoint, pooled by the engine: made
// once, initialised for each endpoint, reset when the endpoint is released.
class PSTNMediaEptSM : public EventProcessor<CloneableEvent>, public ObjectWithLogger<CallLogger> {
public:
  using ProxyData = TaskObjectProxy<EventProcessor<CloneableEvent>>::ProxyData;

  PSTNMediaEptSM();
  ~PSTNMediaEptSM() override;

  bool processEvent(const CloneableEvent& in_event) override;
  uint32_t getIndex() const { return m_uiIndex; }

  PSTNMediaEngineImpl* m_pEngine;
  std::string m_strCallId;
  uint32_t m_uiIndex;
  CountedObjPtr<MediaEndpointCallback, ReferenceCount> m_pCallback;
  ProxyData m_proxyData;
  MediaDeviceHandle<CTBusMediaDevice> m_hCTBusDevice;
  MediaDeviceHandle<InMemoryMediaDevice> m_hInMemoryDevice;
  uint32_t m_uiInMemoryDevRefCount;
};

// The file logger of the endpoint state machines.
const Logger& getPSTNMediaEptSMLogger();

} // namespace Quorvel
