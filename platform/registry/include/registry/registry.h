// The local-machine registry hive, file-backed.
//
// On disk the hive is a folder (ORVA_REGISTRY_DIR, default
// <data>/registry): every key is a sub-folder (key paths given with '\' are
// joined with '/'), and the values of a key are the lines of its file
// ".values", one value per line:
//     <type>\t<name>\t<data>\n
// with <type> REG_SZ, REG_EXPAND_SZ, REG_DWORD (decimal) or REG_BINARY
// (hex); in names and text data '\\', '\t', '\n' and '\r' are escaped with a
// backslash. Text is stored as UTF-8; callers see it as wide text.
// A ".values" that is no regular file (a FIFO, a folder, a device) makes the
// key's values unreadable; it is never waited on.
// Key names are matched without regard to ASCII case, as on Windows.
//
// Usage from a test: point the hive at a folder with
//     setenv("ORVA_REGISTRY_DIR", folder, 1)
// (the default registry reads the setting at every call), or install your
// own object with registry::SetCurrent(&wrapper) to make one call fail.
#pragma once

#include <memory>
#include <string>

#include "win32/types.h"

namespace registry {

struct KeyObject;
using HKEY = KeyObject*;
using REGSAM = DWORD;

// The local-machine hive's root key: never closed, valid in every process.
extern HKEY const HKEY_LOCAL_MACHINE;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;

// Access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Dispositions of CreateKey.
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// One registry. Results are Windows system error codes (the calls leave the
// thread's last error alone, as the Windows registry calls do).
class Registry {
 public:
  virtual ~Registry() = default;

  // Opens parent\subkey (an empty or null subkey opens parent again).
  // 0 with a new handle in *result; 2 when the key does not exist; 87 for a
  // malformed name or a null parent; *result is null on failure.
  virtual LONG OpenKey(HKEY parent, const wchar_t* subkey, REGSAM access, HKEY* result) = 0;

  // Opens parent\subkey, creating every missing key on the way. 0 with a new
  // handle in *result and, when disposition is not null, whether the key was
  // created or opened; 87 for a malformed name; 5 or 3 when the folder
  // cannot be made; *result is null on failure.
  virtual LONG CreateKey(HKEY parent, const wchar_t* subkey, REGSAM access, HKEY* result,
                         DWORD* disposition) = 0;

  // Reads the value name (null or empty: the default value) of key.
  // data null: 0 with the needed byte count in *data_size. data too small:
  // 234 with the needed byte count in *data_size. Otherwise 0 with the data
  // copied, its byte count in *data_size and its type in *type (when not
  // null). 2 when the value does not exist; 5 when the key was opened
  // without KEY_QUERY_VALUE or its values cannot be read; 6 for an invalid
  // handle. Text values are given as wide text with its terminator.
  virtual LONG QueryValue(HKEY key, const wchar_t* name, DWORD* type, BYTE* data,
                          DWORD* data_size) = 0;

  // Stores a value: text types take wide text (data_size bytes, cut at the
  // first terminator); REG_DWORD takes exactly 4 bytes. 0 on success; 87 for
  // a bad size or type; 5 without KEY_SET_VALUE or when the file cannot be
  // read or written (an unreadable one is left as it is); 6 for an invalid
  // handle.
  virtual LONG SetValue(HKEY key, const wchar_t* name, DWORD type, const BYTE* data,
                        DWORD data_size) = 0;

  // Releases a handle that OpenKey or CreateKey gave (HKEY_LOCAL_MACHINE is
  // ignored). 0, or 6 for a null handle.
  virtual LONG CloseKey(HKEY key) = 0;
};

// A registry whose hive lies in folder; an empty folder means the setting
// ORVA_REGISTRY_DIR (default <data>/registry), read at every call.
std::unique_ptr<Registry> NewFileRegistry(const std::string& folder = "");

// The registry the agent calls: the default file registry unless a test
// installed another one. SetCurrent(nullptr) restores the default. The
// caller keeps ownership of what it installs.
Registry* Current();
void SetCurrent(Registry* registry);

// Forwards every call to a target; tests derive from it and override the
// call they want to fail.
class RegistryWrapper : public Registry {
 public:
  explicit RegistryWrapper(Registry* target) : target_(target) {}
  LONG OpenKey(HKEY parent, const wchar_t* subkey, REGSAM access, HKEY* result) override {
    return target_->OpenKey(parent, subkey, access, result);
  }
  LONG CreateKey(HKEY parent, const wchar_t* subkey, REGSAM access, HKEY* result,
                 DWORD* disposition) override {
    return target_->CreateKey(parent, subkey, access, result, disposition);
  }
  LONG QueryValue(HKEY key, const wchar_t* name, DWORD* type, BYTE* data, DWORD* data_size) override {
    return target_->QueryValue(key, name, type, data, data_size);
  }
  LONG SetValue(HKEY key, const wchar_t* name, DWORD type, const BYTE* data, DWORD data_size) override {
    return target_->SetValue(key, name, type, data, data_size);
  }
  LONG CloseKey(HKEY key) override { return target_->CloseKey(key); }

 protected:
  Registry* target() const { return target_; }

 private:
  Registry* target_;
};

// The Windows-named calls, forwarding to Current(); the reserved, class,
// options and security arguments are accepted and ignored.
LONG RegOpenKeyExW(HKEY parent, const wchar_t* subkey, DWORD options, REGSAM access, HKEY* result);
LONG RegCreateKeyExW(HKEY parent, const wchar_t* subkey, DWORD reserved, wchar_t* key_class,
                     DWORD options, REGSAM access, void* security, HKEY* result, DWORD* disposition);
LONG RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* data_size);
LONG RegSetValueExW(HKEY key, const wchar_t* name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD data_size);
LONG RegCloseKey(HKEY key);

// The hive folder that the default registry uses now.
std::string DefaultHiveFolder();

}  // namespace registry
