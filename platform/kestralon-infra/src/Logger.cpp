/*
 * Wraps log4cplus loggers and works out whether a line would reach an appender before it is built.
 * Callers test shouldLog() first, since log() forces the line out whatever the level is. On the
 * way, the virtual messagePrefix() lets loggers with identifiers put them in front of the text.
 */
#include "kestralon/infra/Logger.h"

#include <ace/Object_Manager.h>

namespace Quorvel {

Logger::Logger(const std::string& name) : m_name(name), m_logger(log4cplus::Logger::getInstance(name)) {}

Logger::~Logger() = default;

bool Logger::isEnabledFor(int level) const { return m_logger.isEnabledFor(level); }

int Logger::getChainedLogLevel() const { return m_logger.getChainedLogLevel(); }

// Counts this logger's appenders and climbs towards the root, stopping after a logger whose
// additivity is off. With 1 here, 2 on the parent and 1 on the root, all additive, the result is
// 4.
unsigned Logger::getChainedNumAppender() const {
  unsigned count = 0;
  const std::string rootName = log4cplus::Logger::getRoot().getName();
  log4cplus::Logger current = m_logger;
  for (;;) {
    count += static_cast<unsigned>(current.getAllAppenders().size());
    if (!current.getAdditivity() || current.getName() == rootName)
      break;
    current = current.getParent();
  }
  return count;
}

void Logger::log(int level, const std::string& message, const char* file, int line) const {
  const std::string prefix = messagePrefix();
  m_logger.forcedLog(level, prefix.empty() ? message : prefix + message, file, line);
}

AceCleanupLogger::AceCleanupLogger(const std::string& name) : Logger(name) {
  // ACE_Cleanup::cleanup deletes the logger when the object manager ends.
  ACE_Object_Manager::at_exit(this);
}

AceCleanupLogger::~AceCleanupLogger() = default;

LoggingIdLogger::LoggingIdLogger() : Logger(std::string("kestralon.default")), m_cachedLevel(LogLevel::NotSet) {}

LoggingIdLogger::LoggingIdLogger(const Logger& base) : Logger(base), m_cachedLevel(LogLevel::NotSet) {}

LoggingIdLogger::~LoggingIdLogger() = default;

// Once the cache is filled, a later level change is not seen until the cache is refreshed.
int LoggingIdLogger::getLevelForTrace() const {
  return m_cachedLevel != LogLevel::NotSet ? m_cachedLevel : getChainedLogLevel();
}

std::string LoggingIdLogger::messagePrefix() const {
  // Identifiers "a" and "b" give "a b : "; without identifiers the prefix stays empty.
  std::string prefix;
  for (const std::string& id : m_loggingIds) {
    prefix += id;
    prefix += ' ';
  }
  if (!prefix.empty())
    prefix += ": ";
  return prefix;
}

CallLogger::CallLogger() = default;

CallLogger::CallLogger(const Logger& base) : LoggingIdLogger(base) {}

CallLogger::~CallLogger() = default;

void CallLogger::callStart(const std::string& callId) {
  m_callId = callId;
  // Added before the line below is logged, so that the start message already carries the
  // identifier.
  addLoggingId("call-id=" + callId);
  QUORVEL_LOG_DEBUG(*this, "call start");
}

void CallLogger::callEnd() {
  QUORVEL_LOG_DEBUG(*this, "call end");
  m_callId.clear();
}

} // namespace Quorvel
