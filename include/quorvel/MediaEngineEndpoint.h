#pragma once

// The engine-side endpoint interfaces, with the defaults that endpoints of an
// engine inherit.

#include "kestralon/gateway/GatewayInterfaces.h"
#include "kestralon/infra/Assertion.h"
#include "kestralon/media/MediaEndpoint.h"

namespace Quorvel {

class MediaNotificationEvent;

// The virtual operations follow the media endpoint's: the held object, the
// configuration and start forms with their extra arguments, the peer's
// notifications.
class MediaEngineEndpointNoT : public virtual MediaEndpoint {
public:
  ~MediaEngineEndpointNoT() override {}

  bool configure(Direction, MediaEndpointConfig*) override {
    Assertion(false, "Not implemented : MediaEngineEndpointNoT::configure", 0, __FILE__, __LINE__);
    return false;
  }
  bool start(Direction) override {
    Assertion(false, "Not implemented : MediaEngineEndpointNoT::start", 0, __FILE__, __LINE__);
    return false;
  }
  // The object that the gateway handed over with the endpoint request.
  virtual MediaEndpointSpec* getHeldPtr() const = 0;
  virtual bool configure(Direction in_direction, MediaEndpointConfig* in_pConfig, const MediaEndpointSpec*) {
    return configure(in_direction, in_pConfig);
  }
  virtual bool start(Direction in_direction, const MediaCallData&) { return start(in_direction); }
  // A media notification of the peer endpoint; the caller keeps the event.
  // Endpoints of the media library take none by default.
  virtual bool notifyPeerEvent(MediaNotificationEvent* in_pEvent);
};

template <class T>
class MediaEngineEndpoint : public virtual MediaEngineEndpointNoT {
public:
  ~MediaEngineEndpoint() override {}
  // Peer data for this endpoint; the caller keeps its object.
  virtual bool sendPeerData(Direction in_direction, const T& in_peerData) = 0;
};

} // namespace Quorvel
