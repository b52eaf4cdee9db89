/*
 * Prints timeout events and cancels a state's timer through the scheduler it points to.
 */
#include "kestralon/thread/Task.h"

namespace Quorvel {

TimeoutEvent::~TimeoutEvent() = default;

std::ostream& TimeoutEvent::write(std::ostream& out) const {
  return out << "TimeoutEvent(" << m_datum.first << ", " << m_datum.second << ", " << m_value << ")";
}

TimeoutStateNoT::~TimeoutStateNoT() = default;

void TimeoutStateNoT::cancelTimer() {
  if (m_timerId != -1 && m_pScheduler)
    m_pScheduler->cancelTimer(m_timerId);
  // Cleared even without a scheduler, so a second call does nothing.
  m_timerId = -1;
}

} // namespace Quorvel
