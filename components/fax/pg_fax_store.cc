// The fax store on PostgreSQL: one queue shared by several servers. Rows
// carry the server that submitted them; a fax being sent carries the server
// that claimed it and a lease that server renews. Every statement binds its
// values; the location's password never reaches a message. Text goes in as
// UTF-8 (the system's own Windows-1252 bytes converted at this boundary), so
// the database holds the same characters whatever its encoding.

#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app_error.h"
#include "code_page.h"
#include "fax_control.h"
#include "fax_store.h"

namespace telquin::fax {
namespace {

// Serialises the schema steps of servers that start together.
constexpr int64_t kSchemaLockKey = 7465710015;
constexpr int kSchemaVersion = 2;

constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE fax_log(
  id BIGSERIAL PRIMARY KEY,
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
  next_try BIGINT NOT NULL DEFAULT 0,
  queued_at BIGINT NOT NULL DEFAULT 0,
  server TEXT NOT NULL DEFAULT '',
  claimed_by TEXT NOT NULL DEFAULT '',
  lease_until BIGINT NOT NULL DEFAULT 0,
  fax_data BYTEA,
  submission_key TEXT);
CREATE INDEX fax_log_by_log ON fax_log(log, id);
CREATE INDEX fax_log_by_submission ON fax_log(server, submission_key)
  WHERE submission_key IS NOT NULL;
CREATE INDEX fax_log_queue ON fax_log(priority DESC, id) WHERE log = 0;
CREATE TABLE devices(
  id BIGSERIAL PRIMARY KEY,
  server TEXT NOT NULL,
  kind TEXT NOT NULL,
  port INTEGER,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  init TEXT NOT NULL DEFAULT '',
  classes TEXT NOT NULL DEFAULT '',
  options TEXT NOT NULL DEFAULT '',
  UNIQUE(server, path));
CREATE TABLE fax_log_changes(n BIGINT NOT NULL);
INSERT INTO fax_log_changes VALUES(0);
CREATE FUNCTION telquin_count_change() RETURNS trigger LANGUAGE plpgsql AS
  $$ BEGIN UPDATE fax_log_changes SET n = n + 1; RETURN NULL; END $$;
CREATE TRIGGER fax_log_changed AFTER INSERT OR UPDATE OR DELETE ON fax_log
  FOR EACH STATEMENT EXECUTE FUNCTION telquin_count_change();
)sql";

// Version 2: inbound routing and its delivery journal.
constexpr const char* kSchemaV2 = R"sql(
CREATE TABLE inbound_routing(
  fax_id BIGINT PRIMARY KEY,
  rule TEXT NOT NULL,
  routed_at BIGINT NOT NULL);
CREATE TABLE deliveries(
  fax_id BIGINT NOT NULL,
  idx INTEGER NOT NULL,
  target TEXT NOT NULL,
  destination TEXT NOT NULL,
  state TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_try BIGINT NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  updated_at BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY(fax_id, idx));
CREATE INDEX deliveries_open ON deliveries(state, fax_id) WHERE state <> 'done';
)sql";

constexpr const char* kReceivedColumns =
    "id, queued_at, date, time, remote_id, phone, port, resolution, status, fax_file, server, "
    "pages, speed, duration";
constexpr const char* kDeliveryColumns =
    "fax_id, idx, target, destination, state, attempts, next_try, last_error, updated_at";

constexpr const char* kDisplayColumns =
    "company, phone, sender, date, time, status, retries, pages, pages_sent, station_id, speed, "
    "resolution, duration, hangup_code, subject, to_name, remote_id, port, user_data, priority, "
    "log, comments";

constexpr const char* kClaimColumns =
    "id, company, phone, to_name, sender, user_company, user_voice, user_fax, station_id, "
    "subject, user_data, fax_file, banner, priority, banner_size, max_retries, retry_interval, "
    "pages, retries, fax_data";

// A bound value: text, or bytes sent as binary (bytea).
struct Param {
  std::string value;
  bool binary = false;
  bool null = false;
};

Param P(const std::string& text) {
  return {CodePageToUtf8(text), false};
}
Param P(int64_t number) {
  return {std::to_string(number), false};
}
Param P(int number) {
  return {std::to_string(number), false};
}
// Empty text as NULL.
Param TextOrNull(const std::string& text) {
  return {CodePageToUtf8(text), false, text.empty()};
}

