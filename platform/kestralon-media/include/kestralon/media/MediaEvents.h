#pragma once

// Media events: the families that the engine tells apart by class, then by
// type or direction.

#include <cstdint>
#include <memory>

#include <quorvel/CloneableObjPtr.h>
#include <quorvel/CountedObjPtr.h>

#include "kestralon/gateway/GatewayInterfaces.h"
#include "kestralon/infra/Object.h"
#include "kestralon/media/MediaEndpoint.h"
#include "kestralon/thread/OpStatusCallback.h"

namespace Quorvel {

// The common root of both families: code that has to pick the receive or the transmit half can ask
// for the direction without knowing the family.
class EventWithMediaDirection : public virtual EventIf {
public:
  ~EventWithMediaDirection() override {}
  virtual MediaEndpoint::Direction getDirection() const = 0;
};

// The bases are virtual, and subclasses derive virtually from this class in turn, so that a class
// reaching it by two paths, such as MediaNotificationEvent, still holds a single MediaEvent part.
class MediaEvent : public virtual EventWithMediaDirection, public virtual CloneableEvent {
public:
  // Type numbers of the media family.
  enum Type { CONFIGURE = 1, START = 4, STOP = 5, PEER_DATA = 9, NOTIFICATION = 18 };

  ~MediaEvent() override {}
  virtual int getType() const = 0;
  std::ostream& write(std::ostream& out) const override;
};

// Stores the number as a plain int and does not check it against Type. It keeps the base's
// write(), which prints the type alone.
class MediaEventImpl : public virtual MediaEvent {
public:
  explicit MediaEventImpl(int in_type) : m_type(in_type) {}
  MediaEventImpl(const MediaEventImpl&) = default;
  ~MediaEventImpl() override {}
  int getType() const override { return m_type; }
  // Without a direction of its own: both halves.
  MediaEndpoint::Direction getDirection() const override { return MediaEndpoint::UNSPECIFIED_DIRECTION; }
  // The result is typed as the base Cloneable, and the caller owns it. The same holds for the
  // overrides further down.
  Cloneable* clone() const override { return new MediaEventImpl(*this); }

private:
  int m_type;
};

// Replaces the unspecified direction of its base with a stored one. The value is kept as given,
// even when it lies outside the named directions; write() then prints it as INVALID.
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

// A notification for the peer endpoint (type 18), handed to the endpoint
// callback, which owns it from then on.
class MediaNotificationEvent : public virtual MediaEvent, public MediaEventWithDirImpl {
public:
  QUORVEL_TAGGED_ALLOCATION("MediaNotificationEvent")
  enum NotificationCode { TONE_DETECTED = 2 };

  // The type is fixed to 18 here, while the code is free: it tells kinds of notification apart
  // within that one type. A detected tone, for example, has type 18 and code 2.
  MediaNotificationEvent(MediaEndpoint::Direction in_direction, int32_t in_code)
      : MediaEventWithDirImpl(NOTIFICATION, in_direction), m_notificationCode(in_code) {}
  MediaNotificationEvent(const MediaNotificationEvent&) = default;
  ~MediaNotificationEvent() override {}
  // MediaEvent is reached both directly and through MediaEventWithDirImpl; this and the next
  // override name the stored values as the ones that count.
  int getType() const override { return MediaEventWithDirImpl::getType(); }
  MediaEndpoint::Direction getDirection() const override { return MediaEventWithDirImpl::getDirection(); }
  virtual int32_t getNotificationCode() const { return m_notificationCode; }
  Cloneable* clone() const override { return new MediaNotificationEvent(*this); }
  std::ostream& write(std::ostream& out) const override;

private:
  int32_t m_notificationCode;
};

// A tone that a tone detector reported; the two values pass unchanged from
// the detector to the endpoint callback.
class ToneDetectedEvent : public virtual MediaNotificationEvent {
public:
  // MediaNotificationEvent is a virtual base here, so the most derived class constructs it. A
  // subclass of this event must therefore pass direction and code to MediaNotificationEvent
  // itself; the initializer below would be skipped for it.
  QUORVEL_TAGGED_ALLOCATION("ToneDetectedEvent")
  ToneDetectedEvent(MediaEndpoint::Direction in_direction, int32_t in_firstTone, int32_t in_secondTone)
      : MediaNotificationEvent(in_direction, TONE_DETECTED), m_firstTone(in_firstTone), m_secondTone(in_secondTone) {}
  ToneDetectedEvent(const ToneDetectedEvent&) = default;
  ~ToneDetectedEvent() override {}
  int32_t getFirstTone() const { return m_firstTone; }
  int32_t getSecondTone() const { return m_secondTone; }
  // Without this override a clone would be a plain MediaNotificationEvent with code 2 but no
  // tones.
  Cloneable* clone() const override { return new ToneDetectedEvent(*this); }
  std::ostream& write(std::ostream& out) const override;

private:
  int32_t m_firstTone;
  int32_t m_secondTone;
};

// Peer data from the other endpoint of the call (type 9). The event owns a
// clone of the data; a copy clones it again.
class SendPeerDataEvent : public virtual MediaEvent, public MediaEventWithDirImpl {
public:
  SendPeerDataEvent(MediaEndpoint::Direction in_direction, const MediaPeerData& in_peerData)
      : MediaEventWithDirImpl(PEER_DATA, in_direction), m_pPeerData(in_peerData) {}
  SendPeerDataEvent(const SendPeerDataEvent&) = default;
  ~SendPeerDataEvent() override {}
  int getType() const override { return MediaEventWithDirImpl::getType(); }
  MediaEndpoint::Direction getDirection() const override { return MediaEventWithDirImpl::getDirection(); }
  Cloneable* clone() const override { return new SendPeerDataEvent(*this); }
  // Prints type and direction but not the data, for example MediaEvent(type=9, dir=RX).
  std::ostream& write(std::ostream& out) const override { return MediaEventWithDirImpl::write(out); }

