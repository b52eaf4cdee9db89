#pragma once

#include "kestralon/infra/Logger.h"

namespace Quorvel {

// Logs entry and exit of a scope at trace level. Whether it logs is decided
// once, at construction: a disabled scope stays silent even if tracing is
// switched on while it is open.
class TraceScope {
public:
  // in_level: the caller's effective level of the logger (its cache, or the
  // chained level); -1 when no level is set anywhere.
  TraceScope(const Logger& in_logger, const char* in_name, int in_level, const char* in_file = "",
             int in_line = 0)
      : m_logger(in_logger), m_name(in_name), m_bEnabled(isEnabled(in_logger, in_level)), m_file(in_file),
        m_line(in_line) {
    if (m_bEnabled)
      ctorLog();
  }
  ~TraceScope() {
    if (m_bEnabled)
      dtorLog();
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

  bool isEnabled() const { return m_bEnabled; }

private:
  static bool isEnabled(const Logger& in_logger, int in_level) {
    const bool levelOk =
        in_level == LogLevel::NotSet ? in_logger.isEnabledFor(LogLevel::Trace) : in_level <= LogLevel::Trace;
    return levelOk && in_logger.getChainedNumAppender() != 0;
  }
  // The platform's entry and exit lines.
  void ctorLog();
  void dtorLog();

  const Logger& m_logger;
  const char* m_name;
  bool m_bEnabled;
  const char* m_file;
  int m_line;
};

} // namespace Quorvel

#define QUORVEL_TRACE_CONCAT2_(a, b) a##b
#define QUORVEL_TRACE_CONCAT_(a, b) QUORVEL_TRACE_CONCAT2_(a, b)
// Opens a trace scope on a logger, at that logger's effective level.
#define QUORVEL_TRACE_SCOPE(logger, name)                                                          \
  ::Quorvel::TraceScope QUORVEL_TRACE_CONCAT_(quorvelTraceScope_, __LINE__)(                       \
      (logger), (name), (logger).getLevelForTrace(), __FILE__, __LINE__)
