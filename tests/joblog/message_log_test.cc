/*
 * Checks the log at three levels: single records as bytes, the ring order a header implies, and
 * whole files shared by a writer and a reader. The file is a header record followed by a ring of
 * entries in records 2 to 5000; the header's next names the record to write and its high the last
 * one in use. File tests write through MessageLogWriter, then mostly decode the bytes on disk, so
 * they don't depend on MessageLogReader being right. Reader and writer meet only in the file,
 * where record locks keep them apart.
 */
#include "message_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include "app_error.h"
#include "test_env.h"

namespace telquin {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

std::string Blanks(size_t count) {
  return std::string(count, ' ');
}

// Takes ints because braces refuse to narrow a value such as 0xFE to a signed char. Zero bytes are
// kept, since the string is built by length and not from a C string.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values)
    out.push_back(static_cast<char>(value));
  return out;
}

// The record at n of a whole log file.
std::string RecordBytes(const std::string& file, int n) {
  // Records count from 1, so record 2 starts at byte 524. A record cut off by the end of the file
  // comes back short, but substr throws when n starts beyond the end.
  return file.substr(static_cast<size_t>(n - 1) * kRecordSize, kRecordSize);
}

LogRecord RecordAt(const std::string& file, int n) {
  return DecodeRecord(RecordBytes(file, n));
}

// Compares with bytes written by hand, because a round trip alone would pass if encoder and
// decoder shared the same mistake. High -2 is stored as FE FF, which also proves the field is
// signed.
TEST(MessageLogRecord, EncodesAndDecodesAHandBuiltRecord) {
  // next 0x0102, high -2, date 44927.5 (2023-01-01 12:00), text with CR LF and
  // a byte of the upper half, little-endian and blank padded.
  const std::string text = "Fax sent\r\nto Caf\xE9";
  const std::string fixture =
      Bytes({0x02, 0x01, 0xFE, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xF0, 0xEF, 0xE5, 0x40}) + text +
      Blanks(kTextSize - text.size());
  ASSERT_EQ(fixture.size(), 524u);

  EXPECT_EQ(EncodeRecord(LogRecord{0x0102, -2, 44927.5, text}), fixture);
  LogRecord decoded = DecodeRecord(fixture);
  EXPECT_EQ(decoded.next, 0x0102);
  EXPECT_EQ(decoded.high, -2);
  EXPECT_EQ(decoded.date, 44927.5);
  // Decoding keeps the blank padding, so text always has 512 bytes here; TrimmedText is what gives
  // back the text as written.
  EXPECT_EQ(decoded.text, text + Blanks(kTextSize - text.size()));
  EXPECT_EQ(TrimmedText(decoded), text);
}

// The fixed text size is what lets a record be found by multiplication. An overlong text loses its
// end and must not spill into the following record.
TEST(MessageLogRecord, CutsOrPadsTheTextTo512Bytes) {
  struct Case {
    std::string text, stored;
  } cases[] = {
      {std::string(600, 'x'), std::string(512, 'x')},
      {"Hello", "Hello" + Blanks(507)},
      {std::string(512, 'y'), std::string(512, 'y')},
      {"", Blanks(512)},
      {std::string("a\0b", 3), std::string("a\0b", 3) + Blanks(509)},  // bytes as given
  };
  for (const Case& c : cases) {
    std::string bytes = EncodeRecord(LogRecord{0, 0, 1.0, c.text});
    ASSERT_EQ(bytes.size(), 524u);
    // The text starts at byte 12, after two 2-byte integers and an 8-byte date.
    EXPECT_EQ(bytes.substr(12), c.stored) << c.text.size();
  }
}

// Decoding never fails on length: missing header bytes count as zero, missing text as blanks, and
// surplus bytes are ignored. A reader relies on this for records at or past the end of the file.
TEST(MessageLogRecord, DecodesShortAndLongInputs) {
  LogRecord empty = DecodeRecord("");
  EXPECT_EQ(empty.next, 0);
  EXPECT_EQ(empty.high, 0);
  EXPECT_EQ(empty.date, 0);
  EXPECT_EQ(empty.text, Blanks(512));

  // The third byte is the low half of high; its absent upper half counts as zero, giving 7.
  LogRecord three = DecodeRecord(Bytes({0x05, 0x00, 0x07}));
  EXPECT_EQ(three.next, 5);
  EXPECT_EQ(three.high, 7);
  EXPECT_EQ(three.text, Blanks(512));

  // Fourteen bytes are the whole 12-byte header plus two bytes of text, so the date survives and
  // "abc" becomes "ab".
  LogRecord partial = DecodeRecord(EncodeRecord(LogRecord{3, 4, 2.5, "abc"}).substr(0, 14));
  EXPECT_EQ(partial.date, 2.5);
  EXPECT_EQ(partial.text, "ab" + Blanks(510));

  LogRecord longer = DecodeRecord(EncodeRecord(LogRecord{3, 4, 2.5, "abc"}) + "trailing");
  EXPECT_EQ(TrimmedText(longer), "abc");
}

