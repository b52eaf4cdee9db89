#pragma once

#include <log4cplus/logger.h>

#include <ace/Cleanup.h>

#include <sstream>
#include <string>
#include <vector>

#include "kestralon/infra/Object.h"

namespace Quorvel {

// log4cplus levels, named for this code base.
namespace LogLevel {
constexpr int NotSet = -1;
constexpr int Trace = 0;
constexpr int Debug = 10000;
constexpr int Info = 20000;
constexpr int Warn = 30000;
constexpr int Error = 40000;
constexpr int Fatal = 50000;
} // namespace LogLevel

// A named logger over log4cplus. Every line carries its source file and line.
class Logger {
public:
  explicit Logger(const std::string& name);
  Logger(const Logger&) = default;
  Logger& operator=(const Logger&) = default;
  virtual ~Logger();

  const std::string& getName() const { return m_name; }
  bool isEnabledFor(int level) const;
  // The effective level: the first level set on this logger or an ancestor.
  int getChainedLogLevel() const;
  // Appenders that a line of this logger reaches, following additivity.
  unsigned getChainedNumAppender() const;
  // Enabled for the level and reaching at least one appender.
  bool shouldLog(int level) const { return isEnabledFor(level) && getChainedNumAppender() != 0; }
  // The level a trace scope tests: loggers with a level cache answer from it.
  virtual int getLevelForTrace() const { return getChainedLogLevel(); }

  void log(int level, const std::string& message, const char* file, int line) const;

protected:
  // Text put before every message (logging identifiers).
  virtual std::string messagePrefix() const { return std::string(); }

private:
  std::string m_name;
  log4cplus::Logger m_logger;
};

// A logger that the infrastructure library tears down when the process ends.
class AceCleanupLogger : public Logger, public ACE_Cleanup {
public:
  explicit AceCleanupLogger(const std::string& name);
  ~AceCleanupLogger() override;
};

// A logger that prefixes its lines with logging identifiers and keeps a cache
// of its effective level (-1 while not filled).
class LoggingIdLogger : public Logger {
public:
  LoggingIdLogger();
  explicit LoggingIdLogger(const Logger& base);
  LoggingIdLogger(const LoggingIdLogger&) = default;
  LoggingIdLogger& operator=(const LoggingIdLogger&) = default;
  ~LoggingIdLogger() override;

  void clearLoggingIds() { m_loggingIds.clear(); }
  void addLoggingId(const std::string& id) { m_loggingIds.push_back(id); }
  const std::vector<std::string>& getLoggingIds() const { return m_loggingIds; }

  int getCachedLogLevel() const { return m_cachedLevel; }
  void setCachedLogLevel(int level) { m_cachedLevel = level; }
  void refreshCachedLogLevel() { m_cachedLevel = getChainedLogLevel(); }
  int getLevelForTrace() const override;

protected:
  std::string messagePrefix() const override;

private:
  std::vector<std::string> m_loggingIds;
  int m_cachedLevel;
};

// A logging-identifier logger that also knows the call it logs for.
class CallLogger : public LoggingIdLogger {
public:
  CallLogger();
  explicit CallLogger(const Logger& base);
  ~CallLogger() override;

  void setCallId(const std::string& callId) { m_callId = callId; }
  const std::string& getCallId() const { return m_callId; }
  // Marks the start of a call: the call identifier becomes a logging id.
  void callStart(const std::string& callId);
  void callEnd();

private:
  std::string m_callId;
};

template <class L>
class ObjectWithLogger {
public:
  explicit ObjectWithLogger(const L& logger) : m_logger(logger) {}
  ObjectWithLogger() = default;
  L& getLogger() { return m_logger; }
  const L& getLogger() const { return m_logger; }

protected:
  L m_logger;
};

} // namespace Quorvel

// Builds the message only when the level is enabled and an appender listens.
#define QUORVEL_LOG(logger, level, message)                                                        \
  do {                                                                                             \
    const ::Quorvel::Logger& quorvelLogger_ = (logger);                                            \
    if (quorvelLogger_.shouldLog(level)) {                                                         \
      std::ostringstream quorvelOs_;                                                               \
      quorvelOs_ << message;                                                                       \
      quorvelLogger_.log(level, quorvelOs_.str(), __FILE__, __LINE__);                             \
    }                                                                                              \
  } while (0)

#define QUORVEL_LOG_TRACE(logger, message) QUORVEL_LOG(logger, ::Quorvel::LogLevel::Trace, message)
#define QUORVEL_LOG_DEBUG(logger, message) QUORVEL_LOG(logger, ::Quorvel::LogLevel::Debug, message)
#define QUORVEL_LOG_WARN(logger, message) QUORVEL_LOG(logger, ::Quorvel::LogLevel::Warn, message)
#define QUORVEL_LOG_ERROR(logger, message) QUORVEL_LOG(logger, ::Quorvel::LogLevel::Error, message)
