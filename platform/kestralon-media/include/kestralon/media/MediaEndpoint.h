#pragma once

#include <cstdint>

#include "kestralon/infra/Configuration.h"
#include "kestralon/infra/Object.h"
#include "kestralon/infra/StaticMemAllocator.h"

namespace Quorvel {

class MediaCallData;

// The configuration of one endpoint: a parameter map of its own type.
class MediaEndpointConfig : public ParameterHashMap {
public:
  MediaEndpointConfig() = default;
  MediaEndpointConfig(const MediaEndpointConfig&) = default;
  MediaEndpointConfig& operator=(const MediaEndpointConfig& in_other) {
    ParameterHashMap::operator=(in_other);
    return *this;
  }
  ~MediaEndpointConfig() override {}
};

class MediaEndpoint : public virtual Object {
public:
  // 0 receive, 1 transmit; 2 and 3 concern both halves, 3 being what an event
  // without a direction of its own reports.
  // A fixed underlying type: a peer may send any number, which the engine
  // must be able to read and refuse.
  enum Direction : int { RX_DIRECTION = 0, TX_DIRECTION = 1, RXTX_DIRECTION = 2, UNSPECIFIED_DIRECTION = 3 };

  ~MediaEndpoint() override {}
  static const char* getDirectionString(Direction in_direction);

  // The endpoint's name; never null.
  virtual const char* getName() const = 0;
  // How many streams the endpoint takes in a direction.
  virtual int getCapacity(Direction in_direction) = 0;
  virtual bool configure(Direction in_direction, MediaEndpointConfig* in_pConfig) = 0;
  virtual bool start(Direction in_direction) = 0;
  virtual bool stop(Direction in_direction) = 0;
  // An out-of-band event (for instance a DTMF digit sent out of band), by its
  // number; not taken by default.
  virtual bool handleOutOfBandEvent(int in_event);
};

// Peer data: what one endpoint hands the other endpoint of its call.
class MediaPeerData : public virtual Cloneable {
public:
  ~MediaPeerData() override {}
};

// The bus timeslot on which an endpoint receives.
class CTBusPeerData : public MediaPeerData {
public:
  QUORVEL_TAGGED_ALLOCATION("CTBusPeerData")
  explicit CTBusPeerData(uint32_t in_rxTimeslot) : m_rxTimeslot(in_rxTimeslot) {}
  CTBusPeerData(const CTBusPeerData&) = default;
  ~CTBusPeerData() override {}
  Cloneable* clone() const override { return new CTBusPeerData(*this); }
  uint32_t getRxTimeslot() const { return m_rxTimeslot; }

  // True, with the timeslot, when the peer of the endpoint with this index has
  // started its receive timeslot (as the call data tells).
  static bool getStartedRxPeerTimeslot(unsigned in_endpointIndex, const MediaCallData& in_callData,
                                       unsigned long& out_timeslot);

private:
  uint32_t m_rxTimeslot;
};

} // namespace Quorvel
