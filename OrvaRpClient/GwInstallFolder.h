// The gateway's folders, from the install folder that the gateway's
// installer records in the registry: "config" (every file of the agent but
// its log) and "bin" (the gateway program).
#pragma once

#include "registry/registry.h"
#include "win32/types.h"

class GwInstallFolder {
 public:
  // 0 with "<install folder>/config" in buffer (capacity characters, cut to
  // fit); 1 when the key cannot be opened or "Install_Dir" cannot be read
  // (a value of 130 characters or more does not fit and counts as missing).
  int GetConfigDir(wchar_t* buffer, int capacity);
  // The same with "<install folder>/bin".
  int GetBinDir(wchar_t* buffer, int capacity);
  // 0 with *key open for querying values under the local machine hive; 1
  // when it cannot be opened.
  int open_key(registry::HKEY* key, const wchar_t* key_path);
  // 0 with the value read into data (*size bytes at most, terminated within
  // them) and logged; 1 when the registry refuses.
  int query_value(registry::HKEY key, const wchar_t* value_name, BYTE* data, DWORD* size);

 private:
  int GetFolder(const wchar_t* folder_format, const wchar_t* log_format, wchar_t* buffer, int capacity);
};
