/*
 * Runs one table of texts through an environment variable and checks how each is read as a bounded
 * number. Every row checks two things together: the value returned and whether anything was
 * written to standard error. The variable is process-wide state, so a row sets it only when it has
 * a text and the fixture removes it afterwards.
 */
#include "win32/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

constexpr char kName[] = "WIN32_TEST_NUMBER_SETTING";

struct NumberCase {
  const char* value;  // nullptr: unset
  win32::AboveRange above;
  long long expected;
  bool warns;
};

class NumberSettingTest : public testing::TestWithParam<NumberCase> {
 protected:
  // Without this, the row with a null value, which calls no setenv, could see a text left by
  // another row.
  void TearDown() override { unsetenv(kName); }
};

// Range [1, 1000], fallback 42.
TEST_P(NumberSettingTest, TakesPlainDecimalsInRangeAndWarnsOtherwise) {
  const NumberCase& c = GetParam();
  if (c.value) setenv(kName, c.value, 1);
  testing::internal::CaptureStderr();
  long long got = win32::NumberSettingOr(kName, 42, 1, 1000, c.above);
  std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, c.expected);
  if (c.warns) {
    EXPECT_NE(warning.find(kName), std::string::npos) << warning;
    // This adds c.value to a string, so a row with warns set needs a non-null value.
    EXPECT_NE(warning.find(std::string("\"") + c.value + "\""), std::string::npos) << warning;
    EXPECT_NE(warning.find("using " + std::to_string(c.expected)), std::string::npos) << warning;
  } else {
    EXPECT_EQ(warning, "");
  }
}

// Clamping works at the upper bound alone: 1001 gives 1000 under kClamp, while 0 gives the
// fallback 42 under both modes. The twenty-digit value exceeds long long, yet must count as above
// the range and not as malformed, hence 1000 when clamped. An empty text falls back as silently as
// an unset one.
INSTANTIATE_TEST_SUITE_P(
    Values, NumberSettingTest,
    testing::Values(NumberCase{nullptr, win32::AboveRange::kRefuse, 42, false},
                    NumberCase{"", win32::AboveRange::kRefuse, 42, false},
                    NumberCase{"7", win32::AboveRange::kRefuse, 7, false},
                    NumberCase{"1000", win32::AboveRange::kRefuse, 1000, false},
                    NumberCase{"0", win32::AboveRange::kRefuse, 42, true},
                    NumberCase{"-1", win32::AboveRange::kRefuse, 42, true},
                    NumberCase{"abc", win32::AboveRange::kRefuse, 42, true},
                    NumberCase{"1e6", win32::AboveRange::kRefuse, 42, true},
                    NumberCase{" 100", win32::AboveRange::kRefuse, 42, true},
                    NumberCase{"100 ", win32::AboveRange::kRefuse, 42, true},
                    NumberCase{"0x100", win32::AboveRange::kRefuse, 42, true},
                    NumberCase{"+5", win32::AboveRange::kRefuse, 42, true},
                    NumberCase{"1001", win32::AboveRange::kRefuse, 42, true},
                    NumberCase{"99999999999999999999", win32::AboveRange::kRefuse, 42, true},
                    NumberCase{"1001", win32::AboveRange::kClamp, 1000, true},
                    NumberCase{"99999999999999999999", win32::AboveRange::kClamp, 1000, true},
                    NumberCase{"0", win32::AboveRange::kClamp, 42, true}));

}  // namespace
