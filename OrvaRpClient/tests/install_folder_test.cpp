// The gateway's folders from the registry value "Install_Dir".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "GwInstallFolder.h"
#include "sample_install.h"
#include "win32/text.h"

namespace {

// Runs GwInstallFolder against a registry hive kept in a folder that ORVA_REGISTRY_DIR names. Each
// test first builds a SampleInstall, then looks folders up and expects 0 for success and 1 for
// failure. SetInstallDir overwrites the sample's value where a test needs a path of a chosen
// length.
constexpr const wchar_t* kGatewayKey = L"SOFTWARE\\kestralon\\Kestralon Edge Gateway";

// Stores value as "Install_Dir" in the hive the test process uses.
void SetInstallDir(const std::wstring& value) {
  registry::HKEY key = nullptr;
  // Opens the key if it already exists, so its other values stay.
  ASSERT_EQ(registry::RegCreateKeyExW(registry::HKEY_LOCAL_MACHINE, kGatewayKey, 0, nullptr, 0,
                                      registry::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  // The size is in bytes and counts the terminator: 129 characters give 130 * sizeof(wchar_t).
  ASSERT_EQ(registry::RegSetValueExW(key, L"Install_Dir", 0, registry::REG_SZ,
                                     reinterpret_cast<const BYTE*>(value.c_str()),
                                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            0);
  registry::RegCloseKey(key);
}

TEST(InstallFolder, ConfigAndBinFoldersOfTheSampleInstall) {
  orva_test::SampleInstall place(true, " with blanks");
  wchar_t folder[260];
  ASSERT_EQ(GwInstallFolder().GetConfigDir(folder, 260), 0);
  EXPECT_EQ(win32::Narrow(folder), place.config_dir());
  ASSERT_EQ(GwInstallFolder().GetBinDir(folder, 260), 0);
  EXPECT_EQ(win32::Narrow(folder), place.bin_dir());
  std::string log = place.ReadLog();
  EXPECT_NE(log.find(":Debug:Install_Dir: " + place.install_dir()), std::string::npos);
  EXPECT_NE(log.find(":Debug:wszFilePath: " + place.config_dir()), std::string::npos);
  EXPECT_NE(log.find(":Debug:GW bin dir: " + place.bin_dir()), std::string::npos);

  wchar_t small[12];
  ASSERT_EQ(GwInstallFolder().GetConfigDir(small, 12), 0);  // cut to the caller's buffer
  // Eleven characters and the terminator fill the 12 places, and the cut still counts as success.
  EXPECT_EQ(std::wstring(small), win32::Widen(place.config_dir()).substr(0, 11));
}

TEST(InstallFolder, ValuesOf130CharactersOrMoreDoNotFit) {
  orva_test::SampleInstall place;
  wchar_t folder[260];
  std::wstring longest = L"/" + std::wstring(128, L'd');  // 129 characters and the terminator fit
  SetInstallDir(longest);
  ASSERT_EQ(GwInstallFolder().GetBinDir(folder, 260), 0);
  // The limit is on the registry value, not the result: with "/bin" this path has 133 characters.
  EXPECT_EQ(std::wstring(folder), longest + L"/bin");
  for (std::size_t length : {130u, 200u}) {
    SetInstallDir(L"/" + std::wstring(length - 1, L'd'));
    // The caller's 260 places would hold either path, so the failure comes from reading the value.
    EXPECT_EQ(GwInstallFolder().GetConfigDir(folder, 260), 1) << length;
    EXPECT_EQ(GwInstallFolder().GetBinDir(folder, 260), 1) << length;
  }
}

TEST(InstallFolder, MissingKeyOrValue) {
  orva_test::SampleInstall place;
  wchar_t folder[260];
  registry::HKEY key = nullptr;
  ASSERT_EQ(GwInstallFolder().open_key(&key, kGatewayKey), 0);
  BYTE data[16];
  DWORD size = sizeof data;
  EXPECT_EQ(GwInstallFolder().query_value(key, L"No_Such_Value", data, &size), 1);
  registry::RegCloseKey(key);
  EXPECT_EQ(GwInstallFolder().open_key(&key, L"SOFTWARE\\kestralon\\Nothing Here"), 1);

  std::string empty_hive = orva_test::MakeTempDir("orva-empty-hive");
  // With no keys in the hive, both lookups fail although the sample install still exists.
  setenv("ORVA_REGISTRY_DIR", empty_hive.c_str(), 1);
  EXPECT_EQ(GwInstallFolder().GetConfigDir(folder, 260), 1);
  EXPECT_EQ(GwInstallFolder().GetBinDir(folder, 260), 1);
  // The environment outlives this test, so the variable is put back before the folder it names is
  // removed.
  setenv("ORVA_REGISTRY_DIR", place.registry_dir().c_str(), 1);
  std::filesystem::remove_all(empty_hive);
}

}  // namespace
