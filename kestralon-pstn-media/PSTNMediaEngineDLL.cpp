/*
 * Gives the gateway one plain function that builds and configures a PSTNMediaEngine. LoadMethod
 * reports its outcome through the out slot alone, so a caller has to test the slot for null; each
 * failure is logged to the plug-in's own logger.
 */
#include <exception>

#include "PSTNMediaEngine.h"

namespace Quorvel {

const Logger& getPSTNMediaEngineDLLLogger() {
  static AceCleanupLogger* logger = new AceCleanupLogger("kestralon.media.PSTNMediaEngineDLL");
  return *logger;
}

namespace {
// Made when the plug-in loads, before any engine thread can ask for it.
[[maybe_unused]] const Logger& s_dllLogger = getPSTNMediaEngineDLLLogger();

void dropEngine(MediaEngine** io_ppEngine) {
  if (*io_ppEngine)
    delete *io_ppEngine;
  *io_ppEngine = nullptr;
}
} // namespace

} // namespace Quorvel

extern "C" int LoadMethod(Quorvel::MediaEngine** out_ppEngine,
                          const Quorvel::TSHandle<Quorvel::ROConfiguration>& in_hConfig) {
  using namespace Quorvel;
  if (!out_ppEngine)
    return 0;
  *out_ppEngine = nullptr;
  const Logger& logger = getPSTNMediaEngineDLLLogger();
  try {
    *out_ppEngine = new PSTNMediaEngine;
    // The slot already holds the engine here, so dropEngine can delete it whether configure
    // returns false or throws. If the constructor itself throws, the slot is still null and
    // dropEngine has nothing to delete.
    if ((*out_ppEngine)->configure(in_hConfig))
      return 0;
    QUORVEL_LOG_ERROR(logger, "failed to configure PSTNMediaEngine");
    dropEngine(out_ppEngine);
    return 0;
  } catch (Exception& e) {
    QUORVEL_LOG_ERROR(logger, static_cast<const OutputStreamable&>(e));
    dropEngine(out_ppEngine);
    return 0;
  } catch (const std::exception& e) {
    // Nothing may escape into the gateway, which calls a plain entry.
    QUORVEL_LOG_ERROR(logger, "exception while loading PSTNMediaEngine: " << e.what());
    dropEngine(out_ppEngine);
    return 0;
  } catch (...) {
    QUORVEL_LOG_ERROR(logger, "unknown exception while loading PSTNMediaEngine");
    dropEngine(out_ppEngine);
    return 0;
  }
}
