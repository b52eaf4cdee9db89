/*
 * Each folder lookup opens the gateway's key afresh, reads Install_Dir, closes the key whatever
 * the read gave, and puts the text into a format that appends the subfolder. Nothing is cached, so
 * a changed registry value counts from the next call. On failure the caller's buffer is left
 * unwritten.
 */
#include "GwInstallFolder.h"

#include "OrvaRpLog.h"
#include "win32/text.h"

namespace {

constexpr const wchar_t* kGatewayKey = L"SOFTWARE\\kestralon\\Kestralon Edge Gateway";
// The value buffer holds 129 characters and the terminator.
constexpr int kInstallDirChars = 130;

}  // namespace

int GwInstallFolder::GetConfigDir(wchar_t* buffer, int capacity) {
  return GetFolder(L"%s/config", L"wszFilePath: %s\n", buffer, capacity);
}

int GwInstallFolder::GetBinDir(wchar_t* buffer, int capacity) {
  return GetFolder(L"%s/bin", L"GW bin dir: %s\n", buffer, capacity);
}

int GwInstallFolder::GetFolder(const wchar_t* folder_format, const wchar_t* log_format, wchar_t* buffer,
                               int capacity) {
  registry::HKEY key = nullptr;
  if (open_key(&key, kGatewayKey) != 0) return 1;
  wchar_t install_dir[kInstallDirChars] = {};
  DWORD size = sizeof install_dir;
  int result = query_value(key, L"Install_Dir", reinterpret_cast<BYTE*>(install_dir), &size);
  registry::RegCloseKey(key);
  if (result != 0) return 1;
  win32::FormatWideTruncated(buffer, static_cast<std::size_t>(capacity), folder_format, install_dir);
  log_wprintf(LOG_DEBUG, log_format, buffer);
  return 0;
}

int GwInstallFolder::open_key(registry::HKEY* key, const wchar_t* key_path) {
  LONG result = registry::RegOpenKeyExW(registry::HKEY_LOCAL_MACHINE, key_path, 0, registry::KEY_QUERY_VALUE, key);
  return result == ERROR_SUCCESS ? 0 : 1;
}

int GwInstallFolder::query_value(registry::HKEY key, const wchar_t* value_name, BYTE* data, DWORD* size) {
  // The query overwrites *size with the stored length, so the capacity must be taken first.
  DWORD capacity_chars = *size / sizeof(wchar_t);
  DWORD type = 0;
  if (registry::RegQueryValueExW(key, value_name, nullptr, &type, data, size) != ERROR_SUCCESS) return 1;
  if (capacity_chars == 0) return 1;
  auto* text = reinterpret_cast<wchar_t*>(data);
  DWORD chars = *size / sizeof(wchar_t);
  // A registry string may be stored without a terminator, so one is set here: 20 characters read
  // put it at index 20, while data that fills all 130 places has index 129 overwritten.
  text[chars < capacity_chars ? chars : capacity_chars - 1] = L'\0';
  log_wprintf(LOG_DEBUG, L"%s: %s\n", value_name, text);
  return 0;
}
