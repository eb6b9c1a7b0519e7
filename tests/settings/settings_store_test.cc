/*
 * Checks that typed values written through the settings layer or planted as raw registry bytes
 * come back from the same store as the expected text, flags and defaults. The store's location
 * comes from TELQUIN_REGISTRY, so tests set up an environment before touching it and some repoint
 * the variable halfway. LoadSettings copies the stored values into the one object that Settings()
 * refers to, which outlives a test, so a test calls LoadSettings before it judges those fields.
 * The last test forks two writers on one store and counts what survives.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app_error.h"
#include "registry_store.h"
#include "settings.h"
#include "test_env.h"

namespace telquin {
namespace {

using namespace std::string_literals;

// False stands for any failure of stat, such as a parent folder that cannot be entered, not just
// for an absent file.
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Gives the stored type and bytes undecoded, so a test can see the terminating NUL and the type
// that ReadSetting hides.
std::optional<RegRawValue> Raw(const std::string& section, const std::string& name) {
  return RegGetRaw(RegRoot::kLocalMachine, ProductKeyPath(section), name);
}

TEST(Settings, ProductKeyComesFromTheProgramOrTheBuiltInNames) {
  EXPECT_EQ(ProductKeyPath("RunInfo"), "SOFTWARE\\Orbiston\\Telquin\\RunInfo");
}

// Defaults must come from the load itself, and looking for values must leave no store file behind.
TEST(Settings, EmptyStoreGivesEveryDefaultAndCreatesNothing) {
  test::IsolatedEnv env;
  // Every field starts with a wrong value, so one that LoadSettings left untouched would show up
  // as "x" or true.
  Settings() = CurrentSettings{"x", "x", "x", "x", "x", "x", "x", "x", "x", true, true};
  LoadSettings();
  const CurrentSettings& s = Settings();
  struct Case {
    // A reference into the live settings object, not a copy. The table is therefore built after
    // LoadSettings and read before anything else changes the object.
    const std::string& field;
    const char* expected;
  } cases[] = {{s.left_margin, ".25"}, {s.top_margin, ".5"}, {s.cpi, "9.5"},
               {s.wide_cpi, "16"},     {s.lpi, "6"},         {s.font, "Lucida Console"},
               {s.run_directory, ""},  {s.fax_id, ""},       {s.fax_init_string, ""}};
  for (const Case& c : cases)
    EXPECT_EQ(c.field, c.expected);
  EXPECT_FALSE(s.stopped);
  EXPECT_FALSE(s.detailed_logging);
  EXPECT_FALSE(Exists(RegistryPath())) << "reading must not create the store";
  EXPECT_FALSE(RegValueExists(RegRoot::kLocalMachine, ProductKeyPath("Defaults"), "Font"));
  EXPECT_EQ(ReadSetting("SavedSettings", "Rows", "58"), "58");
}

// The numbers and the font differ from the defaults, and no two texts are alike except the two
// flags. A field that fell back to its default or was read from another field's name would fail.
TEST(Settings, LoadSettingsReadsEveryStoredValue) {
  test::IsolatedEnv env;
  struct Case {
    const char* section;
    const char* name;
    const char* value;
  } cases[] = {{"Defaults", "Left Margin", "1"},
               {"Defaults", "Top Margin", "2"},
               {"Defaults", "CPI", "10"},
               {"Defaults", "WideCPI", "17"},
               {"Defaults", "LPI", "8"},
               {"Defaults", "Font", "Courier New"},
               {"RunInfo", "Run Directory", "/srv/fax"},
               {"RunInfo", "FaxID", "+1 555"},
               {"RunInfo", "FaxInitString", "ATZ"},
               {"Control", "StopTimer", "True"},
               {"Control", "DetailedLogging", "True"}};
  for (const Case& c : cases)
    WriteSetting(c.section, c.name, std::string(c.value));
  LoadSettings();
  const CurrentSettings& s = Settings();
  EXPECT_EQ(s.left_margin, "1");
  EXPECT_EQ(s.top_margin, "2");
  EXPECT_EQ(s.cpi, "10");
  EXPECT_EQ(s.wide_cpi, "17");
  EXPECT_EQ(s.lpi, "8");
  EXPECT_EQ(s.font, "Courier New");
  EXPECT_EQ(s.run_directory, "/srv/fax");
  EXPECT_EQ(s.fax_id, "+1 555");
  EXPECT_EQ(s.fax_init_string, "ATZ");
  EXPECT_TRUE(s.stopped);
  EXPECT_TRUE(s.detailed_logging);
}

// What a value of each stored form reads as; the default only when absent.
TEST(Settings, ReadSettingDecodesEachStoredForm) {
  test::IsolatedEnv env;
  struct Case {
    const char* what;
    int32_t type;
    // The raw bytes as stored. Data with NULs needs the s suffix: without it the conversion to
    // std::string stops at the first NUL, and "\x01\0\0\0" would become a single byte. DWORD bytes
    // are little-endian, so 78 56 34 12 is 0x12345678, or 305419896.
    std::string data;
    const char* expected;
  } cases[] = {
      {"empty string", kRegSz, "\0"s, ""},
      {"string", kRegSz, "Lucida Console\0"s, "Lucida Console"},
      {"string with a NUL inside", kRegSz, "ab\0cd\0"s, "ab"},
      {"string without its NUL", kRegSz, "abc", "abc"},
      {"string of no bytes", kRegSz, "", ""},
      {"DWORD 1", kRegDwordType, "\x01\0\0\0"s, "1"},
      {"DWORD -1", kRegDwordType, "\xff\xff\xff\xff", "-1"},
      {"DWORD 305419896", kRegDwordType, "\x78\x56\x34\x12", "305419896"},
      {"DWORD too long", kRegDwordType, "\x01\0\0\0\0\0\0\0"s, ""},
      {"REG_EXPAND_SZ", kRegExpandSz, "%TEMP%\0"s, ""},
      {"REG_MULTI_SZ", kRegMultiSz, "a\0b\0\0"s, ""},
      {"REG_BINARY", kRegBinary, "\x01\x02", ""},
      {"REG_QWORD", 11, "\x01\0\0\0\0\0\0\0"s, ""},
  };
  // The rows overwrite one value, changing its type as well as its data. The write is asserted
  // because after a failed one the read would judge the previous row's value.
  for (const Case& c : cases) {
    ASSERT_TRUE(
        RegSetRaw(RegRoot::kLocalMachine, ProductKeyPath("Defaults"), "Font", c.type, c.data))
        << c.what;
    // "DEFAULT" occurs in no row, so an unsupported type that reads as "" is told apart from a
    // value taken as absent.
    EXPECT_EQ(ReadSetting("Defaults", "Font", "DEFAULT"), c.expected) << c.what;
    EXPECT_TRUE(RegValueExists(RegRoot::kLocalMachine, ProductKeyPath("Defaults"), "Font"));
  }
}

// Text goes in and a number comes out: with kRegDword "42" is converted on writing, and the read
// yields the int32_t alternative of the variant. A value that does not exist turns into empty
// text.
TEST(Settings, RegReadValueGivesANumberForADword) {
  test::IsolatedEnv env;
  RegWriteValue(RegRoot::kLocalMachine, "SOFTWARE\\T", "N", "42", kRegDword);
  RegValue value = RegReadValue(RegRoot::kLocalMachine, "SOFTWARE\\T", "N");
  // Asserted first, since std::get throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<int32_t>(value));
  EXPECT_EQ(std::get<int32_t>(value), 42);
  EXPECT_EQ(RegValueText(value), "42");
  EXPECT_EQ(RegValueText(RegReadValue(RegRoot::kLocalMachine, "SOFTWARE\\T", "Missing")), "");
}

// Case, surrounding spaces and other usual spellings of truth all count: " True" and "-1" are both
// false.
TEST(Settings, ToBooleanTakesOnlyTheExactWordTrue) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {{"True", true}, {"False", false}, {"true", false},  {"TRUE", false},
               {"1", false},   {" True", false}, {"True ", false}, {"", false},
               {"-1", false},  {"Yes", false}};
  for (const Case& c : cases)
    EXPECT_EQ(ToBoolean(c.text), c.expected) << c.text;
}

// Follows a foreign value through the whole load: DWORD 1 reads as the text "1", which is not
// "True", so the flag is false. The first row sets the flag, so the second also proves that a new
// load clears it again.
TEST(Settings, BooleanSettingsWrittenByOtherToolsReadAsFalse) {
  test::IsolatedEnv env;
  struct Case {
    int32_t type;
    std::string data;
    bool stopped;
  } cases[] = {{kRegSz, "True\0"s, true},
               {kRegSz, "true\0"s, false},
               {kRegSz, "1\0"s, false},
               {kRegSz, " True\0"s, false},
               {kRegDwordType, "\x01\0\0\0"s, false}};
  for (const Case& c : cases) {
    RegSetRaw(RegRoot::kLocalMachine, ProductKeyPath("Control"), "StopTimer", c.type, c.data);
    LoadSettings();
    EXPECT_EQ(Settings().stopped, c.stopped) << c.data;
  }
}

// Covers the overloads for text, bool, int and long. They all end up as a kRegSz string closed by
// one NUL, so 66 is stored as the three bytes "66\0" and true as "True\0".
TEST(Settings, WriteSettingStoresTrimmedTextAsAString) {
  test::IsolatedEnv env;
  // Spaces go from both ends, while the one between the words stays.
  WriteSetting("Defaults", "Font", std::string("  Lucida Console  "));
  WriteSetting("RunInfo", "ShowBanner", true);
  WriteSetting("RunInfo", "RestartServer", false);
  WriteSetting("SavedSettings", "Overlay", "form.fxo");  // a literal must not pick bool
  WriteSetting("SavedSettings", "Rows", 66);
  WriteSetting("SavedSettings", "Width", 12000L);
  WriteSetting("SavedSettings", "PhoneNumber", std::string("\t555 "));
  struct Case {
    const char* section;
    const char* name;
    std::string data;
  } cases[] = {
      {"Defaults", "Font", "Lucida Console\0"s},   {"RunInfo", "ShowBanner", "True\0"s},
      {"RunInfo", "RestartServer", "False\0"s},    {"SavedSettings", "Overlay", "form.fxo\0"s},
      {"SavedSettings", "Rows", "66\0"s},          {"SavedSettings", "Width", "12000\0"s},
      {"SavedSettings", "PhoneNumber", "\t555\0"s}};  // only spaces are trimmed
  for (const Case& c : cases) {
    std::optional<RegRawValue> raw = Raw(c.section, c.name);
    ASSERT_TRUE(raw.has_value()) << c.name;
    EXPECT_EQ(raw->type, kRegSz) << c.name;
    EXPECT_EQ(raw->data, c.data) << c.name;
  }
}

// Three spaces are trimmed to nothing, yet the value now exists. A reader must get "" and not the
// fallback, both through ReadSetting and through LoadSettings.
TEST(Settings, EmptyValueIsNotAbsent) {
  test::IsolatedEnv env;
  WriteSetting("Defaults", "Font", std::string("   "));
  EXPECT_EQ(ReadSetting("Defaults", "Font", "Lucida Console"), "");
  LoadSettings();
  EXPECT_EQ(Settings().font, "");
}

// Lookups ignore case, but the store keeps the spelling it was first given.
TEST(Settings, KeyPathsAndValueNamesMatchWithoutRegardToCase) {
  test::IsolatedEnv env;
  WriteSetting("runinfo", "run directory", std::string("/srv/a"));
  EXPECT_EQ(ReadSetting("RunInfo", "Run Directory", "x"), "/srv/a");
  EXPECT_TRUE(RegValueExists(RegRoot::kLocalMachine, "software\\ORBISTON\\telquin\\RUNINFO",
                             "RUN DIRECTORY"));
  // A second write under another spelling replaces the value, not adds one.
  WriteSetting("RUNINFO", "Run Directory", std::string("/srv/b"));
  // The listing includes the key it is asked for, so one entry means that "runinfo" and "RUNINFO"
  // share a single key.
  auto tree = RegListTree(RegRoot::kLocalMachine, "SOFTWARE\\Orbiston\\Telquin\\RunInfo");
  ASSERT_TRUE(tree.has_value());
  ASSERT_EQ(tree->size(), 1u);
  EXPECT_EQ(tree->front().path, "SOFTWARE\\Orbiston\\Telquin\\runinfo");  // first spelling kept
  ASSERT_EQ(tree->front().values.size(), 1u);
  EXPECT_EQ(tree->front().values[0].data, "/srv/b\0"s);
}

TEST(Settings, RegWriteValueCreatesTheKeyPathWithItsParents) {
  test::IsolatedEnv env;
  // Shows that the store starts without the product's key, so the keys found below come from the
  // write that follows.
  EXPECT_FALSE(RegKeyExists(RegRoot::kLocalMachine, "SOFTWARE\\Orbiston"));
  RegWriteValue(RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Telquin",
                "Description", "Send Faxes for Orbiston Programs", kRegString);
  // The three parents were never named in a write of their own, and one is looked up in lower
  // case.
  for (const char* key :
       {"SYSTEM", "SYSTEM\\CurrentControlSet", "system\\currentcontrolset\\services",
        "SYSTEM\\CurrentControlSet\\Services\\Telquin"})
    EXPECT_TRUE(RegKeyExists(RegRoot::kLocalMachine, key)) << key;
  EXPECT_EQ(
      RegValueText(RegReadValue(RegRoot::kLocalMachine,
                                "SYSTEM\\CurrentControlSet\\Services\\Telquin", "Description")),
      "Send Faxes for Orbiston Programs");
}

// Halves round to the even neighbour: 2.5 gives 2 but 3.5 gives 4. &H marks hexadecimal, and
// &HFFFFFFFF fills all 32 bits, which reads as -1 in a signed number.
TEST(Settings, RegWriteValueConvertsDwordsAsTheRunTimeDoes) {
  test::IsolatedEnv env;
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {{"7", 7},
               {" -12 ", -12},
               {"2.5", 2},
               {"3.5", 4},
               {"&H10", 16},
               {"&HFFFFFFFF", -1},
               {"2147483647", 2147483647}};
  for (const Case& c : cases) {
    RegWriteValue(RegRoot::kLocalMachine, "SOFTWARE\\T", "N", c.text, kRegDword);
    RegValue value = RegReadValue(RegRoot::kLocalMachine, "SOFTWARE\\T", "N");
    ASSERT_TRUE(std::holds_alternative<int32_t>(value)) << c.text;
    EXPECT_EQ(std::get<int32_t>(value), c.expected) << c.text;
  }
  // Text that is no number, including "" and "1x", is a type mismatch. A number outside int32_t is
  // an overflow: 2147483648 is one above the largest value, and "-1e20" is understood as an
  // exponent form before it is found too small.
  struct Bad {
    const char* text;
    long number;
  } bad[] = {{"abc", kTypeMismatch},
             {"", kTypeMismatch},
             {"1x", kTypeMismatch},
             {"2147483648", kOverflow},
             {"-1e20", kOverflow}};
  for (const Bad& b : bad) {
    try {
      RegWriteValue(RegRoot::kLocalMachine, "SOFTWARE\\T", "N", b.text, kRegDword);
      // Reached only when the write threw nothing, so a silently accepted value fails the test
      // too.
      ADD_FAILURE() << "no error for " << b.text;
    } catch (const AppError& e) {
      EXPECT_EQ(e.number(), b.number) << b.text;
    }
  }
  // Other kinds write nothing.
  RegWriteValue(RegRoot::kLocalMachine, "SOFTWARE\\T", "Other", "x", 2);
  // An unknown kind is ignored without an error, unlike bad text for a DWORD, which throws.
  EXPECT_FALSE(RegValueExists(RegRoot::kLocalMachine, "SOFTWARE\\T", "Other"));
}

// The variable is read anew on each call, so one process can move between stores. The test sets it
// by hand for that reason.
TEST(Settings, FollowsTheStorePathAtEveryAccess) {
  test::TempDir dir;
  setenv("TELQUIN_REGISTRY", (dir / "a.db").c_str(), 1);
  WriteSetting("Defaults", "CPI", std::string("12"));
  setenv("TELQUIN_REGISTRY", (dir / "b.db").c_str(), 1);
  // CPI is 12 in a.db, but b.db has no such value, so the default shows that the first store is no
  // longer being read.
  EXPECT_EQ(ReadSetting("Defaults", "CPI", "9.5"), "9.5");
  WriteSetting("Defaults", "CPI", std::string("14"));
  setenv("TELQUIN_REGISTRY", (dir / "a.db").c_str(), 1);
  // Still 12 and not 14: the write made in between went to b.db alone.
  EXPECT_EQ(ReadSetting("Defaults", "CPI", "9.5"), "12");
  // A store removed and made anew is not read through a stale connection.
  unlink((dir / "a.db").c_str());
  // SQLite keeps its write-ahead log and shared-memory index beside the database. They go with it,
  // so that no old log is left next to a new file of the same name.
  unlink((dir / "a.db-wal").c_str());
  unlink((dir / "a.db-shm").c_str());
  EXPECT_EQ(ReadSetting("Defaults", "CPI", "9.5"), "9.5");
  WriteSetting("Defaults", "LPI", std::string("8"));
  EXPECT_EQ(ReadSetting("Defaults", "LPI", "6"), "8");
  // The write of LPI made the store anew; the old CPI of 12 must not come back with it.
  EXPECT_EQ(ReadSetting("Defaults", "CPI", "9.5"), "9.5");
  // The environment belongs to the whole process, so later tests would otherwise inherit this
  // path.
  unsetenv("TELQUIN_REGISTRY");
}

// Two ways to fail: a path that runs through a plain file, where no store can be created, and an
// existing file that is no database. The settings layer hides both, while RegSetRaw reports them.
TEST(Settings, AStoreThatCannotBeUsedReadsDefaultsAndLosesWritesSilently) {
  test::IsolatedEnv env;
  test::WriteFile(env / "plain", "not a folder");
  std::string garbage(4096, '\x5a');
  test::WriteFile(env / "garbage.db", garbage);
  for (std::string path : {env / "plain/registry.db", env / "garbage.db"}) {
    setenv("TELQUIN_REGISTRY", path.c_str(), 1);
    // WriteSetting neither throws nor returns a result here; the loss shows only in the next read,
    // which gives the default.
    EXPECT_NO_THROW(WriteSetting("Defaults", "Font", std::string("Courier")));
    EXPECT_EQ(ReadSetting("Defaults", "Font", "Lucida Console"), "Lucida Console") << path;
    std::string error;
    EXPECT_FALSE(RegSetRaw(RegRoot::kLocalMachine, "SOFTWARE\\T", "N", kRegSz, "x\0"s, &error));
    EXPECT_NE(error.find(path), std::string::npos) << "the error names the store: " << error;
  }
  // A file that is not recognised as a store must keep its bytes, even after attempts to write to
  // it.
  EXPECT_EQ(test::ReadFile(env / "garbage.db"), garbage);
}

// Server and panel write at the same moment; neither may lose a value.
TEST(Settings, TwoProcessesWritingAtOnceLoseNothing) {
  test::IsolatedEnv env;
  WriteSetting("Control", "StopTimer", false);  // the parent holds a connection across fork
  constexpr int kWrites = 150;
  // A starting gate: the children block on reading this pipe until no process holds its write end
  // any more.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t children[2];
  for (int child = 0; child < 2; ++child) {
    children[child] = fork();
    ASSERT_GE(children[child], 0);
    if (children[child] == 0) {
      char go;
      // The child inherited a write end too. If it kept that open, its own read would never see
      // the end of the pipe and it would wait for ever.
      close(ready[1]);
      if (read(ready[0], &go, 1) != 0)
        _exit(3);  // released when the parent closes the pipe
      // Each child adds names of its own and also rewrites one Shared value over and over, so
      // inserts and updates from both processes mix.
      for (int i = 0; i < kWrites; ++i) {
        std::string name = "P" + std::to_string(child) + "-" + std::to_string(i);
        WriteSetting("Stress", name, std::to_string(i));
        WriteSetting("Stress", "Shared" + std::to_string(child), std::to_string(i));
      }
      // _exit skips the destructors and the rest of the test run, which belong to the parent; a
      // plain return would carry on with the test in the child.
      _exit(0);
    }
  }
  close(ready[0]);
  // Opens the gate. Both children must have been forked by now, and each goes on once the other
  // has closed its copy as well.
  close(ready[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto tree = RegListTree(RegRoot::kLocalMachine, ProductKeyPath("Stress"));
  ASSERT_TRUE(tree.has_value());
  ASSERT_EQ(tree->size(), 1u);
  // With 150 writes that is 302 values: 150 own names from each child plus Shared0 and Shared1.
  EXPECT_EQ(tree->front().values.size(), 2u * kWrites + 2);
  for (int child = 0; child < 2; ++child) {
    // One child writes its Shared value in order, so the last number, 149, must be the one that
    // stays.
    EXPECT_EQ(ReadSetting("Stress", "Shared" + std::to_string(child), ""),
              std::to_string(kWrites - 1));
    for (int i = 0; i < kWrites; ++i)
      ASSERT_EQ(ReadSetting("Stress", "P" + std::to_string(child) + "-" + std::to_string(i), ""),
                std::to_string(i));
  }
  // The value from before the fork is still readable in the parent after both children used the
  // store.
  EXPECT_EQ(ReadSetting("Control", "StopTimer", ""), "False");
}

}  // namespace
}  // namespace telquin
