#include "registry/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

namespace fs = std::filesystem;
using namespace registry;

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/registry-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so hive_ can be taken from pattern only after
    // this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    hive_ = pattern;
    reg_ = NewFileRegistry(hive_);
  }
  void TearDown() override { fs::remove_all(hive_); }

  // Opens or creates a key with full access. A failure is recorded without ending the test, and
  // the returned handle is then null.
  HKEY Create(const wchar_t* path) {
    HKEY key = nullptr;
    EXPECT_EQ(reg_->CreateKey(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, &key, nullptr), 0);
    return key;
  }

  std::string hive_;
  std::unique_ptr<Registry> reg_;
};

TEST_F(RegistryTest, TextValueRoundTripsAndTooSmallBufferGives234) {
  HKEY key = Create(L"SOFTWARE\\kestralon\\Kestralon Edge Gateway");
  const wchar_t text[] = L"/opt/with blanks/gateway";
  ASSERT_EQ(reg_->SetValue(key, L"Install_Dir", REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), 0);
  ASSERT_EQ(reg_->CloseKey(key), 0);

  // Key names match without regard to case; the value is read back whole.
  ASSERT_EQ(reg_->OpenKey(HKEY_LOCAL_MACHINE, L"software\\KESTRALON\\kestralon edge gateway", KEY_QUERY_VALUE, &key), 0);
  wchar_t buffer[64];
  DWORD size = sizeof buffer, type = 0;
  ASSERT_EQ(reg_->QueryValue(key, L"Install_Dir", &type, reinterpret_cast<BYTE*>(buffer), &size), 0);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, sizeof text);
  EXPECT_STREQ(buffer, text);

  // The text has 24 characters and a terminator, so 25 * 4 = 100 bytes are needed, and size must
  // come back with that number.
  size = 8;  // two wide characters: does not fit
  EXPECT_EQ(reg_->QueryValue(key, L"Install_Dir", &type, reinterpret_cast<BYTE*>(buffer), &size), 234);
  EXPECT_EQ(size, sizeof text);
  // A null buffer asks for the size alone and succeeds even though size is 0.
  size = 0;
  EXPECT_EQ(reg_->QueryValue(key, L"Install_Dir", nullptr, nullptr, &size), 0);
  EXPECT_EQ(size, sizeof text);
  EXPECT_EQ(reg_->QueryValue(key, L"Missing", nullptr, reinterpret_cast<BYTE*>(buffer), &size), 2);
  EXPECT_EQ(reg_->SetValue(key, L"x", REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), 5)
      << "a key opened for querying only cannot be written";
  reg_->CloseKey(key);
}

TEST_F(RegistryTest, NumbersAndEscapedTextSurviveTheFile) {
  HKEY key = Create(L"A\\B");
  DWORD seven = 7;
  // Tab, backslash and newline are the characters that would break the line format of the values
  // file if they were written unescaped.
  const wchar_t odd[] = L"tab\there\\back\nline";
  ASSERT_EQ(reg_->SetValue(key, L"TypesSupported", REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 4), 0);
  ASSERT_EQ(reg_->SetValue(key, L"Odd\tName", REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(odd), sizeof odd), 0);
  // A REG_DWORD must be exactly four bytes long; two are refused.
  EXPECT_EQ(reg_->SetValue(key, L"Bad", REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 2), 87);
  reg_->CloseKey(key);

  auto other = NewFileRegistry(hive_);  // a fresh reader sees only what is on disk
  ASSERT_EQ(other->OpenKey(HKEY_LOCAL_MACHINE, L"A\\B", KEY_READ, &key), 0);
  DWORD number = 0, size = 4, type = 0;
  ASSERT_EQ(other->QueryValue(key, L"typessupported", &type, reinterpret_cast<BYTE*>(&number), &size), 0);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(number, 7u);
  wchar_t buffer[64];
  size = sizeof buffer;
  ASSERT_EQ(other->QueryValue(key, L"Odd\tName", &type, reinterpret_cast<BYTE*>(buffer), &size), 0);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_STREQ(buffer, odd);
  other->CloseKey(key);
}

TEST_F(RegistryTest, OpenFailsForMissingOrMalformedKeys) {
  // Starts as a non-null pointer to show that a failed open resets it.
  HKEY key = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(reg_->OpenKey(HKEY_LOCAL_MACHINE, L"No\\Such\\Key", KEY_READ, &key), 2);
  EXPECT_EQ(key, nullptr);
  // A parent step and, below, an empty component are malformed paths, which give 87 and not the 2
  // of a missing key.
  EXPECT_EQ(reg_->OpenKey(HKEY_LOCAL_MACHINE, L"A\\..\\B", KEY_READ, &key), 87);
  EXPECT_EQ(reg_->CreateKey(HKEY_LOCAL_MACHINE, L"A\\\\B", KEY_READ, &key, nullptr), 87);
  EXPECT_EQ(reg_->CloseKey(nullptr), 6);

  DWORD disposition = 0;
  ASSERT_EQ(reg_->CreateKey(HKEY_LOCAL_MACHINE, L"A", KEY_ALL_ACCESS, &key, &disposition), 0);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  reg_->CloseKey(key);
  // The lower-case name must find folder A instead of making a second one.
  ASSERT_EQ(reg_->CreateKey(HKEY_LOCAL_MACHINE, L"a", KEY_ALL_ACCESS, &key, &disposition), 0);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  reg_->CloseKey(key);
  EXPECT_EQ(reg_->CloseKey(key), 6) << "a closed handle is no longer valid";
}