class Result {
 public:
  explicit Result(PGresult* result) : result_(result) {}
  ~Result() { PQclear(result_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }

  int Rows() const { return PQntuples(result_); }
  std::string Text(int row, int column) const {
    return Utf8ToCodePage(std::string_view(PQgetvalue(result_, row, column),
                                           static_cast<size_t>(PQgetlength(result_, row, column))));
  }
  int64_t Int(int row, int column) const {
    return std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
  }
  bool IsNull(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
  int64_t Affected() const { return std::strtoll(PQcmdTuples(result_), nullptr, 10); }
  std::string Bytes(int row, int column) const {
    size_t length = 0;
    unsigned char* bytes = PQunescapeBytea(
        reinterpret_cast<const unsigned char*>(PQgetvalue(result_, row, column)), &length);
    if (bytes == nullptr)
      return "";
    std::string copy(reinterpret_cast<char*>(bytes), length);
    PQfreemem(bytes);
    return copy;
  }

 private:
  PGresult* result_;
};

std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    throw AppError(kFaxFileError, "cannot read fax file " + path + " into the shared fax store");
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
    return "localhost";
  return name;
}

// claim-<id>-<pid>-<n>-<host>.fmf: the copy of a claimed fax that this
// process sends; the name tells a later start whose copy it was.
std::string LocalCopyName(int64_t id) {
  static std::atomic<unsigned> counter{0};
  return FaxSpoolFolder() + "/claim-" + std::to_string(id) + "-" + std::to_string(getpid()) + "-" +
         std::to_string(counter++) + "-" + HostName() + ".fmf";
}

// A server killed during a call leaves its claimed copy behind. Only copies
// of this machine's processes that are gone are removed: a spool folder may
// be shared, and a live process's copy is in use.
void RemoveLeftoverCopies() {
  const std::string tail = "-" + HostName() + ".fmf";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(FaxSpoolFolder(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("claim-", 0) != 0 || name.size() <= tail.size() ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
      continue;
    long long id = 0, pid = 0;
    unsigned counter = 0;
    int used = 0;
    const std::string numbers = name.substr(0, name.size() - tail.size());
    if (std::sscanf(numbers.c_str(), "claim-%lld-%lld-%u%n", &id, &pid, &counter, &used) != 3 ||
        static_cast<size_t>(used) != numbers.size() || pid <= 0 || pid == getpid())
      continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      std::filesystem::remove(entry.path(), error);
  }
}

ReceivedEntry ReadReceived(const Result& result, int row) {
  ReceivedEntry entry;
  entry.id = result.Int(row, 0);
  entry.received_at = result.Int(row, 1);
  entry.date = result.Text(row, 2);
  entry.time = result.Text(row, 3);
  entry.remote_id = result.Text(row, 4);
  entry.called_number = result.Text(row, 5);
  entry.port = result.Text(row, 6);
  entry.resolution = result.Text(row, 7);
  entry.status = result.Text(row, 8);
  entry.image = result.Text(row, 9);
  entry.server = result.Text(row, 10);
  entry.pages = static_cast<int>(result.Int(row, 11));
  entry.speed = static_cast<int>(result.Int(row, 12));
  entry.duration = static_cast<int>(result.Int(row, 13));
  return entry;
}

Delivery ReadDelivery(const Result& result, int row) {
  Delivery delivery;
  delivery.fax_id = result.Int(row, 0);
  delivery.index = static_cast<int>(result.Int(row, 1));
  delivery.target = result.Text(row, 2);
  delivery.destination = result.Text(row, 3);
  delivery.state = result.Text(row, 4);
  delivery.attempts = static_cast<int>(result.Int(row, 5));
  delivery.next_try = result.Int(row, 6);
  delivery.last_error = result.Text(row, 7);
  delivery.updated_at = result.Int(row, 8);
  return delivery;
}

// A row of the columns ListDevices reads, in its order.
Device DeviceRow(const Result& result, int row) {
  Device device;
  device.id = result.Int(row, 0);
  device.kind = result.Text(row, 1);
  device.port = result.IsNull(row, 2) ? -1 : static_cast<int>(result.Int(row, 2));
  device.path = result.Text(row, 3);
  device.name = result.Text(row, 4);
  device.init = result.Text(row, 5);
  device.classes = result.Text(row, 6);
  device.options = result.Text(row, 7);
  return device;
}

class PgFaxStore final : public FaxStore {
 public:
  PgFaxStore(std::string location, std::string server)
      : location_(std::move(location)),
        shown_(RedactedLocation(location_)),
        server_(std::move(server)) {
    RemoveLeftoverCopies();
    // A database that is down now may be back later: the first statement
    // connects, and every later one after a loss.
    try {
      Connection();
    } catch (const AppError&) {
    }
  }
  ~PgFaxStore() override { Disconnect(); }

  const std::string& location() const override { return shown_; }
  bool shared() const override { return true; }
  const std::string& server() const override { return server_; }

  std::string ChangeStamp() override {
    Result result = Run("read the store's version", "SELECT n FROM fax_log_changes", {});
    return std::to_string(connections_) + ":" + (result.Rows() > 0 ? result.Text(0, 0) : "");
  }

  int64_t InsertPending(const QueuedFax& fax, int64_t now) override {
    std::string date, time_text;
    LocalDateTime(now, date, time_text);
    Result result = Run(
        "queue a fax",
        "INSERT INTO fax_log(log, company, phone, sender, date, time, status, pages, station_id, "
        "subject, to_name, user_data, priority, fax_file, user_company, user_voice, user_fax, "
        "banner, banner_size, max_retries, retry_interval, next_try, queued_at, server, "
        "fax_data, submission_key) VALUES(0, $1, $2, $3, $4, $5, 'Queued', $6, $7, $8, $9, $10, "
        "$11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $20, $21, $22, $23) RETURNING id",
        {P(fax.company),
         P(fax.phone),
         P(fax.user_name),
         P(date),
         P(time_text),
         P(fax.pages),
         P(fax.station_id),
         P(fax.subject),
         P(fax.to_name),
         P(fax.user_data),
         P(fax.priority),
         P(fax.fax_file),
         P(fax.user_company),
         P(fax.user_voice),
         P(fax.user_fax),
         P(fax.banner),
         P(fax.banner_size),
         P(fax.max_retries),
         P(fax.retry_interval),
         P(now),
         P(server_),
         Param{ReadWholeFile(fax.fax_file), true},
         TextOrNull(fax.submission_key)});
    return result.Int(0, 0);
  }

  std::optional<int64_t> FindSubmission(const std::string& key) override {
    // A key names a job of this server's run directory.
    Result result = Run("look up a submission",
                        "SELECT id FROM fax_log WHERE server = $1 AND submission_key = $2 ORDER "
                        "BY id LIMIT 1",
                        {P(server_), P(key)});
    if (result.Rows() == 0)
      return std::nullopt;
    return result.Int(0, 0);
  }

  std::vector<int64_t> ListLog(int log, bool own_only) override {
    Result result =
        own_only
            ? Run("read a fax log",
                  "SELECT id FROM fax_log WHERE log = $1 AND server = $2 ORDER BY id",
                  {P(log), P(server_)})
            : Run("read a fax log", "SELECT id FROM fax_log WHERE log = $1 ORDER BY id", {P(log)});
    std::vector<int64_t> ids;
    ids.reserve(static_cast<size_t>(result.Rows()));
    for (int row = 0; row < result.Rows(); ++row)
      ids.push_back(result.Int(row, 0));
    return ids;
  }

  std::optional<std::string> StatusOf(int64_t id) override {
    Result result =
        Run("read a fax log entry", "SELECT status FROM fax_log WHERE id = $1", {P(id)});
    if (result.Rows() == 0)
      return std::nullopt;
    return result.Text(0, 0);
  }

  std::optional<EntryPlace> Find(int64_t id) override {
    Result result =
        Run("look up a fax", "SELECT log, status, server FROM fax_log WHERE id = $1", {P(id)});
    if (result.Rows() == 0)
      return std::nullopt;
    return EntryPlace{static_cast<int>(result.Int(0, 0)), result.Text(0, 1)};
  }

  std::vector<EntryRow> RowsBetween(int log, int64_t first, int64_t last) override {
    Result result =
        Run("read a page of a fax log",
            (std::string("SELECT id, ") + kDisplayColumns +
             ", server FROM fax_log WHERE log = $1 AND id BETWEEN $2 AND $3 ORDER BY id")
                .c_str(),
            {P(log), P(first), P(last)});
    std::vector<EntryRow> rows;
    for (int row = 0; row < result.Rows(); ++row) {
      EntryRow entry;
      entry.id = result.Int(row, 0);
      for (int column = 1; column <= kFaxColumnCount; ++column)
        entry.cells.push_back(result.Text(row, column));
      entry.cells[20] = LogName(static_cast<int>(result.Int(row, 21)));
      entry.server = result.Text(row, kFaxColumnCount + 1);
      rows.push_back(std::move(entry));
    }
    return rows;
  }

  std::optional<std::pair<std::vector<std::string>, std::string>> RowOf(int64_t id) override {
    Result result =
        Run("read a fax log entry",
            (std::string("SELECT ") + kDisplayColumns + ", fax_file FROM fax_log WHERE id = $1")
                .c_str(),
            {P(id)});
    if (result.Rows() == 0)
      return std::nullopt;
    std::vector<std::string> cells;
    for (int column = 0; column < kFaxColumnCount; ++column)
      cells.push_back(result.Text(0, column));
    cells[20] = LogName(static_cast<int>(result.Int(0, 20)));
    return std::make_pair(std::move(cells), result.Text(0, kFaxColumnCount));
  }

  std::vector<std::string> DeleteEntries(const std::vector<int64_t>& ids) override {
    std::vector<std::string> files;
    if (ids.empty())
      return files;
    // One statement: one transaction, and the change counter moved once.
    std::string list = "{";
    for (size_t i = 0; i < ids.size(); ++i)
      list += (i == 0 ? "" : ",") + std::to_string(ids[i]);
    list += "}";
    // A received fax whose deliveries are not all done stays; the journal of
    // one that goes goes with it.
    Result result = Run(
        "delete fax log entries",
        "WITH gone AS (DELETE FROM fax_log WHERE id = ANY($1::bigint[]) AND NOT (log = 4 AND "
        "EXISTS(SELECT 1 FROM deliveries WHERE fax_id = fax_log.id AND state <> 'done')) "
        "RETURNING id, fax_file, server), journal AS (DELETE FROM deliveries WHERE fax_id IN "
        "(SELECT id FROM gone)), routing AS (DELETE FROM inbound_routing WHERE fax_id IN (SELECT "
        "id FROM gone)) SELECT fax_file, server FROM gone",
        {P(list)});
    for (int row = 0; row < result.Rows(); ++row)
      if (result.Text(row, 1) == server_)  // only this server's files are here
        files.push_back(result.Text(row, 0));
    return files;
  }

  bool AnyDue(int64_t now) override {
    return Run("read the pending log",
               "SELECT 1 FROM fax_log WHERE log = 0 AND next_try <= $1 LIMIT 1", {P(now)})
               .Rows() > 0;
  }

  std::optional<ClaimedFax> ClaimNext(int64_t now, const std::string& port) override {
    // SKIP LOCKED: servers claiming at once each take a different fax.
    Result result = Run(
        "claim a queued fax",
        (std::string("UPDATE fax_log SET log = 1, status = 'Sending', port = $2, claimed_by = $3, "
                     "lease_until = $4 WHERE id = (SELECT id FROM fax_log WHERE log = 0 AND "
                     "next_try <= $1 ORDER BY priority DESC, id LIMIT 1 FOR UPDATE SKIP LOCKED) "
                     "AND log = 0 RETURNING ") +
         kClaimColumns)
            .c_str(),
        {P(now), P(port), P(server_), P(now + LeaseSeconds())});
    if (result.Rows() == 0)
      return std::nullopt;
    ClaimedFax claimed;
    claimed.id = result.Int(0, 0);
    QueuedFax& fax = claimed.fax;
    fax.company = result.Text(0, 1);
    fax.phone = result.Text(0, 2);
    fax.to_name = result.Text(0, 3);
    fax.user_name = result.Text(0, 4);
    fax.user_company = result.Text(0, 5);
    fax.user_voice = result.Text(0, 6);
    fax.user_fax = result.Text(0, 7);
    fax.station_id = result.Text(0, 8);
    fax.subject = result.Text(0, 9);
    fax.user_data = result.Text(0, 10);
    fax.banner = result.Text(0, 12);
    fax.priority = static_cast<int>(result.Int(0, 13));
    fax.banner_size = static_cast<int>(result.Int(0, 14));
    fax.max_retries = static_cast<int>(result.Int(0, 15));
    fax.retry_interval = static_cast<int>(result.Int(0, 16));
    fax.pages = static_cast<int>(result.Int(0, 17));
    claimed.retries = static_cast<int>(result.Int(0, 18));
    // The fax may have been queued on another machine: send the store's copy.
    fax.fax_file = LocalCopyName(claimed.id);
    std::ofstream copy(fax.fax_file, std::ios::binary | std::ios::trunc);
    const std::string bytes = result.Bytes(0, 19);
    copy.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    copy.close();
    if (!copy) {
      unlink(fax.fax_file.c_str());
      ReturnToPending(claimed.id, "Queued");
      throw AppError(kFaxFileError, "cannot write the fax file " + fax.fax_file + " to send fax " +
                                        std::to_string(claimed.id));
    }
    claimed.local_copy = true;
    return claimed;
  }

  bool FinishSend(int64_t id, const SendOutcome& outcome) override {
    return Run("record the end of a fax",
               "UPDATE fax_log SET log = $2, status = $3, pages_sent = $4, speed = $5, "
               "resolution = $6, duration = $7, hangup_code = $8, remote_id = $9, port = $10, "
               "claimed_by = '' WHERE id = $1 AND log = 1 AND claimed_by = $11",
               {P(id), P(outcome.success ? kFaxLogCompleted : kFaxLogFailed), P(outcome.status),
                P(outcome.pages_sent), P(outcome.speed), P(outcome.resolution), P(outcome.duration),
                P(outcome.hangup_code), P(outcome.remote_id), P(outcome.port), P(server_)})
               .Affected() > 0;
  }

  bool RequeueForRetry(int64_t id, const SendOutcome& outcome, int64_t next_try,
                       const std::string& status) override {
    return Run("queue a fax again",
               "UPDATE fax_log SET log = 0, status = $2, retries = retries + 1, next_try = $3, "
               "pages_sent = $4, speed = $5, resolution = $6, duration = $7, hangup_code = $8, "
               "remote_id = $9, port = $10, claimed_by = '' WHERE id = $1 AND log = 1 AND "
               "claimed_by = $11",
               {P(id), P(status), P(next_try), P(outcome.pages_sent), P(outcome.speed),
                P(outcome.resolution), P(outcome.duration), P(outcome.hangup_code),
                P(outcome.remote_id), P(outcome.port), P(server_)})
               .Affected() > 0;
  }

  bool ReturnToPending(int64_t id, const std::string& status) override {
    return Run("queue a fax again",
               "UPDATE fax_log SET log = 0, status = $2, port = '', claimed_by = '' WHERE id = $1 "
               "AND log = 1 AND claimed_by = $3",
               {P(id), P(status), P(server_)})
               .Affected() > 0;
  }

  void MarkPendingWaiting(const std::string& status) override {
    // Other servers may have lines: only this server's own faxes wait on it.
    Run("mark waiting faxes",
        "UPDATE fax_log SET status = $1 WHERE log = 0 AND status = 'Queued' AND server = $2",
        {P(status), P(server_)});
  }

  int FailInterrupted(const std::string& status, int64_t now) override {
    return static_cast<int>(
        Run("fail interrupted faxes",
            "UPDATE fax_log SET log = 3, status = $1, claimed_by = '' WHERE log = 1 AND "
            "(claimed_by = $2 OR lease_until < $3)",
            {P(status), P(server_), P(now)})
            .Affected());
  }

  int FailExpiredClaims(const std::string& status, int64_t now) override {
    return static_cast<int>(Run("fail the calls of a server that stopped answering",
                                "UPDATE fax_log SET log = 3, status = $1, claimed_by = '' WHERE "
                                "log = 1 AND lease_until < $2",
                                {P(status), P(now)})
                                .Affected());
  }

  void RenewClaims(int64_t now) override {
    Run("renew the claims of this server's calls",
        "UPDATE fax_log SET lease_until = $2 WHERE log = 1 AND claimed_by = $1",
        {P(server_), P(now + LeaseSeconds())});
  }

  int64_t InsertReceived(const ReceivedFax& fax, int64_t now) override {
    std::string date, time_text;
    LocalDateTime(now, date, time_text);
    return Run("file a received fax",
               "INSERT INTO fax_log(log, company, date, time, status, pages, pages_sent, speed, "
               "resolution, duration, hangup_code, remote_id, port, comments, fax_file, "
               "queued_at, server, phone) VALUES(4, $1, $2, $3, $4, $5, $5, $6, $7, $8, $9, $1, "
               "$10, $11, $11, $12, $13, $14) RETURNING id",
               {P(fax.remote_id), P(date), P(time_text), P(fax.status), P(fax.pages), P(fax.speed),
                P(fax.resolution), P(fax.duration), P(fax.hangup_code), P(fax.port), P(fax.image),
                P(now), P(server_), P(fax.called_number)})
        .Int(0, 0);
  }

  std::vector<ReceivedEntry> UnroutedReceived(int limit) override {
    Result result = Run("read the received log",
                        (std::string("SELECT ") + kReceivedColumns +
                         " FROM fax_log WHERE log = 4 AND server = $1 AND NOT EXISTS(SELECT 1 "
                         "FROM inbound_routing WHERE fax_id = fax_log.id) ORDER BY id LIMIT $2")
                            .c_str(),
                        {P(server_), P(limit)});
    std::vector<ReceivedEntry> entries;
    for (int row = 0; row < result.Rows(); ++row)
      entries.push_back(ReadReceived(result, row));
    return entries;
  }

  std::optional<ReceivedEntry> ReceivedOf(int64_t id) override {
    Result result =
        Run("read a received fax",
            (std::string("SELECT ") + kReceivedColumns + " FROM fax_log WHERE id = $1 AND log = 4")
                .c_str(),
            {P(id)});
    if (result.Rows() == 0)
      return std::nullopt;
    return ReadReceived(result, 0);
  }

  std::vector<ReceivedRow> NewestReceived(int limit) override {
    Result result =
        Run("read the received log",
            (std::string("SELECT ") + kReceivedColumns +
             ", (SELECT count(*) FROM deliveries WHERE fax_id = fax_log.id), (SELECT count(*) "
             "FROM deliveries WHERE fax_id = fax_log.id AND state = 'done') FROM fax_log WHERE "
             "log = 4 ORDER BY id DESC LIMIT $1")
                .c_str(),
            {P(limit)});
    std::vector<ReceivedRow> rows;
    for (int row = 0; row < result.Rows(); ++row) {
      ReceivedRow received;
      received.fax = ReadReceived(result, row);
      received.deliveries = static_cast<int>(result.Int(row, 14));
      received.done = static_cast<int>(result.Int(row, 15));
      rows.push_back(std::move(received));
    }
    return rows;
  }

  bool PlanDeliveries(int64_t fax_id, const std::string& rule,
                      const std::vector<Delivery>& deliveries, int64_t now) override {
    Transaction transaction(*this);
    // The row lock keeps a delete of the fax out until the plan is in.
    if (Run("route a received fax",
            "SELECT 1 FROM fax_log WHERE id = $1 AND log = 4 AND server = $2 FOR UPDATE",
            {P(fax_id), P(server_)})
            .Rows() == 0)
      return false;
    if (Run("route a received fax",
            "INSERT INTO inbound_routing(fax_id, rule, routed_at) VALUES($1, $2, $3) ON CONFLICT "
            "DO NOTHING",
            {P(fax_id), P(rule), P(now)})
            .Affected() == 0)
      return false;
    for (const Delivery& delivery : deliveries)
      Run("record a delivery",
          "INSERT INTO deliveries(fax_id, idx, target, destination, state, updated_at) VALUES($1, "
          "$2, "
          "$3, $4, 'pending', $5)",
          {P(fax_id), P(delivery.index), P(delivery.target), P(delivery.destination), P(now)});
    transaction.Commit();
    return true;
  }

  std::vector<Delivery> DeliveriesDue(int64_t now, int limit) override {
    Result result = Run(
        "read the delivery journal",
        (std::string("SELECT ") + kDeliveryColumns +
         " FROM deliveries WHERE state <> 'done' AND state <> 'failed' AND (state <> 'retry' OR "
         "next_try <= $1) AND fax_id IN (SELECT id FROM fax_log WHERE server = $2 AND log = 4) "
         "ORDER BY fax_id, idx LIMIT $3")
            .c_str(),
        {P(now), P(server_), P(limit)});
    std::vector<Delivery> due;
    for (int row = 0; row < result.Rows(); ++row)
      due.push_back(ReadDelivery(result, row));
    return due;
  }

  std::vector<Delivery> DeliveriesOf(int64_t fax_id) override {
    Result result = Run("read the delivery journal",
                        (std::string("SELECT ") + kDeliveryColumns +
                         " FROM deliveries WHERE fax_id = $1 ORDER BY idx")
                            .c_str(),
                        {P(fax_id)});
    std::vector<Delivery> deliveries;
    for (int row = 0; row < result.Rows(); ++row)
      deliveries.push_back(ReadDelivery(result, row));
    return deliveries;
  }

  void UpdateDelivery(const Delivery& delivery, int64_t now) override {
    Run("record a delivery",
        "UPDATE deliveries SET state = $3, attempts = $4, next_try = $5, last_error = $6, "
        "updated_at = $7 WHERE fax_id = $1 AND idx = $2",
        {P(delivery.fax_id), P(delivery.index), P(delivery.state), P(delivery.attempts),
         P(delivery.next_try), P(delivery.last_error), P(now)});
  }

  int DeliverAgain(int64_t fax_id, int64_t now) override {
    return static_cast<int>(Run("deliver a fax again",
                                "UPDATE deliveries SET state = 'pending', next_try = 0, "
                                "updated_at = $2 WHERE fax_id = $1 AND state <> 'started'",
                                {P(fax_id), P(now)})
                                .Affected());
  }

  std::optional<std::string> RoutedBy(int64_t fax_id) override {
    Result result = Run("read the delivery journal",
                        "SELECT rule FROM inbound_routing WHERE fax_id = $1", {P(fax_id)});
    if (result.Rows() == 0)
      return std::nullopt;
    return result.Text(0, 0);
  }

  std::vector<int64_t> ReceivedPastRetention(int64_t before) override {
    Result result =
        Run("read the received log",
            "SELECT id FROM fax_log WHERE log = 4 AND server = $1 AND queued_at < $2 AND "
            "EXISTS(SELECT 1 FROM inbound_routing WHERE fax_id = fax_log.id) AND NOT EXISTS(SELECT "
            "1 FROM deliveries WHERE fax_id = fax_log.id AND state <> 'done') ORDER BY id",
            {P(server_), P(before)});
    std::vector<int64_t> ids;
    for (int row = 0; row < result.Rows(); ++row)
      ids.push_back(result.Int(row, 0));
    return ids;
  }

  std::vector<Device> ListDevices() override {
    Result result = Run("read the fax devices",
                        "SELECT id, kind, port, path, name, init, classes, options FROM devices "
                        "WHERE server = $1 ORDER BY kind = 'softline', port, id",
                        {P(server_)});
    std::vector<Device> devices;
    for (int row = 0; row < result.Rows(); ++row)
      devices.push_back(DeviceRow(result, row));
    return devices;
  }

  std::optional<Device> DeviceOf(int64_t id) override {
    Result result = Run("read a fax device",
                        "SELECT id, kind, port, path, name, init, classes, options FROM devices "
                        "WHERE server = $1 AND id = $2",
                        {P(server_), P(id)});
    if (result.Rows() == 0)
      return std::nullopt;
    return DeviceRow(result, 0);
  }

  std::vector<std::string> SetSoftwareLines(const std::vector<std::string>& options) override {
    Transaction transaction(*this);
    std::vector<std::string> names, paths;
    for (size_t i = 0; i < options.size(); ++i) {
      const int index = static_cast<int>(i);
      Run("add a software line",
          "INSERT INTO devices(server, kind, port, path, name, options) VALUES($1, 'softline', "
          "NULL, $2, $3, $4) ON CONFLICT(server, path) DO UPDATE SET name = excluded.name, "
          "options = excluded.options",
          {P(server_), P(SoftwareLinePath(index)), P(SoftwareLineName(index)), P(options[i])});
      names.push_back(SoftwareLineName(index));
      paths.push_back(SoftwareLinePath(index));
    }
    std::string list = "{";
    for (size_t i = 0; i < paths.size(); ++i)
      list += (i == 0 ? "\"" : ",\"") + paths[i] + "\"";
    list += "}";
    Run("remove a software line",
        "DELETE FROM devices WHERE server = $1 AND kind = 'softline' AND NOT path = "
        "ANY($2::text[])",
        {P(server_), P(list)});
    transaction.Commit();
    return names;
  }

  void SetSipChannels(const std::string& account_key,
                      const std::vector<Device>& channels) override {
    Transaction transaction(*this);
    Run("remove a SIP account's channels",
        "DELETE FROM devices WHERE server = $1 AND kind = 'sip' AND left(path, length($2)) = $2",
        {P(server_), P(account_key + "#")});
    for (const Device& channel : channels)
      Run("add a SIP channel",
          "INSERT INTO devices(server, kind, port, path, name, options) VALUES($1, 'sip', NULL, "
          "$2, $3, $4)",
          {P(server_), P(channel.path), P(channel.name), P(channel.options)});
    transaction.Commit();
  }

  void UpsertModem(const std::string& path, const std::string& classes) override {
    Transaction transaction(*this);
    const std::string name = path + " (fax class " + classes + ")";
    if (Run("update a fax modem",
            "UPDATE devices SET classes = $3, name = $4 WHERE server = $1 AND path = $2 AND "
            "kind = 'modem'",
            {P(server_), P(path), P(classes), P(name)})
            .Affected() == 0) {
      Result ports = Run("read the fax devices",
                         "SELECT port FROM devices WHERE server = $1 AND port IS NOT NULL ORDER "
                         "BY port",
                         {P(server_)});
      int port = 0;
      for (int row = 0; row < ports.Rows(); ++row)
        if (ports.Int(row, 0) == port)
          ++port;
      Run("add a fax modem",
          "INSERT INTO devices(server, kind, port, path, name, classes) VALUES($1, 'modem', $2, "
          "$3, $4, $5)",
          {P(server_), P(port), P(path), P(name), P(classes)});
    }
    transaction.Commit();
  }

  void RemoveModemPort(int port) override {
    Run("remove a fax modem",
        "DELETE FROM devices WHERE server = $1 AND kind = 'modem' AND port = $2",
        {P(server_), P(port)});
  }

  void SetDeviceInit(int64_t device_id, const std::string& init) override {
    Run("store a device's init string",
        "UPDATE devices SET init = $3 WHERE id = $1 AND server = $2",
        {P(device_id), P(server_), P(init)});
  }

  bool SetModemOptions(const std::string& path, const std::string& options) override {
    return Run("store a modem's line options",
               "UPDATE devices SET options = $3 WHERE path = $1 AND server = $2 AND kind = 'modem'",
               {P(path), P(server_), P(options)})
               .Affected() > 0;
  }

 private:
  class Transaction {
   public:
    explicit Transaction(PgFaxStore& store) : store_(store) {
      store_.Run("start a write", "BEGIN", {});
    }
    ~Transaction() {
      if (!done_ && store_.conn_ != nullptr)
        PQclear(PQexec(store_.conn_, "ROLLBACK"));
    }
    void Commit() {
      store_.Run("commit a write", "COMMIT", {});
      done_ = true;
    }

   private:
    PgFaxStore& store_;
    bool done_ = false;
  };

  static int64_t LeaseSeconds() {
    const char* text = getenv("TELQUIN_FAX_LEASE");
    long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return seconds > 0 ? seconds : kDefaultLeaseSeconds;
  }

  [[noreturn]] void Fail(const std::string& what, const std::string& reason) {
    std::string text = reason;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
      text.pop_back();
    throw AppError(kFaxStoreError, "fax store " + shown_ + ": cannot " + what + ": " + text);
  }

  PGconn* Connection() {
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK)
      return conn_;
    Disconnect();
    // A host that does not answer must not hold a tick for minutes.
    const char* keys[] = {"dbname", "connect_timeout", "application_name", "client_encoding",
                          nullptr};
    const std::string application = "TelquinSrv " + server_;
    const char* values[] = {location_.c_str(), "10", application.c_str(), "UTF8", nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
      std::string reason = conn_ != nullptr ? PQerrorMessage(conn_) : "out of memory";
      Disconnect();
      Fail("connect", "the database cannot be reached (" + reason + ")");
    }
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    ++connections_;
    try {
      CheckEncoding();
      Migrate();
    } catch (...) {
      Disconnect();
      throw;
    }
    return conn_;
  }

  void Disconnect() {
    if (conn_ != nullptr)
      PQfinish(conn_);
    conn_ = nullptr;
  }

  // Every byte of the code page must come back as it went in: a database
  // whose encoding lacks a character (LATIN1 has no euro sign) is refused at
  // the connection, not at the job that first holds one.
  void CheckEncoding() {
    std::string all;
    for (int byte = 1; byte < 256; ++byte)
      all += static_cast<char>(byte);
    PGresult* raw = nullptr;
    {
      const std::string text = CodePageToUtf8(all);
      const char* values[] = {text.c_str()};
      raw = PQexecParams(conn_, "SELECT $1::text", 1, nullptr, values, nullptr, nullptr, 0);
    }
    Result result(raw);
    if (PQresultStatus(raw) == PGRES_TUPLES_OK && result.Rows() == 1 && result.Text(0, 0) == all)
      return;
    const char* encoding = PQparameterStatus(conn_, "server_encoding");
    std::string reason = PQresultStatus(raw) == PGRES_TUPLES_OK
                             ? std::string("characters come back changed")
                             : std::string(PQerrorMessage(conn_));
    reason = reason.substr(0, reason.find('\n'));  // not the statement's context
    Fail("use the database",
         std::string("its encoding ") + (encoding != nullptr ? encoding : "(unknown)") +
             " cannot hold every character of the system code page (Windows-1252): " + reason +
             "; create the database with ENCODING 'UTF8' (or 'SQL_ASCII')");
  }

  // The schema version as this role can read it: 0 when the tables are
  // not there yet. Needs no right beyond SELECT on telquin_schema, so a
  // role with row rights only runs on the tables its owner made.
  int64_t SchemaVersion() {
    Result exists =
        Run("read the schema version", "SELECT to_regclass('telquin_schema') IS NOT NULL", {});
    if (exists.Text(0, 0) != "t")
      return 0;
    return Run("read the schema version", "SELECT coalesce(max(version), 0) FROM telquin_schema",
               {})
        .Int(0, 0);
  }

  void Migrate() {
    const int64_t found = SchemaVersion();
    if (found == kSchemaVersion)
      return;
    try {
      MigrateLocked();
    } catch (const AppError&) {
      if (last_state_ != "42501")  // insufficient_privilege
        throw;
      const char* user = PQuser(conn_);
      Fail("create or migrate its tables",
           (found == 0 ? std::string("they are missing")
                       : "they are of version " + std::to_string(found) +
                             ", older than this "
                             "program's " +
                             std::to_string(kSchemaVersion)) +
               ", and the role '" + (user != nullptr ? user : "") + "' lacks the right to " +
               (found == 0 ? "create them" : "migrate them") + " (" + last_error_ +
               "): creating the tables takes the CREATE right on their schema, migrating them "
               "ownership of the tables; start the server once as the database's owner, then "
               "run it as the role with row rights only");
    }
  }

  void MigrateLocked() {
    Transaction transaction(*this);
    Run("lock the schema", "SELECT pg_advisory_xact_lock($1)", {P(kSchemaLockKey)});
    Run("create its tables", "CREATE TABLE IF NOT EXISTS telquin_schema(version INTEGER NOT NULL)",
        {});
    Result version =
        Run("read the schema version", "SELECT coalesce(max(version), 0) FROM telquin_schema", {});
    const int64_t found = version.Int(0, 0);
    if (found > kSchemaVersion)
      Fail("use the schema", "it is of version " + std::to_string(found) +
                                 ", newer than this program knows (" +
                                 std::to_string(kSchemaVersion) + ")");
    if (found < 1) {
      PGresult* created = PQexec(conn_, kSchemaV1);
      const bool ok = PQresultStatus(created) == PGRES_COMMAND_OK;
      if (!ok)
        NoteError(created);
      PQclear(created);
      if (!ok)
        Fail("create its tables", PQerrorMessage(conn_));
      Run("record the schema version", "INSERT INTO telquin_schema(version) VALUES(1)", {});
    }
    if (found < 2) {
      PGresult* created = PQexec(conn_, kSchemaV2);
      const bool ok = PQresultStatus(created) == PGRES_COMMAND_OK;
      PQclear(created);
      if (!ok)
        Fail("create its tables", PQerrorMessage(conn_));
      Run("record the schema version", "INSERT INTO telquin_schema(version) VALUES(2)", {});
    }
    transaction.Commit();
  }

  // Keeps the SQLSTATE and text of a failed statement for the message.
  void NoteError(PGresult* result) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    last_state_ = state != nullptr ? state : "";
    // The first line: not the statement and its caret.
    last_error_ = PQerrorMessage(conn_);
    last_error_ = last_error_.substr(0, last_error_.find('\n'));
  }

