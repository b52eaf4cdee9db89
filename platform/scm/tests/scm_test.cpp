#include "scm/scm.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "win32/last_error.h"

namespace fs = std::filesystem;
using namespace scm;

namespace {

TEST(SplitCommandLine, FollowsTheWindowsRules) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> args;
  } cases[] = {
      {L"\"/opt/with blanks/OrvaRpClient\"", {L"/opt/with blanks/OrvaRpClient"}},
      {L"/bin/prog a  b\tc", {L"/bin/prog", L"a", L"b", L"c"}},
      {L"\"C:\\Program Files\\x.exe\" \"one two\" three", {L"C:\\Program Files\\x.exe", L"one two", L"three"}},
      {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},        // 3 backslashes + quote: one backslash, literal quote
      {L"p a\\\\\"b c\"", {L"p", L"a\\b c"}},      // 2 backslashes + quote: one backslash, quoting
      {L"p a\\b\\ \"q\"\"r\"", {L"p", L"a\\b\\", L"q\"r"}},  // plain backslashes; "" inside quotes
      {L"p \"\"", {L"p", L""}},
      {L"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << "for " << fs::path(c.line);
}

TEST(ChannelFields, RoundTripEscapedFields) {
  std::vector<std::string> fields{"start", "Orvanta Rp", "a\tb", "back\\slash", "new\nline", ""};
  EXPECT_EQ(SplitChannelFields(JoinChannelFields(fields)), fields);
}

class ServiceDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/scm-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    manager_ = NewServiceManager(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string folder_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(ServiceDatabase, CreateQueryDeleteAndTheirFailures) {
  SC_HANDLE scm = manager_->OpenSCManager(SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE service = manager_->CreateService(scm, L"OrvantaRp", L"OrvantaRp", SERVICE_ALL_ACCESS,
                                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                              L"\"/opt/a b/OrvaRpClient\"", nullptr);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(manager_->CreateService(scm, L"orvantarp", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"x", nullptr),
            nullptr);
  EXPECT_EQ(win32::GetLastError(), ERROR_SERVICE_EXISTS);
  EXPECT_TRUE(manager_->CloseServiceHandle(service));

  SC_HANDLE query = manager_->OpenService(scm, L"ORVANTARP", SERVICE_QUERY_CONFIG);
  ASSERT_NE(query, nullptr);
  ServiceConfig config;
  ASSERT_TRUE(manager_->QueryServiceConfig(query, &config));
  EXPECT_EQ(config.name, L"OrvantaRp");
  EXPECT_EQ(config.binary_path, L"\"/opt/a b/OrvaRpClient\"");
  EXPECT_EQ(config.type, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config.start_type, SERVICE_DEMAND_START);
  EXPECT_TRUE(config.account.empty());
  EXPECT_FALSE(manager_->DeleteService(query)) << "opened without the right to delete";
  EXPECT_EQ(win32::GetLastError(), ERROR_ACCESS_DENIED);
  manager_->CloseServiceHandle(query);

  SC_HANDLE doomed = manager_->OpenService(scm, L"OrvantaRp", DELETE);
  EXPECT_TRUE(manager_->DeleteService(doomed));
  manager_->CloseServiceHandle(doomed);
  EXPECT_EQ(manager_->OpenService(scm, L"OrvantaRp", SERVICE_QUERY_CONFIG), nullptr);
  EXPECT_EQ(win32::GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(manager_->OpenService(scm, L"../escape", SERVICE_QUERY_CONFIG), nullptr);
  EXPECT_EQ(win32::GetLastError(), ERROR_INVALID_NAME);
  EXPECT_TRUE(manager_->CloseServiceHandle(scm));
  EXPECT_FALSE(manager_->CloseServiceHandle(scm));
}

TEST(Dispatcher, RefusesWith1063WithoutTheManagersChannel) {
  ::unsetenv(kChannelVariable);
  static const SERVICE_TABLE_ENTRYW table[] = {{L"OrvantaRp", [](DWORD, wchar_t**) {}}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(win32::GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  ::setenv(kChannelVariable, "0", 1);  // standard input is no socket here
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(win32::GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  ::unsetenv(kChannelVariable);
  EXPECT_EQ(RegisterServiceCtrlHandlerW(L"OrvantaRp", [](DWORD) {}), nullptr);
}

}  // namespace
