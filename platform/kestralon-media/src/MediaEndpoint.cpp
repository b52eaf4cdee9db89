/*
 * Turns directions into text for logs and holds the endpoint defaults that decline an event by
 * returning false. The timeslot query is passed on to the call data.
 */
#include "kestralon/media/MediaEndpoint.h"

#include <quorvel/MediaEngineEndpoint.h>

#include "kestralon/gateway/GatewayInterfaces.h"

namespace Quorvel {

const char* MediaEndpoint::getDirectionString(Direction in_direction) {
  switch (in_direction) {
  case RX_DIRECTION:
    return "RX";
  case TX_DIRECTION:
    return "TX";
  case RXTX_DIRECTION:
    return "RXTX";
  case UNSPECIFIED_DIRECTION:
    return "UNSPECIFIED";
  }
  // Reached for numbers outside the enumeration, which its fixed underlying type permits: 7 gives
  // INVALID.
  return "INVALID";
}

bool MediaEndpoint::handleOutOfBandEvent(int) { return false; }

bool MediaEngineEndpointNoT::notifyPeerEvent(MediaNotificationEvent*) { return false; }

bool CTBusPeerData::getStartedRxPeerTimeslot(unsigned in_endpointIndex, const MediaCallData& in_callData,
                                             unsigned long& out_timeslot) {
  return in_callData.getStartedRxPeerTimeslot(in_endpointIndex, out_timeslot);
}

} // namespace Quorvel
