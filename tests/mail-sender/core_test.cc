// The mail sender's own rules without a mail server: conversions, line
// splitting, scrambling, tags, the command line and the debug log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "app_error.h"
#include "postvane.h"
#include "scramble.h"
#include "test_env.h"
#include "text.h"
#include "token_command.h"

namespace postvane {
namespace {

using telquin::test::IsolatedEnv;
using telquin::test::ReadFile;
using telquin::test::WriteFile;

// A tie goes to the even neighbour, so 2.5 gives 2, 3.5 gives 4 and .5 gives 0. Leading blanks and
// tabs are skipped, reading stops at the first character that cannot belong to the number, and
// text without a leading number gives 0 instead of an error.
TEST(Conversions, NumberConversionReadsTheLeadingNumberAndRoundsHalfToEven) {
  const std::pair<const char*, int> cases[] = {
      {"25", 25},         {"  465", 465},   {"12abc", 12}, {"abc", 0}, {"", 0},
      {"2.5", 2},         {"3.5", 4},       {"-2.5", -2},  {"0.5", 0}, {"1.5x", 2},
      {"-32768", -32768}, {"32767", 32767}, {".5", 0},     {"7.", 7},  {"\t9", 9}};
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(NumberConversion(text), expected) << text;
}

TEST(Conversions, NumberConversionOverflowsOutsideSixteenBits) {
  // The range is checked after rounding: 32767.5 is a tie that rounds to the even 32768, one past
  // the largest value. The last entry would not fit any built-in integer type either, and still
  // has to end in the same error.
  for (const char* text : {"99999", "32767.5", "-32769", "999999999999999999999999"}) {
    try {
      NumberConversion(text);
      // Reached only if the call returns normally. Without this line a conversion that stopped
      // throwing would pass the test unnoticed.
      ADD_FAILURE() << text << " did not overflow";
    } catch (const telquin::AppError& error) {
      EXPECT_EQ(error.number(), 6) << text;
      EXPECT_EQ(error.description(), "Overflow");
    }
  }
}

// The upper limit is 65535 instead of 32767, while the lower one stays at -32768. Rounding again
// comes first, so 65535.5 becomes 65536 and is refused.
TEST(Conversions, PortConversionTakesEveryTcpPort) {
  EXPECT_EQ(PortConversion("65535"), 65535);
  EXPECT_EQ(PortConversion(" 40000.4"), 40000);
  EXPECT_EQ(PortConversion("-1"), -1);  // the commit refuses it as a bad port
  for (const char* text : {"65536", "65535.5", "-32769"})
    EXPECT_THROW(PortConversion(text), telquin::AppError) << text;
}

TEST(TokenCommand, SplitsAtBlanksWithQuotesAndBackslashes) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(SplitCommand("  /bin/tok --a  b "), (Words{"/bin/tok", "--a", "b"}));
  EXPECT_EQ(SplitCommand("tok \"two words\" \"\" x\\ y \\\"q"),
            (Words{"tok", "two words", "", "x y", "\"q"}));
  EXPECT_EQ(SplitCommand("   "), Words{});
}

TEST(TokenCommand, OutputIsTheTokenAndAHangIsStopped) {
  // Two layers of escaping are removed before printf runs: C++ leaves two backslashes and the
  // splitter leaves one, so printf prints a real line break. Only the first output line counts,
  // and the blanks around it are trimmed.
  EXPECT_EQ(RunTokenCommand("/bin/sh -c \"printf ' tok-1 \\\\nsecond'\"", 5), "tok-1");
  auto begin = std::chrono::steady_clock::now();
  try {
    // The exec makes sleep take over the shell's own process, so stopping that one process is
    // enough. What the command wrote to its error output before the stop must turn up at the end
    // of the message.
    RunTokenCommand("/bin/sh -c \"echo waiting >&2; exec sleep 30\"", 1);
    ADD_FAILURE() << "a hanging command gave a token";
  } catch (const telquin::AppError& error) {
    EXPECT_EQ(error.description(),
              "The token command /bin/sh did not finish within 1 seconds and was stopped: waiting");
  }
  // The bound lies well above the 1 second limit, to allow for slow machines, and well below the
  // 30 second sleep, so it fails if the call waits for the command to end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_THROW(RunTokenCommand("/bin/true", 5), telquin::AppError);  // prints nothing
}

// The two functions are not interchangeable. FlagConversion ignores case and accepts the word
// inside another, as in "untrue", whereas IsTrue accepts the exact spelling "True" and refuses
// "true".
TEST(Conversions, FlagConversionLooksForTrueAnywhere) {
  const std::pair<const char*, bool> cases[] = {{"True", true},   {"TRUE", true},  {"true", true},
                                                {"untrue", true}, {"Yes", false},  {"1", false},
                                                {"", false},      {"False", false}};
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(FlagConversion(text), expected) << text;
  EXPECT_TRUE(IsTrue("True"));
  EXPECT_FALSE(IsTrue("true"));
}

// A line end at the very end of the text adds no empty last line, but an empty line in the middle
// is kept. A lone LF stays inside its line as ordinary text.
TEST(CommandFileText, LinesEndAtCrLfOrLoneCrButNotAtLoneLf) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(SplitLines("a\r\nb\r\n"), (Lines{"a", "b"}));
  EXPECT_EQ(SplitLines("a\rb"), (Lines{"a", "b"}));
  EXPECT_EQ(SplitLines("a\nb\n"), (Lines{"a\nb\n"}));
  EXPECT_EQ(SplitLines("a\r\n\r\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(SplitLines(""), Lines{});
}

TEST(CommandFileText, KeyValueSplitting) {
  struct Case {
    const char* line;
    bool used;
    const char* key;
    const char* value;
  };
  // The line splits at its first equals sign, so "a=b" survives as a value. Something must follow
  // the sign: "Subject=" is refused, yet "Subject  =   " is used and its value trims to nothing.
  // Trimming removes blanks but not tabs, and a key that is blank after trimming makes the line
  // unused.
  const Case cases[] = {
      {"Subject=Invoice", true, "Subject", "Invoice"},
      {"subject=a=b", true, "subject", "a=b"},
      {"  Subject  =   ", true, "Subject", ""},
      {"Subject=", false, "", ""},
      {"=x", false, "", ""},
      {"[Mail]", false, "", ""},
      {"   =x", false, "", ""},
      {"Key=\tv\t", true, "Key", "\tv\t"},
  };
  for (const Case& c : cases) {
    std::string key, value;
    EXPECT_EQ(SplitKeyValue(c.line, key, value), c.used) << c.line;
    // For a refused line only the return value is checked; what key and value then hold is left
    // open.
    if (c.used) {
      EXPECT_EQ(key, c.key) << c.line;
      EXPECT_EQ(value, c.value) << c.line;
    }
  }
  // An LF that already has its CR is left alone, so existing line ends are not doubled.
  EXPECT_EQ(InsertCrBeforeLf("a\nb\r\nc\n"), "a\r\nb\r\nc\r\n");
}

TEST(Scrambling, RoundTripsPrintableTextOfAnyLength) {
  std::string printable;
  for (int c = 32; c <= 126; ++c)
    printable += static_cast<char>(c);
  // Lengths run from 0 to 91 in steps of 7. Each text is cut from the end of the printable range,
  // so the highest codes, where a shift is most likely to leave the range, take part in every
  // non-empty round.
  for (size_t length = 0; length <= printable.size(); length += 7) {
    std::string text = printable.substr(printable.size() - length);
    std::string scrambled = Encrypt(text, "", kDefaultScramblingKey);
    ASSERT_EQ(scrambled.size(), text.size());
    // Scrambled text must stay free of control characters, since it is stored as a value on one
    // line of the settings file.
    for (char c : scrambled) {
      EXPECT_GE(static_cast<unsigned char>(c), 32);
      EXPECT_LE(static_cast<unsigned char>(c), 127);
    }
    EXPECT_EQ(Decrypt(scrambled, "", kDefaultScramblingKey), text) << length;
  }
  EXPECT_EQ(Encrypt("", "", kDefaultScramblingKey), "");
}

TEST(Scrambling, ScrambledFormListsTheCharactersInReverseOrder) {
  // With a key of one repeated character every character moves by the same
  // amount, so the reversal shows directly.
  std::string key(44, '!');  // code 33: each character moves up by one
  // With a shift of one, a, b and c become b, c and d, which read backwards give dcb.
  EXPECT_EQ(Encrypt("abc", key, ""), "dcb");
  EXPECT_EQ(Decrypt("dcb", key, ""), "abc");
  EXPECT_NE(Encrypt("password", "", kDefaultScramblingKey), "password");
}

TEST(Tags, GetTagFindsTheFirstOccurrenceWithExactCase) {
  const char* tag = "Section=Settings,Item=Password,Encrypt=True";
  EXPECT_EQ(GetTag(tag, "Section"), "Settings");
  EXPECT_EQ(GetTag(tag, "Item"), "Password");
  EXPECT_EQ(GetTag(tag, "Encrypt"), "True");
  EXPECT_EQ(GetTag(tag, "encrypt"), "");
  // The name is looked up as plain text, so "Item" already matches inside "SubItem". An item whose
  // name ends in another item's name therefore has to come after it in a tag.
  EXPECT_EQ(GetTag("SubItem=x,Item=y", "Item"), "x");
  // Blanks are trimmed both from the name asked for and from the value found.
  EXPECT_EQ(GetTag("  Item=z  ", " Item "), "z");
}

// Members are built in the order they are declared, so ui has to stay above app, whose constructor
// takes it. A test creates its IsolatedEnv before any App, because the settings store is opened
// during construction. The index operator dereferences the control it finds without a check, so
// the name must exist.
struct App {
  ConsoleUi ui;
  Postvane app{SettingsStore::ForCurrentUser(), ui};
  App() { app.UsePlainControls(); }
  BoundControl& operator[](const char* name) { return *app.Control(name); }
};

TEST(Tags, SaveAndLoadKeepTheSectionsApartAndScrambleThePassword) {
  IsolatedEnv env;
  {
    // The inner block ends this App before the file is read and before b is built, so b can only
    // get the values from the store.
    App a;
    a["txtHost"].SetText("mail.example.test");
    a["txtPassword"].SetText("s3cret pass");
    a["chkUseSSL"].SetChecked(true);
    a["optAppend"].SetChecked(true);
    // This box is filled to show that saving one section leaves fields of other sections out: no
    // FromEmail entry may appear in the file, and b's box must stay empty.
    a["txtFrom"].SetText("not saved@x.test");
    a.app.SaveFields("Settings");
  }
  std::string path = env / "config/Orbiston/Postvane.ini";
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string file = ReadFile(path);
  EXPECT_EQ(file.find("s3cret"), std::string::npos);
  EXPECT_NE(file.find("Password=" + Encrypt("s3cret pass", "", kDefaultScramblingKey)),
            std::string::npos);
  EXPECT_EQ(file.find("FromEmail"), std::string::npos);
  EXPECT_NE(file.find("UseSSL=True"), std::string::npos);
  EXPECT_NE(file.find("DebugOverwrite=False"), std::string::npos);

  App b;
  // Starting from the opposite choice makes the load prove that it moves the selection to
  // optAppend, instead of merely finding it there.
  b["optOverwrite"].SetChecked(true);
  b.app.LoadFields("settings");  // section names ignore letter case
  EXPECT_EQ(b["txtHost"].Text(), "mail.example.test");
  EXPECT_EQ(b["txtPassword"].Text(), "s3cret pass");
  EXPECT_TRUE(b["chkUseSSL"].Checked());
  EXPECT_TRUE(b["optAppend"].Checked());
  EXPECT_FALSE(b["optOverwrite"].Checked());
  EXPECT_EQ(b["txtFrom"].Text(), "");
}

TEST(Tags, CheckBoxesAreCheckedOnlyByExactTrueAndNeverCleared) {
  IsolatedEnv env;
  SettingsStore store = SettingsStore::ForCurrentUser();
  // The lower-case "true" must not check its box, and the stored "False" must not clear the one
  // that is checked before loading.
  store.Write("Settings", "UseSSL", "true");
  store.Write("Settings", "SMTPAuth", "False");
  App a;
  a["chkSMTPAuth"].SetChecked(true);
  a.app.LoadFields("Settings");
  EXPECT_FALSE(a["chkUseSSL"].Checked());
  EXPECT_TRUE(a["chkSMTPAuth"].Checked());
}

// Text boxes differ from check boxes here: a missing entry overwrites the old text with an empty
// one.
TEST(Tags, LoadingAnEmptyTestSectionEmptiesTheBoxes) {
  IsolatedEnv env;
  App a;
  a["txtSubject"].SetText("old");
  a["txtMessage"].SetText("sample");
  a.app.LoadFields("Test");
  EXPECT_EQ(a["txtSubject"].Text(), "");
  EXPECT_EQ(a["txtMessage"].Text(), "");
}

TEST(Tags, MultiLineValuesSurviveTheStore) {
  IsolatedEnv env;
  App a;
  // The text holds real CR LF pairs as well as a literal backslash followed by n. Any escaping in
  // the store must keep the two apart and must also preserve the final line break.
  a["txtMessage"].SetText("line one\r\nline two\\n\r\n");
  a.app.SaveFields("Test");
  App b;
  b.app.LoadFields("Test");
  EXPECT_EQ(b["txtMessage"].Text(), "line one\r\nline two\\n\r\n");
}

TEST(Tags, TheScramblingKeyIsASetting) {
  IsolatedEnv env;
  SettingsStore::ForCurrentUser().Write("Security", "ScramblingKey", std::string(44, '!'));
  App a;
  EXPECT_EQ(a.app.Encrypt("abc"), "dcb");
}

TEST(CommandLine, FormsAndTheirParts) {
  struct Case {
    const char* text;
    bool usage, debug, ask;
    const char* debug_file;
    const char* command_file;
  };
  // A path that starts with a slash is not taken for a switch. After "/d=" the debug file may
  // contain blanks, and without a second path the command file stays empty. "/d" followed directly
  // by other text drops one character, which turns "C:/jobs/a.ini" into ":/jobs/a.ini".
  const Case cases[] = {
      {"", false, false, false, "", ""},
      {"/?", true, false, false, "", "/?"},
      {"/?anything", true, false, false, "", "/?anything"},
      {"/tmp/jobs/a.ini", false, false, false, "", "/tmp/jobs/a.ini"},
      {"/tmp/my jobs/a.ini", false, false, false, "", "/tmp/my jobs/a.ini"},
      {"/d /tmp/jobs/a.ini", false, true, false, "", "/tmp/jobs/a.ini"},
      {"/D /tmp/jobs/a.ini", false, true, false, "", "/tmp/jobs/a.ini"},
      {"/d=/tmp/log files/m.log /tmp/jobs/a.ini", false, true, false, "/tmp/log files/m.log",
       "/tmp/jobs/a.ini"},
      {"/d=/tmp/logs/m.log", false, true, false, "/tmp/logs/m.log", ""},
      {"/dC:/jobs/a.ini", false, true, false, "", ":/jobs/a.ini"},
      {"/d=? /tmp/jobs/a.ini", false, true, true, "", "/tmp/jobs/a.ini"},
      {"/D=?  /tmp/jobs/a.ini ", false, true, true, "", "/tmp/jobs/a.ini"},
  };
  for (const Case& c : cases) {
    StartOptions o = ParseCommandLine(c.text);
    EXPECT_EQ(o.usage, c.usage) << c.text;
    // Once usage is requested the other parts are not compared, so their values in those rows have
    // no effect.
    if (c.usage)
      continue;
    EXPECT_EQ(o.debug, c.debug) << c.text;
    EXPECT_EQ(o.ask_debug_file, c.ask) << c.text;
    EXPECT_EQ(o.debug_file, c.debug_file) << c.text;
    EXPECT_EQ(o.command_file, c.command_file) << c.text;
  }
}

TEST(CommandLine, UsageTextHasFifteenLinesWithTheProgramName) {
  std::string text = UsageText();
  EXPECT_EQ(text.rfind("Run using the following command: \r\n\r\n  Postvane CommandFile", 0), 0u);
  // Counting starts at one because the last line has no line end: 14 separators make 15 lines.
  size_t lines = 1;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
    ++lines;
  EXPECT_EQ(lines, 15u);
  EXPECT_NE(text.find("  Postvane /d=? CommandFile\r\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.rfind("\r\n")), "\r\n    **Filenames may not contain spaces**");
}

TEST(DebugLog, AddDateToNameTakesTheLastDotAfterTheFirstCharacter) {
  // The last dot of the whole path counts, even when it lies in a directory name as in "/a.b/log".
  // A dot in first position does not count, so ".log" gets the date at its end.
  const std::pair<const char*, const char*> cases[] = {
      {"/logs/mail.log", "/logs/mail_20261214.log"},
      {"maillog", "maillog_20261214"},
      {".log", ".log_20261214"},
      {"/a.b/log", "/a_20261214.b/log"},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(Postvane::AddDateToName(name, "20261214"), expected);
}

TEST(DebugLog, DefaultFileLiesBesideTheCommandFileAndLinesAreClean) {
  IsolatedEnv env;
  App a;
  // The test writes no a.ini, so a successful Load says nothing about whether the command file
  // exists; only its path is needed here.
  ASSERT_TRUE(a.app.Load("/d " + (env / "a.ini")));
  EXPECT_EQ(a.app.debug_file(), env / "Postvane.log");
  a.app.PrintToDebugFile(false, "  two\r\nlines\tand\x7f more  ", {"x", "y"});
  a.app.PrintToDebugFile(true, "detail line");
  std::string log = ReadFile(env / "Postvane.log");
  // CR, LF, tab and the 0x7f character each become one blank, hence two blanks after "two" and
  // after "and". Outer blanks are trimmed, and the extra fields follow separated by real tabs.
  std::regex line(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d - two  lines and  more\tx\ty\r\n)");
  EXPECT_TRUE(std::regex_search(log, line)) << log;
  EXPECT_EQ(log.find("detail line"), std::string::npos);
  EXPECT_NE(log.find("Open '" + (env / "Postvane.log") + "' in append mode for debug log"),
            std::string::npos);
}

TEST(DebugLog, StoredOptionsPickOverwriteDetailAndDate) {
  IsolatedEnv env;
  SettingsStore store = SettingsStore::ForCurrentUser();
  store.Write("Settings", "Debug", "True");
  store.Write("Settings", "DebugDetail", "True");
  store.Write("Settings", "DebugOverwrite", "True");
  store.Write("Settings", "DebugAddDate", "True");
  store.Write("Settings", "DebugFile", env / "mail.log");
  std::string dated = env / ("mail_" + Postvane::Today() + ".log");
  // The earlier content goes under the dated name, because that is the file Load must open; its
  // disappearance proves overwriting.
  WriteFile(dated, "old run\r\n");
  App a;
  ASSERT_TRUE(a.app.Load(env / "a.ini"));
  EXPECT_TRUE(a.app.debug());
  EXPECT_EQ(a.app.debug_file(), dated);
  a.app.PrintToDebugFile(true, "detail line");
  std::string log = ReadFile(dated);
  EXPECT_EQ(log.find("old run"), std::string::npos);
  EXPECT_NE(log.find("overwrite mode"), std::string::npos);
  EXPECT_NE(log.find("detail line"), std::string::npos);
}

// Load alone must not create the log either, since the file would then exist even though the later
// call wrote nothing.
TEST(DebugLog, WithoutDebugNothingIsWritten) {
  IsolatedEnv env;
  App a;
  ASSERT_TRUE(a.app.Load(env / "a.ini"));
  EXPECT_FALSE(a.app.debug());
  a.app.PrintToDebugFile(false, "anything");
  EXPECT_FALSE(std::filesystem::exists(env / "Postvane.log"));
}

}  // namespace
}  // namespace postvane
