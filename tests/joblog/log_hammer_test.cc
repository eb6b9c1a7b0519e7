// A server process and a panel process on one log at full speed: every record
// the panel reads is one whole entry, and the follower gets every entry once,
// in order.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "log_printer.h"
#include "message_log.h"
#include "test_env.h"

namespace telquin {
namespace {

constexpr int kEntries = 25000;  // five laps of the ring

// Each entry's text says which entry it is; its length and fill follow from
// that, so any mix of two entries shows.
std::string Pattern(int i) {
  std::string text = "entry " + std::to_string(i) + " ";
  text.resize(300 + static_cast<size_t>(i * 37) % 213, static_cast<char>('A' + i % 26));
  return text;
}

// The entry number of a whole entry record; -1 for anything else.
int EntryIndex(const LogRecord& record) {
  if (record.next != 0 || record.high != 0 || !(record.date > 0))
    return -1;
  int i = -1;
  if (std::sscanf(record.text.c_str(), "entry %d ", &i) != 1 || i < 0 || i >= kEntries)
    return -1;
  std::string expected = Pattern(i);
  expected.resize(kTextSize, ' ');
  return record.text == expected ? i : -1;
}

bool NeverWritten(const LogRecord& record) {
  return record.next == 0 && record.high == 0 && record.date == 0 &&
         record.text == std::string(kTextSize, ' ');
}

TEST(MessageLogHammer, ReaderProcessNeverSeesATornRecord) {
  test::TempDir dir;
  MessageLogWriter writer;
  writer.OpenMessageFile(dir.path(), "2.01.0001");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      for (int i = 0; i < kEntries; ++i)
        writer.WriteMessage(Pattern(i), false, false);
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  writer.Close();

  MessageLogReader reader;
  reader.OpenMessageFile(dir.path(), MessageLogReader::IfMissing::kFail);
  LogFollower follower(reader);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> any_entry(kFirstEntry, kLastRecord);
  long records_read = 0, torn = 0, bad_headers = 0, out_of_order = 0, gaps = 0, laps = 0;
  int last = -1;
  std::string first_problem;
  auto note = [&](long& counter, const std::string& what) {
    if (counter++ == 0 && first_problem.empty())
      first_problem = what;
  };
  int status = 0;
  bool running = true;
  while (running) {
    running = waitpid(child, &status, WNOHANG) == 0;  // one more round after it ends
    LogRecord header = reader.GetRecord(1);
    if (header.next < kFirstEntry || header.next > kLastRecord + 1 || header.high < 1 ||
        header.high > kLastRecord || TrimmedText(header) != "2.01.0001")
      note(bad_headers, "header next " + std::to_string(header.next));
    // The records just ahead of next are the ones being written right now.
    const int ahead = header.next > kLastRecord ? kFirstEntry : std::max<int>(header.next, 2);
    for (int k = 0; k < 200; ++k) {
      int n = k % 4 == 0 ? any_entry(random) : ahead + (k % 4 - 1);
      if (n > kLastRecord)
        n -= kLastRecord - kFirstEntry + 1;
      LogRecord record = reader.GetRecord(static_cast<int16_t>(n));
      ++records_read;
      if (EntryIndex(record) < 0 && !NeverWritten(record))
        note(torn, "torn record: " + record.text.substr(0, 40));
    }
    LogFollower::Batch batch = follower.Poll();
    if (batch.started_over || batch.missed_entries)
      ++laps;
    bool first_of_batch = true;
    for (const LogRecord& entry : batch.entries) {
      ++records_read;
      int i = EntryIndex(entry);
      if (i < 0) {
        note(torn, "torn entry: " + entry.text.substr(0, 40));
        continue;
      }
      if (i <= last)
        note(out_of_order, std::to_string(i) + " after " + std::to_string(last));
      bool may_skip = first_of_batch && (batch.started_over || batch.missed_entries);
      if (last >= 0 && i != last + 1 && !may_skip)
        note(gaps, std::to_string(i) + " after " + std::to_string(last));
      last = i;
      first_of_batch = false;
    }
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer process failed";
  EXPECT_EQ(torn, 0) << first_problem;
  EXPECT_EQ(bad_headers, 0) << first_problem;
  EXPECT_EQ(out_of_order, 0) << first_problem;
  EXPECT_EQ(gaps, 0) << first_problem;
  EXPECT_EQ(last, kEntries - 1);  // the newest entry always arrives
  EXPECT_GT(records_read, 1000);
  RecordProperty("records_read", std::to_string(records_read));
  RecordProperty("laps", std::to_string(laps));
}

}  // namespace
}  // namespace telquin
