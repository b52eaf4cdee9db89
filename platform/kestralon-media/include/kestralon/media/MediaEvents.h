#pragma once

// Media events: the families that the engine tells apart by class, then by
// type or direction.

#include <memory>

#include <quorvel/CountedObjPtr.h>

#include "kestralon/gateway/GatewayInterfaces.h"
#include "kestralon/infra/Object.h"
#include "kestralon/media/MediaEndpoint.h"
#include "kestralon/thread/OpStatusCallback.h"

namespace Quorvel {

class EventWithMediaDirection : public virtual EventIf {
public:
  ~EventWithMediaDirection() override {}
  virtual MediaEndpoint::Direction getDirection() const = 0;
};

class MediaEvent : public virtual EventWithMediaDirection, public virtual CloneableEvent {
public:
  // Type numbers of the media family.
  enum Type { CONFIGURE = 1, START = 4, STOP = 5, PEER_DATA = 9, NOTIFICATION = 18 };

  ~MediaEvent() override {}
  virtual int getType() const = 0;
  std::ostream& write(std::ostream& out) const override;
};

class MediaEventImpl : public virtual MediaEvent {
public:
  explicit MediaEventImpl(int in_type) : m_type(in_type) {}
  MediaEventImpl(const MediaEventImpl&) = default;
  ~MediaEventImpl() override {}
  int getType() const override { return m_type; }
  // Without a direction of its own: both halves.
  MediaEndpoint::Direction getDirection() const override { return MediaEndpoint::UNSPECIFIED_DIRECTION; }
  Cloneable* clone() const override { return new MediaEventImpl(*this); }

private:
  int m_type;
};

class MediaEventWithDirImpl : public MediaEventImpl {
public:
  MediaEventWithDirImpl(int in_type, MediaEndpoint::Direction in_direction)
      : MediaEventImpl(in_type), m_direction(in_direction) {}
  MediaEventWithDirImpl(const MediaEventWithDirImpl&) = default;
  ~MediaEventWithDirImpl() override {}
  MediaEndpoint::Direction getDirection() const override { return m_direction; }
  Cloneable* clone() const override { return new MediaEventWithDirImpl(*this); }
  std::ostream& write(std::ostream& out) const override;

private:
  MediaEndpoint::Direction m_direction;
};

// A configuration request. It owns a copy of the configuration given, or
// carries none (null) when it was given none.
class EptConfigMediaEvent : public MediaEventWithDirImpl {
public:
  EptConfigMediaEvent(MediaEndpoint::Direction in_direction, const MediaEndpointConfig* in_pConfig);
  EptConfigMediaEvent(const EptConfigMediaEvent& in_other);
  ~EptConfigMediaEvent() override;
  const MediaEndpointConfig* getConfig() const { return m_pConfig.get(); }
  Cloneable* clone() const override { return new EptConfigMediaEvent(*this); }

private:
  std::unique_ptr<MediaEndpointConfig> m_pConfig;
};

// The start request (type 4) with the gateway's call data.
class MediaCallDataEventImpl : public MediaEventWithDirImpl {
public:
  MediaCallDataEventImpl(MediaEndpoint::Direction in_direction, const MediaCallData& in_callData)
      : MediaEventWithDirImpl(START, in_direction), m_mediaCallData(in_callData) {}
  MediaCallDataEventImpl(const MediaCallDataEventImpl&) = default;
  ~MediaCallDataEventImpl() override {}
  Cloneable* clone() const override { return new MediaCallDataEventImpl(*this); }

  MediaCallData m_mediaCallData;
};

// In-memory streaming requests of a peer: type 2 start, 5 stop. Record
// requests concern the receive half, playback requests the transmit half.
class InMemoryMediaEvent : public virtual EventWithMediaDirection, public virtual CloneableEvent {
public:
  enum Type { START_STREAMING = 2, STOP_STREAMING = 5 };
  ~InMemoryMediaEvent() override {}
  virtual int getType() const = 0;
  std::ostream& write(std::ostream& out) const override;
};

class InMemoryMediaEventImpl : public virtual InMemoryMediaEvent {
public:
  InMemoryMediaEventImpl(int in_type, MediaEndpoint::Direction in_direction)
      : m_type(in_type), m_direction(in_direction) {}
  InMemoryMediaEventImpl(const InMemoryMediaEventImpl&) = default;
  ~InMemoryMediaEventImpl() override {}
  int getType() const override { return m_type; }
  MediaEndpoint::Direction getDirection() const override { return m_direction; }
  Cloneable* clone() const override { return new InMemoryMediaEventImpl(*this); }

private:
  int m_type;
  MediaEndpoint::Direction m_direction;
};

// Carries the requester's status callback, which the event owns.
class InMemoryStartStopEventImpl : public InMemoryMediaEventImpl {
public:
  InMemoryStartStopEventImpl(int in_type, MediaEndpoint::Direction in_direction, OpStatusCallback* in_pStatus)
      : InMemoryMediaEventImpl(in_type, in_direction), m_pOpStatusCallback(in_pStatus) {}
  InMemoryStartStopEventImpl(const InMemoryStartStopEventImpl&) = default;
  ~InMemoryStartStopEventImpl() override {}
  CountedObjPtr<OpStatusCallback, ReferenceCount> getOpStatusCallback() const { return m_pOpStatusCallback; }
  Cloneable* clone() const override { return new InMemoryStartStopEventImpl(*this); }

private:
  CountedObjPtr<OpStatusCallback, ReferenceCount> m_pOpStatusCallback;
};

class InMemoryStartStreamingEvent : public InMemoryStartStopEventImpl {
public:
  InMemoryStartStreamingEvent(MediaEndpoint::Direction in_direction,
                              const CountedObjPtr<InMemoryAudioCallback, TSReferenceCount>& in_pAudio,
                              OpStatusCallback* in_pStatus)
      : InMemoryStartStopEventImpl(START_STREAMING, in_direction, in_pStatus), m_pAudioCallback(in_pAudio) {}
  InMemoryStartStreamingEvent(const InMemoryStartStreamingEvent&) = default;
  ~InMemoryStartStreamingEvent() override {}
  const CountedObjPtr<InMemoryAudioCallback, TSReferenceCount>& getAudioCallback() const { return m_pAudioCallback; }
  Cloneable* clone() const override { return new InMemoryStartStreamingEvent(*this); }

private:
  CountedObjPtr<InMemoryAudioCallback, TSReferenceCount> m_pAudioCallback;
};

class InMemoryStopStreamingEvent : public InMemoryStartStopEventImpl {
public:
  InMemoryStopStreamingEvent(MediaEndpoint::Direction in_direction, OpStatusCallback* in_pStatus)
      : InMemoryStartStopEventImpl(STOP_STREAMING, in_direction, in_pStatus) {}
  InMemoryStopStreamingEvent(const InMemoryStopStreamingEvent&) = default;
  ~InMemoryStopStreamingEvent() override {}
  Cloneable* clone() const override { return new InMemoryStopStreamingEvent(*this); }
};

} // namespace Quorvel
