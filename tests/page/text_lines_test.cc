// Documents cut into lines and pages, and the numbers of layout values.
#include <gtest/gtest.h>

#include "page.h"
#include "page_test_util.h"
#include "test_env.h"

namespace telquin {
namespace {

// One answer of GetNextLine with both its flags. The defaulted comparison lets a test check all
// the lines of a document in one go.
struct Line {
  std::string text;
  bool form_feed;
  bool end_of_file;
  bool operator==(const Line&) const = default;
};

// Google Test finds this by argument lookup when a comparison fails, so it must stay in the
// namespace of Line.
std::ostream& operator<<(std::ostream& out, const Line& line) {
  return out << "{'" << line.text << "', ff " << line.form_feed << ", eof " << line.end_of_file
             << "}";
}

// Lines until the end-of-file report, as SaveFax collects them.
std::vector<Line> ReadLines(const std::string& bytes, test::RecordingReporter& reporter) {
  test::TempDir dir;
  test::WriteFile(dir / "DOC.TXT", bytes);
  TextDocument document(dir / "DOC.TXT");
  std::vector<Line> lines;
  // Both flags start as true, so a call that did not clear them would show in the first line.
  Line line{"", true, true};
  // The end is reported together with the last line and not after it, so the line is stored before
  // the flag is tested. An empty document has no last line and makes the first call throw.
  do {
    line.text = GetNextLine(document, line.form_feed, line.end_of_file, reporter);
    lines.push_back(line);
  } while (!line.end_of_file);
  return lines;
}

TEST(GetNextLine, CutsAtLineFeedsAndFormFeedsAndDropsControlCharacters) {
  // A line feed or form feed ends a line and does not open another: A\nB\fC\n gives three lines, C
  // with the end-of-file flag. A lone form feed gives one empty line with both flags set. Carriage
  // returns and tabs are dropped as control characters, with no blank in their place.
  struct Case {
    // A std::string and not a char pointer, as the last document begins with a zero byte and needs
    // its length of 8 given.
    std::string bytes;
    std::vector<Line> lines;
  } cases[] = {
      {"A\nB\fC\n", {{"A", false, false}, {"B", true, false}, {"C", false, true}}},
      {"A\r\nB\r\n", {{"A", false, false}, {"B", false, true}}},
      {"a\tb", {{"ab", false, true}}},
      {"\f", {{"", true, true}}},
      {"A\n\f", {{"A", false, false}, {"", true, true}}},
      {"x\fy", {{"x", true, false}, {"y", false, true}}},
      {"\n\n", {{"", false, false}, {"", false, true}}},
      // Codes 0 to 13 go, the rest stays byte for byte.
      {std::string("\x00\x01\x0b\x0d\x0e\x7f\xff\xe9", 8), {{"\x0e\x7f\xff\xe9", false, true}}},
  };
  for (const Case& c : cases) {
    test::RecordingReporter reporter;
    EXPECT_EQ(ReadLines(c.bytes, reporter), c.lines) << "document '" << c.bytes << "'";
    EXPECT_TRUE(reporter.entries.empty());
  }
}

TEST(GetNextLine, ReadingAtTheEndReportsAndPassesTheErrorOn) {
  test::TempDir dir;
  test::WriteFile(dir / "EMPTY.TXT", "");
  TextDocument document(dir / "EMPTY.TXT");
  test::RecordingReporter reporter;
  // Both start as true, so the checks for false below prove that the flags are cleared even when
  // the read fails.
  bool form_feed = true, end_of_file = true;
  try {
    GetNextLine(document, form_feed, end_of_file, reporter);
    FAIL() << "an empty document gave a line";
  } catch (const AppError& error) {
    EXPECT_EQ(error.number(), kInputPastEndOfFile);
    EXPECT_NE(error.description().find(dir / "EMPTY.TXT"), std::string::npos);
  }
  EXPECT_FALSE(form_feed);
  EXPECT_FALSE(end_of_file);
  // The error is entered in the log as well as thrown, and not as a detail.
  ASSERT_EQ(reporter.entries.size(), 1u);
  EXPECT_FALSE(reporter.entries[0].detail);
  EXPECT_EQ(reporter.entries[0].text.rfind(
                "An error has occured in GetNextLine\r\nError # 62 - Input past end of file", 0),
            0u)
      << reporter.entries[0].text;
}

TEST(TextDocument, MissingFileFailsWithFileNotFound) {
  test::TempDir dir;
  try {
    // The constructor opens the file, so a missing document is found before a line is asked for.
    TextDocument document(dir / "NONE.TXT");
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.number(), kFileNotFound);
    EXPECT_NE(error.description().find("NONE.TXT"), std::string::npos);
  }
}

TEST(LayoutNumber, LeadingNumberRule) {
  // Reading stops at the first character that no longer fits, so 1.2.3 gives 1.2. Text without a
  // number at its start gives 0, and so does -3, since a sign is not taken.
  const std::pair<const char*, double> cases[] = {
      {"9.5", 9.5}, {"  16 cpi", 16}, {".5", 0.5}, {"1.2.3", 1.2}, {"Wide", 0},
      {"wide", 0},  {"", 0},          {"-3", 0},   {"6abc", 6},    {"10.", 10}};
  for (const auto& [text, value] : cases)
    EXPECT_DOUBLE_EQ(layout_number::Leading(text), value) << "'" << text << "'";
}

TEST(LayoutNumber, DecimalNumbersAndTheirFailures) {
  // Unlike Leading, this needs the whole text to be a number. Blanks around it, a sign and an
  // exponent are accepted; a decimal comma or words after the number are refused.
  const std::pair<const char*, double> good[] = {{".25", 0.25}, {" .5 ", 0.5}, {"-1", -1},
                                                 {"+2", 2},     {"1e1", 10},   {"3.", 3}};
  for (const auto& [text, value] : good)
    EXPECT_DOUBLE_EQ(layout_number::Decimal(text, "Left"), value) << "'" << text << "'";
  for (const char* bad : {"", "abc", ".", "1,5", "1e", "2 inches", "--1"}) {
    try {
      layout_number::Decimal(bad, "Left");
      ADD_FAILURE() << "'" << bad << "' read as a number";
    } catch (const AppError& error) {
      EXPECT_EQ(error.number(), kTypeMismatch);
      EXPECT_NE(error.description().find(std::string("Left '") + bad + "'"), std::string::npos);
    }
  }
}

TEST(LayoutNumber, RoundsHalfToEvenAndChecksRanges) {
  using layout_number::ToInteger;
  EXPECT_EQ(ToInteger(33.5, "y"), 34);
  // 32.5 goes down to the even 32 while 33.5 goes up to 34, so plain rounding half up would fail
  // here.
  EXPECT_EQ(ToInteger(32.5, "y"), 32);
  EXPECT_EQ(ToInteger(-0.5, "y"), 0);
  EXPECT_EQ(ToInteger(32767.4, "y"), 32767);
  EXPECT_EQ(layout_number::ToLong(200.0 / 16 - 1, "width"), 12);  // 11.5 -> 12
  // The range is checked after rounding: 32767.4 still fits as 32767, while 32767.5 becomes 32768
  // and is too large for 16 bits.
  for (double out : {32767.5, -32768.6, 1e300}) {
    try {
      ToInteger(out, "y");
      ADD_FAILURE() << out;
    } catch (const AppError& error) {
      EXPECT_EQ(error.number(), kOverflow);
    }
  }
  try {
    // Floating-point division by 0 would quietly give infinity, so the divisor has to be tested.
    layout_number::Divide(200, 0, "200 / LPI");
    ADD_FAILURE();
  } catch (const AppError& error) {
    EXPECT_EQ(error.number(), kDivisionByZero);
  }
}

TEST(LayoutFilePath, SameNameWithTheExtensionFoi) {
  EXPECT_EQ(LayoutFilePath("/run/FORM1.FXO"), "/run/FORM1.FOI");
  EXPECT_EQ(LayoutFilePath("/run/a.b.tif"), "/run/a.b.FOI");
  // A dot in a folder name is not the form's extension.
  EXPECT_EQ(LayoutFilePath("/srv/fax.d/FORM"), "/srv/fax.d/FORM.FOI");
}

}  // namespace
}  // namespace telquin