  // Public, so a receiver reads the data straight from the event; it stays valid as long as the
  // event does, unless the receiver clones it.
  CloneableObjPtr<MediaPeerData> m_pPeerData;
};

// A configuration request. It owns a copy of the configuration given, or
// carries none (null) when it was given none.
class EptConfigMediaEvent : public MediaEventWithDirImpl {
public:
  // The type is fixed to CONFIGURE. A null configuration is allowed and is kept apart from an
  // empty one.
  EptConfigMediaEvent(MediaEndpoint::Direction in_direction, const MediaEndpointConfig* in_pConfig);
  EptConfigMediaEvent(const EptConfigMediaEvent& in_other);
  ~EptConfigMediaEvent() override;
  // Lends the pointer: it may be null, and it dies with the event.
  const MediaEndpointConfig* getConfig() const { return m_pConfig.get(); }
  Cloneable* clone() const override { return new EptConfigMediaEvent(*this); }

private:
  // A unique_ptr cannot be copied, which is why this class writes its own copy constructor where
  // its siblings use the default one.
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

  // Held by value, because the event is handled on the task's thread, possibly after the caller's
  // own call data has gone.
  MediaCallData m_mediaCallData;
};

// In-memory streaming requests of a peer: type 2 start, 5 stop. Record
// requests concern the receive half, playback requests the transmit half.
class InMemoryMediaEvent : public virtual EventWithMediaDirection, public virtual CloneableEvent {
public:
  // STOP_STREAMING has the same number as MediaEvent::STOP, 5, so the number alone does not
  // identify a request.
  enum Type { START_STREAMING = 2, STOP_STREAMING = 5 };
  ~InMemoryMediaEvent() override {}
  virtual int getType() const = 0;
  std::ostream& write(std::ostream& out) const override;
};

// Unlike MediaEventImpl, this base has no form without a direction: the creator must say which
// half the request concerns.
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
  // For a request that was refused: the event lets its status callback go
  // without deleting it, so that the requester keeps it. Only while the event
  // alone holds it (no clone); otherwise it stays with the event.
  void giveBackOpStatusCallback() { m_pOpStatusCallback.releaseSole(); }
  Cloneable* clone() const override { return new InMemoryStartStopEventImpl(*this); }

private:
  CountedObjPtr<OpStatusCallback, ReferenceCount> m_pOpStatusCallback;
};

// Adds the audio callback to the status callback; the type is fixed to 2, so the creator chooses
// just the direction.
class InMemoryStartStreamingEvent : public InMemoryStartStopEventImpl {
public:
  InMemoryStartStreamingEvent(MediaEndpoint::Direction in_direction,
                              const CountedObjPtr<InMemoryAudioCallback, TSReferenceCount>& in_pAudio,
                              OpStatusCallback* in_pStatus)
      : InMemoryStartStopEventImpl(START_STREAMING, in_direction, in_pStatus), m_pAudioCallback(in_pAudio) {}
  InMemoryStartStreamingEvent(const InMemoryStartStreamingEvent&) = default;
  ~InMemoryStartStreamingEvent() override {}
  // Returns a reference into the event; copy the counted pointer to keep the callback longer than
  // the event.
  const CountedObjPtr<InMemoryAudioCallback, TSReferenceCount>& getAudioCallback() const { return m_pAudioCallback; }
  Cloneable* clone() const override { return new InMemoryStartStreamingEvent(*this); }

private:
  CountedObjPtr<InMemoryAudioCallback, TSReferenceCount> m_pAudioCallback;
};

// Carries no audio callback: the direction alone says which stream is to end.
class InMemoryStopStreamingEvent : public InMemoryStartStopEventImpl {
public:
  InMemoryStopStreamingEvent(MediaEndpoint::Direction in_direction, OpStatusCallback* in_pStatus)
      : InMemoryStartStopEventImpl(STOP_STREAMING, in_direction, in_pStatus) {}
  InMemoryStopStreamingEvent(const InMemoryStopStreamingEvent&) = default;
  ~InMemoryStopStreamingEvent() override {}
  Cloneable* clone() const override { return new InMemoryStopStreamingEvent(*this); }
};

} // namespace Quorvel
