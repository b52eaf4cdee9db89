#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Quorvel {

class Logger;

// Reports a failed condition through a logger (or the assertion logger when
// none is given) and lets execution go on. Every report is also kept so that
// tests can read what was reported.
class Assertion {
public:
  Assertion(bool in_condition, const char* in_text, const Logger* in_logger, const char* in_file,
            int in_line);

  struct Report {
    std::string text;
    std::string file;
    int line;
    std::string loggerName;
  };

  static std::vector<Report> getReports();
  static std::size_t countReports(const std::string& text);
  static void clearReports();
};

} // namespace Quorvel

#define QUORVEL_ASSERT(condition, logger)                                                          \
  ::Quorvel::Assertion((condition), #condition, (logger), __FILE__, __LINE__)
