// Running the gateway program with the service commands: by its full path,
// with a timed wait, and without leaving an ended program behind.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "GwProcessControl.h"
#include "sample_install.h"
#include "win32/text.h"

namespace {

using orva_test::ReadFile;
using orva_test::WriteFile;

// Replaces the sample's gateway program with a script of our own.
void ReplaceGateway(const orva_test::SampleInstall& place, const std::string& body) {
  // A failed ASSERT leaves only this helper, not the calling test, which then goes on with the
  // sample's own gateway program.
  ASSERT_TRUE(WriteFile(place.gateway_program(), "#!/bin/sh\n" + body + "\n"));
  // The script is started as a program, so it needs the execute permission whatever mode the file
  // was written with.
  chmod(place.gateway_program().c_str(), 0755);
}

// Restores a setting at the end of a test.
class ScopedSetting {
 public:
  ScopedSetting(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. The
    // flag tells a variable that was set to an empty text from one that was not set at all.
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    setenv(name, value, 1);
  }
  ~ScopedSetting() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass literals.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(GatewayControl, StopThenStartRunTheProgramByItsFullPathWithSeparateArguments) {
  orva_test::SampleInstall place(true, " with blanks");
  std::string runs = place.root() + "/arguments.txt";
  // Each argument is printed in its own brackets, so a service name split at its blanks would show
  // as three entries instead of [Kestralon Edge Gateway]. Appending keeps both runs in one file,
  // in order.
  ReplaceGateway(place, "echo \"$0\" >> '" + runs + "'\nfor a in \"$@\"; do echo \"[$a]\"; done >> '" + runs + "'");
  // A program named by the part of the path before the first blank must not run.
  std::string prefix = place.root().substr(0, place.root().find(' '));
  std::string prefix_marker = place.root() + "/prefix-ran";
  // The decoy lies outside the sample's folder, under a shorter path, so the test must not
  // overwrite and later delete something that was already there.
  ASSERT_FALSE(std::filesystem::exists(prefix));
  ASSERT_TRUE(WriteFile(prefix, "#!/bin/sh\ntouch '" + prefix_marker + "'\n"));
  chmod(prefix.c_str(), 0755);

  GwProcessControl control;
  EXPECT_EQ(control.StopGateway(), 0);
  EXPECT_EQ(control.StartGateway(), 0);
  std::filesystem::remove(prefix);
  EXPECT_FALSE(std::filesystem::exists(prefix_marker));
  EXPECT_EQ(ReadFile(runs), place.gateway_program() + "\n[--stop-service]\n[--svc-name]\n[Kestralon Edge Gateway]\n" +
                                place.gateway_program() +
                                "\n[--start-service]\n[--svc-name]\n[Kestralon Edge Gateway]\n");
  std::string log = place.ReadLog();
  EXPECT_NE(log.find(":Debug:executable_name: " + place.gateway_program()), std::string::npos);
  EXPECT_NE(log.find(":Debug:command_line: \"" + place.gateway_program() +
                     "\" --stop-service --svc-name \"Kestralon Edge Gateway\" "),
            std::string::npos);
  EXPECT_NE(log.find("GwProcessControl::get_process_exit_code():Process Exit Code: 0x00000000."), std::string::npos);
}

TEST(GatewayControl, AnyExitCodeOfAnEndedProgramCountsAsSuccess) {
  orva_test::SampleInstall place;
  // 171 is 0xAB, logged below as eight hex digits. The start still returns 0, because it reports
  // whether the program ran to its end and not what it returned.
  ASSERT_TRUE(WriteFile(place.install_dir() + "/gateway-exit-code", "171"));
  GwProcessControl control;
  EXPECT_EQ(control.StartGateway(), 0);
  EXPECT_NE(place.ReadLog().find("GwProcessControl::get_process_exit_code():Process Exit Code: 0x000000AB.\r\n"),
            std::string::npos);
  EXPECT_EQ(place.ReadLog().find("Failed to start"), std::string::npos);
}

TEST(GatewayControl, MissingProgramOrFolder) {
  orva_test::SampleInstall place;
  std::filesystem::remove(place.gateway_program());
  GwProcessControl control;
  // In these tests a failed stop gives 2 and a failed start gives 1, and each logs its own error
  // text.
  EXPECT_EQ(control.StopGateway(), 2);
  EXPECT_NE(place.ReadLog().find(":Error:Failed to stop the GateWay!"), std::string::npos);
  EXPECT_EQ(control.create_process(nullptr, nullptr), 1);

  std::string empty_hive = orva_test::MakeTempDir("orva-empty-hive");
  {
    // The inner block restores the registry setting before the folder it points to is removed.
    ScopedSetting hive("ORVA_REGISTRY_DIR", empty_hive.c_str());
    EXPECT_EQ(control.StartGateway(), 1);
  }
  std::filesystem::remove_all(empty_hive);
  EXPECT_NE(place.ReadLog().find(":Error:Failed to start the GateWay!"), std::string::npos);
}

TEST(GatewayControl, AProgramThatOutlivesTheWaitFailsTheRunAndIsReapedLater) {
  orva_test::SampleInstall place;
  ScopedSetting wait("ORVA_GATEWAY_WAIT_MS", "100");
  EXPECT_EQ(gateway_wait_ms(), 100u);
  std::string pid_file = place.root() + "/gateway.pid";
  std::string release = place.root() + "/release";
  // The process id is written to a temporary file and then renamed, so once the file exists its
  // content is complete and stoi cannot meet an empty text. The script then runs until the release
  // file appears, so the test and not a fixed sleep decides when it ends.
  ReplaceGateway(place, "echo $$ > '" + pid_file + ".tmp'; mv '" + pid_file + ".tmp' '" + pid_file +
                            "'\nwhile [ ! -e '" + release + "' ]; do sleep 0.02; done");
  pid_t pid = 0;
  {
    // The object is gone before the program ends, so the later clean-up of the ended process must
    // not depend on it.
    GwProcessControl control;
    EXPECT_EQ(control.StartGateway(), 1);
    ASSERT_TRUE(orva_test::WaitFor([&] { return std::filesystem::exists(pid_file); }));
    pid = static_cast<pid_t>(std::stoi(ReadFile(pid_file)));
  }
  std::string log = place.ReadLog();
  EXPECT_NE(log.find(":Error:GwProcessControl::get_process_exit_code(): Wait for for Process Exit failed!\r\n"
                     "2"),
            std::string::npos);
  EXPECT_NE(log.find(":Error:Failed to start the GateWay!"), std::string::npos);
  // Signal 0 sends nothing and only checks that the process exists.
  EXPECT_EQ(kill(pid, 0), 0) << "the program keeps running after the wait";
  ASSERT_TRUE(WriteFile(release, "go"));
  // The check also succeeds for a zombie, so ESRCH comes only after the ended program has been
  // reaped.
  EXPECT_TRUE(orva_test::WaitFor([&] { return kill(pid, 0) != 0 && errno == ESRCH; }))
      << "the ended program stayed behind as a zombie";
}

TEST(GatewayControl, CommandLineIsCutAt259Characters) {
  orva_test::SampleInstall place;
  std::string seen = place.root() + "/argument.txt";
  ReplaceGateway(place, "printf '%s' \"$1\" > '" + seen + "'");
  std::wstring program = win32::Widen(place.gateway_program());
  // Two quotes and a blank add 3 characters to the path, so with a path of 50 the x's begin after
  // 53 and 206 of the 400 fit into 259.
  std::wstring line = L"\"" + program + L"\" " + std::wstring(400, L'x');
  GwProcessControl control;
  ASSERT_EQ(control.create_process(program.c_str(), line.c_str()), 0);
  // Starts at 1 so that the 0 expected below must have been written by the call.
  DWORD exit_code = 1;
  ASSERT_EQ(control.get_process_exit_code(&exit_code, gateway_wait_ms()), 0);
  EXPECT_EQ(exit_code, 0u);
  EXPECT_EQ(ReadFile(seen), std::string(259 - (program.size() + 3), 'x'));
}

// 0 to 4294967294 as given; larger values are taken as 4294967294, the
// longest wait there is; what cannot be taken gives 20000.
TEST(GatewayControl, WaitSetting) {
  struct Case {
    const char* value;
    DWORD expected;
  } cases[] = {
      {"not a number", kGatewayWaitMs},
      {"-1", kGatewayWaitMs},
      {"0", 0},
      {"4294967294", 4294967294u},
      {"4294967295", 4294967294u},
      {"99999999999999999999999", 4294967294u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedSetting wait("ORVA_GATEWAY_WAIT_MS", c.value);
    testing::internal::CaptureStderr();
    EXPECT_EQ(gateway_wait_ms(), c.expected);
    testing::internal::GetCapturedStderr();
  }
  unsetenv("ORVA_GATEWAY_WAIT_MS");
  EXPECT_EQ(gateway_wait_ms(), 20000u);
}

}  // namespace
