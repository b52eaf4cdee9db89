// One Debug line as the HTTP server writes three of for every GET: a check
// that "OrvaRpClient.log" in $WINDIR is still the open file, and one write.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "OrvaRpLog.h"

namespace {

void BM_LogAppend(benchmark::State& state) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("bench-log-append-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("WINDIR", dir.c_str(), 1);
  for (auto _ : state) log_printf(LOG_DEBUG, "HttpSendHttpResponse OK (bytesSent: %d)\n", 38);
  fs::remove_all(dir);
}
BENCHMARK(BM_LogAppend)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