// Whole days count from 1899-12-30 and the fraction is the time of day. Below zero the fraction's
// size still counts forward: day -1 at 06:00 is -1 - 0.25 = -1.25, not -0.75.
TEST(MessageLogDate, ConvertsOleDates) {
  struct Case {
    CivilTime civil;
    double ole;
  } cases[] = {
      {{1899, 12, 30, 0, 0, 0}, 0.0},
      {{1900, 1, 1, 0, 0, 0}, 2.0},
      {{2023, 1, 1, 12, 0, 0}, 44927.5},
      {{1899, 12, 29, 6, 0, 0}, -1.25},  // before the epoch the time still counts forward
      {{2024, 2, 29, 23, 59, 59}, 45351.0 + 86399.0 / 86400.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(CivilToOleDate(c.civil), c.ole) << c.ole;
    // The way back has to reach the exact second, though 86399/86400 has no exact binary form;
    // plain truncation could give 58 instead of 59.
    auto back = OleDateToCivil(c.ole);
    ASSERT_TRUE(back.has_value()) << c.ole;
    EXPECT_EQ(std::tie(back->year, back->month, back->day, back->hour, back->minute, back->second),
              std::tie(c.civil.year, c.civil.month, c.civil.day, c.civil.hour, c.civil.minute,
                       c.civil.second))
        << c.ole;
  }
  // Values that are not finite or lie outside the supported years give no date. 3e6 days, for one,
  // falls beyond the year 9999.
  for (double bad :
       std::initializer_list<double>{std::nan(""), INFINITY, -INFINITY, 1e300, -1e9, 3e6})
    EXPECT_FALSE(OleDateToCivil(bad).has_value()) << bad;
}

TEST(MessageLogDate, NowIsLocalTime) {
  time_t before = time(nullptr);
  double now = OleDateNow();
  struct tm local {};
  localtime_r(&before, &local);
  double expected = CivilToOleDate({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                    local.tm_hour, local.tm_min, local.tm_sec});
  // The clock is read twice, so a second may turn between the reads; two seconds of slack allow
  // for that. A result in UTC would miss by the zone's whole offset, except where local time is
  // UTC.
  EXPECT_NEAR(now, expected, 2.0 / 86400.0);
}

TEST(MessageLogPathTest, JoinsFolderAndName) {
  EXPECT_EQ(MessageLogPath("/opt/telquin"), "/opt/telquin/Telquin.log");
  EXPECT_EQ(MessageLogPath("/opt/telquin/"), "/opt/telquin/Telquin.log");
}

// The order starts at next, the oldest entry once the ring has wrapped, runs to high, then goes on
// from record 2 to next - 1. When next is high + 1 nothing has been overwritten and the order is
// simply 2 to high.
TEST(MessageLogRing, OrdersOldestToNewest) {
  auto order = [](int next, int high) {
    return RingOrder(LogRecord{static_cast<int16_t>(next), static_cast<int16_t>(high), 0, ""});
  };
  EXPECT_TRUE(order(2, 1).empty());
  EXPECT_EQ(order(5, 4), (std::vector<int16_t>{2, 3, 4}));
  std::vector<int16_t> wrapped = order(4, 5000);
  // Next 4 gives 4 to 5000, which is 4997 records at indexes 0 to 4996, then records 2 and 3: 4999
  // in all, as record 1 is the header.
  ASSERT_EQ(wrapped.size(), 4999u);
  EXPECT_EQ(wrapped.front(), 4);
  EXPECT_EQ(wrapped[4996], 5000);
  EXPECT_EQ(wrapped[4997], 2);
  EXPECT_EQ(wrapped.back(), 3);
  // Next 5001 is a valid header: the ring is full but the following entry has not wrapped yet.
  std::vector<int16_t> full = order(5001, 5000);
  EXPECT_EQ(full.front(), 2);
  EXPECT_EQ(full.back(), 5000);
  // Headers that name no record of the ring; a high past the ring is cut.
  for (int next : {0, 1, -3, 5002, 32767})
    EXPECT_TRUE(order(next, 5000).empty()) << next;
  EXPECT_EQ(order(3, 32000).size(), 4999u);
}

// Gives each test its own folder and a writer that is not yet open. Contents reads the file anew
// at each call, so a string saved earlier serves as a snapshot to compare with.
class MessageLogFile : public ::testing::Test {
 protected:
  std::string Log() const { return MessageLogPath(dir_.path()); }
  std::string Contents() const { return ReadFile(Log()); }
  LogRecord Header() const { return RecordAt(Contents(), 1); }

  // Declared before writer_, so it is destroyed after it: the writer goes first.
  TempDir dir_;
  MessageLogWriter writer_;
};

// The whole file must equal one header, so the old 3000 bytes have to be truncated and not merely
// overwritten at the front. Next 2 with high 1 is the empty ring.
TEST_F(MessageLogFile, OpenWritesAFreshHeader) {
  WriteFile(Log(), std::string(3000, '\xAB'));  // a corrupt old file is started anew
  writer_.OpenMessageFile(dir_.path(), "2.01.0001");
  EXPECT_EQ(Contents(), Bytes({0x02, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + "2.01.0001" +
                            Blanks(kTextSize - 9));
  struct stat info {};
  ASSERT_EQ(stat(Log().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(MessageLogFile, OpenFailsWithTheReasonAndPath) {
  try {
    writer_.OpenMessageFile(dir_ / "missing", "2.01.0001");
    FAIL() << "opened a log in a missing folder";
  } catch (const AppError& error) {
    EXPECT_EQ(error.number(), kPathNotFound);
    EXPECT_NE(error.description().find(dir_ / "missing/Telquin.log"), std::string::npos)
        << error.description();
  }
  // A failed open leaves the writer closed, and writing then raises an error instead of dropping
  // the entry silently.
  EXPECT_FALSE(writer_.is_open());
  try {
    writer_.WriteMessage("lost", false, false);
    FAIL() << "wrote to a log that is not open";
  } catch (const AppError& error) {
    EXPECT_EQ(error.number(), kBadFileNameOrNumber);
  }
}

// Follows the header through a full lap. Entry i goes to record i + 1, so entry 4999 fills record
// 5000 and leaves next at 5001; the wrap to record 2 happens only when entry 5000 is written.
TEST_F(MessageLogFile, EntriesAdvanceTheHeaderAndWrapFrom5000To2) {
  writer_.OpenMessageFile(dir_.path(), "2.01.0001");
  double before = OleDateNow();
  writer_.WriteMessage("first", false, false);
  std::string file = Contents();
  ASSERT_EQ(file.size(), 2u * kRecordSize);
  LogRecord header = RecordAt(file, 1);
  EXPECT_EQ(header.next, 3);
  EXPECT_EQ(header.high, 2);
  EXPECT_EQ(header.date, 0);
  EXPECT_EQ(TrimmedText(header), "2.01.0001");
  LogRecord entry = RecordAt(file, 2);
  EXPECT_EQ(entry.next, 0);
  EXPECT_EQ(entry.high, 0);
  EXPECT_GE(entry.date, before);
  EXPECT_LE(entry.date, OleDateNow());
  EXPECT_EQ(entry.text, "first" + Blanks(507));

  for (int i = 2; i <= 4999; ++i)
    writer_.WriteMessage("entry " + std::to_string(i), false, false);
  file = Contents();
  ASSERT_EQ(file.size(), 5000u * kRecordSize);
  EXPECT_EQ(TrimmedText(RecordAt(file, 5000)), "entry 4999");
  EXPECT_EQ(RecordAt(file, 1).next, 5001);
  EXPECT_EQ(RecordAt(file, 1).high, 5000);

  writer_.WriteMessage("entry 5000", false, false);
  file = Contents();
  EXPECT_EQ(file.size(), 5000u * kRecordSize);  // the file never grows past the ring
  EXPECT_EQ(TrimmedText(RecordAt(file, 2)), "entry 5000");
  EXPECT_EQ(RecordAt(file, 1).next, 3);
  // High stays at 5000 after the wrap although next is small again; that is how a reader knows the
  // records from next on still hold older entries.
  EXPECT_EQ(RecordAt(file, 1).high, 5000);
  writer_.WriteMessage("entry 5001", false, false);
  EXPECT_EQ(TrimmedText(RecordAt(Contents(), 3)), "entry 5001");
  EXPECT_EQ(Header().high, 5000);
  EXPECT_EQ(TrimmedText(Header()), "2.01.0001");
}

// Entries written in a row land exactly as one by one: across the ring's end,
// past the run written at once, and with the headers' next and high.
TEST_F(MessageLogFile, EntriesInARowLandAsOneByOne) {
  TempDir other;
  MessageLogWriter one_by_one;
  writer_.OpenMessageFile(dir_.path(), "2.01.0001");
  one_by_one.OpenMessageFile(other.path(), "2.01.0001");
  auto texts = [](int from, int count) {
    std::vector<std::string> out;
    for (int i = from; i < from + count; ++i)
      out.push_back("entry " + std::to_string(i) + std::string(static_cast<size_t>(i % 600), 'x'));
    return out;
  };
  int written = 0;
  // The totals are 1, 1, 301, 4801, 5501 and 11501. The 700 cross the ring's end, since only 4999
  // entries fit, and the 6000 overrun the whole ring within one call, so the later ones must win.
  for (int count : {1, 0, 300, 4500, 700, 6000}) {
    writer_.WriteMessages(texts(written, count), false, false);
    for (const std::string& text : texts(written, count))
      one_by_one.WriteMessage(text, false, false);
    written += count;
    const std::string batched = Contents(), single = ReadFile(MessageLogPath(other.path()));
    ASSERT_EQ(batched.size(), single.size()) << "after " << written;
    EXPECT_EQ(RecordAt(batched, 1).next, RecordAt(single, 1).next) << "after " << written;
    EXPECT_EQ(RecordAt(batched, 1).high, RecordAt(single, 1).high) << "after " << written;
    for (int n = 2; n <= RecordAt(single, 1).high; ++n)
      ASSERT_EQ(RecordAt(batched, n).text, RecordAt(single, n).text) << n << " after " << written;
  }
  const std::string before = Contents();
  // The detail flag holds for a whole batch too: with detailed logging off, nothing is written and
  // the header stays as it was.
  writer_.WriteMessages(texts(0, 10), true, false);
  EXPECT_EQ(Contents(), before);
}

TEST_F(MessageLogFile, DetailEntriesOnlyWithDetailedLogging) {
  writer_.OpenMessageFile(dir_.path(), "2.01.0001");
  writer_.WriteMessage("always", false, false);
  const std::string before = Contents();
  writer_.WriteMessage("detail", true, false);
  EXPECT_EQ(Contents(), before);
  writer_.WriteMessage("detail shown", true, true);
  EXPECT_EQ(TrimmedText(RecordAt(Contents(), 3)), "detail shown");
  writer_.WriteMessage("always with detail on", false, true);
  EXPECT_EQ(TrimmedText(RecordAt(Contents(), 4)), "always with detail on");
}

// A next outside 2 to 5001 sends the entry to record 2, while a usable next is kept even if high
// is bad. High is cut to 5000 and raised to at least the record written: 40 with 32000 gives 5000,
// and 9 with -4 gives 9.
TEST_F(MessageLogFile, DamagedHeaderStartsTheRingOver) {
  struct Case {
    int next, high, record, new_high;
  } cases[] = {
      {0, 1, 2, 2}, {-7, 3, 2, 3}, {5002, 5000, 2, 5000}, {40, 32000, 40, 5000}, {9, -4, 9, 9},
  };
  writer_.OpenMessageFile(dir_.path(), "2.01.0001");
  for (const Case& c : cases) {
    // The header is changed through a second descriptor while writer_ stays open, so the test also
    // proves that the writer reads the header from the file before each entry and does not rely on
    // a remembered position.
    int fd = open(Log().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string header = EncodeRecord(
        LogRecord{static_cast<int16_t>(c.next), static_cast<int16_t>(c.high), 0, "2.01.0001"});
    ASSERT_EQ(pwrite(fd, header.data(), header.size(), 0), 524);
    close(fd);
    writer_.WriteMessage("after damage", false, false);
    std::string file = Contents();
    EXPECT_EQ(TrimmedText(RecordAt(file, c.record)), "after damage") << c.next;
    EXPECT_EQ(RecordAt(file, 1).next, c.record + 1) << c.next;
    EXPECT_EQ(RecordAt(file, 1).high, c.new_high) << c.next;
  }
}

// A restart empties the file in place and does not replace it. A reader opened earlier thus goes
// on with the same file, which StillAtPath confirms, and must cope with its shrinking.
TEST_F(MessageLogFile, ServerRestartResetsTheHeaderTheReaderHolds) {
  MessageLogReader reader;
  writer_.OpenMessageFile(dir_.path(), "2.01.0001");
  reader.OpenMessageFile(dir_.path());
  for (int i = 0; i < 10; ++i)
    writer_.WriteMessage("old " + std::to_string(i), false, false);
  EXPECT_EQ(reader.GetRecord(1).next, 12);

  MessageLogWriter restarted;
  restarted.OpenMessageFile(dir_.path(), "2.02.0003");
  LogRecord header = reader.GetRecord(1);
  EXPECT_EQ(header.next, 2);
  EXPECT_EQ(header.high, 1);
  EXPECT_EQ(header.date, 0);
  EXPECT_EQ(TrimmedText(header), "2.02.0003");
  EXPECT_TRUE(reader.StillAtPath());
  // Past the end of the restarted file: zeros and blanks, no error.
  LogRecord gone = reader.GetRecord(5);
  EXPECT_EQ(gone.date, 0);
  EXPECT_EQ(gone.text, Blanks(512));

  restarted.WriteMessage("new run", false, false);
  EXPECT_EQ(TrimmedText(reader.GetRecord(2)), "new run");
  EXPECT_EQ(reader.GetRecord(1).next, 3);
}

// Clearing resets only the header. With i counted from 0, text i goes to record 2 + i % 4999, so
// record 7 got text 5 and later 5004, which is still there after the clear.
TEST_F(MessageLogFile, ClearLogSendsTheNextEntryToRecord2) {
  writer_.OpenMessageFile(dir_.path(), "2.01.0001");
  for (int i = 0; i < 6000; ++i)
    writer_.WriteMessage("old " + std::to_string(i), false, false);
  MessageLogReader reader;
  reader.OpenMessageFile(dir_.path());
  LogRecord buffer = reader.GetRecord(1);  // a header of a wrapped ring in the buffer
  ASSERT_EQ(buffer.high, 5000);
  std::string step;
  reader.ClearLog("2.01.0001", buffer, &step);
  // The step text names the stage ClearLog reached last; after success that is the unlocking.
  EXPECT_EQ(step, "Unlock Log File");
  const std::string header =
      Bytes({0x02, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + "2.01.0001" + Blanks(kTextSize - 9);
  EXPECT_EQ(RecordBytes(Contents(), 1), header);
  // ClearLog also updates the caller's buffer, so the caller holds the new header without another
  // read.
  EXPECT_EQ(EncodeRecord(buffer), header);
  EXPECT_TRUE(RingOrder(reader.GetRecord(1)).empty());
  EXPECT_EQ(TrimmedText(reader.GetRecord(7)), "old 5004");  // entries stay in the file

  writer_.WriteMessage("after clear", false, false);
  LogRecord after = reader.GetRecord(1);
  EXPECT_EQ(TrimmedText(reader.GetRecord(2)), "after clear");
  // Although thousands of old entries remain in the file, high is now 2, so the ring lists just
  // the new one.
  EXPECT_EQ(RingOrder(after), (std::vector<int16_t>{2}));
}

TEST_F(MessageLogFile, ReaderNeverChangesTheFile) {
  MessageLogReader reader;
  EXPECT_THROW(
      {
        try {
          reader.OpenMessageFile(dir_.path(), MessageLogReader::IfMissing::kFail);
        } catch (const AppError& error) {
          EXPECT_EQ(error.number(), kFileNotFound);
          EXPECT_NE(error.description().find(Log()), std::string::npos);
          // Rethrown so that EXPECT_THROW sees the exception whose number and path were checked
          // here.
          throw;
        }
      },
      AppError);
  reader.OpenMessageFile(dir_.path());  // the panel may start first: an empty file
  EXPECT_EQ(Contents(), "");
  EXPECT_EQ(reader.GetRecord(1).next, 0);
  EXPECT_TRUE(RingOrder(reader.GetRecord(1)).empty());

  writer_.OpenMessageFile(dir_.path(), "2.01.0001");
  writer_.WriteMessage("one", false, false);
  const std::string before = Contents();
  MessageLogReader second;
  second.OpenMessageFile(dir_.path(), MessageLogReader::IfMissing::kFail);
  // Records 3, 400 and 32767 lie past the end of this two-record file; reading them must not
  // extend it.
  for (int16_t n : {1, 2, 3, 400, 32767})
    second.GetRecord(n);
  EXPECT_EQ(Contents(), before);
}

TEST_F(MessageLogFile, ReaderErrors) {
  MessageLogReader reader;
  // Turns a call into its AppError number, or 0 when it succeeds; exceptions of other types pass
  // through and fail the test.
  auto number_of = [](auto call) -> long {
    try {
      call();
    } catch (const AppError& error) {
      return error.number();
    }
    return 0;
  };
  LogRecord buffer;
  EXPECT_EQ(number_of([&] { reader.GetRecord(1); }), kBadFileNameOrNumber);
  EXPECT_EQ(number_of([&] { reader.ClearLog("2.01.0001", buffer); }), kBadFileNameOrNumber);
  reader.OpenMessageFile(dir_.path());
  EXPECT_EQ(number_of([&] { reader.GetRecord(0); }), 63);
  EXPECT_EQ(number_of([&] { reader.GetRecord(-5); }), 63);
  // By default a missing file is created on opening, but a missing folder is still an error.
  EXPECT_EQ(number_of([&] { reader.OpenMessageFile(dir_ / "nowhere"); }), kPathNotFound);
}

// A lock another open file description holds on record n, as the panel
// takes it.
class HeldLock {
 public:
  // The lock belongs to this open file description, so it conflicts with other descriptors even
  // inside one process; ordinary POSIX locks would not, and the threads below would never wait.
  // F_OFD_SETLK does not block: if the lock is taken already, held() is false. Opening for both
  // reading and writing permits either lock type.
  HeldLock(const std::string& path, int n, short type) {
    fd_ = open(path.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(n - 1) * kRecordSize;
    lock.l_len = kRecordSize;
    held_ = fd_ >= 0 && fcntl(fd_, F_OFD_SETLK, &lock) == 0;
  }
  ~HeldLock() { Release(); }
  bool held() const { return held_; }
  void Release() {
    if (fd_ >= 0)
      close(fd_);  // closing the description drops its locks
    // Makes a second Release harmless, as the destructor calls it again after a test has released
    // the lock early.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool held_ = false;
};

TEST_F(MessageLogFile, WriterWaitsForTheHeaderLockThePanelHolds) {
  writer_.OpenMessageFile(dir_.path(), "2.01.0001");
  // A read lock has to stop the writer as well, because the writer needs the header for itself
  // while it changes it.
  for (short type : {F_RDLCK, F_WRLCK}) {
    const std::string before = Contents();
    HeldLock panel(Log(), 1, type);
    ASSERT_TRUE(panel.held());
    std::atomic<bool> done{false};
    std::thread server([&] {
      writer_.WriteMessage("waited", false, false);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // EXPECT, not ASSERT, while the thread runs: an ASSERT would leave the test with the thread
    // unjoined, and destroying it then ends the whole process.
    EXPECT_FALSE(done);
    EXPECT_EQ(Contents(), before);
    panel.Release();
    server.join();
    EXPECT_TRUE(done);
    LogRecord header = Header();
    // The entry just written is at next - 1: record 2 in the first round, record 3 in the second.
    EXPECT_EQ(TrimmedText(RecordAt(Contents(), header.next - 1)), "waited");
  }
}

TEST_F(MessageLogFile, ReaderWaitsWhileTheServerWritesTheRecord) {
  writer_.OpenMessageFile(dir_.path(), "2.01.0001");
  writer_.WriteMessage("entry", false, false);
  MessageLogReader reader;
  reader.OpenMessageFile(dir_.path());
  HeldLock server(Log(), 2, F_WRLCK);
  ASSERT_TRUE(server.held());
  std::atomic<bool> done{false};
  std::thread panel([&] {
    reader.GetRecord(2);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done);
  // Locks cover single records, so this call returns while the other thread still waits for record
  // 2. If the reader locked the whole file, the test would hang here.
  reader.GetRecord(3);  // other records stay readable
  server.Release();
  panel.join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace telquin
