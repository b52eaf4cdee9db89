/*
 * Reads settings from the environment at each call, with no caching, and builds the default
 * folders from them. Numbers pass through one strict parser that warns on standard error whenever
 * it replaces a value.
 */
#include "win32/settings.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace win32 {

std::string SettingOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return (value && *value) ? std::string(value) : fallback;
}

namespace {

void WarnSetting(const char* name, const char* value, const char* why, long long used) {
  std::fprintf(stderr, "warning: setting %s=\"%s\" refused (%s); using %lld\n", name, value, why, used);
}

}  // namespace

long long NumberSettingOr(const char* name, long long fallback, long long lowest, long long highest,
                          AboveRange above) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  // Unsigned decimal digits, all of them: no sign, blank, "0x" or exponent.
  const char* end = value + std::strlen(value);
  unsigned long long parsed = 0;
  // Out-of-range input still consumes all its digits, so stop != end means a stray character:
  // "12x" stops at the x. Parsing as unsigned also makes "-5" invalid.
  auto [stop, error] = std::from_chars(value, end, parsed);
  if (error == std::errc::invalid_argument || stop != end) {
    WarnSetting(name, value, "not a whole number", fallback);
    return fallback;
  }
  bool overflow = error == std::errc::result_out_of_range;  // above every range
  // The overflow flag is needed because a failed conversion leaves parsed at 0. The cast requires
  // highest to be non-negative; past this check the value fits in a long long.
  if (overflow || parsed > static_cast<unsigned long long>(highest)) {
    long long used = above == AboveRange::kClamp ? highest : fallback;
    WarnSetting(name, value, above == AboveRange::kClamp ? "above the largest value" : "too large", used);
    return used;
  }
  long long number = static_cast<long long>(parsed);
  if (number < lowest) {
    WarnSetting(name, value, "too small", fallback);
    return fallback;
  }
  return number;
}

std::string DefaultDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/kestralon";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.local/share/kestralon";
  return "/tmp/kestralon";
}

std::string WindowsDirectory() {
  std::string dir = SettingOr("WINDIR", DefaultDataDir() + "/windows");
  std::error_code ignored;
  // A creation failure is ignored and the path is returned anyway, so the error shows up when the
  // folder is first used.
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  // An empty folder leaves the name as it is; adding a slash would turn it into a path from the
  // root.
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace win32
