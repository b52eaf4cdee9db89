#include "win32/settings.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace win32 {

std::string SettingOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return (value && *value) ? std::string(value) : fallback;
}

long IntSettingOr(const char* name, long fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  char* end = nullptr;
  errno = 0;
  long parsed = std::strtol(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0') return fallback;
  return parsed;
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
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace win32
