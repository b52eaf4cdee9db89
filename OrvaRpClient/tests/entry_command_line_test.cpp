// The agent's command line, stristr, and console mode run as a process on
// the sample install.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../platform/httpapi/tests/http_test_client.h"
#include "OrvaRpClient.h"
#include "sample_install.h"

namespace {

// The text uses bare newlines; the test turns each one into \r\n before it searches the log. Rows
// that only need to know that usage was shown use this start, and the UsageTextWhole row spells
// out the whole text.
const char kUsageStart[] = "\nUsage: OrvaRpClient -http_port <port> -ddl_pdl_file_name <file name>\n";

// One row: the arguments, then the parser's result and the globals expected after it. In these
// rows result 1 goes with the usage text in the log and 0 with a command line that was accepted,
// even when an option lacks its value.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;  // argv[0] included
  int result;
  int port;
  std::string file_name;
  int run_as_service;
  int uninstall_service;
  // Written with plain \n for a line end; the test converts it, so a row can pin the end of a log
  // line as well as its words.
  std::vector<std::string> logged;      // texts that must be in the log
  // Searched for exactly as written, without the line-end conversion, so a text with \n in it
  // would not match a \r\n in the log and the check would pass without proving anything.
  std::vector<std::string> not_logged;  // texts that must not
};

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// Runs the parser in this process and compares its return value, the globals it fills and the log.
// The sample install is created first because the log is read back through it.
TEST_P(CommandLine, FillsTheSettingsAndLogs) {
  const CommandLineCase& c = GetParam();
  orva_test::SampleInstall place;
  // The flags are process-wide, so a row that sets them, such as ServiceFlagsMatchInsideWords,
  // could otherwise show through in a later row of the same run.
  g_runAsService = 0;
  g_uninstallService = 0;
  std::vector<char*> argv;
  // The row is const while argv needs writable char pointers, so the strings are copied. The
  // pointers in argv point into this copy, which must stay alive and unchanged until the parser
  // returns.
  std::vector<std::string> args = c.args;
  for (std::string& a : args) argv.push_back(a.data());
  // Ends argv with a null pointer as main receives it; the count passed below is args.size(),
  // which leaves it out.
  argv.push_back(nullptr);

  testing::internal::CaptureStdout();
  EXPECT_EQ(parse_command_line(static_cast<int>(args.size()), argv.data()), c.result);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the parser writes to the log only";
  EXPECT_EQ(g_httpPort, c.port);
  EXPECT_STREQ(g_ddlPdlFileName, c.file_name.c_str());
  EXPECT_EQ(g_runAsService, c.run_as_service);
  EXPECT_EQ(g_uninstallService, c.uninstall_service);
  std::string log = place.ReadLog();
  // Every argument must be logged, also those behind the point where the scan stops:
  // ValueContainingHelpEndsTheScan never reads its port, yet argv[4] and argv[5] are expected
  // here.
  for (std::size_t i = 0; i < args.size(); ++i)
    EXPECT_NE(log.find(":Info:argv[" + std::to_string(i) + "]: " + args[i] + "\r\n"), std::string::npos) << log;
  for (std::string text : c.logged) {
    // Stepping by 2 passes the inserted \r\n. For "a\nb" the match at 1 gives "a\r\nb" and the
    // search resumes at 3; a step of 1 would find the same \n at 2 again and never end.
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.replace(at, 1, "\r\n");
    EXPECT_NE(log.find(text), std::string::npos) << "missing: " << text << "\nin:\n" << log;
  }
  for (const std::string& text : c.not_logged) EXPECT_EQ(log.find(text), std::string::npos) << text;
}

const std::string kLongName(300, 'n');