  Result Run(const char* what, const char* sql, const std::vector<Param>& params) {
    PGconn* conn = Connection();
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const Param& param : params) {
      values.push_back(param.null ? nullptr : param.value.data());
      lengths.push_back(static_cast<int>(param.value.size()));
      formats.push_back(param.binary ? 1 : 0);
    }
    PGresult* raw = PQexecParams(conn, sql, static_cast<int>(params.size()), nullptr, values.data(),
                                 lengths.data(), formats.data(), 0);
    Result result(raw);
    const ExecStatusType status = PQresultStatus(raw);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
      return result;
    NoteError(raw);
    std::string reason = PQerrorMessage(conn);
    if (PQstatus(conn) != CONNECTION_OK) {
      Disconnect();
      Fail(what, "the database cannot be reached (" + reason + ")");
    }
    Fail(what, reason);
  }

  std::string location_;
  std::string shown_;
  std::string server_;
  PGconn* conn_ = nullptr;
  int connections_ = 0;
  std::string last_state_, last_error_;
};

}  // namespace

std::string RedactedLocation(const std::string& location) {
  std::string shown = location;
  // postgresql://user:password@host/...
  const size_t scheme = shown.find("://");
  if (scheme != std::string::npos) {
    const size_t start = scheme + 3;
    const size_t at = shown.find('@', start);
    const size_t slash = shown.find('/', start);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
      const size_t colon = shown.find(':', start);
      if (colon != std::string::npos && colon < at)
        shown.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // password=... as a query parameter or a key of a connection string.
  for (size_t key = shown.find("password="); key != std::string::npos;
       key = shown.find("password=", key + 1)) {
    const size_t value = key + 9;
    size_t end = shown.find_first_of("& ", value);
    if (end == std::string::npos)
      end = shown.size();
    shown.replace(value, end - value, "***");
  }
  return shown;
}

std::unique_ptr<FaxStore> OpenPostgresFaxStore(const std::string& location,
                                               const std::string& server) {
  return std::make_unique<PgFaxStore>(location, server);
}

}  // namespace telquin::fax
