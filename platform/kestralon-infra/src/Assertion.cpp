/*
 * Records failed conditions in a process-wide list and logs each at error level, while a condition
 * that holds returns at once. One mutex guards the list for the constructor and the static
 * functions alike, so reports may come from several threads.
 */
#include "kestralon/infra/Assertion.h"

#include <algorithm>
#include <mutex>

#include "kestralon/infra/Logger.h"

namespace Quorvel {
namespace {

std::mutex& reportMutex() {
  static std::mutex mutex;
  return mutex;
}

// The reference may be used only while reportMutex() is held.
std::vector<Assertion::Report>& reportList() {
  static std::vector<Assertion::Report> reports;
  return reports;
}

const Logger& assertionLogger() {
  static AceCleanupLogger* logger = new AceCleanupLogger("kestralon.infra.Assertion");
  return *logger;
}

} // namespace

Assertion::Assertion(bool in_condition, const char* in_text, const Logger* in_logger, const char* in_file,
                     int in_line) {
  if (in_condition)
    return;
  const Logger& logger = in_logger ? *in_logger : assertionLogger();
  {
    // The lock ends with this block, before the logging, so appenders never run while it is held.
    std::lock_guard<std::mutex> lock(reportMutex());
    reportList().push_back(Report{in_text ? in_text : "", in_file ? in_file : "", in_line, logger.getName()});
  }
  QUORVEL_LOG(logger, LogLevel::Error, "Assertion failed: " << (in_text ? in_text : ""));
}

std::vector<Assertion::Report> Assertion::getReports() {
  // The copy is made under the lock, so the caller can read it freely afterwards.
  std::lock_guard<std::mutex> lock(reportMutex());
  return reportList();
}

std::size_t Assertion::countReports(const std::string& text) {
  std::lock_guard<std::mutex> lock(reportMutex());
  return static_cast<std::size_t>(std::count_if(reportList().begin(), reportList().end(),
                                                [&](const Report& r) { return r.text == text; }));
}

void Assertion::clearReports() {
  std::lock_guard<std::mutex> lock(reportMutex());
  reportList().clear();
}

} // namespace Quorvel
