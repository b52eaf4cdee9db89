/*
 * Writes a basic event as the name of its type, so an event of type 2 reads GO_OUT_OF_SERVICE.
 */
#include "kestralon/infra/BasicEvent.h"

namespace Quorvel {

const char* BasicEvent::getTypeString(int in_type) {
  switch (in_type) {
  case GO_OUT_OF_SERVICE:
    return "GO_OUT_OF_SERVICE";
  case OUT_OF_SERVICE_NOW:
    return "OUT_OF_SERVICE_NOW";
  default:
    return "UNKNOWN_BASIC_EVENT";
  }
}

std::ostream& BasicEvent::Evt::write(std::ostream& out) const { return out << getTypeString(getType()); }

} // namespace Quorvel