// Options are matched without regard to case and anywhere in an argument, so "/-HTTP_PORT" and
// "x-RunAsServicex" both count. Help is matched the same way, even in the program path:
// "/opt/HelpDesk/OrvaRpClient" gives usage and leaves the port at 8888. A value is itself scanned
// too: "helpdesk" is first stored as the name, then ends the scan with 1, so the port after it is
// not read, while the service flag set before it stays 1. Port text is read up to the first
// non-digit: "  +77abc" gives 77 and "x" gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        CommandLineCase{"NoArguments", {"/opt/OrvaRpClient"}, 1, 8888, "orvanta-40917", 0, 0, {kUsageStart}, {}},
        CommandLineCase{"PortAndName",
                        {"OrvaRpClient", "-http_port", "9000", "-ddl_pdl_file_name", "gw1"},
                        0, 9000, "gw1", 0, 0,
                        {":Info:Using 'http_port': 9000\n", ":Info:Using 'ddl_pdl_file_name': gw1\n"},
                        {"Usage:"}},
        CommandLineCase{"SlashAndUpperCase", {"OrvaRpClient", "/-HTTP_PORT", "9000"}, 0, 9000, "orvanta-40917", 0, 0,
                        {"Using 'http_port': 9000"}, {}},
        CommandLineCase{"PortIsReadLikeAtoi", {"OrvaRpClient", "--http_port", "  +77abc"}, 0, 77, "orvanta-40917", 0,
                        0, {"Using 'http_port': 77"}, {}},
        CommandLineCase{"PortWithoutDigits", {"OrvaRpClient", "-http_port", "x"}, 0, 0, "orvanta-40917", 0, 0,
                        {"Using 'http_port': 0"}, {}},
        CommandLineCase{"PortAsLastArgument", {"OrvaRpClient", "-http_port"}, 0, 8888, "orvanta-40917", 0, 0,
                        {":Error:No HTTP port was provided!\n"}, {"Using"}},
        CommandLineCase{"NameAsLastArgument", {"OrvaRpClient", "-ddl_pdl_file_name"}, 0, 8888, "orvanta-40917", 0, 0,
                        {":Error:No 'ddl_pdl_file_name' was provided!\n"}, {"Using"}},
        CommandLineCase{"LongNameIsCut", {"OrvaRpClient", "-ddl_pdl_file_name", kLongName}, 0, 8888,
                        std::string(259, 'n'), 0, 0, {"Using 'ddl_pdl_file_name': " + std::string(259, 'n') + "\n"},
                        {}},
        CommandLineCase{"ProgramPathWithHelp", {"/opt/HelpDesk/OrvaRpClient", "-http_port", "9000"}, 1, 8888,
                        "orvanta-40917", 0, 0, {kUsageStart}, {"Using"}},
        CommandLineCase{"ValueContainingHelpEndsTheScan",
                        {"OrvaRpClient", "-RunAsService", "-ddl_pdl_file_name", "helpdesk", "-http_port", "9000"}, 1,
                        8888, "helpdesk", 1, 0, {kUsageStart, "Using 'ddl_pdl_file_name': helpdesk"},
                        {"Using 'http_port'"}},
        CommandLineCase{"QuestionMark", {"OrvaRpClient", "/?"}, 1, 8888, "orvanta-40917", 0, 0, {kUsageStart}, {}},
        CommandLineCase{"ServiceFlagsMatchInsideWords",
                        {"OrvaRpClient", "x-RunAsServicex", "-uninstallservice", "other"}, 0, 8888, "orvanta-40917",
                        1, 1, {}, {"Usage:"}},
        CommandLineCase{"UsageTextWhole", {"OrvaRpClient", "help"}, 1, 8888, "orvanta-40917", 0, 0,
                        {"\nUsage: OrvaRpClient -http_port <port> -ddl_pdl_file_name <file name>\n\nOptions:\n"
                         "\t-http_port\t\tnumber\tHTTP Port: 8888 or 8080 or other\n"
                         "\t-ddl_pdl_file_name\tstring\torvanta-40917 or other (must conform to RP naming rules)\n"
                         "\t-RunAsService\t\tstring\tInstall OrvantaRp Service\n"
                         "\t-UninstallService\tstring\tUninstall OrvantaRp Service\n\n"
                         "Example 1: OrvaRpClient -http_port 8888 -ddl_pdl_file_name orvanta-40917\n"
                         "Example 2: OrvaRpClient -RunAsService\n"
                         "Example 3: OrvaRpClient -UninstallService\n"},
                        {}}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.name); });

