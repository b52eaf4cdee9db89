#include "PSTNMediaEptSM.h"

#include <quorvel/TraceScope.h>

namespace Quorvel {

const Logger& getPSTNMediaEptSMLogger() {
  static AceCleanupLogger* logger = new AceCleanupLogger("kestralon.media.PSTNMediaEptSM");
  return *logger;
}

namespace {
[[maybe_unused]] const Logger& s_eptSMLogger = getPSTNMediaEptSMLogger();
} // namespace

PSTNMediaEptSM::PSTNMediaEptSM()
    : ObjectWithLogger<CallLogger>(CallLogger(getPSTNMediaEptSMLogger())), m_pEngine(nullptr), m_uiIndex(0),
      m_uiInMemoryDevRefCount(0) {
  QUORVEL_TRACE_SCOPE(getLogger(), "PSTNMediaEptSM ctor");
}

PSTNMediaEptSM::~PSTNMediaEptSM() { QUORVEL_TRACE_SCOPE(getLogger(), "PSTNMediaEptSM dtor"); }

bool PSTNMediaEptSM::processEvent(const CloneableEvent& in_event) {
  QUORVEL_TRACE_SCOPE(getLogger(), "PSTNMediaEptSM::processEvent");
  QUORVEL_LOG_DEBUG(getLogger(), "PSTNMediaEptSM processing " << in_event);
  // The direction machines that take events are not built yet.
  return false;
}

} // namespace Quorvel
