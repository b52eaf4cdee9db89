#pragma once

#include <string>

#include <quorvel/MediaEngineEndpoint.h>
#include <quorvel/TaskObjectProxy.h>

#include "kestralon/gateway/GatewayInterfaces.h"
#include "kestralon/media/MediaEndpoint.h"

namespace Quorvel {

class MediaEndpointImpl : public virtual MediaEndpoint {
public:
  explicit MediaEndpointImpl(const char* in_szName) : m_strName(in_szName ? in_szName : "") {}
  ~MediaEndpointImpl() override;
  const char* getName() const override { return m_strName.c_str(); }
  int getCapacity(Direction in_direction) override;

private:
  std::string m_strName;
};

// An engine endpoint with the object held for it (deleted with it).
class MediaEngineEndpointImpl : public MediaEndpointImpl, public virtual MediaEngineEndpointNoT {
public:
  MediaEngineEndpointImpl(MediaEndpointSpec* in_pHeld, const char* in_szName)
      : MediaEndpointImpl(in_szName), m_strName(in_szName ? in_szName : ""), m_pHeld(in_pHeld) {}
  ~MediaEngineEndpointImpl() override;
  MediaEndpointSpec* getHeldPtr() const override { return m_pHeld; }

private:
  std::string m_strName;
  MediaEndpointSpec* m_pHeld;
};

// The endpoint proxy base: configure, start and stop reach the object bound
// to the proxy on the task's thread, in call order, as a configuration event,
// a start event with the call data (type 4) and a stop event (type 5).
class MediaEngEptProxyNoT : public MediaEngineEndpointImpl, public EventProcessorProxy<CloneableEvent> {
public:
  MediaEngEptProxyNoT(MediaEndpointSpec* in_pHeld, const char* in_szName, IDGenerator& io_generator,
                      ACE_Activation_Queue& io_queue, TaskObjectContainer<EventProcessor<CloneableEvent>>* in_pContainer);
  ~MediaEngEptProxyNoT() override;

  using MediaEngineEndpointNoT::configure;
  using MediaEngineEndpointNoT::start;
  bool configure(Direction in_direction, MediaEndpointConfig* in_pConfig) override;
  bool start(Direction in_direction, const MediaCallData& in_callData) override;
  bool stop(Direction in_direction) override;
};

// The in-memory device proxy base: record requests reach the receive half,
// playback requests the transmit half, as start and stop streaming events
// that carry the status callback (and, for a start, the audio callback).
class InMemoryMediaDeviceProxy : public InMemoryMediaDevice, public EventProcessorProxy<CloneableEvent> {
public:
  InMemoryMediaDeviceProxy(IDGenerator& io_generator, ACE_Activation_Queue& io_queue,
                           TaskObjectContainer<EventProcessor<CloneableEvent>>* in_pContainer);
  ~InMemoryMediaDeviceProxy() override;

  bool stopPlayback(OpStatusCallback* in_pStatus) override;
  bool stopRecord(OpStatusCallback* in_pStatus) override;
  bool startPlayback(const CountedObjPtr<InMemoryAudioCallback, TSReferenceCount>& in_pAudio,
                     OpStatusCallback* in_pStatus) override;
  bool startRecord(const CountedObjPtr<InMemoryAudioCallback, TSReferenceCount>& in_pAudio,
                   OpStatusCallback* in_pStatus) override;
};

} // namespace Quorvel
