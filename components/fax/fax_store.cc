/*
 * Keeps the fax queue, the received faxes with their delivery journal, and the device list in one
 * SQLite file, and picks the backend from the form of the location. The `log` number of a row is
 * its place in the life of a fax: 0 is pending, 1 sending, 3 failed and 4 received. Sending moves
 * a row from 0 to 1 with ClaimNext, and from there FinishSend, RequeueForRetry, ReturnToPending or
 * FailInterrupted moves it on. A received fax enters at 4, is routed once by PlanDeliveries, and
 * may be deleted when no delivery of it is still open. Public methods that touch the database
 * first call ReopenIfReplaced, and their writes run inside a WriteTransaction that rolls back
 * unless Commit is reached.
 */
#include "fax_store.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <memory>

#include <sqlite3.h>
#include <sys/types.h>

#include "app_error.h"
#include "code_page.h"
#include "fax_control.h"

namespace telquin::fax {
namespace {

// Waiting this long for another process's write is normal; longer means a
// stuck writer, which the caller reports.
constexpr int kBusyTimeoutMs = 10000;

// Runs at each open, so every statement has to tolerate tables that already exist. The `server`
// column is not listed here: Open adds it to new and old stores alike. AUTOINCREMENT keeps the id
// of a deleted fax from being given out again, so an id still held elsewhere cannot come to mean a
// later fax. No foreign keys tie `deliveries` and `inbound_routing` to `fax_log`, which is why
// DeleteEntries clears them itself.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS fax_log(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  log INTEGER NOT NULL,
  company TEXT NOT NULL DEFAULT '',
  phone TEXT NOT NULL DEFAULT '',
  sender TEXT NOT NULL DEFAULT '',
  date TEXT NOT NULL DEFAULT '',
  time TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT '',
  retries INTEGER NOT NULL DEFAULT 0,
  pages INTEGER NOT NULL DEFAULT 0,
  pages_sent INTEGER NOT NULL DEFAULT 0,
  station_id TEXT NOT NULL DEFAULT '',
  speed INTEGER NOT NULL DEFAULT 0,
  resolution TEXT NOT NULL DEFAULT '',
  duration INTEGER NOT NULL DEFAULT 0,
  hangup_code INTEGER NOT NULL DEFAULT 0,
  subject TEXT NOT NULL DEFAULT '',
  to_name TEXT NOT NULL DEFAULT '',
  remote_id TEXT NOT NULL DEFAULT '',
  port TEXT NOT NULL DEFAULT '',
  user_data TEXT NOT NULL DEFAULT '',
  priority INTEGER NOT NULL DEFAULT 10,
  queue TEXT NOT NULL DEFAULT '',
  comments TEXT NOT NULL DEFAULT '',
  fax_file TEXT NOT NULL DEFAULT '',
  user_company TEXT NOT NULL DEFAULT '',
  user_voice TEXT NOT NULL DEFAULT '',
  user_fax TEXT NOT NULL DEFAULT '',
  banner TEXT NOT NULL DEFAULT '',
  banner_size INTEGER NOT NULL DEFAULT 30,
  max_retries INTEGER NOT NULL DEFAULT 0,
  retry_interval INTEGER NOT NULL DEFAULT 0,
  next_try INTEGER NOT NULL DEFAULT 0,
  queued_at INTEGER NOT NULL DEFAULT 0,
  submission_key TEXT);
CREATE INDEX IF NOT EXISTS fax_log_by_log ON fax_log(log, id);
CREATE TABLE IF NOT EXISTS devices(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  port INTEGER,
  path TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  init TEXT NOT NULL DEFAULT '',
  classes TEXT NOT NULL DEFAULT '',
  options TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS inbound_routing(
  fax_id INTEGER PRIMARY KEY,
  rule TEXT NOT NULL,
  routed_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS deliveries(
  fax_id INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  target TEXT NOT NULL,
  destination TEXT NOT NULL,
  state TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_try INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(fax_id, idx));
CREATE INDEX IF NOT EXISTS deliveries_open ON deliveries(state, fax_id) WHERE state <> 'done';
)sql";

// ReadReceived takes these by position, 0 to 13, and NewestReceived reads its two counts at 14 and
// 15. Adding or moving a column means changing both.
constexpr const char* kReceivedColumns =
    "id, queued_at, date, time, remote_id, phone, port, resolution, status, fax_file, server, "
    "pages, speed, duration";
// ReadDelivery takes these by position, so the order here and the indexes there must change
// together.
constexpr const char* kDeliveryColumns =
    "fax_id, idx, target, destination, state, attempts, next_try, last_error, updated_at";

// The 22 display columns, in column order.
constexpr const char* kDisplayColumns =
    "company, phone, sender, date, time, status, retries, pages, pages_sent, station_id, speed, "
    "resolution, duration, hangup_code, subject, to_name, remote_id, port, user_data, priority, "
    "log, comments";

// Must be called before anything else runs on the connection, because the message and code
// describe only the latest call. Both are copied out before the throw: the rollback and finalize
// calls made while the stack unwinds could replace them.
[[noreturn]] void Fail(sqlite3* db, const std::string& what, const std::string& path) {
  std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  int code = db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_NOMEM;
  // The low byte of an extended code is its primary code, so variants are caught too:
  // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, which is SQLITE_BUSY.
  if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED)
    message = "the store stayed locked by another process (" + message + ")";
  throw AppError(kFaxStoreError, "fax store " + path + ": cannot " + what + ": " + message);
}

// One prepared statement with bound parameters.
class Statement {
 public:
  // Keeps only a reference to `path`, so the string must outlive the statement; the store passes
  // its own `path_`. When preparing fails the constructor throws and the destructor does not run,
  // but SQLite then leaves `stmt_` null and there is nothing to finalize.
  Statement(sqlite3* db, const std::string& path, const char* sql) : db_(db), path_(path) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      Fail(db, "prepare a query", path);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Text columns hold UTF-8, as SQLite's functions and its shell read them;
  // the system's own Windows-1252 bytes are converted on the way in and out.
  Statement& Bind(int index, const std::string& text) {
    const std::string utf8 = CodePageToUtf8(text);
    // SQLITE_TRANSIENT makes SQLite take its own copy. It is needed because `utf8` is gone when
    // this method returns, while the statement reads the value only at Step.
    sqlite3_bind_text(stmt_, index, utf8.data(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int index, int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Statement& Bind(int index, int value) { return Bind(index, static_cast<int64_t>(value)); }
  Statement& BindNull(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
  }
  // True while a row is there.
  bool Step(const char* what) {
    // `what` completes the "cannot ..." part of the error text. A statement that returns rows
    // stays active until this gives false, so callers that commit while it is alive have to read
    // it to the end first.
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
      return true;
    if (rc == SQLITE_DONE)
      return false;
    Fail(db_, what, path_);
  }
  std::string Text(int column) const {
    // Rows of an older program hold the bytes themselves: what is not
    // UTF-8 comes back unchanged.
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    // A NULL column reads as an empty string. The byte count is asked for after the text, since
    // fetching the text may convert the value and change its length.
    return text != nullptr ? Utf8ToCodePage(std::string_view(
                                 reinterpret_cast<const char*>(text),
                                 static_cast<size_t>(sqlite3_column_bytes(stmt_, column))))
                           : std::string();
  }
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  // Ready to run again with new bindings.
  void Reset() {
    // A statement that has been stepped refuses new bindings until it is reset. Clearing them as
    // well makes a parameter that is forgotten in the next round NULL instead of the previous
    // row's value.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  const std::string& path_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE: a write transaction must hold the write lock from its
// start, or a concurrent writer turns it into SQLITE_BUSY_SNAPSHOT at once.
class WriteTransaction {
 public:
  WriteTransaction(sqlite3* db, const std::string& path) : db_(db), path_(path) {
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      Fail(db, "start a write", path);
  }
  // Covers early returns and exceptions alike. Statements declared after the transaction are
  // destroyed before it, so they are already finalized when the ROLLBACK runs.
  ~WriteTransaction() {
    if (!done_)
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void Commit() {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      Fail(db_, "commit a write", path_);
    // Set only after COMMIT has succeeded; a failed commit throws with this still false, and the
    // destructor then rolls the work back.
    done_ = true;
  }

 private:
  sqlite3* db_;
  const std::string& path_;
  bool done_ = false;
};

// The SQLite backend: one file for the processes of one machine.
class SqliteFaxStore final : public FaxStore {
 public:
  SqliteFaxStore(std::string path, std::string server);
  ~SqliteFaxStore() override;
  SqliteFaxStore(const SqliteFaxStore&) = delete;
  SqliteFaxStore& operator=(const SqliteFaxStore&) = delete;

  const std::string& location() const override { return path_; }
  bool shared() const override { return false; }
  const std::string& server() const override { return server_; }
  std::string ChangeStamp() override;
  int64_t InsertPending(const QueuedFax& fax, int64_t now) override;
  std::optional<int64_t> FindSubmission(const std::string& key) override;
  std::vector<int64_t> ListLog(int log, bool own_only) override;
  std::optional<std::string> StatusOf(int64_t id) override;
  std::optional<EntryPlace> Find(int64_t id) override;
  std::vector<EntryRow> RowsBetween(int log, int64_t first, int64_t last) override;
  std::optional<std::pair<std::vector<std::string>, std::string>> RowOf(int64_t id) override;
  std::vector<std::string> DeleteEntries(const std::vector<int64_t>& ids) override;
  bool AnyDue(int64_t now) override;
  std::optional<ClaimedFax> ClaimNext(int64_t now, const std::string& port) override;
  bool FinishSend(int64_t id, const SendOutcome& outcome) override;
  bool RequeueForRetry(int64_t id, const SendOutcome& outcome, int64_t next_try,
                       const std::string& status) override;
  bool ReturnToPending(int64_t id, const std::string& status) override;
  void MarkPendingWaiting(const std::string& status) override;
  // One runner per file (its lock says so): everything in the sending log
  // was cut off.
  int FailInterrupted(const std::string& status, int64_t now) override;
  // A claim in this backend is just `log = 1` and carries no expiry time, so there is nothing to
  // expire or to renew. Claims left behind by a dead runner are cleared by FailInterrupted.
  int FailExpiredClaims(const std::string&, int64_t) override { return 0; }
  void RenewClaims(int64_t) override {}
  int64_t InsertReceived(const ReceivedFax& fax, int64_t now) override;
  std::vector<ReceivedEntry> UnroutedReceived(int limit) override;
  std::optional<ReceivedEntry> ReceivedOf(int64_t id) override;
  std::vector<ReceivedRow> NewestReceived(int limit) override;
  bool PlanDeliveries(int64_t fax_id, const std::string& rule,
                      const std::vector<Delivery>& deliveries, int64_t now) override;
  std::vector<Delivery> DeliveriesDue(int64_t now, int limit) override;
  std::vector<Delivery> DeliveriesOf(int64_t fax_id) override;
  void UpdateDelivery(const Delivery& delivery, int64_t now) override;
  int DeliverAgain(int64_t fax_id, int64_t now) override;
  std::optional<std::string> RoutedBy(int64_t fax_id) override;
  std::vector<int64_t> ReceivedPastRetention(int64_t before) override;
  std::vector<Device> ListDevices() override;
  std::optional<Device> DeviceOf(int64_t id) override;
  std::vector<std::string> SetSoftwareLines(const std::vector<std::string>& options) override;
  void SetSipChannels(const std::string& account_key, const std::vector<Device>& channels) override;
  void UpsertModem(const std::string& path, const std::string& classes) override;
  void RemoveModemPort(int port) override;
  void SetDeviceInit(int64_t device_id, const std::string& init) override;
  bool SetModemOptions(const std::string& path, const std::string& options) override;

 private:
  void Open();
  void Close();
  // Reopens when the file was deleted or replaced since it was opened, so
  // every process works on the file that is at the path now.
  void ReopenIfReplaced();

  std::string path_;
  std::string server_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* data_version_ = nullptr;  // kept prepared: read on every LogEntries
  // Counts successful opens and leads the change stamp, so a reopened file gives a new stamp even
  // if SQLite's own counters start over at the same values.
  int opened_ = 0;
  // Together with `inode_` this identifies the file that was opened; ReopenIfReplaced compares the
  // pair with what is at the path now.
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace

// Formats in the time zone of the machine, for example "03/09/2024" and "14:05". The two strings
// are for display; due times and retention are worked out from the integer seconds in `next_try`
// and `queued_at`.
void LocalDateTime(int64_t now, std::string& date, std::string& time_text) {
  time_t t = static_cast<time_t>(now);
  struct tm local {};
  localtime_r(&t, &local);
  char buffer[32];
  strftime(buffer, sizeof buffer, "%m/%d/%Y", &local);
  date = buffer;
  strftime(buffer, sizeof buffer, "%H:%M", &local);
  time_text = buffer;
}

std::unique_ptr<FaxStore> OpenFaxStore(const std::string& location, const std::string& server) {
  if (IsPostgresLocation(location))
    return OpenPostgresFaxStore(location, server);
  return std::make_unique<SqliteFaxStore>(location, server);
}

// rfind with position 0 can match only at the start, so this is a prefix test. It is
// case-sensitive, and whatever does not match is taken by OpenFaxStore as the path of an SQLite
// file.
bool IsPostgresLocation(const std::string& location) {
  return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

// The result is the unique key of the line in `devices`. Index 0 has no number and later ones
// count from two: 0 gives "softline", 1 gives "softline-2". Changing the scheme would make
// SetSoftwareLines drop the existing rows and add new ones with other ids.
std::string SoftwareLinePath(int index) {
  return index == 0 ? "softline" : "softline-" + std::to_string(index + 1);
}

std::string SoftwareLineName(int index) {
  return index == 0 ? kSoftwareLineName
                    : std::string(kSoftwareLineName) + " " + std::to_string(index + 1);
}

// Gives the text shown in place of the number in the log column of a row; an unknown number gives
// an empty string, not an error.
const char* LogName(int log) {
  switch (log) {
    case kFaxLogPending:
      return "Pending";
    case kFaxLogSending:
      return "Sending";
    case kFaxLogCompleted:
      return "Sent";
    case kFaxLogFailed:
      return "Failed";
    case kFaxLogReceived:
      return "Received";
    default:
      return "";
  }
}

SqliteFaxStore::SqliteFaxStore(std::string path, std::string server)
    : path_(std::move(path)), server_(std::move(server)) {
  Open();
}

SqliteFaxStore::~SqliteFaxStore() {
  Close();
}

// Creates the folder and the file when they are missing, brings the tables up to date and notes
// which file was opened. It expects `db_` to be null, so ReopenIfReplaced calls Close first.
void SqliteFaxStore::Open() {
  std::error_code ignored;
  std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  if (!folder.empty())
    std::filesystem::create_directories(folder, ignored);
  // SQLITE_OPEN_NOMUTEX leaves out the connection's own lock, so one store object must not be used
  // by two threads at the same time. Separate processes are kept apart by SQLite's file locks.
  int rc =
      sqlite3_open_v2(path_.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand back a connection even when opening fails. The message belongs to that
    // connection, so it has to be copied before Close releases it.
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    Close();
    throw AppError(kFaxStoreError, "fax store " + path_ + ": cannot open: " + message);
  }
  // Set before the first statement, since the switch to WAL and the table setup below may already
  // have to wait for another process.
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // With WAL, readers go on while another process writes. synchronous=FULL syncs the log at each
  // commit, so a fax reported as queued survives a power cut.
  if (sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db_);
    Close();
    throw AppError(kFaxStoreError, "fax store " + path_ + ": cannot open: " + message);
  }
  {
    // One transaction covers all the table changes, so two processes opening the same file take
    // turns: the second sees the columns the first added and does not try to add them again. A
    // failure part way leaves the file as it was.
    WriteTransaction transaction(db_, path_);
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
      Fail(db_, "create its tables", path_);
    // Stores made before faxes carried their submission key get the column.
    bool has_key = false;
    {
      // The inner block finalizes this query before the table is altered. Column 1 of table_info
      // is the column's name.
      Statement columns(db_, path_, "PRAGMA table_info(fax_log)");
      while (columns.Step("read its tables"))
        has_key = has_key || columns.Text(1) == "submission_key";
    }
    if (!has_key && sqlite3_exec(db_, "ALTER TABLE fax_log ADD COLUMN submission_key TEXT", nullptr,
                                 nullptr, nullptr) != SQLITE_OK)
      Fail(db_, "add the submission key to its tables", path_);
    // This index cannot stand in kSchema: in an older store the column does not exist until the
    // ALTER above has run. It leaves out rows without a key and is not unique.
    if (sqlite3_exec(db_,
                     "CREATE INDEX IF NOT EXISTS fax_log_by_submission ON fax_log(submission_key) "
                     "WHERE submission_key IS NOT NULL",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      Fail(db_, "create its tables", path_);
    // Version 2: rows name the server that submitted them.
    bool has_server = false;
    {
      Statement column(db_, path_,
                       "SELECT 1 FROM pragma_table_info('fax_log') WHERE name = 'server'");
      has_server = column.Step("read its tables");
    }
    if (!has_server &&
        sqlite3_exec(db_, "ALTER TABLE fax_log ADD COLUMN server TEXT NOT NULL DEFAULT ''", nullptr,
                     nullptr, nullptr) != SQLITE_OK)
      Fail(db_, "add the server column", path_);
    if (sqlite3_exec(db_, "PRAGMA user_version = 2", nullptr, nullptr, nullptr) != SQLITE_OK)
      Fail(db_, "record its version", path_);
    transaction.Commit();
  }
  ++opened_;
  struct stat info {};
  // Read after the transaction, when the file is sure to have been created.
  if (stat(path_.c_str(), &info) == 0) {
    device_ = info.st_dev;
    inode_ = info.st_ino;
  }
}

// May be called repeatedly and on a store that never opened: finalizing null does nothing and both
// pointers are cleared. The kept statement goes first, because sqlite3_close_v2 would otherwise
// leave the connection lingering until that statement is finalized.
void SqliteFaxStore::Close() {
  sqlite3_finalize(data_version_);
  data_version_ = nullptr;
  if (db_ != nullptr)
    sqlite3_close_v2(db_);
  db_ = nullptr;
}

// A stat per call is the price of noticing a swapped file. Without it this process would go on
// writing to a deleted file that no other process can open by its path. When the path is empty,
// stat fails and Open creates a fresh store there. A null `db_`, left by an open that failed, is
// tried again here too.
void SqliteFaxStore::ReopenIfReplaced() {
  struct stat info {};
  if (db_ != nullptr && stat(path_.c_str(), &info) == 0 && info.st_dev == device_ &&
      info.st_ino == inode_)
    return;
  Close();
  Open();
}

// The result is three counters, such as "1:4:17", to be compared only for equality: times opened,
// commits by other connections, rows changed by this one. Each part covers changes the other two
// miss.
std::string SqliteFaxStore::ChangeStamp() {
  ReopenIfReplaced();
  // data_version moves with other connections' commits, total_changes with
  // this one's.
  if (data_version_ == nullptr &&
      sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &data_version_, nullptr) != SQLITE_OK)
    Fail(db_, "prepare a query", path_);
  int rc = sqlite3_step(data_version_);
  int64_t data_version = rc == SQLITE_ROW ? sqlite3_column_int64(data_version_, 0) : 0;
  // Resetting at once ends the read, so the statement kept between calls does not hold an old view
  // of the store. The value has to be taken before this, as the row is gone afterwards.
  sqlite3_reset(data_version_);
  if (rc != SQLITE_ROW)
    Fail(db_, "read the store's version", path_);
  return std::to_string(opened_) + ":" + std::to_string(data_version) + ":" +
         std::to_string(sqlite3_total_changes64(db_));
}

// Files the fax under pending and returns its id. `next_try` and `queued_at` both get `now`
// through parameter 20, so the fax is due at once. The caller's `user_name` is stored in the
// `sender` column, and ClaimNext maps it back.
int64_t SqliteFaxStore::InsertPending(const QueuedFax& fax, int64_t now) {
  ReopenIfReplaced();
  std::string date, time_text;
  LocalDateTime(now, date, time_text);
  WriteTransaction transaction(db_, path_);
  Statement insert(db_, path_,
                   "INSERT INTO fax_log(log, company, phone, sender, date, time, status, pages, "
                   "station_id, subject, to_name, user_data, priority, fax_file, user_company, "
                   "user_voice, user_fax, banner, banner_size, max_retries, retry_interval, "
                   "next_try, queued_at, submission_key, server) VALUES(0, ?1, ?2, ?3, ?4, ?5, "
                   "'Queued', ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
                   "?20, ?20, ?21, ?22)");
  insert.Bind(1, fax.company).Bind(2, fax.phone).Bind(3, fax.user_name).Bind(4, date);
  insert.Bind(5, time_text).Bind(6, fax.pages).Bind(7, fax.station_id).Bind(8, fax.subject);
  insert.Bind(9, fax.to_name).Bind(10, fax.user_data).Bind(11, fax.priority);
  insert.Bind(12, fax.fax_file).Bind(13, fax.user_company).Bind(14, fax.user_voice);
  insert.Bind(15, fax.user_fax).Bind(16, fax.banner).Bind(17, fax.banner_size);
  insert.Bind(18, fax.max_retries).Bind(19, fax.retry_interval).Bind(20, now);
  // A missing key is stored as NULL, which no `=` comparison matches, so FindSubmission can never
  // take one fax without a key for another.
  if (fax.submission_key.empty())
    insert.BindNull(21);
  else
    insert.Bind(21, fax.submission_key);
  insert.Bind(22, server_);
  insert.Step("queue a fax");
  // The row id is kept per connection, so an insert by another process cannot slip in between; it
  // is read before further statements of this connection could change it.
  int64_t id = sqlite3_last_insert_rowid(db_);
  transaction.Commit();
  return id;
}

// Nothing in the table forbids two rows with the same key; the lowest id, the fax queued first, is
// the answer.
std::optional<int64_t> SqliteFaxStore::FindSubmission(const std::string& key) {
  ReopenIfReplaced();
  Statement query(db_, path_,
                  "SELECT id FROM fax_log WHERE submission_key = ?1 ORDER BY id LIMIT 1");
  query.Bind(1, key);
  if (!query.Step("look up a submission"))
    return std::nullopt;
  return query.Int(0);
}

// The unnamed flag plays no part here: the list holds the entries of every server in the file,
// oldest first.
std::vector<int64_t> SqliteFaxStore::ListLog(int log, bool) {
  ReopenIfReplaced();
  Statement query(db_, path_, "SELECT id FROM fax_log WHERE log = ?1 ORDER BY id");
  query.Bind(1, log);
  std::vector<int64_t> ids;
  while (query.Step("read a fax log"))
    ids.push_back(query.Int(0));
  return ids;
}

std::optional<EntryPlace> SqliteFaxStore::Find(int64_t id) {
  ReopenIfReplaced();
  Statement query(db_, path_, "SELECT log, status FROM fax_log WHERE id = ?1");
  query.Bind(1, id);
  if (!query.Step("look up a fax"))
    return std::nullopt;
  return EntryPlace{static_cast<int>(query.Int(0)), query.Text(1)};
}

// Both ends of the range are included, and ids that are missing or lie in another log are skipped,
// so the result may be shorter than the range. With `first` above `last` it is empty.
std::vector<EntryRow> SqliteFaxStore::RowsBetween(int log, int64_t first, int64_t last) {
  ReopenIfReplaced();
  std::string sql = std::string("SELECT id, ") + kDisplayColumns +
                    ", server FROM fax_log WHERE log = ?1 AND id BETWEEN ?2 AND ?3 ORDER BY id";
  Statement query(db_, path_, sql.c_str());
  query.Bind(1, log).Bind(2, first).Bind(3, last);
  std::vector<EntryRow> rows;
  while (query.Step("read a page of a fax log")) {
    EntryRow row;
    row.id = query.Int(0);
    for (int column = 1; column <= kFaxColumnCount; ++column)
      row.cells.push_back(query.Text(column));
    // The `id` in front shifts the display columns by one: `log` is query column 21 but cell 20.
    // The loop above has stored its number as text, and the name replaces it here. RowOf selects
    // no id, so there both indexes are 20.
    row.cells[20] = LogName(static_cast<int>(query.Int(21)));
    row.server = query.Text(kFaxColumnCount + 1);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> SqliteFaxStore::StatusOf(int64_t id) {
  ReopenIfReplaced();
  Statement query(db_, path_, "SELECT status FROM fax_log WHERE id = ?1");
  query.Bind(1, id);
  if (!query.Step("read a fax log entry"))
    return std::nullopt;
  return query.Text(0);
}

// Uses the same test as ClaimNext but takes no write lock, which makes it cheap to ask often. A
// true answer is no promise: another process may claim the fax first.
bool SqliteFaxStore::AnyDue(int64_t now) {
  ReopenIfReplaced();
  Statement query(db_, path_, "SELECT 1 FROM fax_log WHERE log = 0 AND next_try <= ?1 LIMIT 1");
  query.Bind(1, now);
  return query.Step("read the pending log");
}

// Gives the display cells and the fax file's path, which follows them at index kFaxColumnCount. It
// looks in every log, unlike ReceivedOf, which accepts received faxes only.
std::optional<std::pair<std::vector<std::string>, std::string>> SqliteFaxStore::RowOf(int64_t id) {
  ReopenIfReplaced();
  std::string sql =
      std::string("SELECT ") + kDisplayColumns + ", fax_file FROM fax_log WHERE id = ?1";
  Statement query(db_, path_, sql.c_str());
  query.Bind(1, id);
  if (!query.Step("read a fax log entry"))
    return std::nullopt;
  std::vector<std::string> cells;
  for (int column = 0; column < kFaxColumnCount; ++column)
    cells.push_back(query.Text(column));
  cells[20] = LogName(static_cast<int>(query.Int(20)));
  return std::make_pair(std::move(cells), query.Text(kFaxColumnCount));
}

// Returns the files of the rows that were really deleted. Unknown ids, repeated ids and received
// faxes that must stay add nothing, so the result can be shorter than `ids`. A failure throws and
// rolls back the whole batch, so no file name is handed out for a row that still exists.
std::vector<std::string> SqliteFaxStore::DeleteEntries(const std::vector<int64_t>& ids) {
  ReopenIfReplaced();
  std::vector<std::string> files;
  if (ids.empty())
    return files;
  WriteTransaction transaction(db_, path_);
  // A received fax whose deliveries are not all done stays.
  Statement remove(db_, path_,
                   "DELETE FROM fax_log WHERE id = ?1 AND NOT (log = 4 AND EXISTS(SELECT 1 FROM "
                   "deliveries WHERE fax_id = ?1 AND state <> 'done')) RETURNING fax_file");
  Statement journal(db_, path_, "DELETE FROM deliveries WHERE fax_id = ?1");
  Statement routing(db_, path_, "DELETE FROM inbound_routing WHERE fax_id = ?1");
  for (int64_t id : ids) {
    remove.Reset();
    remove.Bind(1, id);
    bool removed = false;
    while (remove.Step("delete a fax log entry")) {
      files.push_back(remove.Text(0));
      removed = true;
    }
    // Leaving the journal and routing alone matters when the fax was kept: without its routing row
    // it would count as unrouted and be planned a second time.
    if (!removed)
      continue;
    journal.Reset();
    journal.Bind(1, id).Step("delete a fax's deliveries");
    routing.Reset();
    routing.Bind(1, id).Step("delete a fax's deliveries");
  }
  transaction.Commit();
  return files;
}

// Takes the due fax with the highest priority number, and the lowest id among equals. With id 7 at
// priority 10 and ids 9 and 12 at priority 20, all due, it takes 9. Choosing and marking happen in
// one statement under the write lock, so two callers cannot get the same fax. The submitting
// server makes no difference here.
std::optional<ClaimedFax> SqliteFaxStore::ClaimNext(int64_t now, const std::string& port) {
  ReopenIfReplaced();
  WriteTransaction transaction(db_, path_);
  Statement claim(
      db_, path_,
      "UPDATE fax_log SET log = 1, status = 'Sending', port = ?2 WHERE id = (SELECT id FROM "
      "fax_log WHERE log = 0 AND next_try <= ?1 ORDER BY priority DESC, id LIMIT 1) AND log = 0 "
      "RETURNING id, company, phone, to_name, sender, user_company, user_voice, user_fax, "
      "station_id, subject, user_data, fax_file, banner, priority, banner_size, max_retries, "
      "retry_interval, pages, retries");
  claim.Bind(1, now).Bind(2, port);
  if (!claim.Step("claim a queued fax"))
    return std::nullopt;
  ClaimedFax claimed;
  // The positions follow the RETURNING list above, not the order of the table or of the fields, so
  // a column added there must go at the end or shift these numbers.
  claimed.id = claim.Int(0);
  QueuedFax& fax = claimed.fax;
  fax.company = claim.Text(1);
  fax.phone = claim.Text(2);
  fax.to_name = claim.Text(3);
  fax.user_name = claim.Text(4);
  fax.user_company = claim.Text(5);
  fax.user_voice = claim.Text(6);
  fax.user_fax = claim.Text(7);
  fax.station_id = claim.Text(8);
  fax.subject = claim.Text(9);
  fax.user_data = claim.Text(10);
  fax.fax_file = claim.Text(11);
  fax.banner = claim.Text(12);
  fax.priority = static_cast<int>(claim.Int(13));
  fax.banner_size = static_cast<int>(claim.Int(14));
  fax.max_retries = static_cast<int>(claim.Int(15));
  fax.retry_interval = static_cast<int>(claim.Int(16));
  fax.pages = static_cast<int>(claim.Int(17));
  claimed.retries = static_cast<int>(claim.Int(18));
  // Reads the statement to its end. SQLite refuses to commit while a writing statement is still in
  // progress, and one with RETURNING stays so until it reports that it is done.
  while (claim.Step("claim a queued fax")) {
  }
  transaction.Commit();
  return claimed;
}

// Acts only on a fax that is still in the sending log. If its row was deleted or failed meanwhile,
// nothing is written and the result is false, so a late outcome cannot overwrite a decision
// already made.
bool SqliteFaxStore::FinishSend(int64_t id, const SendOutcome& outcome) {
  ReopenIfReplaced();
  WriteTransaction transaction(db_, path_);
  Statement finish(db_, path_,
                   "UPDATE fax_log SET log = ?2, status = ?3, pages_sent = ?4, speed = ?5, "
                   "resolution = ?6, duration = ?7, hangup_code = ?8, remote_id = ?9, port = ?10 "
                   "WHERE id = ?1 AND log = 1");
  finish.Bind(1, id).Bind(2, outcome.success ? kFaxLogCompleted : kFaxLogFailed);
  finish.Bind(3, outcome.status).Bind(4, outcome.pages_sent).Bind(5, outcome.speed);
  finish.Bind(6, outcome.resolution).Bind(7, outcome.duration).Bind(8, outcome.hangup_code);
  finish.Bind(9, outcome.remote_id).Bind(10, outcome.port);
  finish.Step("record the end of a fax");
  bool changed = sqlite3_changes(db_) > 0;
  transaction.Commit();
  return changed;
}

// Puts a claimed fax back with one more retry counted, due at `next_try`, and keeps the figures of
// the attempt that failed. Comparing the count with `max_retries` is left to the caller.
bool SqliteFaxStore::RequeueForRetry(int64_t id, const SendOutcome& outcome, int64_t next_try,
                                     const std::string& status) {
  ReopenIfReplaced();
  WriteTransaction transaction(db_, path_);
  Statement requeue(db_, path_,
                    "UPDATE fax_log SET log = 0, status = ?2, retries = retries + 1, "
                    "next_try = ?3, pages_sent = ?4, speed = ?5, resolution = ?6, duration = ?7, "
                    "hangup_code = ?8, remote_id = ?9, port = ?10 WHERE id = ?1 AND log = 1");
  requeue.Bind(1, id).Bind(2, status).Bind(3, next_try).Bind(4, outcome.pages_sent);
  requeue.Bind(5, outcome.speed).Bind(6, outcome.resolution).Bind(7, outcome.duration);
  requeue.Bind(8, outcome.hangup_code).Bind(9, outcome.remote_id).Bind(10, outcome.port);
  requeue.Step("queue a fax again");
  bool changed = sqlite3_changes(db_) > 0;
  transaction.Commit();
  return changed;
}

// Undoes a claim without counting an attempt: `retries` and `next_try` stay as they were, so the
// fax is normally due again at once. The port set by ClaimNext is cleared.
bool SqliteFaxStore::ReturnToPending(int64_t id, const std::string& status) {
  ReopenIfReplaced();
  WriteTransaction transaction(db_, path_);
  Statement back(db_, path_,
                 "UPDATE fax_log SET log = 0, status = ?2, port = '' WHERE id = ?1 AND log = 1");
  back.Bind(1, id).Bind(2, status).Step("queue a fax again");
  bool changed = sqlite3_changes(db_) > 0;
  transaction.Commit();
  return changed;
}

void SqliteFaxStore::MarkPendingWaiting(const std::string& status) {
  ReopenIfReplaced();
  {
    // Looks first without the write lock, so repeated calls with nothing to mark neither wait for
    // a writer nor move the change stamp. The block ends this query before the transaction starts;
    // left open, its older view of the store could make taking the write lock fail.
    Statement any(db_, path_, "SELECT 1 FROM fax_log WHERE log = 0 AND status = 'Queued' LIMIT 1");
    if (!any.Step("read the pending log"))
      return;
  }
  WriteTransaction transaction(db_, path_);
  // Tests the status again because a fax may have been claimed since the look above. Faxes waiting
  // for a retry under another status text keep it.
  Statement mark(db_, path_, "UPDATE fax_log SET status = ?1 WHERE log = 0 AND status = 'Queued'");
  mark.Bind(1, status).Step("mark waiting faxes");
  transaction.Commit();
}

// Fails every fax in the sending log, whichever server queued it, so it belongs before the first
// ClaimNext of a run: a fax being sent at that moment would be failed too. The time is not
// recorded.
int SqliteFaxStore::FailInterrupted(const std::string& status, int64_t) {
  ReopenIfReplaced();
  WriteTransaction transaction(db_, path_);
  Statement fail(db_, path_, "UPDATE fax_log SET log = 3, status = ?1 WHERE log = 1");
  fail.Bind(1, status).Step("fail interrupted faxes");
  int changed = sqlite3_changes(db_);
  transaction.Commit();
  return changed;
}

int64_t SqliteFaxStore::InsertReceived(const ReceivedFax& fax, int64_t now) {
  ReopenIfReplaced();
  std::string date, time_text;
  LocalDateTime(now, date, time_text);
  WriteTransaction transaction(db_, path_);
  // Several values go to two columns: the remote id also fills `company`, the page count
  // `pages_sent`, and the image path `comments`. `queued_at` holds the time of receipt, which
  // ReadReceived returns as `received_at` and ReceivedPastRetention measures against.
  Statement insert(db_, path_,
                   "INSERT INTO fax_log(log, company, date, time, status, pages, pages_sent, "
                   "speed, resolution, duration, hangup_code, remote_id, port, comments, "
                   "fax_file, queued_at, server, phone) VALUES(4, ?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7, "
                   "?8, ?9, ?1, ?10, ?11, ?11, ?12, ?13, ?14)");
  insert.Bind(1, fax.remote_id).Bind(2, date).Bind(3, time_text).Bind(4, fax.status);
  insert.Bind(5, fax.pages).Bind(6, fax.speed).Bind(7, fax.resolution).Bind(8, fax.duration);
  insert.Bind(9, fax.hangup_code).Bind(10, fax.port).Bind(11, fax.image).Bind(12, now);
  insert.Bind(13, server_).Bind(14, fax.called_number);
  insert.Step("file a received fax");
  int64_t id = sqlite3_last_insert_rowid(db_);
  transaction.Commit();
  return id;
}

namespace {

ReceivedEntry ReadReceived(const Statement& row) {
  ReceivedEntry entry;
  entry.id = row.Int(0);
  entry.received_at = row.Int(1);
  entry.date = row.Text(2);
  entry.time = row.Text(3);
  entry.remote_id = row.Text(4);
  entry.called_number = row.Text(5);
  entry.port = row.Text(6);
  entry.resolution = row.Text(7);
  entry.status = row.Text(8);
  entry.image = row.Text(9);
  entry.server = row.Text(10);
  entry.pages = static_cast<int>(row.Int(11));
  entry.speed = static_cast<int>(row.Int(12));
  entry.duration = static_cast<int>(row.Int(13));
  return entry;
}

Delivery ReadDelivery(const Statement& row) {
  Delivery delivery;
  delivery.fax_id = row.Int(0);
  delivery.index = static_cast<int>(row.Int(1));
  delivery.target = row.Text(2);
  delivery.destination = row.Text(3);
  delivery.state = row.Text(4);
  delivery.attempts = static_cast<int>(row.Int(5));
  delivery.next_try = row.Int(6);
  delivery.last_error = row.Text(7);
  delivery.updated_at = row.Int(8);
  return delivery;
}

}  // namespace

// Lists received faxes of this server that have no routing row yet, oldest first. PlanDeliveries
// writes that row, so a fax drops out of the list even when its plan has no deliveries.
std::vector<ReceivedEntry> SqliteFaxStore::UnroutedReceived(int limit) {
  ReopenIfReplaced();
  std::string sql = std::string("SELECT ") + kReceivedColumns +
                    " FROM fax_log WHERE log = 4 AND server = ?1 AND NOT EXISTS(SELECT 1 FROM "
                    "inbound_routing WHERE fax_id = fax_log.id) ORDER BY id LIMIT ?2";
  Statement query(db_, path_, sql.c_str());
  query.Bind(1, server_).Bind(2, limit);
  std::vector<ReceivedEntry> entries;
  while (query.Step("read the received log"))
    entries.push_back(ReadReceived(query));
  return entries;
}

std::optional<ReceivedEntry> SqliteFaxStore::ReceivedOf(int64_t id) {
  ReopenIfReplaced();
  std::string sql =
      std::string("SELECT ") + kReceivedColumns + " FROM fax_log WHERE id = ?1 AND log = 4";
  Statement query(db_, path_, sql.c_str());
  query.Bind(1, id);
  if (!query.Step("read a received fax"))
    return std::nullopt;
  return ReadReceived(query);
}

// Covers all servers in the file, newest first. The two counts are equal when every delivery is
// done, but also when there are none.
std::vector<ReceivedRow> SqliteFaxStore::NewestReceived(int limit) {
  ReopenIfReplaced();
  std::string sql = std::string("SELECT ") + kReceivedColumns +
                    ", (SELECT count(*) FROM deliveries WHERE fax_id = fax_log.id), (SELECT "
                    "count(*) FROM deliveries WHERE fax_id = fax_log.id AND state = 'done') FROM "
                    "fax_log WHERE log = 4 ORDER BY id DESC LIMIT ?1";
  Statement query(db_, path_, sql.c_str());
  query.Bind(1, limit);
  std::vector<ReceivedRow> rows;
  while (query.Step("read the received log")) {
    ReceivedRow row;
    row.fax = ReadReceived(query);
    row.deliveries = static_cast<int>(query.Int(14));
    row.done = static_cast<int>(query.Int(15));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Records the rule and all deliveries together or not at all. The check and the inserts share one
// write transaction, so when two callers plan the same fax the second gets false. False also means
// that the id is not a received fax.
bool SqliteFaxStore::PlanDeliveries(int64_t fax_id, const std::string& rule,
                                    const std::vector<Delivery>& deliveries, int64_t now) {
  ReopenIfReplaced();
  WriteTransaction transaction(db_, path_);
  {
    Statement there(db_, path_,
                    "SELECT 1 FROM fax_log WHERE id = ?1 AND log = 4 AND NOT EXISTS(SELECT 1 FROM "
                    "inbound_routing WHERE fax_id = ?1)");
    there.Bind(1, fax_id);
    if (!there.Step("route a received fax"))
      return false;
  }
  Statement routed(db_, path_,
                   "INSERT INTO inbound_routing(fax_id, rule, routed_at) VALUES(?1, ?2, ?3)");
  routed.Bind(1, fax_id).Bind(2, rule).Bind(3, now).Step("route a received fax");
  Statement insert(db_, path_,
                   "INSERT INTO deliveries(fax_id, idx, target, destination, state, updated_at) "
                   "VALUES(?1, ?2, ?3, ?4, 'pending', ?5)");
  // The index has to be unique within the fax, as it is half of the primary key. A repeated one
  // throws and takes the routing row back with it, so the fax stays unrouted. An empty list is
  // allowed and leaves the fax routed with nothing to deliver.
  for (const Delivery& delivery : deliveries) {
    insert.Reset();
    insert.Bind(1, fax_id).Bind(2, delivery.index).Bind(3, delivery.target);
    insert.Bind(4, delivery.destination).Bind(5, now).Step("record a delivery");
  }
  transaction.Commit();
  return true;
}

// Only 'retry' rows wait for their time: at now = 1000 one with `next_try` 900 is returned and one
// with 1100 is not. 'pending' and 'started' rows are returned whatever their time, so a delivery
// cut off after it was marked started comes up again. 'failed' rows stay out until DeliverAgain
// reopens them.
std::vector<Delivery> SqliteFaxStore::DeliveriesDue(int64_t now, int limit) {
  ReopenIfReplaced();
  std::string sql = std::string("SELECT ") + kDeliveryColumns +
                    " FROM deliveries WHERE state <> 'done' AND state <> 'failed' AND (state <> "
                    "'retry' OR next_try <= ?1) AND fax_id IN (SELECT id FROM fax_log WHERE "
                    "server = ?2 AND log = 4) ORDER BY fax_id, idx LIMIT ?3";
  Statement query(db_, path_, sql.c_str());
  query.Bind(1, now).Bind(2, server_).Bind(3, limit);
  std::vector<Delivery> due;
  while (query.Step("read the delivery journal"))
    due.push_back(ReadDelivery(query));
  return due;
}

std::vector<Delivery> SqliteFaxStore::DeliveriesOf(int64_t fax_id) {
  ReopenIfReplaced();
  std::string sql =
      std::string("SELECT ") + kDeliveryColumns + " FROM deliveries WHERE fax_id = ?1 ORDER BY idx";
  Statement query(db_, path_, sql.c_str());
  query.Bind(1, fax_id);
  std::vector<Delivery> deliveries;
  while (query.Step("read the delivery journal"))
    deliveries.push_back(ReadDelivery(query));
  return deliveries;
}

// Overwrites state, attempts, next try and error with what the caller holds; nothing is added up
// here, so the caller counts the attempts. A delivery whose row is gone changes nothing and raises
// no error.
void SqliteFaxStore::UpdateDelivery(const Delivery& delivery, int64_t now) {
  ReopenIfReplaced();
  WriteTransaction transaction(db_, path_);
  Statement update(db_, path_,
                   "UPDATE deliveries SET state = ?3, attempts = ?4, next_try = ?5, "
                   "last_error = ?6, updated_at = ?7 WHERE fax_id = ?1 AND idx = ?2");
  update.Bind(1, delivery.fax_id).Bind(2, delivery.index).Bind(3, delivery.state);
  update.Bind(4, delivery.attempts).Bind(5, delivery.next_try).Bind(6, delivery.last_error);
  update.Bind(7, now).Step("record a delivery");
  transaction.Commit();
}

// Reopens finished and failed deliveries as well as waiting ones; only those marked 'started' are
// left alone. Attempts and the last error are kept. Once reopened, a delivery again protects its
// fax from DeleteEntries and ReceivedPastRetention until it is done. Returns how many rows were
// reset, 0 for a fax without deliveries.
int SqliteFaxStore::DeliverAgain(int64_t fax_id, int64_t now) {
  ReopenIfReplaced();
  WriteTransaction transaction(db_, path_);
  Statement update(db_, path_,
                   "UPDATE deliveries SET state = 'pending', next_try = 0, updated_at = ?2 WHERE "
                   "fax_id = ?1 AND state <> 'started'");
  update.Bind(1, fax_id).Bind(2, now).Step("deliver a fax again");
  int changed = sqlite3_changes(db_);
  transaction.Commit();
  return changed;
}

// No value means the fax has not been routed, which differs from a routed fax without deliveries.
std::optional<std::string> SqliteFaxStore::RoutedBy(int64_t fax_id) {
  ReopenIfReplaced();
  Statement query(db_, path_, "SELECT rule FROM inbound_routing WHERE fax_id = ?1");
  query.Bind(1, fax_id);
  if (!query.Step("read the delivery journal"))
    return std::nullopt;
  return query.Text(0);
}

// Returns ids only; deleting them is a separate step. The routing test is needed because a fax
// that nobody has planned also has no open deliveries and would pass the second test. One failed
// delivery holds a fax back however old it is. A fax received exactly at `before` is not included.
std::vector<int64_t> SqliteFaxStore::ReceivedPastRetention(int64_t before) {
  ReopenIfReplaced();
  Statement query(db_, path_,
                  "SELECT id FROM fax_log WHERE log = 4 AND server = ?1 AND queued_at < ?2 AND "
                  "EXISTS(SELECT 1 FROM inbound_routing WHERE fax_id = fax_log.id) AND NOT "
                  "EXISTS(SELECT 1 FROM deliveries WHERE fax_id = fax_log.id AND state <> 'done') "
                  "ORDER BY id");
  query.Bind(1, server_).Bind(2, before);
  std::vector<int64_t> ids;
  while (query.Step("read the received log"))
    ids.push_back(query.Int(0));
  return ids;
}

namespace {

// A row of the columns ListDevices reads, in its order.
Device DeviceRow(Statement& query) {
  Device device;
  device.id = query.Int(0);
  device.kind = query.Text(1);
  // NULL has to be told apart from 0, which is a real port: UpsertModem starts numbering there.
  // Read as a plain integer, NULL would also give 0.
  device.port = query.IsNull(2) ? -1 : static_cast<int>(query.Int(2));
  device.path = query.Text(3);
  device.name = query.Text(4);
  device.init = query.Text(5);
  device.classes = query.Text(6);
  device.options = query.Text(7);
  return device;
}

}  // namespace

std::vector<Device> SqliteFaxStore::ListDevices() {
  ReopenIfReplaced();
  // The comparison yields 0 or 1, which puts software lines last. SQLite sorts NULL first, so SIP
  // channels, which have no port, come before the modems, and those follow by port number.
  Statement query(db_, path_,
                  "SELECT id, kind, port, path, name, init, classes, options FROM devices "
                  "ORDER BY kind = 'softline', port, id");
  std::vector<Device> devices;
  while (query.Step("read the fax devices"))
    devices.push_back(DeviceRow(query));
  return devices;
}

std::optional<Device> SqliteFaxStore::DeviceOf(int64_t id) {
  ReopenIfReplaced();
  Statement query(db_, path_,
                  "SELECT id, kind, port, path, name, init, classes, options FROM devices "
                  "WHERE id = ?1");
  query.Bind(1, id);
  if (!query.Step("read a fax device"))
    return std::nullopt;
  return DeviceRow(query);
}

// Makes the stored software lines match `options`, one line per element, and returns their names
// in order. Two elements give "softline" and "softline-2", and a "softline-3" from before is
// removed; an empty list removes them all.
std::vector<std::string> SqliteFaxStore::SetSoftwareLines(const std::vector<std::string>& options) {
  ReopenIfReplaced();
  WriteTransaction transaction(db_, path_);
  std::vector<std::string> names;
  for (size_t i = 0; i < options.size(); ++i) {
    const int index = static_cast<int>(i);
    // Updating on conflict keeps the row's id and init string. Deleting and inserting again would
    // give the line a new id and lose what SetDeviceInit stored.
    Statement upsert(
        db_, path_,
        "INSERT INTO devices(kind, port, path, name, options) VALUES('softline', NULL, ?1, ?2, ?3) "
        "ON CONFLICT(path) DO UPDATE SET name = excluded.name, options = excluded.options");
    upsert.Bind(1, SoftwareLinePath(index)).Bind(2, SoftwareLineName(index)).Bind(3, options[i]);
    upsert.Step("add a software line");
    names.push_back(SoftwareLineName(index));
  }
  // Lines beyond the ones given are no longer wanted.
  Statement lines(db_, path_, "SELECT id, path FROM devices WHERE kind = 'softline'");
  // The ids are gathered first and deleted after the query has ended, so the table does not change
  // under the rows being read.
  std::vector<int64_t> extra;
  while (lines.Step("read the fax devices")) {
    bool wanted = false;
    for (size_t i = 0; i < options.size(); ++i)
      wanted = wanted || lines.Text(1) == SoftwareLinePath(static_cast<int>(i));
    if (!wanted)
      extra.push_back(lines.Int(0));
  }
  Statement remove(db_, path_, "DELETE FROM devices WHERE id = ?1");
  for (int64_t id : extra) {
    remove.Reset();
    remove.Bind(1, id).Step("remove a software line");
  }
  transaction.Commit();
  return names;
}

// A modem already known keeps its id, port, init string and options; only its classes and the name
// built from them change. A path held by a device of another kind is not matched by the update,
// and the insert then fails because paths are unique.
void SqliteFaxStore::UpsertModem(const std::string& path, const std::string& classes) {
  ReopenIfReplaced();
  WriteTransaction transaction(db_, path_);
  std::string name = path + " (fax class " + classes + ")";
  Statement update(db_, path_,
                   "UPDATE devices SET classes = ?2, name = ?3 WHERE path = ?1 AND kind = 'modem'");
  update.Bind(1, path).Bind(2, classes).Bind(3, name).Step("update a fax modem");
  if (sqlite3_changes(db_) == 0) {
    Statement ports(db_, path_, "SELECT port FROM devices WHERE port IS NOT NULL ORDER BY port");
    // Finds the lowest free port, relying on the ascending order. With 0, 1 and 3 taken it counts
    // to 2 and stays there, as 3 does not match. The write lock keeps another process from
    // choosing the same number before the insert.
    int port = 0;
    while (ports.Step("read the fax devices")) {
      if (ports.Int(0) == port)
        ++port;
    }
    Statement insert(db_, path_,
                     "INSERT INTO devices(kind, port, path, name, classes) VALUES('modem', ?1, "
                     "?2, ?3, ?4)");
    insert.Bind(1, port).Bind(2, path).Bind(3, name).Bind(4, classes).Step("add a fax modem");
  }
  transaction.Commit();
}

// Replaces all channels of one account in a single transaction, so other processes see the old set
// or the new one. The channels get new ids each time, and init strings stored for the old rows are
// lost. Only the path ties a channel to its account, so each path must begin with the key and "#"
// to be found here next time.
void SqliteFaxStore::SetSipChannels(const std::string& account_key,
                                    const std::vector<Device>& channels) {
  ReopenIfReplaced();
  WriteTransaction transaction(db_, path_);
  // Comparing a prefix with substr treats "%" and "_" in the key as plain characters, which LIKE
  // would not. The "#" added to the key keeps account "a" from also matching the channels of
  // account "ab".
  Statement remove(db_, path_,
                   "DELETE FROM devices WHERE kind = 'sip' AND substr(path, 1, length(?1)) = ?1");
  remove.Bind(1, account_key + "#").Step("remove a SIP account's channels");
  for (const Device& channel : channels) {
    Statement insert(db_, path_,
                     "INSERT INTO devices(kind, port, path, name, options) VALUES('sip', NULL, "
                     "?1, ?2, ?3)");
    insert.Bind(1, channel.path).Bind(2, channel.name).Bind(3, channel.options);
    insert.Step("add a SIP channel");
  }
  transaction.Commit();
}

// The number becomes free, and UpsertModem may give it to the next new modem. A port that no modem
// has is silently accepted.
void SqliteFaxStore::RemoveModemPort(int port) {
  ReopenIfReplaced();
  WriteTransaction transaction(db_, path_);
  Statement remove(db_, path_, "DELETE FROM devices WHERE kind = 'modem' AND port = ?1");
  remove.Bind(1, port).Step("remove a fax modem");
  transaction.Commit();
}

// Works on a device of any kind. An unknown id changes nothing and is not reported, unlike
// SetModemOptions.
void SqliteFaxStore::SetDeviceInit(int64_t device_id, const std::string& init) {
  ReopenIfReplaced();
  WriteTransaction transaction(db_, path_);
  Statement update(db_, path_, "UPDATE devices SET init = ?2 WHERE id = ?1");
  update.Bind(1, device_id).Bind(2, init).Step("store a device's init string");
  transaction.Commit();
}

bool SqliteFaxStore::SetModemOptions(const std::string& path, const std::string& options) {
  ReopenIfReplaced();
  WriteTransaction transaction(db_, path_);
  Statement update(db_, path_,
                   "UPDATE devices SET options = ?2 WHERE path = ?1 AND kind = 'modem'");
  update.Bind(1, path).Bind(2, options).Step("store a modem's line options");
  // SQLite counts rows that matched, even when the new value equals the old one, so this is false
  // only when no modem has the path.
  const bool found = sqlite3_changes(db_) > 0;
  transaction.Commit();
  return found;
}

}  // namespace telquin::fax
