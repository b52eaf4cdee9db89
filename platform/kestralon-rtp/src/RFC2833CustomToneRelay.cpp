/*
 * Provides one logger for the process, created on the first call and never destroyed.
 */
#include "kestralon/rtp/RFC2833CustomToneRelay.h"

#include "kestralon/infra/Logger.h"

namespace Quorvel {

const Logger& RFC2833CustomToneRelay::getLogger() {
  static AceCleanupLogger* logger = new AceCleanupLogger("kestralon.rtp.RFC2833CustomToneRelay");
  return *logger;
}

} // namespace Quorvel