TEST_F(RegistryTest, ShellWrittenHiveIsReadable) {
  // examples/make-install.sh writes the hive with printf; this is its shape.
  fs::create_directories(fs::path(hive_) / "SOFTWARE/k");
  // The temporary stream is closed at the end of this statement, so the line is on disk before the
  // key is opened.
  std::ofstream(fs::path(hive_) / "SOFTWARE/k/.values") << "REG_SZ\tInstall_Dir\t/srv/gw\n";
  HKEY key = nullptr;
  ASSERT_EQ(reg_->OpenKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\k", KEY_QUERY_VALUE, &key), 0);
  wchar_t buffer[32];
  DWORD size = sizeof buffer;
  ASSERT_EQ(reg_->QueryValue(key, L"Install_Dir", nullptr, reinterpret_cast<BYTE*>(buffer), &size), 0);
  EXPECT_STREQ(buffer, L"/srv/gw");
  reg_->CloseKey(key);
}

// Something other than a regular file at a key's values file makes its
// values unreadable (5), at once: a FIFO without a writer, which an open
// would otherwise wait on for good, a folder, a device. A write leaves it
// there; the key's other handles go on.
TEST_F(RegistryTest, ValuesFileThatIsNoRegularFileIsUnreadableAtOnce) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> make;
  } cases[] = {
      {"FIFO without a writer", [](const fs::path& at) { return ::mkfifo(at.c_str(), 0644) == 0; }},
      {"folder", [](const fs::path& at) { return fs::create_directory(at); }},
      {"link to a device", [](const fs::path& at) { return ::symlink("/dev/null", at.c_str()) == 0; }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring name = L"K" + std::to_wstring(index);
    const fs::path values = fs::path(hive_) / ("K" + std::to_string(index++)) / ".values";
    HKEY key = Create(name.c_str());
    ASSERT_TRUE(c.make(values));
    const auto kind = fs::symlink_status(values).type();
    // Bounded: a call that waits on the FIFO is let go by opening its other end.
    auto within_bound = [&](const std::function<LONG()>& call) {
      auto result = std::async(std::launch::async, call);
      if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ::close(::open(values.c_str(), O_WRONLY | O_NONBLOCK));
        ADD_FAILURE() << "the call waited on " << values;
      }
      return result.get();
    };
    wchar_t buffer[32];
    DWORD size = sizeof buffer;
    EXPECT_EQ(within_bound([&] {
                return reg_->QueryValue(key, L"Install_Dir", nullptr, reinterpret_cast<BYTE*>(buffer), &size);
              }),
              5);
    const wchar_t text[] = L"/srv/gw";
    EXPECT_EQ(within_bound([&] {
                return reg_->SetValue(key, L"Install_Dir", REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
              }),
              5);
    EXPECT_EQ(fs::symlink_status(values).type(), kind) << "replaced";
    EXPECT_EQ(reg_->CloseKey(key), 0);
  }
  // A key without a values file holds no values: not unreadable.
  HKEY key = Create(L"Empty");
  DWORD size = 0;
  EXPECT_EQ(reg_->QueryValue(key, L"Install_Dir", nullptr, nullptr, &size), 2);
  reg_->CloseKey(key);
}

TEST_F(RegistryTest, WrapperMakesOneCallFailThroughTheWindowsNamedCalls) {
  // Overrides key creation alone, which is how a test can inject one failure and leave the other
  // calls working.
  struct NoCreate : RegistryWrapper {
    using RegistryWrapper::RegistryWrapper;
    LONG CreateKey(HKEY, const wchar_t*, REGSAM, HKEY* result, DWORD*) override {
      *result = nullptr;
      return ERROR_ACCESS_DENIED;
    }
  } failing(reg_.get());
  SetCurrent(&failing);
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 5);
  // The wrapper is a local object, so it must be uninstalled before the test returns. The default
  // registry takes over and finds its hive through the variable set next.
  SetCurrent(nullptr);
  ::setenv("ORVA_REGISTRY_DIR", hive_.c_str(), 1);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  EXPECT_TRUE(fs::is_directory(fs::path(hive_) / "X"));
  RegCloseKey(key);
}

}  // namespace