// Results are compared as pointers, so a match must point into the caller's own text and not into
// a lower-cased copy. "/opt/" is 5 characters and "HelpDesk/" 9 more, which gives the offsets 5
// and 14.
TEST(Stristr, FindsCaseInsensitivelyAndKeepsTheOffset) {
  const char text[] = "/opt/HelpDesk/OrvaRpClient";
  EXPECT_EQ(stristr(text, "help"), text + 5);
  EXPECT_EQ(stristr(text, "ORVARP"), text + 14);
  // An empty search text matches at the start, as with strstr, whereas a null on either side gives
  // null.
  EXPECT_EQ(stristr(text, ""), text);
  EXPECT_EQ(stristr(text, "helpx"), nullptr);
  EXPECT_EQ(stristr(nullptr, "a"), nullptr);
  EXPECT_EQ(stristr(text, nullptr), nullptr);
  EXPECT_EQ(stristr("", "a"), nullptr);
}

// ---- console mode, as a process ----

const std::vector<std::string> kBannerLines = {"", "********************************************",
                                               "**** Press any key to exit the program. ****",
                                               "********************************************"};

// The banner's lines, each whole and in their order; other threads' lines
// (the HTTP thread's start line) may come between them.
bool ShowsTheBanner(const std::string& out) {
  // Index of the banner line looked for next; it only moves forward, so a foreign line in between
  // is passed over without losing the lines already found.
  std::size_t next = 0;
  std::size_t start = 0;
  for (std::size_t end; next < kBannerLines.size() && (end = out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    // Only lines already ended by a newline get here, and the length is compared too, so a
    // half-written banner line does not count. That makes the function fit for polling output that
    // is still growing.
    if (out.compare(start, end - start, kBannerLines[next]) == 0) ++next;
  }
  return next == kBannerLines.size();
}

std::string AgentProgram() { return ORVA_AGENT_EXE; }

// The banner is the sign that the start steps are over, since a failed step ends the program
// without it. Only then is the key wait tested, first by the agent staying alive and then by one
// byte ending it with code 0.
TEST(ConsoleMode, RunsOnTheSampleInstallUntilOneByteOnStandardInput) {
  orva_test::SampleInstall place;
  // A free port keeps the test apart from the default 8888, which another program on the machine
  // may hold.
  const std::string port = std::to_string(orva_test::FreeTcpPort());
  orva_test::ChildProcess agent({AgentProgram(), "-http_port", port, "-ddl_pdl_file_name", "gw1"},
                                place.ChildEnvironment());
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(orva_test::WaitFor([&] { return ShowsTheBanner(agent.Stdout()); }))
      << agent.Stdout() << agent.Stderr() << place.ReadLog();
  EXPECT_NE(agent.Stdout().find("OrvantaRpConsoleAppMain(): Line: "), std::string::npos);
  // Wait gives -1 when the time runs out with the program still running, so this passes only if
  // the agent has not ended by itself.
  EXPECT_EQ(agent.Wait(std::chrono::milliseconds(200)), -1) << "the agent waits for a key";
  ASSERT_TRUE(agent.Write("x"));
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
  std::string log = place.ReadLog();
  EXPECT_NE(log.find("Using 'http_port': " + port + "\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Using 'ddl_pdl_file_name': gw1\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Usage:"), std::string::npos);
  // A failed start step logs a line with this prefix, as FailedStartStepEndsAtOnceWithItsCode
  // shows, so its absence covers all steps that report that way.
  EXPECT_EQ(log.find("OrvaRpRun(): "), std::string::npos) << "no start step failed:\n" << log;
}

// A console line of any length comes whole, its end of line included: a
// POST whose query string is longer than any line buffer.
TEST(ConsoleMode, LongLinesAreNotCut) {
  orva_test::SampleInstall place;
  const std::string port = std::to_string(orva_test::FreeTcpPort());
  orva_test::ChildProcess agent({AgentProgram(), "-http_port", port}, place.ChildEnvironment());
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(orva_test::WaitFor([&] { return ShowsTheBanner(agent.Stdout()); })) << agent.Stdout();
  // 5001 characters with the question mark, which the agent counts as part of the query string.
  const std::string query = "?" + std::string(5000, 'q');
  httptest::Client client(std::stoi(port));
  auto reply = client.Request(httptest::Post("/x.pdl" + query, "<pdl/>"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The logged length is in bytes of wide text, not characters: with a 4-byte wchar_t, 5001
  // characters give 20004. The test and the agent must therefore agree on the size of wchar_t.
  const std::string line = "Got a POST request for QueryString: " + query +
                           ", QueryStringLength Len: " + std::to_string(sizeof(wchar_t) * query.size()) + " \n";
  // The newline put in front proves that the text starts a line of its own, and the one at its end
  // that the tail was not dropped.
  EXPECT_TRUE(agent.WaitForStdout("\n" + line)) << agent.Stdout().substr(0, 300);
  ASSERT_TRUE(agent.Write("x"));
  EXPECT_EQ(agent.Wait(), 0);
}

// The parser accepts -1 and logs it as Info, so the error comes from the HTTP server's start step,
// and exit code 4 belongs to that step.
TEST(ConsoleMode, FailedStartStepEndsAtOnceWithItsCode) {
  orva_test::SampleInstall place;
  // Port -1 is used as given: the HTTP server cannot register its URL.
  orva_test::RunResult run = orva_test::Run({AgentProgram(), "-http_port", "-1"}, place.ChildEnvironment());
  EXPECT_EQ(run.exit_code, 4) << run.out << run.err;
  EXPECT_EQ(run.out.find("Press any key"), std::string::npos) << "no banner, no key wait";
  EXPECT_EQ(run.out.find("OrvantaRpConsoleAppMain(): Line: "), std::string::npos);
  std::string log = place.ReadLog();
  EXPECT_NE(log.find(":Info:Using 'http_port': -1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(":Error:OrvaRpRun(): 'RpHttpServerObj.Initialize()' failed!\r\n"), std::string::npos) << log;
}

// Without arguments the parser returns 1, as in the NoArguments row, but main only logs this and
// goes on with the defaults instead of ending.
TEST(ConsoleMode, NoArgumentsAndNoServiceRunsWithDefaultsUntilEndOfInput) {
  orva_test::SampleInstall place;
  orva_test::ChildProcess agent({AgentProgram()}, place.ChildEnvironment());
  ASSERT_TRUE(agent.started());
  // Port 8888 may be taken on this machine, so only the parsing is checked
  // before the key wait is ended by the end of input.
  ASSERT_TRUE(place.WaitForLog("main(): failed to parse CLI arguments! Using default values.\r\n"))
      << place.ReadLog();
  // End of input must end the key wait just as a byte does; otherwise an agent started with closed
  // input would not stop here.
  agent.CloseInput();
  int code = agent.Wait();
  std::string log = place.ReadLog();
  EXPECT_NE(log.find("\r\nUsage: OrvaRpClient"), std::string::npos);
  EXPECT_NE(log.find(":Error:main(): failed to parse CLI arguments! Using default values.\r\n"), std::string::npos);
  // Both outcomes are accepted because the port is not under the test's control, but each must be
  // consistent: code 0 with the banner, or a start step's code without it.
  if (code == 0) {
    EXPECT_TRUE(ShowsTheBanner(agent.Stdout())) << agent.Stdout();
  } else {
    // A start step failed (port 8888 in use): its code, no banner.
    EXPECT_TRUE(code == 2 || code == 3 || code == 4) << code;
    EXPECT_EQ(agent.Stdout().find("Press any key"), std::string::npos);
  }
  EXPECT_EQ(orva_test::ReadFile(place.services_dir() + "/orvantarp.service"), "") << "nothing was installed";
}

}  // namespace
