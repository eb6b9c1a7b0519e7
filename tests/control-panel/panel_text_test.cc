// Numbers read from setting texts, the date form of the Status Log, and the
// log's bytes as display text.
#include <gtest/gtest.h>

#include <cmath>

#include "app_error.h"
#include "message_log.h"
#include "panel_text.h"

namespace telquin {
namespace {

// Runs the call and turns a thrown AppError into its number, so error cases can be compared as
// plain values. 0 means that no AppError came; another exception type passes through and fails the
// test.
long ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const AppError& error) {
    return error.number();
  }
  return 0;
}

TEST(PanelText, ToInteger16FollowsTheRunTimeConversion) {
  struct Case {
    const char* text;
    int value;
    // Halves go to the even neighbour, so 2.5 gives 2 but 3.5 gives 4. The range ends are
    // accepted, and one step beyond either is an overflow. Trailing letters and empty text are
    // type mismatches.
    long error;
  } cases[] = {
      {"5000", 5000, 0},
      {" 6060 ", 6060, 0},
      {"2.5", 2, 0},
      {"3.5", 4, 0},
      {"-32768", -32768, 0},
      {"32767", 32767, 0},
      {"32768", 0, kOverflow},
      {"-32769", 0, kOverflow},
      {"1e3", 1000, 0},
      {"12abc", 0, kTypeMismatch},
      {"abc", 0, kTypeMismatch},
      {"", 0, kTypeMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int value = 0;
    // The result is assigned inside the lambda, so a throw leaves value at 0; it is compared only
    // where no error is expected.
    EXPECT_EQ(ErrorOf([&] { value = ToInteger16(c.text); }), c.error);
    if (c.error == 0) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(PanelText, LeadingNumberTakesTheNumberAtTheStart) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {{"20", 20},      {"  14", 14},  {"7px", 7},     {"", 0},     {"wide", 0},
               {"-3.5x", -3.5}, {".25", 0.25}, {"1.5.2", 1.5}, {"1e2", 100}};
  // Unlike ToInteger16, this reading has no error case here: "7px" gives 7, and text without a
  // leading number gives 0.
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(LeadingNumber(c.text), c.value) << c.text;
  EXPECT_EQ(RoundToInteger16(12.5), 12);
  EXPECT_EQ(ErrorOf([] { RoundToInteger16(40000); }), kOverflow);
}

TEST(PanelText, SingleTextPrintsWindowMeasures) {
  EXPECT_EQ(SingleText(6060), "6060");
  EXPECT_EQ(SingleText(5565.5), "5565.5");
  EXPECT_EQ(SingleText(-1500), "-1500");
}

TEST(PanelText, LogDateIsTwoDigitDateAndTwelveHourClock) {
  struct Case {
    CivilTime time;
    const char* text;
  } cases[] = {
      {{2026, 3, 5, 0, 7, 9}, "03/05/26 12:07:09 AM"},
      {{2026, 12, 31, 12, 30, 0}, "12/31/26 12:30:00 PM"},
      {{2009, 1, 2, 13, 0, 59}, "01/02/09 01:00:59 PM"},
      {{1999, 7, 14, 23, 59, 58}, "07/14/99 11:59:58 PM"},
  };
  // Each time passes through an OLE date, a floating-point day count, so the seconds must survive
  // that conversion. Hours 0 and 12 both print as 12.
  for (const Case& c : cases)
    EXPECT_EQ(LogDateText(CivilToOleDate(c.time)), c.text);
  EXPECT_EQ(LogDateText(NAN), "--/--/-- --:--:-- --");
}

TEST(PanelText, DisplayTextKeepsUtf8AndReadsOtherBytesAsWindows1252) {
  EXPECT_EQ(DisplayText("Caf\xC3\xA9"), "Caf\xC3\xA9");
  // A lone E9 is no complete UTF-8 sequence, so it is read as Windows-1252 and becomes C3 A9; 80
  // becomes the euro sign.
  EXPECT_EQ(DisplayText("Caf\xE9 \x80"), "Caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(DisplayText("plain"), "plain");
  // An overlong form is not UTF-8.
  EXPECT_EQ(DisplayText("\xC0\xAF"), "\xC3\x80\xC2\xAF");
}

}  // namespace
}  // namespace telquin
