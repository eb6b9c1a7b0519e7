/*
 * Runs the telquin-reg program through a shell and checks its exit code, its output and what it
 * left in the store, then feeds registry file text straight to ParseRegFile. The program inherits
 * TELQUIN_REGISTRY from the test, so both work on one store: a test can write with the tool and
 * read with the library, or the reverse. The expected exit codes are 0 for success, 1 for a key or
 * value that is not there and 2 for input that cannot be used.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "reg_file.h"
#include "registry_store.h"
#include "settings.h"
#include "test_env.h"

namespace telquin {
namespace {

using namespace std::string_literals;

// An exit_code of -1 means that the command could not be started or did not end normally, so it
// matches none of the codes the tests expect.
struct ToolRun {
  int exit_code = -1;
  std::string out;
};

// Runs telquin-reg with the arguments (shell-quoted here) on the test's store.
ToolRun RegTool(const std::string& arguments) {
  // Error messages are folded into the same stream, so a test finds them in out. The arguments
  // pass through the shell, so callers quote backslashes and spaces themselves.
  std::string command = test::BinDir() + "/telquin-reg " + arguments + " 2>&1";
  ToolRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return run;
  char buffer[4096];
  size_t got;
  // Reads up to the end of the stream before pclose, because a long export could fill the pipe and
  // block the program. Taking the byte count from fread also keeps any NULs in the output.
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    run.out.append(buffer, got);
  int status = pclose(pipe);
  // pclose gives a wait status, not an exit code, so it has to be unpacked; death by a signal
  // becomes -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The single quotes are part of the text: they keep the shell from touching the backslashes. The
// root has its long name here, where other calls use HKLM.
const char* kRunInfo = "'HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbiston\\Telquin\\RunInfo'";

// Goes both ways between tool and library, then follows each type from its argument through the
// stored bytes to the text that get prints.
TEST(TelquinReg, SetAndGetWhatTheProgramsRead) {
  test::IsolatedEnv env;
  EXPECT_EQ(RegTool("set 'HKLM\\SOFTWARE\\Orbiston\\Telquin\\RunInfo' 'Run Directory' /srv/fax")
                .exit_code,
            0);
  EXPECT_EQ(ReadSetting("RunInfo", "Run Directory", ""), "/srv/fax");
  // Asks under the long root name and in lower case for a value that was set as HKLM and 'Run
  // Directory'.
  ToolRun get = RegTool(std::string("get ") + kRunInfo + " 'run directory'");
  EXPECT_EQ(get.exit_code, 0);
  EXPECT_EQ(get.out, "/srv/fax\n");

  // Stored exactly as given: another tool's " True" must stay as it is.
  EXPECT_EQ(RegTool("set 'HKLM\\SOFTWARE\\Orbiston\\Telquin\\Control' StopTimer ' True'").exit_code,
            0);
  LoadSettings();
  // Had the tool trimmed the text as WriteSetting does, it would be "True" and the flag would be
  // set.
  EXPECT_FALSE(Settings().stopped);

  struct Case {
    const char* type;
    const char* value;
    int32_t stored_type;
    // The exact bytes expected in the store. DWORDs are little-endian, so 10 is 0a 00 00 00 and -2
    // is fe ff ff ff. For REG_MULTI_SZ the two typed characters \0 separate the strings: a\0b c
    // becomes "a", NUL, "b c", NUL and a closing NUL, and get prints one string per line.
    std::string data;
    const char* shown;
  } cases[] = {{"REG_DWORD", "10", kRegDwordType, "\x0a\0\0\0"s, "10\n"},
               {"REG_DWORD", "0xffffffff", kRegDwordType, "\xff\xff\xff\xff", "-1\n"},
               {"REG_DWORD", "-2", kRegDwordType, "\xfe\xff\xff\xff", "-2\n"},
               {"REG_EXPAND_SZ", "%HOME%/x", kRegExpandSz, "%HOME%/x\0"s, "%HOME%/x\n"},
               {"REG_MULTI_SZ", "a\\0b c", kRegMultiSz, "a\0b c\0\0"s, "a\nb c\n"},
               {"REG_SZ", "", kRegSz, "\0"s, "\n"}};
  for (const Case& c : cases) {
    // The quotes around the value matter for the empty string, which would otherwise vanish from
    // the command line and leave set without a VALUE.
    ToolRun set = RegTool(std::string("set ") + kRunInfo + " V '" + c.value + "' --type " + c.type);
    ASSERT_EQ(set.exit_code, 0) << set.out;
    auto raw = RegGetRaw(RegRoot::kLocalMachine, "SOFTWARE\\Orbiston\\Telquin\\RunInfo", "V");
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->type, c.stored_type) << c.value;
    EXPECT_EQ(raw->data, c.data) << c.value;
    EXPECT_EQ(RegTool(std::string("get ") + kRunInfo + " V").out, c.shown) << c.value;
  }
}

// Scripts can rely on the exit code to tell something absent (1) from a wrong call (2). 4294967296
// is 2 to the power 32, one more than a DWORD can hold.
TEST(TelquinReg, AbsentValuesAndBadInputAreToldApart) {
  test::IsolatedEnv env;
  struct Case {
    const char* arguments;
    int exit_code;
    const char* message;
  } cases[] = {
      {"get 'HKLM\\SOFTWARE\\Orbiston\\Telquin\\RunInfo' FaxID", 1, "no value \"FaxID\""},
      {"delete 'HKLM\\SOFTWARE\\Orbiston\\Telquin\\RunInfo' FaxID", 1, "no value \"FaxID\""},
      {"export 'HKLM\\SOFTWARE\\Nowhere'", 1, "no key"},
      {"get 'HKEY_CURRENT_USER\\Software' X", 2, "unknown root \"HKEY_CURRENT_USER\""},
      {"set 'HKLM\\SOFTWARE\\T' N abc --type REG_DWORD", 2, "\"abc\" is no REG_DWORD"},
      {"set 'HKLM\\SOFTWARE\\T' N 4294967296 --type REG_DWORD", 2, "is no REG_DWORD"},
      {"set 'HKLM\\SOFTWARE\\T' N 1 --type REG_BINARY", 2, "unknown type \"REG_BINARY\""},
      {"set 'HKLM\\SOFTWARE\\T' N", 2, "set needs KEY, NAME and VALUE"},
      {"frobnicate", 2, "unknown command \"frobnicate\""},
      {"", 2, "a command is needed"},
      {"import /nonexistent/file.reg", 2, "cannot open /nonexistent/file.reg"},
  };
  for (const Case& c : cases) {
    ToolRun run = RegTool(c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.arguments << "\n" << run.out;
    EXPECT_NE(run.out.find(c.message), std::string::npos) << c.arguments << "\n" << run.out;
  }
  // The rejected set commands above all name this key, so they must fail before creating it.
  EXPECT_FALSE(RegKeyExists(RegRoot::kLocalMachine, "SOFTWARE\\T"));
  // Asking for help is a success, while giving no command at all ends with 2.
  ToolRun help = RegTool("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("telquin-reg export [KEY]"), std::string::npos);
}

// The key and name are given in lower case. The second value in the same key must survive, so the
// delete takes neither the key nor its other values.
TEST(TelquinReg, DeleteRemovesOneValue) {
  test::IsolatedEnv env;
  WriteSetting("Control", "StopTimer", true);
  WriteSetting("Control", "ShowDate", true);
  EXPECT_EQ(RegTool("delete 'hklm\\software\\orbiston\\telquin\\control' stoptimer").exit_code, 0);
  EXPECT_EQ(ReadSetting("Control", "StopTimer", "absent"), "absent");
  EXPECT_EQ(ReadSetting("Control", "ShowDate", "absent"), "True");
}

// Everything the store can hold survives export and import into a new store.
TEST(TelquinReg, ExportThenImportRebuildsTheStore) {
  test::IsolatedEnv env;
  std::string long_binary;
  // The cast wraps after 255, so the data runs through all 256 byte values and then repeats 0 to
  // 43.
  for (int i = 0; i < 300; ++i)
    long_binary += static_cast<char>(i);
  // Besides ordinary values the table has awkward ones: an unnamed value, quotes and backslashes
  // in a name, a NUL or line break within a string, a string without its NUL and a DWORD of one
  // byte. Type and bytes must come back exactly, even where they do not fit each other.
  struct Value {
    const char* key;
    std::string name;
    int32_t type;
    std::string data;
  } values[] = {
      {"SOFTWARE\\Orbiston\\Telquin\\Defaults", "Font", kRegSz, "Lucida Console\0"s},
      {"SOFTWARE\\Orbiston\\Telquin\\Defaults", "Empty", kRegSz, "\0"s},
      {"SOFTWARE\\Orbiston\\Telquin\\Defaults", "", kRegSz, "default value\0"s},
      {"SOFTWARE\\Orbiston\\Telquin\\Defaults", "Quote \"and\\ back", kRegSz, "C:\\path \"q\"\0"s},
      {"SOFTWARE\\Orbiston\\Telquin\\Defaults", "Nul", kRegSz, "ab\0cd\0"s},
      {"SOFTWARE\\Orbiston\\Telquin\\Defaults", "Lines", kRegSz, "a\r\nb\0"s},
      {"SOFTWARE\\Orbiston\\Telquin\\Defaults", "Bare", kRegSz, "no nul"},
      {"SOFTWARE\\Orbiston\\Telquin\\Control", "N", kRegDwordType, "\x0a\0\0\0"s},
      {"SOFTWARE\\Orbiston\\Telquin\\Control", "Short", kRegDwordType, "\x01"},
      {"SOFTWARE\\Orbiston\\Telquin\\Control", "Exp", kRegExpandSz, "%X%\0"s},
      {"SOFTWARE\\Orbiston\\Telquin\\Control", "Multi", kRegMultiSz, "a\0b\0\0"s},
      {"SOFTWARE\\Orbiston\\Telquin\\Control", "Bin", kRegBinary, long_binary},
      {"SOFTWARE\\Orbiston\\Telquin\\Control", "Q", 11, "\x01\x02\x03\x04\0\0\0\0"s},
      {"SOFTWARE\\Orbiston\\Telquin\\Control", "None", 0, ""},
      {"SYSTEM\\CurrentControlSet\\Services\\Telquin", "Description", kRegSz,
       "Send Faxes for Orbiston Programs\0"s}};
  for (const Value& v : values)
    ASSERT_TRUE(RegSetRaw(RegRoot::kLocalMachine, v.key, v.name, v.type, v.data));
  // A key without values, which the export must carry as well or the key counts compared below
  // would differ.
  ASSERT_TRUE(RegCreateKey(RegRoot::kLocalMachine, "SOFTWARE\\Orbiston\\Telquin\\SavedSettings"));
  // The empty path lists the whole root. This is the picture that the second store has to match.
  auto before = RegListTree(RegRoot::kLocalMachine, "");
  ASSERT_TRUE(before.has_value());

  ToolRun exported = RegTool("export");
  ASSERT_EQ(exported.exit_code, 0) << exported.out;
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(exported.out.rfind("Windows Registry Editor Version 5.00\n\n", 0), 0u);
  // Bin follows the key line directly although N was stored before it, so the export does not keep
  // the order of writing.
  EXPECT_NE(exported.out.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbiston\\Telquin\\Control]\n"
                              "\"Bin\"=hex:00,01,02"),
            std::string::npos);
  // A DWORD is written as its number in eight hex digits, not as its bytes: 0a 00 00 00 appears as
  // 0000000a.
  EXPECT_NE(exported.out.find("\"N\"=dword:0000000a\n"), std::string::npos);
  EXPECT_NE(exported.out.find("\"Quote \\\"and\\\\ back\"=\"C:\\\\path \\\"q\\\"\"\n"),
            std::string::npos);
  // The value with an empty name is written as @ without quotes.
  EXPECT_NE(exported.out.find("@=\"default value\"\n"), std::string::npos);
  test::WriteFile(env / "all.reg", exported.out);

  // From here on both this process and the tool use a new store, so what is found there can come
  // only from the import.
  setenv("TELQUIN_REGISTRY", (env / "second.db").c_str(), 1);
  ToolRun imported = RegTool("import '" + (env / "all.reg") + "'");
  ASSERT_EQ(imported.exit_code, 0) << imported.out;
  auto after = RegListTree(RegRoot::kLocalMachine, "");
  ASSERT_TRUE(after.has_value());
  // Checked before the loop, which indexes both lists together. Keys and values are compared by
  // position, so their order has to agree too.
  ASSERT_EQ(after->size(), before->size());
  for (size_t k = 0; k < before->size(); ++k) {
    EXPECT_EQ((*after)[k].path, (*before)[k].path);
    ASSERT_EQ((*after)[k].values.size(), (*before)[k].values.size()) << (*before)[k].path;
    for (size_t v = 0; v < (*before)[k].values.size(); ++v) {
      const RegRawValue& a = (*after)[k].values[v];
      const RegRawValue& b = (*before)[k].values[v];
      EXPECT_EQ(a.name, b.name);
      EXPECT_EQ(a.type, b.type) << b.name;
      EXPECT_EQ(a.data, b.data) << b.name;
    }
  }
  // Exporting one key gives that key and what lies below it, nothing else.
  ToolRun one = RegTool("export 'HKLM\\SOFTWARE\\Orbiston\\Telquin\\Control'");
  // Defaults is a sibling of Control. This export reads the second store, so it also shows the
  // imported data.
  EXPECT_EQ(one.out.find("Defaults"), std::string::npos);
  // The 2 is the type number of REG_EXPAND_SZ, and the bytes are "%X%" with its NUL: 25, 58, 25,
  // 00.
  EXPECT_NE(one.out.find("\"Exp\"=hex(2):25,58,25,00\n"), std::string::npos);
}

// The file has a good value before the bad one. FaxID must stay absent, so nothing may be written
// until the whole file has been parsed.
TEST(TelquinReg, ImportIsAllOrNothing) {
  test::IsolatedEnv env;
  test::WriteFile(env / "bad.reg",
                  "Windows Registry Editor Version 5.00\r\n\r\n"
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbiston\\Telquin\\RunInfo]\r\n"
                  "\"FaxID\"=\"555\"\r\n"
                  "\"FaxInitString\"=dword:123456789\r\n");
  ToolRun run = RegTool("import '" + (env / "bad.reg") + "'");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.out.find("line 5: dword: needs 1 to 8 hex digits"), std::string::npos) << run.out;
  EXPECT_EQ(ReadSetting("RunInfo", "FaxID", "absent"), "absent");
}

// The forms a hand-written or Windows-written file may take.
TEST(RegFile, ParsesTheFormsWindowsWrites) {
  std::string error;
  struct Case {
    std::string text;
    // The changes in file order. A key line gives a change of its own before those of its values,
    // so [HKLM\A] with one value makes two. In the second file the root is in lower case, the
    // key's trailing backslash is dropped, and the hex bytes continue over a line break. A minus
    // after the equals sign deletes a value; one before the root deletes a tree.
    std::vector<RegChange> expected;
  } cases[] = {
      {"REGEDIT4\n[HKLM\\A]\n\"x\"=\"1\"\n",
       {{RegChange::kCreateKey, RegRoot::kLocalMachine, "A", "", kRegSz, ""},
        {RegChange::kSetValue, RegRoot::kLocalMachine, "A", "x", kRegSz, "1\0"s}}},
      {"Windows Registry Editor Version 5.00\r\n; comment\r\n[hkey_local_machine\\A\\]\r\n"
       "\"b\"=hex(7):61,00,\\\r\n  62,00,00\r\n\"c\"=-\r\n[-HKLM\\A\\B]\r\n",
       {{RegChange::kCreateKey, RegRoot::kLocalMachine, "A", "", kRegSz, ""},
        {RegChange::kSetValue, RegRoot::kLocalMachine, "A", "b", kRegMultiSz, "a\0b\0\0"s},
        {RegChange::kDeleteValue, RegRoot::kLocalMachine, "A", "c", kRegSz, ""},
        {RegChange::kDeleteTree, RegRoot::kLocalMachine, "A\\B", "", kRegSz, ""}}},
  };
  // Windows writes .reg files as UTF-16 with its byte-order mark.
  std::string utf8 = "Windows Registry Editor Version 5.00\r\n[HKLM\\A]\r\n\"n\"=\"v\xc3\xa9\"\r\n";
  // The byte-order mark of little-endian UTF-16, which tells the parser how to read the rest.
  std::string wide = "\xff\xfe";
  // These characters are all ASCII, so each becomes its own byte followed by a zero byte.
  for (char c : std::string("Windows Registry Editor Version 5.00\r\n[HKLM\\A]\r\n\"n\"=\"v")) {
    wide += c;
    wide += '\0';
  }
  // The accented letter is e9 00 here but c3 a9 in the UTF-8 text. The closing quote, CR and LF
  // follow, each with its zero byte.
  wide += "\xe9\0\"\0\r\0\n\0"s;
  for (const Case& c : cases) {
    auto changes = ParseRegFile(c.text, &error);
    ASSERT_TRUE(changes.has_value()) << error;
    ASSERT_EQ(changes->size(), c.expected.size()) << c.text;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ((*changes)[i].action, c.expected[i].action) << i;
      EXPECT_EQ((*changes)[i].key_path, c.expected[i].key_path) << i;
      EXPECT_EQ((*changes)[i].value_name, c.expected[i].value_name) << i;
      EXPECT_EQ((*changes)[i].type, c.expected[i].type) << i;
      EXPECT_EQ((*changes)[i].data, c.expected[i].data) << i;
    }
  }
  auto from_wide = ParseRegFile(wide, &error);
  auto from_utf8 = ParseRegFile(utf8, &error);
  ASSERT_TRUE(from_wide.has_value() && from_utf8.has_value()) << error;
  ASSERT_EQ(from_wide->size(), 2u);
  // Entry 0 creates the key and entry 1 sets the value. Equal data means that both encodings end
  // in the same stored bytes.
  EXPECT_EQ((*from_wide)[1].data, (*from_utf8)[1].data);

  // Each text breaks one rule, and the message starts with the line where it was noticed, except
  // for the empty file, which has no line to name.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {{"", "empty file"},
             {"[HKLM\\A]\n", "line 1: not a registry file"},
             {"REGEDIT4\n\"x\"=\"1\"\n", "line 2: value outside a key"},
             {"REGEDIT4\n[HKCU\\A]\n", "line 2: unknown root \"HKCU\""},
             {"REGEDIT4\n[HKLM\\A\n", "line 2: key line without a closing ']'"},
             {"REGEDIT4\n[HKLM\\A]\n\"x\"=\"1\n", "line 3: unterminated"},
             {"REGEDIT4\n[HKLM\\A]\n\"x\"=hex:1,zz\n", "line 3: malformed hex bytes"},
             {"REGEDIT4\n[HKLM\\A]\nx=1\n", "line 3: a value line must start"}};
  for (const Bad& b : bad) {
    EXPECT_FALSE(ParseRegFile(b.text, &error).has_value()) << b.text;
    // Only the start of the message is compared, so the parser may add detail after it.
    EXPECT_EQ(error.rfind(b.error, 0), 0u) << b.text << " gave " << error;
  }
}

}  // namespace
}  // namespace telquin
