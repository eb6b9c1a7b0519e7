/*
 * Checks version text formatting, the version record read from a program file or from raw bytes,
 * and the choice of program folder. The record tests go from the record built into the test
 * program itself, through files that carry none, down to bytes handed straight to the parser. A
 * failed read or parse yields an empty optional. The folder test changes the process environment
 * and undoes the change before its last check.
 */
#include "file_version.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace telquin {
namespace {

TEST(VersionText, FormsMajorMinorRevision) {
  struct Case {
    int major, minor, revision;
    const char* text;
  } cases[] = {{2, 1, 1, "2.01.0001"},
               {3, 12, 345, "3.12.0345"},
               {10, 0, 0, "10.00.0000"},
               {99, 99, 9999, "99.99.9999"}};
  for (const Case& c : cases)
    EXPECT_EQ(VersionText(c.major, c.minor, c.revision), c.text);
}

TEST(VersionRecord, ReadsTheRecordBuiltIntoThisProgram) {
  auto record = VersionRecord::OfThisProgram();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Query("\\VarFileInfo\\Translation"), "040904B0");
  EXPECT_EQ(record->Query("\\StringFileInfo\\040904B0\\CompanyName"), "Orbiston");
  EXPECT_EQ(record->Query("\\StringFileInfo\\040904B0\\FileVersion"), "1.00.0001");
  EXPECT_EQ(record->Query("\\Numbers\\Revision"), "1");
  EXPECT_FALSE(record->Query("\\StringFileInfo\\040904B0\\Missing").has_value());
}

TEST(VersionRecord, RejectsFilesWithoutARecord) {
  test::TempDir dir;
  test::WriteFile(dir / "plain.txt", "not an ELF file");
  // The literal is split because E is a hex digit and would be read as part of the \x7f escape.
  // The 0xff filler puts huge values in the header fields that follow the seven valid bytes.
  test::WriteFile(dir / "fake.elf", std::string("\x7f"
                                                "ELF\x02\x01\x01",
                                                7) +
                                        std::string(200, '\xff'));
  EXPECT_FALSE(VersionRecord::ReadFromFile(dir / "plain.txt").has_value());
  EXPECT_FALSE(VersionRecord::ReadFromFile(dir / "fake.elf").has_value());
  EXPECT_FALSE(VersionRecord::ReadFromFile(dir / "absent").has_value());
  EXPECT_FALSE(VersionRecord::ReadFromFile("/bin/sh").has_value());
}

TEST(VersionRecord, ParseStopsAtTruncation) {
  // The explicit length keeps the embedded zeros: 6 bytes of tag, 2 of key, 2 of value and a
  // closing zero make 11. Cutting at 9 ends right after the b, before its zero.
  std::string good("TQVR1\0a\0b\0\0", 11);
  ASSERT_TRUE(VersionRecord::Parse(good).has_value());
  EXPECT_EQ(VersionRecord::Parse(good)->Query("a"), "b");
  EXPECT_FALSE(VersionRecord::Parse(good.substr(0, 9)).has_value());
  EXPECT_FALSE(VersionRecord::Parse("XXXX").has_value());
}

// An installed program's folder (the bindir nobody may write) keeps no log:
// its program folder is the stores' folder. Elsewhere, and with TELQUIN_HOME,
// nothing changes.
TEST(ProgramFolder, InstalledProgramsUseTheStoresFolder) {
  EXPECT_EQ(DefaultProgramFolder(TELQUIN_INSTALL_BINDIR), "/var/lib/telquin");
  EXPECT_EQ(DefaultProgramFolder("/opt/telquin"), "/opt/telquin");
  EXPECT_EQ(DefaultProgramFolder(std::string(TELQUIN_INSTALL_BINDIR) + "/sub"),
            std::string(TELQUIN_INSTALL_BINDIR) + "/sub");
  test::TempDir home;
  setenv("TELQUIN_HOME", home.path().c_str(), 1);
  EXPECT_EQ(ProgramFolder(), home.path());
  unsetenv("TELQUIN_HOME");
  EXPECT_EQ(ProgramFolder(), ExecutableFolder());
}

}  // namespace
}  // namespace telquin
