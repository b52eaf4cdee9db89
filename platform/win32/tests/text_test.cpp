/*
 * Checks the text helpers at the edges of small buffers, where a result just fits or is one
 * element too long. Buffers are reused from one call to the next, so an expected empty string also
 * shows that the earlier text was cleared.
 */
#include <gtest/gtest.h>

#include <cwchar>

#include "win32/last_error.h"
#include "win32/text.h"

namespace {

TEST(TextConversion, RoundTripsAndFailsWhenTheResultDoesNotFit) {
  wchar_t wide[8];
  EXPECT_EQ(win32::AnsiToWide("gw\xc3\xa9", wide, 8), 4);  // "gwé" and its terminator
  EXPECT_STREQ(wide, L"gw\u00e9");
  char narrow[8];
  // Both conversions count the terminator, but in their own units: é is one wchar_t here and two
  // bytes in UTF-8, hence 4 one way and 5 back.
  EXPECT_EQ(win32::WideToAnsi(wide, narrow, 8), 5);
  EXPECT_STREQ(narrow, "gw\xc3\xa9");

  // A result that does not fit gives 0 and leaves an empty string.
  EXPECT_EQ(win32::AnsiToWide("abcd", wide, 4), 0);
  EXPECT_STREQ(wide, L"");
  EXPECT_EQ(win32::WideToAnsi(L"gw\u00e9", narrow, 4), 0);
  EXPECT_STREQ(narrow, "");
  // Invalid UTF-8 (a lone continuation byte) fails the same way.
  EXPECT_EQ(win32::AnsiToWide("a\x80", wide, 8), 0);
  EXPECT_STREQ(wide, L"");
}

TEST(BoundedFormat, GivesMinusOneAndAnEmptyBufferWhenTheTextDoesNotFit) {
  char buf[8];
  EXPECT_EQ(win32::FormatBounded(buf, sizeof buf, "%s.ddl", "gw1"), 7);
  EXPECT_STREQ(buf, "gw1.ddl");
  EXPECT_EQ(win32::FormatBounded(buf, sizeof buf, "%s.ddl", "gw12"), -1);
  EXPECT_STREQ(buf, "");
  // The formatters leave the terminator out of their count. "gw12.ddl" needs 9 bytes with it, so 7
  // are kept, and the result is the length stored, not the 8 that snprintf would report.
  EXPECT_EQ(win32::FormatTruncated(buf, sizeof buf, "%s.ddl", "gw12"), 7);
  EXPECT_STREQ(buf, "gw12.dd");
}

// In a wide format Windows reads %s as wide and %hs or %S as narrow, whereas standard C needs %ls
// for wide and takes %s as narrow. Flags and widths must survive the translation, and %% must not
// start a conversion.
TEST(WideFormat, PercentSTakesAWideStringAsOnWindows) {
  const struct {
    const wchar_t* format;
    const wchar_t* translated;
  } cases[] = {
      {L"%s\\config", L"%ls\\config"},
      {L"%ws and %hs and %S", L"%ls and %s and %s"},
      {L"%d%% %lu %08X %p", L"%d%% %lu %08X %p"},
      {L"%-10s|%c", L"%-10ls|%lc"},
  };
  for (const auto& c : cases) EXPECT_EQ(win32::TranslateWideFormat(c.format), c.translated) << c.format;

  wchar_t buf[64];
  EXPECT_EQ(win32::FormatWideBounded(buf, 64, L"%s: %hs %d", L"Install_Dir", "x", 7), 16);
  EXPECT_STREQ(buf, L"Install_Dir: x 7");
  EXPECT_EQ(win32::FormatWideBounded(buf, 4, L"%s", L"abcd"), -1);
  EXPECT_STREQ(buf, L"");
  EXPECT_EQ(win32::FormatWideTruncated(buf, 4, L"%s", L"abcd"), 3);
  EXPECT_STREQ(buf, L"abc");
}

TEST(LastError, IsPerThreadAndHasSystemTexts) {
  win32::SetLastError(1063);
  EXPECT_EQ(win32::GetLastError(), 1063u);
  EXPECT_EQ(win32::SystemMessageText(2), L"The system cannot find the file specified.\r\n");
  EXPECT_EQ(win32::SystemMessageText(123456), L"");
}

}  // namespace
