/*
 * Checks ReadIni, which takes one key out of a file, and WriteIni, which changes one, on real
 * files in a temporary folder. Both first run through a table of small files; the write table
 * compares the whole result byte for byte, so a change to anything but the asked key shows. Later
 * tests look at the file itself: inode, mode, links, leftovers, and a reader racing a writer in a
 * child process. A read that finds nothing gives the default, and a write that cannot be done is
 * dropped without an error.
 */
#include "ini.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_env.h"

namespace telquin {
namespace {

using namespace std::string_literals;

// Names come in the order readdir gives them, without . and ..; a folder that cannot be opened
// gives an empty list, just like an empty one.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr)
    return names;
  while (dirent* entry = readdir(dir))
    if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
      names.push_back(entry->d_name);
  closedir(dir);
  return names;
}

// How business programs' job files are read: one key out of a file as written.
TEST(ReadIni, FollowsTheProfileRules) {
  test::TempDir dir;
  std::string path = dir / "JOB.FXI";
  struct Case {
    const char* what;
    // A std::string, because some files hold a NUL: the s suffix keeps the bytes after it, where a
    // plain literal would be cut.
    std::string file;
    const char* section;
    const char* key;
    // An empty value counts as missing: Job=, blanks alone, "" and a NUL at the start give the
    // default. One matching pair of quotes comes off, so " a b " keeps its inner blanks and ""x""
    // becomes "x".
    const char* expected;  // nullptr: missing, the default comes back
  } cases[] = {
      {"CR LF", "[Info]\r\nJob=Save\r\nStatus=\r\n", "Info", "Job", "Save"},
      {"LF", "[Info]\nJob=Save\n", "Info", "Job", "Save"},
      {"no final line break", "[Info]\nJob=Save", "Info", "Job", "Save"},
      {"key in other case", "[Info]\njob=Save\n", "Info", "Job", "Save"},
      {"section in other case", "[INFO]\nJob=Save\n", "info", "JOB", "Save"},
      {"value case kept", "[Info]\nJob=save\n", "Info", "Job", "save"},
      {"blanks around names and value", "  [ Info ]  \n \t Job \t= \t Save \t\n", "Info", "Job",
       "Save"},
      {"key name with a blank inside", "[Info]\nLeft Margin=.5\n", "Info", "Left Margin", ".5"},
      {"double quotes", "[Info]\nSubject=\" a b \"\n", "Info", "Subject", " a b "},
      {"single quotes", "[Info]\nSubject='x'\n", "Info", "Subject", "x"},
      {"only one pair removed", "[Info]\nSubject=\"\"x\"\"\n", "Info", "Subject", "\"x\""},
      {"unpaired quote kept", "[Info]\nSubject=\"x\n", "Info", "Subject", "\"x"},
      {"quotes around nothing", "[Info]\nSubject=\"\"\n", "Info", "Subject", nullptr},
      {"'=' inside the value", "[Info]\nSubject=a=b\n", "Info", "Subject", "a=b"},
      {"first match wins", "[Info]\nJob=Save\nJob=Send\n", "Info", "Job", "Save"},
      {"second section of the same name", "[Info]\nA=1\n[Other]\nJob=X\n[info]\nJob=Send\n", "Info",
       "Job", "Send"},
      {"comment line", "[Info]\n;Job=Send\nJob=Check\n", "Info", "Job", "Check"},
      {"only a comment", "[Info]\n; Job=Send\n", "Info", "Job", nullptr},
      {"empty value", "[Info]\nJob=\nStatus=x\n", "Info", "Job", nullptr},
      {"blank value", "[Info]\nJob=   \n", "Info", "Job", nullptr},
      {"key missing", "[Info]\nStatus=x\n", "Info", "Job", nullptr},
      {"section missing", "[Other]\nJob=Save\n", "Info", "Job", nullptr},
      {"key before any section", "Job=Save\n[Info]\n", "Info", "Job", nullptr},
      {"key of the next section", "[Info]\n[Other]\nJob=Save\n", "Info", "Job", nullptr},
      {"line without '='", "[Info]\nJob\nJob=Send\n", "Info", "Job", "Send"},
      {"NUL ends the value", "[Info]\nJob=Sa\0ve\n"s, "Info", "Job", "Sa"},
      {"NUL first", "[Info]\nJob=\0Save\n"s, "Info", "Job", nullptr},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF[Info]\nJob=Save\n", "Info", "Job", "Save"},
      {"bytes kept as they are", "[Info]\nToName=M\xfcller \xc3\xa9\n", "Info", "ToName",
       "M\xfcller \xc3\xa9"},
      {"header without ']'", "[Info\nJob=Save\n", "Info", "Job", "Save"},
      {"empty file", "", "Info", "Job", nullptr},
      {"binary garbage", "\x7f\x45LF\0\0[\xff\xfe=\n]=\r\r\n==\n[Info]]\n"s, "Info", "Job",
       nullptr},
  };
  for (const Case& c : cases) {
    test::WriteFile(path, c.file);
    bool found = c.expected == nullptr;  // must be flipped
    std::string value = ReadIni(path, c.section, c.key, "DEFAULT", &found);
    EXPECT_EQ(value, c.expected != nullptr ? c.expected : "DEFAULT") << c.what;
    EXPECT_EQ(found, c.expected != nullptr) << c.what;
  }
}

TEST(ReadIni, CutsValuesAt8191Characters) {
  test::TempDir dir;
  std::string long_value(9000, 'x');
  // Index 8190 is the 8191st character. As the last one kept it must be y; a cut one earlier or
  // later would end in x.
  long_value[8190] = 'y';
  test::WriteFile(dir / "a.foi", "[Info]\r\nSubject=" + long_value + "\r\n");
  std::string value = ReadIni(dir / "a.foi", "Info", "Subject", "");
  EXPECT_EQ(value.size(), 8191u);
  EXPECT_EQ(value.back(), 'y');
}

TEST(ReadIni, WhatIsNoReadableFileGivesTheDefault) {
  test::TempDir dir;
  mkdir((dir / "folder.FXI").c_str(), 0755);
  ASSERT_EQ(mkfifo((dir / "fifo.FXI").c_str(), 0644), 0);  // must not block the reader
  // A folder, a FIFO without a writer, a missing parent folder and an empty path must end just
  // like a missing file.
  for (std::string path : {dir / "missing.FXI", dir / "folder.FXI", dir / "fifo.FXI",
                           dir / "no/such/folder/x.FXI", std::string()}) {
    bool found = true;
    EXPECT_EQ(ReadIni(path, "Info", "Job", "D", &found), "D") << path;
    EXPECT_FALSE(found) << path;
  }
}

// How the server and the panel write keys: the rest of the file as it was.
TEST(WriteIni, ChangesOnlyTheKeyItWrites) {
  test::TempDir dir;
  std::string path = dir / "JOB.FXI";
  struct Case {
    const char* what;
    std::string before;  // "-": no file
    const char* section;
    const char* key;
    // Goes in as given, blanks and quotes included, up to the first NUL. CR and LF each become a
    // blank, so a two-line value stays on one line with two blanks in it.
    std::string value;
    // A replaced line keeps its text up to the value and loses the blanks after it. A new key goes
    // after the section's last filled line, before blank ones. Line breaks follow the file's, with
    // CR LF for a new or empty file.
    std::string after;
  } cases[] = {
      {"replace in place, CR LF kept", "; made by ERP\r\n[Info]\r\nJob=Save\r\nStatus=x\r\n",
       "Info", "Job", "", "; made by ERP\r\n[Info]\r\nJob=\r\nStatus=x\r\n"},
      {"replace, LF kept", "[Info]\nJob=Save\nToName=A\n", "Info", "Job", "Send",
       "[Info]\nJob=Send\nToName=A\n"},
      {"spelling and blanks of the line kept", "[info]\n  job = \"Save\"  \n", "Info", "Job",
       "Done", "[info]\n  job = Done\n"},
      {"first of two keys replaced", "[Info]\nJob=A\nJob=B\n", "Info", "Job", "C",
       "[Info]\nJob=C\nJob=B\n"},
      {"new key at the end of its section", "[Info]\r\nJob=Save\r\n\r\n[Other]\r\nX=1\r\n", "Info",
       "Status", "Sending", "[Info]\r\nJob=Save\r\nStatus=Sending\r\n\r\n[Other]\r\nX=1\r\n"},
      {"new key after a last line without break", "[Info]\nJob=Save", "Info", "FaxID", "12",
       "[Info]\nJob=Save\nFaxID=12\n"},
      {"new key in an empty section", "[Info]\n[Other]\n", "Info", "Job", "Save",
       "[Info]\nJob=Save\n[Other]\n"},
      {"new section at the end", "[Other]\r\nX=1", "Info", "Job", "Save",
       "[Other]\r\nX=1\r\n[Info]\r\nJob=Save\r\n"},
      {"new file", "-", "Info", "Job", "Save", "[Info]\r\nJob=Save\r\n"},
      {"empty file", "", "Info", "Job", "Save", "[Info]\r\nJob=Save\r\n"},
      {"value written as given", "[Info]\n", "Info", "Subject", "  \"a\"  ",
       "[Info]\nSubject=  \"a\"  \n"},
      {"bytes kept", "[Info]\nT=\xff\xfe\n", "Info", "N", "\xe9", "[Info]\nT=\xff\xfe\nN=\xe9\n"},
      {"line break in a value cannot add a key", "[Info]\nStatus=x\n", "Info", "Status",
       "bad\r\nJob=Send", "[Info]\nStatus=bad  Job=Send\n"},
      {"NUL ends the value", "[Info]\n", "Info", "Status", "ab\0cd"s, "[Info]\nStatus=ab\n"},
      {"comment and odd lines kept", "\xEF\xBB\xBF; x\n[Info]\ngarbage line\n\n", "Info", "Job",
       "Save", "\xEF\xBB\xBF; x\n[Info]\ngarbage line\nJob=Save\n\n"},
  };
  for (const Case& c : cases) {
    // Takes away the file of the case before, so that "-" really starts without one.
    unlink(path.c_str());
    if (c.before != "-")
      test::WriteFile(path, c.before);
    WriteIni(path, c.section, c.key, c.value);
    EXPECT_EQ(test::ReadFile(path), c.after) << c.what;
  }
}

TEST(WriteIni, WritesReadBackUnderEveryRule) {
  test::TempDir dir;
  std::string path = dir / "T.FXI";
  WriteIni(path, "Info", "ToFaxNo", "555 1234");
  WriteIni(path, "Info", "Priority", "10");
  WriteIni(path, "Info", "Overlayname", "FORM.FXO");
  WriteIni(path, "Info", "Job", "Save");
  // Written as Overlayname, found as OverlayName: case does not matter for keys or, in the next
  // line, sections.
  EXPECT_EQ(ReadIni(path, "Info", "OverlayName", ""), "FORM.FXO");
  EXPECT_EQ(ReadIni(path, "INFO", "job", ""), "Save");
  // Clearing a key keeps its line, yet it reads as missing, so the caller's default comes back.
  WriteIni(path, "Info", "Job", "");
  bool found = true;
  EXPECT_EQ(ReadIni(path, "Info", "Job", "none", &found), "none");
  EXPECT_FALSE(found);
  EXPECT_NE(test::ReadFile(path).find("Job=\r\n"), std::string::npos) << "the key stays";
}

TEST(WriteIni, RefusesNamesThatWouldWriteAnotherKey) {
  test::TempDir dir;
  std::string path = dir / "T.FXI";
  test::WriteFile(path, "[Info]\nJob=Save\n");
  // Written as they are, such names would read back as something else: Job=Send with value v gives
  // key Job with value Send=v, a line break splits the line, ] ends the section name early and ;
  // makes a comment.
  const char* bad[][2] = {{"Info", "Job=Send"}, {"Info", "Job\nX"}, {"Info", ""},
                          {"In]fo", "Job"},     {"", "Job"},        {"Info", ";Job"}};
  for (const auto& names : bad)
    WriteIni(path, names[0], names[1], "v");
  EXPECT_EQ(test::ReadFile(path), "[Info]\nJob=Save\n");
}

TEST(WriteIni, ReplacesTheFileAtomicallyKeepingModeAndLeavingNoTemporaryFile) {
  test::TempDir dir;
  std::string path = dir / "JOB.FXI";
  test::WriteFile(path, "[Info]\nJob=Save\n");
  // A mode unlike the usual 0644 or 0600 of a new file, so finding it again shows that it was
  // carried over.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  WriteIni(path, "Info", "Job", "");
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file renamed over the old one";
  // A temporary file left beside the target would show up as a second name.
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"JOB.FXI"});

  // A write into a folder that is gone is lost without harm.
  WriteIni(dir / "gone/JOB.FXI", "Info", "Job", "Save");
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"JOB.FXI"});
  // So is one aimed at a folder.
  mkdir((dir / "sub.FXI").c_str(), 0755);
  WriteIni(dir / "sub.FXI", "Info", "Job", "Save");
  struct stat sub {};
  ASSERT_EQ(stat((dir / "sub.FXI").c_str(), &sub), 0);
  EXPECT_TRUE(S_ISDIR(sub.st_mode));
}

