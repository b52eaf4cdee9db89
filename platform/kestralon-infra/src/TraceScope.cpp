/*
 * Logs a scope's entry and exit at trace level, both with the same file and line.
 */
#include <quorvel/TraceScope.h>

namespace Quorvel {

void TraceScope::ctorLog() { m_logger.log(LogLevel::Trace, std::string("ENTER: ") + m_name, m_file, m_line); }

void TraceScope::dtorLog() { m_logger.log(LogLevel::Trace, std::string("EXIT: ") + m_name, m_file, m_line); }

} // namespace Quorvel
