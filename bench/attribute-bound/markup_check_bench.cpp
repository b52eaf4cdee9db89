// What the attribute bound costs a POST: check_markup of a provisioning
// file as large as the default body limit (1 MiB; one aor per line, four
// attributes on each, a banner comment on top), in UTF-8 and in UTF-16,
// against libxml2_format_file of the same file, which a POST that parses
// pays anyway. The goal: the check within a few per cent of the
// re-indentation.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "XmlFileHandler.h"

namespace {

std::string Pdl() {
  std::string pdl = "<?xml version=\"1.0\"?>\n<!--\n" + std::string(80, '=') + "\n-->\n<pdl><userAgents>";
  for (int aor = 0; pdl.size() < (1u << 20) - 64; ++aor)
    pdl += "<line id=\"" + std::to_string(aor) + "\" kind=\"sip\" a=\"x=1\" b='y'><aor>" + std::to_string(aor) +
           "</aor></line>";
  return pdl + "</userAgents></pdl>\n";
}

std::string Utf16(const std::string& ascii) {
  std::string wide = "\xFF\xFE";
  for (char c : ascii) {
    wide += c;
    wide += '\0';
  }
  return wide;
}

void BM_CheckMarkupUtf8(benchmark::State& state) {
  const std::string pdl = Pdl();
  for (auto _ : state) benchmark::DoNotOptimize(check_markup(pdl));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pdl.size()));
}
BENCHMARK(BM_CheckMarkupUtf8)->Unit(benchmark::kMillisecond);

void BM_CheckMarkupUtf16(benchmark::State& state) {
  const std::string pdl = Utf16(Pdl());
  for (auto _ : state) benchmark::DoNotOptimize(check_markup(pdl));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pdl.size()));
}
BENCHMARK(BM_CheckMarkupUtf16)->Unit(benchmark::kMillisecond);

// The re-indentation rewrites its file: each round starts from the file as posted.
void BM_Reindent(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("bench-markup-check-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("WINDIR", dir.c_str(), 1);  // the agent's log
  const std::string pdl = Pdl(), path = (dir / "posted.pdl").string();
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << pdl;
    state.ResumeTiming();
    if (libxml2_format_file(path.c_str()) != 0) state.SkipWithError("the file did not re-indent");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pdl.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_Reindent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
