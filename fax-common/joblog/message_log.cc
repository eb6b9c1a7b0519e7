/*
 * Keeps the message log in one file of fixed-size records used as a ring: record 1 is the header,
 * records 2 to 5000 hold dated, blank-padded text entries. The header's next names the record the
 * coming entry goes to, and high the last record filled so far. A writer locks record 1, reads
 * next, writes the entries and then the header, while a reader fetches single records under a read
 * lock and RingOrder turns a header into the oldest-to-newest sequence. Both sides must be opened
 * before use, and they coordinate through locks on byte ranges of the file, so they can sit in
 * different processes.
 */
#include "message_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "app_error.h"

namespace telquin {
namespace {

constexpr long kBadRecordNumber = 63;

std::string ErrnoText(int error) {
  return std::strerror(error);
}

// ENOENT maps to the path error because an open with O_CREAT reports it when the folder is
// missing; the reader's open overrides this where it did not ask for creation. EBADF counts as a
// denied permission, since a write lock or a write on a read-only descriptor fails that way.
long ErrorNumberOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EBADF:
      return kPermissionDenied;
    default:
      return kPathFileAccessError;
  }
}

// Repeats a system call that a signal interrupted. It needs a call that returns a negative value
// and sets errno on failure; other errors come back to the caller with errno untouched.
template <typename Call>
auto RetryOnEintr(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// Record numbers start at 1, so record 1 lies at offset 0, record 2 at 524 and record 5000 at 4999
// * 524 = 2619476.
off_t RecordOffset(int n) {
  return static_cast<off_t>(n - 1) * kRecordSize;
}

// Sets (F_RDLCK, F_WRLCK) or clears (F_UNLCK) an open-file-description lock on
// bytes [start, end). Waits for a conflicting lock of another description.
bool SetLock(int fd, short type, off_t start, off_t end) {
  // The lock belongs to the open file description, not to the process: two opens of the log within
  // one process exclude each other too, and closing one of them does not drop the other's locks. A
  // length of 0 would mean "to the end of the file however far it grows", so start and end must
  // differ.
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = end - start;
  lock.l_pid = 0;  // required for OFD locks
  return RetryOnEintr([&] { return fcntl(fd, F_OFD_SETLKW, &lock); }) == 0;
}

// The byte ranges this object locked, released together when it goes.
class RecordLocks {
 public:
  // Holds a reference to the path, which must outlive this object, as must the open descriptor.
  RecordLocks(int fd, const std::string& path) : fd_(fd), path_(path) {}
  ~RecordLocks() { Release(); }
  RecordLocks(const RecordLocks&) = delete;
  RecordLocks& operator=(const RecordLocks&) = delete;

  // Records n to n + count - 1.
  void Lock(int n, short type, int count = 1) {
    if (!SetLock(fd_, type, RecordOffset(n), RecordOffset(n + count))) {
      // Saved first, because building the message may change errno.
      int error = errno;
      const std::string records =
          count == 1 ? "record " + std::to_string(n)
                     : "records " + std::to_string(n) + " to " + std::to_string(n + count - 1);
      // fcntl gives EBADF for a write lock on a descriptor not open for writing, which is what a
      // reader that fell back to read-only access gets from ClearLog.
      if (error == EBADF && type == F_WRLCK)
        throw AppError(kPermissionDenied, "cannot lock " + records + " of " + path_ +
                                              " for writing: the file is open read only");
      throw AppError(ErrorNumberOf(error),
                     "cannot lock " + records + " of " + path_ + ": " + ErrnoText(error));
    }
    // Equal ends mean nothing is held yet. Further locks widen one covering range: record 1 and
    // then records 10 to 12 give the bytes of records 1 to 12, though records 2 to 9 were not
    // locked.
    if (end_ == start_) {
      start_ = RecordOffset(n), end_ = RecordOffset(n + count);
    } else {
      start_ = std::min(start_, RecordOffset(n));
      end_ = std::max(end_, RecordOffset(n + count));
    }
  }
  // One call for all ranges: nothing else of this description lies between.
  bool Release() {
    if (end_ == start_)
      return true;
    // Unlocking bytes that were not locked is harmless, so the gap inside the range does not
    // matter. The range is forgotten even on failure, so the destructor does not try a second
    // time.
    bool ok = SetLock(fd_, F_UNLCK, start_, end_);
    start_ = end_ = 0;
    return ok;
  }

 private:
  int fd_;
  const std::string& path_;
  off_t start_ = 0, end_ = 0;
};

// Reads up to size bytes at offset; fewer only at the end of the file.
ssize_t ReadAt(int fd, char* buffer, size_t size, off_t offset) {
  // pread may return less than asked for, so the loop goes on until the buffer is full or a read
  // of 0 bytes marks the end of the file.
  size_t done = 0;
  while (done < size) {
    ssize_t got =
        RetryOnEintr([&] { return pread(fd, buffer + done, size - done, offset + done); });
    if (got < 0)
      return -1;
    if (got == 0)
      break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

bool WriteAt(int fd, const std::string& bytes, off_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = RetryOnEintr(
        [&] { return pwrite(fd, bytes.data() + done, bytes.size() - done, offset + done); });
    if (put < 0)
      return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// The caller holds the lock on the record. A record partly or wholly past the end of the file is
// no error: DecodeRecord fills what is missing with zeros and blanks.
LogRecord ReadRecord(int fd, int n, const std::string& path) {
  char buffer[kRecordSize];
  ssize_t got = ReadAt(fd, buffer, sizeof buffer, RecordOffset(n));
  if (got < 0) {
    int error = errno;
    throw AppError(ErrorNumberOf(error), "cannot read record " + std::to_string(n) + " of " + path +
                                             ": " + ErrnoText(error));
  }
  return DecodeRecord(std::string_view(buffer, static_cast<size_t>(got)));
}

void WriteRecord(int fd, int n, const LogRecord& record, const std::string& path) {
  if (!WriteAt(fd, EncodeRecord(record), RecordOffset(n))) {
    int error = errno;
    throw AppError(ErrorNumberOf(error), "cannot write record " + std::to_string(n) + " of " +
                                             path + ": " + ErrnoText(error));
  }
}

// An entry's 524 bytes into `out`, without building a string: the writer
// runs for every step of the server's work.
void EncodeEntryInto(char* out, double date, std::string_view text) {
  std::memset(out, 0, 4);  // next and high are 0 in an entry
  // The double is written by shifts on its bits, lowest byte first, so the file layout does not
  // depend on the machine's byte order. EncodeRecord produces the same layout through PutDouble.
  uint64_t bits;
  std::memcpy(&bits, &date, sizeof bits);
  for (int i = 0; i < 8; ++i)
    out[4 + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  // Longer text is cut at kTextSize bytes, shorter text is padded with blanks, so nothing of an
  // overwritten entry remains.
  const size_t length = std::min<size_t>(text.size(), kTextSize);
  std::memcpy(out + 12, text.data(), length);
  std::memset(out + 12 + length, ' ', kTextSize - length);
}

// Low byte first: 5001 is 0x1389 and is stored as 0x89, 0x13.
void PutInt16(std::string& out, int16_t value) {
  auto bits = static_cast<uint16_t>(value);
  out.push_back(static_cast<char>(bits & 0xFF));
  out.push_back(static_cast<char>(bits >> 8));
}

// Takes unsigned bytes so that a low byte of 0x80 or more is not sign-extended into the high one.
// Bytes 0xFF, 0xFF give -1, which callers must expect from a damaged header.
int16_t GetInt16(const unsigned char* in) {
  return static_cast<int16_t>(static_cast<uint16_t>(in[0] | (in[1] << 8)));
}

void PutDouble(std::string& out, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

double GetDouble(const unsigned char* in) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i)
    bits |= static_cast<uint64_t>(in[i]) << (8 * i);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long DaysFromCivil(long year, long month, long day) {
  // The year is counted from March, so the leap day comes last and month lengths follow the
  // 153-days-per-5-months pattern; January and February belong to the year before. For 1899-12-30
  // the era is 4, the year of era 299 and the day of year 304, giving 584388 + 109511 - 719468 =
  // -25569.
  year -= month <= 2;
  const long era = (year >= 0 ? year : year - 399) / 400;
  const long year_of_era = year - era * 400;
  const long day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The inverse of DaysFromCivil: -25569 becomes day 693899, era 4, day of era 109511, year 299, day
// of year 304, and so 1899-12-30.
void CivilFromDays(long days, int& year, int& month, int& day) {
  days += 719468;
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const long day_of_era = days - era * 146097;
  const long year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const long mp = (5 * day_of_year + 2) / 153;
  day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(year_of_era + era * 400 + (month <= 2));
}

// Day 0 of the stored dates, -25569 counted from 1970-01-01; both conversions shift by it.
const long kOleEpochDays = DaysFromCivil(1899, 12, 30);

// OLE dates run from 1 January 100 to 31 December 9999.
constexpr double kOleMin = -657434.0, kOleMax = 2958466.0;

}  // namespace

std::string EncodeRecord(const LogRecord& record) {
  std::string out;
  out.reserve(kRecordSize);
  PutInt16(out, record.next);
  PutInt16(out, record.high);
  PutDouble(out, record.date);
  out.append(record.text, 0, std::min<size_t>(record.text.size(), kTextSize));
  // Pads the text with blanks to the full record; the 12 head bytes are already in place, so the
  // result has the same length for any text.
  out.resize(kRecordSize, ' ');
  return out;
}

LogRecord DecodeRecord(std::string_view bytes) {
  // Zeroed beforehand, so a record cut short decodes with zero bytes where its numbers are
  // missing. An empty file thus gives next = 0, which RingOrder takes as no entries.
  unsigned char head[12] = {};
  if (!bytes.empty())  // an empty view may carry a null pointer
    std::memcpy(head, bytes.data(), std::min<size_t>(bytes.size(), sizeof head));
  LogRecord record;
  record.next = GetInt16(head);
  record.high = GetInt16(head + 2);
  record.date = GetDouble(head + 4);
  if (bytes.size() > sizeof head)
    record.text.assign(bytes.substr(sizeof head, kTextSize));
  record.text.resize(kTextSize, ' ');
  return record;
}

// Removes the blank padding at the end; a text of blanks alone gives an empty string.
std::string TrimmedText(const LogRecord& record) {
  size_t end = record.text.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : record.text.substr(0, end + 1);
}

double CivilToOleDate(const CivilTime& time) {
  // Whole days and time of day are kept apart because the sign applies to the days alone:
  // 1899-12-29 06:00 is day -1 with fraction 0.25 and becomes -1.25, not -0.75.
  const long days = DaysFromCivil(time.year, time.month, time.day) - kOleEpochDays;
  const double fraction = (time.hour * 3600.0 + time.minute * 60.0 + time.second) / 86400.0;
  // Before the epoch the fraction still counts forward from midnight.
  return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

double OleDateNow() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  localtime_r(&now.tv_sec, &local);
  CivilTime civil{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour,        local.tm_min,     local.tm_sec};
  // CivilTime carries whole seconds, so the nanoseconds are added as a fraction of a day. Adding
  // is right for dates from the epoch on, where the fraction has a positive sign. The time is
  // local, as the stored dates have no zone.
  return CivilToOleDate(civil) + static_cast<double>(now.tv_nsec) / 1e9 / 86400.0;
}

std::optional<CivilTime> OleDateToCivil(double ole_date) {
  // NaN, infinities and dates out of range are refused before the cast to long, which would be
  // undefined for values that do not fit.
  if (!std::isfinite(ole_date) || ole_date < kOleMin || ole_date >= kOleMax)
    return std::nullopt;
  // Truncation towards zero undoes CivilToOleDate for negative dates as well: -1.25 splits into
  // day -1 and 0.25, that is 06:00 on 1899-12-29.
  const double whole = std::trunc(ole_date);
  // A thousandth of a second against rounding: x:01 stored as a fraction must
  // not print as x:00.
  long seconds = static_cast<long>(std::floor(std::fabs(ole_date - whole) * 86400.0 + 1e-3));
  // The added thousandth can lift the last instant of a day to 86400, which would print as hour
  // 24; it stays at 23:59:59 instead.
  seconds = std::min(seconds, 86399L);
  CivilTime civil;
  CivilFromDays(static_cast<long>(whole) + kOleEpochDays, civil.year, civil.month, civil.day);
  civil.hour = static_cast<int>(seconds / 3600);
  civil.minute = static_cast<int>(seconds / 60 % 60);
  civil.second = static_cast<int>(seconds % 60);
  return civil;
}

std::string MessageLogPath(const std::string& program_folder) {
  if (!program_folder.empty() && program_folder.back() == '/')
    return program_folder + kMessageLogName;
  return program_folder + "/" + kMessageLogName;
}

// Lists the entry records from oldest to newest. With next = 4 and high = 5000 the ring has
// wrapped: records 4 to 5000 come first, then 2 and 3. With next = 4 and high = 3 it has not, and
// the list is 2, 3. A cleared log (next = 2, high = 1) and a next outside 2 to 5001 give an empty
// list.
std::vector<int16_t> RingOrder(const LogRecord& header) {
  std::vector<int16_t> order;
  if (header.next < kFirstEntry || header.next > kLastRecord + 1)
    return order;
  const int newest = header.next - 1;
  // A damaged high must not lead past the last record of the ring.
  const int high = std::min<int>(header.high, kLastRecord);
  if (high > newest)
    for (int n = newest + 1; n <= high; ++n)
      order.push_back(static_cast<int16_t>(n));
  for (int n = kFirstEntry; n <= newest; ++n)
    order.push_back(static_cast<int16_t>(n));
  return order;
}

// Writer.

MessageLogWriter::~MessageLogWriter() {
  Close();
}

void MessageLogWriter::Close() {
  if (fd_ >= 0)
    close(fd_);
  fd_ = -1;
}

void MessageLogWriter::OpenMessageFile(const std::string& program_folder,
                                       const std::string& version_text, Mode mode) {
  // The object is closed first and takes the new descriptor at the very end, so a failed open
  // leaves it closed.
  Close();
  std::string path = MessageLogPath(program_folder);
  // Never unlink: a panel holding the file would go on reading a dead inode.
  // Truncating in place gives the same empty log and the panel sees it.
  int fd = RetryOnEintr([&] { return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); });
  if (fd < 0) {
    int error = errno;
    throw AppError(ErrorNumberOf(error), "cannot open " + path + ": " + ErrnoText(error));
  }
  try {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
      throw AppError(kPathFileAccessError, "cannot use " + path + ": not a regular file");
    RecordLocks locks(fd, path);
    // Emptying the file waits for the lock on record 1, so it cannot cut into a batch another
    // writer is putting down. This is why open is not given O_TRUNC.
    locks.Lock(1, F_WRLCK);
    struct stat now {};
    // The size is asked for again under the lock, as another process may have written the header
    // while this one waited. An empty file gets a fresh header in append mode too.
    if (mode == Mode::kAppend && fstat(fd, &now) == 0 && now.st_size > 0) {
      fd_ = fd;
      path_ = path;
      return;
    }
    if (RetryOnEintr([&] { return ftruncate(fd, 0); }) != 0) {
      int error = errno;
      throw AppError(ErrorNumberOf(error), "cannot truncate " + path + ": " + ErrnoText(error));
    }
    // next = 2 and high = 1 describe a ring without entries.
    LogRecord header{kFirstEntry, 1, 0, version_text};
    WriteRecord(fd, 1, header, path);
  } catch (...) {
    // The locks object has already gone by the time the handler runs, so its unlock still used an
    // open descriptor.
    close(fd);
    throw;
  }
  fd_ = fd;
  path_ = path;
}

void MessageLogWriter::WriteMessage(const std::string& text, bool detail, bool detailed_logging) {
  if (detail && !detailed_logging)
    return;
  const std::string_view one[] = {text};
  WriteEntries(one);
}

void MessageLogWriter::WriteMessages(const std::vector<std::string>& texts, bool detail,
                                     bool detailed_logging) {
  if (detail && !detailed_logging)
    return;
  std::vector<std::string_view> views(texts.begin(), texts.end());
  // WriteEntries takes at least one text per call but may stop early, at the end of the ring or at
  // its batch limit. The locks are dropped between calls, so entries of another writer may fall
  // between two batches.
  for (size_t done = 0; done < views.size();)
    done += WriteEntries(std::span<const std::string_view>(views).subspan(done));
}

// Writes a leading part of the texts and returns how many, which must be at least one given. With
// next = 4999 and three texts, two go to records 4999 and 5000 and next is stored as 5001; the
// following call reads 5001 as record 2 and puts the third there, over the oldest entry.
size_t MessageLogWriter::WriteEntries(std::span<const std::string_view> texts) {
  if (fd_ < 0)
    throw AppError(kBadFileNameOrNumber, "cannot write to the message log: it is not open");
  RecordLocks locks(fd_, path_);
  // Held until the new header is written, so two writers cannot pick the same record from next.
  locks.Lock(1, F_WRLCK);
  char header[kRecordSize];
  const ssize_t got = ReadAt(fd_, header, sizeof header, 0);
  if (got < 0) {
    int error = errno;
    throw AppError(ErrorNumberOf(error),
                   "cannot read record 1 of " + path_ + ": " + ErrnoText(error));
  }
  if (got < kRecordSize) {
    // A header cut short reads as zeros and blanks, as DecodeRecord does.
    const ssize_t text_from = std::max<ssize_t>(got, 12);
    std::memset(header + got, 0, static_cast<size_t>(text_from - got));
    std::memset(header + text_from, ' ', static_cast<size_t>(kRecordSize - text_from));
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(header);
  int r = GetInt16(bytes);
  if (r == kLastRecord + 1)
    r = kFirstEntry;
  // A header damaged while we run starts the ring over rather than writing
  // outside records 2 to 5000.
  if (r < kFirstEntry || r > kLastRecord)
    r = kFirstEntry;
  // Consecutive records up to the end of the ring, a bounded number at a time
  // so a reader never waits long.
  const int count = static_cast<int>(
      std::min<size_t>({texts.size(), static_cast<size_t>(kLastRecord - r + 1), kEntriesAtOnce}));
  const int last = r + count - 1;
  // high grows until the ring is full and then stays at 5000, which tells RingOrder that the
  // records after the newest hold older entries.
  int high = std::clamp<int>(GetInt16(bytes + 2), 1, kLastRecord);
  if (high < last)
    high = last;
  // The header keeps its date and text as read; only next and high change.
  const auto next_bits = static_cast<uint16_t>(last + 1), high_bits = static_cast<uint16_t>(high);
  header[0] = static_cast<char>(next_bits & 0xFF);
  header[1] = static_cast<char>(next_bits >> 8);
  header[2] = static_cast<char>(high_bits & 0xFF);
  header[3] = static_cast<char>(high_bits >> 8);
  // A member, so its memory is reused from one batch to the next.
  entries_.resize(static_cast<size_t>(count) * kRecordSize);
  // Read after the lock is obtained, so time spent waiting is included; the whole batch shares
  // this one date.
  const double now = OleDateNow();
  for (int i = 0; i < count; ++i)
    EncodeEntryInto(entries_.data() + static_cast<size_t>(i) * kRecordSize, now,
                    texts[static_cast<size_t>(i)]);
  // The entries' own locks keep a reader of those records from seeing them
  // half written; they go before the header so a crash never leaves the
  // header pointing past an entry that was not written.
  locks.Lock(r, F_WRLCK, count);
  const auto write = [&](const char* from, size_t size, int n) {
    size_t done = 0;
    while (done < size) {
      const ssize_t put = RetryOnEintr(
          [&] { return pwrite(fd_, from + done, size - done, RecordOffset(n) + done); });
      if (put < 0) {
        int error = errno;
        throw AppError(ErrorNumberOf(error), "cannot write record " + std::to_string(n) + " of " +
                                                 path_ + ": " + ErrnoText(error));
      }
      done += static_cast<size_t>(put);
    }
  };
  // Entries before header: if this write fails, the old header still stands and the log does not
  // announce the new entries.
  write(entries_.data(), entries_.size(), r);
  write(header, kRecordSize, 1);
  // Unlocked here rather than left to the destructor, which cannot report a failure. The entries
  // are already in the file when this raises.
  if (!locks.Release()) {
    int error = errno;
    throw AppError(ErrorNumberOf(error),
                   "cannot unlock the records of " + path_ + ": " + ErrnoText(error));
  }
  return static_cast<size_t>(count);
}

// Reader.

MessageLogReader::~MessageLogReader() {
  Close();
}

void MessageLogReader::Close() {
  if (fd_ >= 0)
    close(fd_);
  fd_ = -1;
}

void MessageLogReader::OpenMessageFile(const std::string& program_folder, IfMissing if_missing) {
  Close();
  std::string path = MessageLogPath(program_folder);
  // Write access is asked for even by a reader, because ClearLog rewrites the header and a write
  // lock needs it.
  int flags = O_RDWR | O_CLOEXEC | (if_missing == IfMissing::kCreateEmpty ? O_CREAT : 0);
  int fd = RetryOnEintr([&] { return open(path.c_str(), flags, 0644); });
  // A panel run by a user who may not write the server's log still shows it.
  if (fd < 0 && (errno == EACCES || errno == EROFS))
    fd = RetryOnEintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    int error = errno;
    long number = ErrorNumberOf(error);
    // Without O_CREAT a missing file also gives ENOENT, so it is reported as a missing file and
    // not as a missing path.
    if (error == ENOENT && if_missing == IfMissing::kFail)
      number = kFileNotFound;
    throw AppError(number, "cannot open " + path + ": " + ErrnoText(error));
  }
  fd_ = fd;
  path_ = path;
}

// Compares device and inode of the open file with those now at the path; false means the file was
// removed or replaced and the reader should be opened again. The writer truncates in place, so its
// restart does not make this false.
bool MessageLogReader::StillAtPath() const {
  if (fd_ < 0)
    return false;
  struct stat open_file {
  }, at_path{};
  if (fstat(fd_, &open_file) != 0 || stat(path_.c_str(), &at_path) != 0)
    return false;
  return open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino;
}

LogRecord MessageLogReader::GetRecord(int16_t n) {
  if (fd_ < 0)
    throw AppError(kBadFileNameOrNumber, "cannot read record " + std::to_string(n) +
                                             " of the message log: it is not open");
  // Numbers below 1 would give a negative offset. There is no upper check: a record past the end
  // of the file reads as zeros and blanks.
  if (n < 1)
    throw AppError(kBadRecordNumber, "Bad record number " + std::to_string(n) + " in " + path_);
  RecordLocks locks(fd_, path_);
  // Waits while a writer holds this record. The lock covers one call alone, so the ring may move
  // on between reading the header and reading the entries it points to.
  locks.Lock(n, F_RDLCK);
  return ReadRecord(fd_, n, path_);
}

// Empties the log by rewriting the header alone; the old entries keep their bytes until they are
// overwritten, but RingOrder no longer lists them. step_text, when given, names the step under
// way, so after an error the caller can tell which one failed. buffer holds the new header
// afterwards.
void MessageLogReader::ClearLog(const std::string& version_text, LogRecord& buffer,
                                std::string* step_text) {
  auto step = [&](const char* text) {
    if (step_text != nullptr)
      *step_text = text;
  };
  step("Lock Log File");
  if (fd_ < 0)
    throw AppError(kBadFileNameOrNumber, "cannot clear the message log: it is not open");
  RecordLocks locks(fd_, path_);
  locks.Lock(1, F_WRLCK);
  step("Write Log File Record 1");
  // high goes back to 1 as well: a high left from before the clear would show
  // and count old entries again.
  buffer.next = kFirstEntry;
  buffer.high = 1;
  buffer.date = 0;
  buffer.text = version_text;
  buffer.text.resize(kTextSize, ' ');
  WriteRecord(fd_, 1, buffer, path_);
  step("Unlock Log File");
  if (!locks.Release()) {
    int error = errno;
    throw AppError(ErrorNumberOf(error),
                   "cannot unlock record 1 of " + path_ + ": " + ErrnoText(error));
  }
}

}  // namespace telquin