TEST(WriteIni, WritesThroughASymbolicLink) {
  test::TempDir dir;
  test::WriteFile(dir / "real.FXI", "[Info]\nJob=Save\n");
  // The target is relative, so it counts from the link's own folder, not from the working
  // directory.
  ASSERT_EQ(symlink("real.FXI", (dir / "link.FXI").c_str()), 0);
  WriteIni(dir / "link.FXI", "Info", "Job", "Send");
  struct stat link {};
  // lstat looks at the link itself. Renaming a new file over the link's path would turn it into a
  // plain file and leave real.FXI with the old value.
  ASSERT_EQ(lstat((dir / "link.FXI").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(test::ReadFile(dir / "real.FXI"), "[Info]\nJob=Send\n");
}

// A reader racing a writer sees the old file or the new one, never a part.
TEST(WriteIni, AReaderNeverSeesAHalfWrittenFile) {
  test::TempDir dir;
  std::string path = dir / "JOB.FXI";
  // Big enough that a writer in place would be caught between two writes.
  std::string padding;
  for (int i = 0; i < 2000; ++i)
    padding += "Line" + std::to_string(i) + "=" + std::string(20, 'p') + "\n";
  // About 59 KB. Job stands after the padding, so a file read while cut short would lack it.
  test::WriteFile(path, "[Info]\n" + padding + "Job=Save\nStatus=0\n");
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int i = 1; i <= 200; ++i)
      WriteIni(path, "Info", "Status", std::to_string(i));
    // _exit ends the child here, before it can run on into the parent's half of the test, and
    // without flushing output buffers copied by fork.
    _exit(0);
  }
  int torn = 0;
  int reads = 0;
  int status = 0;
  // waitpid gives 0 while the child runs, then reaps it and fills status. The read count bounds
  // the loop.
  while (waitpid(writer, &status, WNOHANG) == 0 && reads < 200000) {
    ++reads;
    if (ReadIni(path, "Info", "Job", "") != "Save" ||
        ReadIni(path, "Info", "Line1999", "").size() != 20)
      ++torn;
  }
  // At the read limit the child may still be running; without this wait the checks below could
  // come before its last write.
  if (reads >= 200000)
    waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(ReadIni(path, "Info", "Status", ""), "200");
}

}  // namespace
}  // namespace telquin
