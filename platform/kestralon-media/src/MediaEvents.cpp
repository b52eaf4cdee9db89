/*
 * Writes events as one-line text and copies configuration events. The text takes type and
 * direction from the virtual getters, so a subclass without its own write() still prints its own
 * values.
 */
#include "kestralon/media/MediaEvents.h"

namespace Quorvel {

std::ostream& MediaEvent::write(std::ostream& out) const {
  return out << "MediaEvent(type=" << getType() << ")";
}

// A stop request for the transmit half gives MediaEvent(type=5, dir=TX).
std::ostream& MediaEventWithDirImpl::write(std::ostream& out) const {
  return out << "MediaEvent(type=" << getType() << ", dir=" << MediaEndpoint::getDirectionString(getDirection()) << ")";
}

std::ostream& MediaNotificationEvent::write(std::ostream& out) const {
  return out << "MediaNotificationEvent(code=" << getNotificationCode()
             << ", dir=" << MediaEndpoint::getDirectionString(getDirection()) << ")";
}

std::ostream& ToneDetectedEvent::write(std::ostream& out) const {
  return out << "ToneDetectedEvent(tones=" << m_firstTone << "/" << m_secondTone
             << ", dir=" << MediaEndpoint::getDirectionString(getDirection()) << ")";
}

// Copies the configuration at once, so the caller may change or delete its own afterwards.
EptConfigMediaEvent::EptConfigMediaEvent(MediaEndpoint::Direction in_direction, const MediaEndpointConfig* in_pConfig)
    : MediaEventWithDirImpl(CONFIGURE, in_direction),
      m_pConfig(in_pConfig ? new MediaEndpointConfig(*in_pConfig) : nullptr) {}

// The bases listed before MediaEventWithDirImpl are virtual ones, which this class constructs
// itself; they start out fresh. Type and direction come from the MediaEventWithDirImpl copy, and
// the configuration is duplicated so that the two events never share one.
EptConfigMediaEvent::EptConfigMediaEvent(const EptConfigMediaEvent& in_other)
    : Object(), OutputStreamable(), EventIf(), EventWithMediaDirection(), Cloneable(), CloneableEvent(), MediaEvent(),
      MediaEventWithDirImpl(in_other),
      m_pConfig(in_other.m_pConfig ? new MediaEndpointConfig(*in_other.m_pConfig) : nullptr) {}

EptConfigMediaEvent::~EptConfigMediaEvent() = default;

std::ostream& InMemoryMediaEvent::write(std::ostream& out) const {
  return out << "InMemoryMediaEvent(type=" << getType()
             << ", dir=" << MediaEndpoint::getDirectionString(getDirection()) << ")";
}

} // namespace Quorvel
