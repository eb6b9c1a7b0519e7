/*
 * Runs the log viewer as a separate process and also calls its formatting and follow code
 * directly, checking both against small logs made for the purpose. Those logs come either from
 * records encoded one by one or from the log writer itself, so a test knows which record holds
 * which entry. Timestamps of entries written during a test are cut off before comparing. The
 * follow tests depend on order: output must be seen before the log is cleared or reopened, because
 * both steps empty the ring.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "log_printer.h"
#include "message_log.h"
#include "test_env.h"

namespace telquin {
namespace {

std::string Tool() {
  return test::BinDir() + "/telquin-log";
}

// The status stays -1 when the shell could not be started or did not exit normally, so it cannot
// be mistaken for an exit code.
struct Result {
  int status = -1;
  std::string out, err;
};

// The arguments reach the shell unquoted, so a path with blanks would be split. Standard error
// goes to a file that is read after pclose has waited, when it is complete.
Result RunTool(const std::string& arguments, const test::TempDir& scratch) {
  std::string err_file = scratch / "stderr.txt";
  Result result;
  FILE* pipe = popen((Tool() + " " + arguments + " 2>" + err_file).c_str(), "r");
  if (pipe == nullptr)
    return result;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    result.out.append(buffer, got);
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.err = test::ReadFile(err_file);
  return result;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// A full ring written by hand: the header says next 4, so record 4 is the
// oldest entry and record 3 the newest; entry k (0 oldest) is k seconds after
// 2023-03-15 00:00.
void WriteWrappedLog(const std::string& folder) {
  std::string file = EncodeRecord(LogRecord{4, 5000, 0, "2.01.0001"});
  for (int n = kFirstEntry; n <= kLastRecord; ++n) {
    // With the first entry in record 2, record 5000 gets age 4996, record 2 gets 2 + 4997 - 2 =
    // 4997 and record 3 gets 4998, so the ages run on across the wrap.
    int age = n >= 4 ? n - 4 : n + 4997 - kFirstEntry;
    file += EncodeRecord(LogRecord{0, 0, 45000.0 + age / 86400.0, "rec " + std::to_string(n)});
  }
  test::WriteFile(MessageLogPath(folder), file);
}

TEST(TelquinLog, PrintsTheRingOldestToNewest) {
  test::TempDir dir;
  WriteWrappedLog(dir.path());
  Result all = RunTool("-d " + dir.path(), dir);
  ASSERT_EQ(all.status, 0) << all.err;
  std::vector<std::string> lines = Lines(all.out);
  ASSERT_EQ(lines.size(), 4999u);
  EXPECT_EQ(lines.front(), "2023-03-15 00:00:00  rec 4");
  EXPECT_EQ(lines[4996], "2023-03-15 01:23:16  rec 5000");
  EXPECT_EQ(lines[4997], "2023-03-15 01:23:17  rec 2");
  EXPECT_EQ(lines.back(), "2023-03-15 01:23:18  rec 3");

  // The last three entries lie on both sides of the wrap, so a tail cut by record number alone
  // would fail here.
  Result last = RunTool("--lines=3 --folder " + dir.path(), dir);
  EXPECT_EQ(last.status, 0);
  EXPECT_EQ(Lines(last.out),
            (std::vector<std::string>{"2023-03-15 01:23:16  rec 5000", "2023-03-15 01:23:17  rec 2",
                                      "2023-03-15 01:23:18  rec 3"}));
}

TEST(TelquinLog, ReadsTheLogOfTheProgramFolder) {
  test::IsolatedEnv env;
  MessageLogWriter writer;
  writer.OpenMessageFile(env / "home", "2.01.0001");
  writer.WriteMessage("Service started", false, false);
  writer.WriteMessage("Scanning", false, false);
  Result result = RunTool("", env.dir());
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<std::string> lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(19), "  Service started");
  EXPECT_EQ(lines[1].substr(19), "  Scanning");
}

TEST(TelquinLog, ReportsBadLogsAndBadUsage) {
  test::TempDir dir;
  Result missing = RunTool("-d " + dir.path(), dir);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find(dir / "Telquin.log"), std::string::npos) << missing.err;

  test::WriteFile(dir / "Telquin.log", "garbage");
  Result garbage = RunTool("-d " + dir.path(), dir);
  EXPECT_EQ(garbage.status, 1);
  EXPECT_EQ(garbage.out, "");
  EXPECT_NE(garbage.err.find("no valid header"), std::string::npos) << garbage.err;

  // Opening for writing turns the garbage into a valid log without entries, and reading that is a
  // success.
  MessageLogWriter writer;
  writer.OpenMessageFile(dir.path(), "2.01.0001");
  Result empty = RunTool("-d " + dir.path(), dir);
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");

  // Usage mistakes give 2, which keeps them apart from the 1 of a log that cannot be read.
  for (const char* bad : {"-x", "--lines=abc", "-n -1", "extra"})
    EXPECT_EQ(RunTool(bad, dir).status, 2) << bad;
  Result help = RunTool("--help", dir);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: telquin-log"), std::string::npos);
}

// Continuation lines are indented by 21 blanks, 19 for the timestamp and 2 for the gap, to line up
// with the first line. A break at the end adds no line, and control bytes come out as hex escapes
// so they cannot act on a terminal.
TEST(TelquinLog, FormatsEntries) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"Service started", "2023-01-01 12:00:00  Service started\n"},
      {"", "2023-01-01 12:00:00\n"},
      {"Faxing stopped\r\nAn error has occured in SaveFax\r\nError # 53 - File not found",
       "2023-01-01 12:00:00  Faxing stopped\n"
       "                     An error has occured in SaveFax\n"
       "                     Error # 53 - File not found\n"},
      {"ends with a break\r\n", "2023-01-01 12:00:00  ends with a break\n"},
      {"Caf\xE9 \x80", "2023-01-01 12:00:00  Caf\xC3\xA9 \xE2\x82\xAC\n"},  // Windows-1252
      {"Caf\xC3\xA9", "2023-01-01 12:00:00  Caf\xC3\xA9\n"},                // UTF-8 as it is
      {"bell\a esc\x1b[2J", "2023-01-01 12:00:00  bell\\x07 esc\\x1B[2J\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatEntry(LogRecord{0, 0, 44927.5, c.text}), c.shown) << c.text;
  EXPECT_EQ(FormatEntry(LogRecord{0, 0, std::nan(""), "x"}), "xxxx-xx-xx xx:xx:xx  x\n");
}

TEST(TelquinLog, FollowerGivesNewEntriesAndStartsOverAfterAClear) {
  test::TempDir dir;
  MessageLogWriter writer;
  writer.OpenMessageFile(dir.path(), "2.01.0001");
  MessageLogReader reader;
  reader.OpenMessageFile(dir.path());
  LogFollower follower(reader);
  auto texts = [](const LogFollower::Batch& batch) {
    std::vector<std::string> out;
    for (const LogRecord& entry : batch.entries)
      out.push_back(TrimmedText(entry));
    return out;
  };
  EXPECT_TRUE(follower.Poll().entries.empty());
  writer.WriteMessage("a", false, false);
  writer.WriteMessage("b", false, false);
  EXPECT_EQ(texts(follower.Poll()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(follower.Poll().entries.empty());
  writer.WriteMessage("c", false, false);
  LogFollower::Batch batch = follower.Poll();
  EXPECT_EQ(texts(batch), (std::vector<std::string>{"c"}));
  EXPECT_FALSE(batch.started_over);

  // Across the wrap: records 5000 and 2 in one batch.
  for (int i = 0; i < 4995; ++i)
    writer.WriteMessage("fill", false, false);
  // The entries a, b and c filled records 2 to 4, so 4995 more end in record 4999. The next two
  // writes fall on 5000 and then on 2.
  EXPECT_EQ(follower.Poll().entries.size(), 4995u);
  writer.WriteMessage("in 5000", false, false);
  writer.WriteMessage("in 2", false, false);
  EXPECT_EQ(texts(follower.Poll()), (std::vector<std::string>{"in 5000", "in 2"}));

  LogRecord buffer;
  reader.ClearLog("2.01.0001", buffer);
  writer.WriteMessage("after clear", false, false);
  batch = follower.Poll();
  EXPECT_TRUE(batch.started_over);
  EXPECT_EQ(texts(batch), (std::vector<std::string>{"after clear"}));

  MessageLogWriter restarted;
  // Opening a log for writing empties it, so the flag is raised even though there is no entry to
  // report yet.
  restarted.OpenMessageFile(dir.path(), "2.01.0001");
  batch = follower.Poll();
  EXPECT_TRUE(batch.started_over);
  EXPECT_TRUE(batch.entries.empty());
  restarted.WriteMessage("new run", false, false);
  EXPECT_EQ(texts(follower.Poll()), (std::vector<std::string>{"new run"}));

  // Lapped between two looks: the whole ring again, flagged.
  for (int i = 0; i < 5000; ++i)
    restarted.WriteMessage("lap " + std::to_string(i), false, false);
  // The ring holds 4999 entries. The last write, lap 4999, lands in record 3 on top of lap 0,
  // which leaves lap 1 as the oldest.
  batch = follower.Poll();
  EXPECT_TRUE(batch.started_over);
  ASSERT_EQ(batch.entries.size(), 4999u);
  EXPECT_EQ(TrimmedText(batch.entries.front()), "lap 1");
  EXPECT_EQ(TrimmedText(batch.entries.back()), "lap 4999");
}

// Reads what the child writes to the pipe until text appears or time is up.
bool WaitFor(int fd, std::string& seen, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    struct pollfd ready = {fd, POLLIN, 0};
    // A timeout or an interrupted poll returns to the loop head, where the time left decides.
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0)
      continue;
    char buffer[4096];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0)
      return false;
    seen.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

TEST(TelquinLog, FollowPrintsNewEntriesAndRestarts) {
  test::TempDir dir;
  MessageLogWriter writer;
  writer.OpenMessageFile(dir.path(), "2.01.0001");
  writer.WriteMessage("before follow", false, false);

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child makes the pipe its standard output and becomes the tool. If exec fails, _exit leaves
  // without running the test program's exit handlers.
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(Tool().c_str(), "telquin-log", "-f", "-d", dir.path().c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string seen;
  // Seeing the old entry proves that the follower is running before new ones are written.
  EXPECT_TRUE(WaitFor(out[0], seen, "before follow\n")) << seen;
  writer.WriteMessage("one", false, false);
  writer.WriteMessage("two\r\nsecond line", false, false);
  EXPECT_TRUE(WaitFor(out[0], seen, "second line\n")) << seen;

  MessageLogReader panel;
  panel.OpenMessageFile(dir.path());
  LogRecord buffer;
  panel.ClearLog("2.01.0001", buffer);
  writer.WriteMessage("after clear", false, false);
  // Must be seen before the log is reopened below, or the entry could be lost and two restarts
  // reported as one.
  EXPECT_TRUE(WaitFor(out[0], seen, "after clear\n")) << seen;

  MessageLogWriter restarted;
  restarted.OpenMessageFile(dir.path(), "2.01.0001");
  restarted.WriteMessage("after restart", false, false);
  EXPECT_TRUE(WaitFor(out[0], seen, "after restart\n")) << seen;

  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  close(out[0]);

  std::vector<std::string> texts;
  // Entry lines lose 21 characters, timestamp or indent plus gap; restart notices begin with
  // dashes and stay whole.
  for (const std::string& line : Lines(seen))
    texts.push_back(line.rfind("---", 0) == 0 ? line : line.substr(21));
  EXPECT_EQ(texts,
            (std::vector<std::string>{"before follow", "one", "two", "second line",
                                      "--- the message log started over ---", "after clear",
                                      "--- the message log started over ---", "after restart"}))
      << seen;
}

}  // namespace
}  // namespace telquin
