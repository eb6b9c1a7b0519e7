#pragma once
// The message log "Telquin.log": a ring of fixed 524-byte records that the
// server appends to and the panel (and telquin-log) read while it runs.
//
// Record n starts at byte (n - 1) * 524. Record 1 is the header (next record to
// take, highest record written, version text); records 2 to 5000 hold entries.
// The only coordination between the processes is byte-range record locks
// (Linux open-file-description locks, which survive closing other descriptors
// of the same file).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace telquin {

constexpr int kRecordSize = 524, kTextSize = 512, kFirstEntry = 2, kLastRecord = 5000;
constexpr const char kMessageLogName[] = "Telquin.log";

// One record as stored: little-endian next, high, date; text is exactly the
// 512 stored bytes (blank padded, never NUL-terminated) after DecodeRecord.
struct LogRecord {
  int16_t next = 0;
  int16_t high = 0;
  double date = 0;   // OLE automation date, local time
  std::string text;  // 512 bytes as stored
};

// The 524 bytes of a record: text cut after 512 bytes or padded with blanks.
std::string EncodeRecord(const LogRecord& record);
// Any bytes: a short input counts as zero bytes for the numbers and blanks for
// the text, extra bytes are ignored.
LogRecord DecodeRecord(std::string_view bytes);
// The record's text with trailing blanks removed.
std::string TrimmedText(const LogRecord& record);

// Local time now as an OLE automation date (days since 1899-12-30 00:00).
double OleDateNow();
struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
// The local date and time of an OLE date, seconds cut; nullopt when it is not a
// finite date between the years 100 and 9999.
std::optional<CivilTime> OleDateToCivil(double ole_date);
double CivilToOleDate(const CivilTime& time);

// folder + "/" (unless it ends with one) + "Telquin.log".
std::string MessageLogPath(const std::string& program_folder);

// Record numbers of the entries of the current run, oldest to newest, as the
// header describes them: next..high then 2..next-1 once the ring has wrapped,
// else 2..next-1. Empty for a header whose next is not 2 to 5001.
std::vector<int16_t> RingOrder(const LogRecord& header);

// Server side: the only writer of entries.
class MessageLogWriter {
 public:
  MessageLogWriter() = default;
  ~MessageLogWriter();
  MessageLogWriter(const MessageLogWriter&) = delete;
  MessageLogWriter& operator=(const MessageLogWriter&) = delete;

  // Opens the log in the folder and starts it empty (next 2, high 1, date 0,
  // the version text). The file is truncated in place, never unlinked, so a
  // panel that holds it open keeps seeing it. Throws AppError on failure.
  // With kAppend the entries already there stay (a new or empty log still
  // gets its header): for a program that only adds a word to another's log.
  enum class Mode { kStartOver, kAppend };
  void OpenMessageFile(const std::string& program_folder, const std::string& version_text,
                       Mode mode = Mode::kStartOver);
  // Appends one entry; a detail entry is dropped unless detailed_logging.
  // Waits for a record lock the panel holds. Throws AppError on failure.
  void WriteMessage(const std::string& text, bool detail, bool detailed_logging);
  // The same for entries in a row, written as WriteMessage would one by one,
  // with the locks taken once for each run of records up to the ring's end.
  void WriteMessages(const std::vector<std::string>& texts, bool detail, bool detailed_logging);
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  void Close();

 private:
  static constexpr size_t kEntriesAtOnce = 256;
  // Writes the first entries of texts (at least one) in consecutive
  // records; returns how many.
  size_t WriteEntries(std::span<const std::string_view> texts);

  int fd_ = -1;
  std::string path_;
  std::vector<char> entries_;  // kept between calls: no allocation per entry
};

// Panel side: never changes the file on open; reads each record under its
// own lock.
class MessageLogReader {
 public:
  enum class IfMissing { kCreateEmpty, kFail };

  MessageLogReader() = default;
  ~MessageLogReader();
  MessageLogReader(const MessageLogReader&) = delete;
  MessageLogReader& operator=(const MessageLogReader&) = delete;

  // Opens the log in the folder for reading and writing (read only when the
  // file may not be written). A missing file is created empty (the panel may
  // start before the server ever ran) or, with kFail, is error 53.
  // Throws AppError.
  void OpenMessageFile(const std::string& program_folder,
                       IfMissing if_missing = IfMissing::kCreateEmpty);
  // Record n (1 to 32767) under a shared lock of that record. Bytes past the
  // end of the file read as zeros and blanks (a log the server has just
  // started over). Throws AppError (63 for a bad record number).
  LogRecord GetRecord(int16_t n);
  // Clear Log: under the lock of record 1, buffer becomes the header (next 2,
  // high 1, date 0, the version text) and is written as record 1. step_text,
  // when given, follows "Lock Log File", "Write Log File Record 1",
  // "Unlock Log File". Throws AppError.
  void ClearLog(const std::string& version_text, LogRecord& buffer,
                std::string* step_text = nullptr);
  // False once the file at the path is another one than the file held open
  // (deleted or replaced); then it is time to open it again.
  bool StillAtPath() const;
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace telquin
