/*
 * Logs the two ways a checked down-cast can fail, a wrong dynamic type or a null source, against a
 * given file and line.
 */
#pragma once

namespace Quorvel {

class Logger;

// Reports of the asserting down-cast.
class DynCastAssertNoT {
public:
  static const Logger& getLogger();
  static void typeIdError(const char* in_typeName, const char* in_ptrName, const char* in_file, int in_line,
                          const Logger& in_logger);
  static void nullBaseError(const char* in_ptrName, const char* in_file, int in_line, const Logger& in_logger);
};

} // namespace Quorvel
