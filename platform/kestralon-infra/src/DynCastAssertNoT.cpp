/*
 * Builds and logs the messages for failed down-casts, passing on the given file and line so that
 * the log points to the cast. Both reporters only log; they neither throw nor stop the caller.
 */
#include "kestralon/infra/DynCastAssertNoT.h"

#include "kestralon/infra/Logger.h"

namespace Quorvel {

const Logger& DynCastAssertNoT::getLogger() {
  static AceCleanupLogger* logger = new AceCleanupLogger("kestralon.infra.DynCastAssert");
  return *logger;
}

void DynCastAssertNoT::typeIdError(const char* in_typeName, const char* in_ptrName, const char* in_file, int in_line,
                                   const Logger& in_logger) {
  // Tested before the text is built, because log() itself does not check the level.
  if (in_logger.shouldLog(LogLevel::Error))
    in_logger.log(LogLevel::Error,
                  std::string("dynamic cast of ") + in_ptrName + " failed: its dynamic type is " + in_typeName,
                  in_file, in_line);
}

void DynCastAssertNoT::nullBaseError(const char* in_ptrName, const char* in_file, int in_line,
                                     const Logger& in_logger) {
  if (in_logger.shouldLog(LogLevel::Error))
    in_logger.log(LogLevel::Error, std::string("dynamic cast of ") + in_ptrName + " failed: null source", in_file,
                  in_line);
}

} // namespace Quorvel
