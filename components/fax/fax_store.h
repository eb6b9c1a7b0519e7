#pragma once
// The fax store, shared by every fax control of every process (and, on
// PostgreSQL, of every server). Each state change of a fax is one write
// transaction, so a fax is always in exactly one log.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace telquin::fax {

// What SendFax stores for a new fax.
struct QueuedFax {
  std::string company, phone, to_name, user_name, user_company, user_voice, user_fax;
  std::string station_id, subject, user_data, fax_file, banner;
  int priority = 10;
  int banner_size = 30;
  int max_retries = 0;
  int retry_interval = 0;
  int pages = 0;
  // Who queued it for which request (the server's job and its job file as
  // read); empty when not given. Lets a server that crashed before it wrote
  // the fax's ID back find it instead of queueing it a second time.
  std::string submission_key;
};

// A fax the queue runner has claimed (moved to the sending log).
struct ClaimedFax {
  int64_t id = 0;
  QueuedFax fax;
  int retries = 0;          // retries made so far
  bool local_copy = false;  // fax.fax_file is a copy made for this call
};

// How a transmission ended.
struct SendOutcome {
  bool success = false;
  std::string status;
  int pages_sent = 0;
  int speed = 0;
  std::string resolution;
  int duration = 0;  // seconds of line time
  int hangup_code = 0;
  std::string remote_id;
  std::string port;
  // The call hung up on a drain before it reached a fax terminal at the far
  // end: nothing can have been received, so the fax may go out again as if
  // it had never been tried.
  bool not_reached = false;
};

struct ReceivedFax {
  std::string remote_id, status, resolution, port, image;
  // The number the caller dialled (the DID), where the line knows it.
  std::string called_number;
  int pages = 0;
  int speed = 0;
  int duration = 0;
  int hangup_code = 0;
};

// A received fax as inbound routing reads it from the received log.
struct ReceivedEntry {
  int64_t id = 0;
  int64_t received_at = 0;  // seconds since the epoch
  std::string date, time, remote_id, called_number, port, resolution, status, image, server;
  int pages = 0;
  int speed = 0;
  int duration = 0;
};

// A received fax with the count of its deliveries and of those done.
struct ReceivedRow {
  ReceivedEntry fax;
  int deliveries = 0;
  int done = 0;
};

// One destination of one received fax in the delivery journal. `destination`
// holds it as it was when the fax was routed (so a later change of
// the rules does not change a delivery under way); `target` says where, for
// people.
struct Delivery {
  int64_t fax_id = 0;
  int index = 0;
  std::string target, destination;
  std::string state = "pending";  // pending, started, retry, done, failed
  int attempts = 0;
  int64_t next_try = 0;
  std::string last_error;
  int64_t updated_at = 0;
};

// Where a fax is, found by its ID.
struct EntryPlace {
  int log = 0;
  std::string status;
};

// The display cells of one entry.
struct EntryRow {
  int64_t id = 0;
  std::vector<std::string> cells;
  std::string server;  // that submitted it
};

struct Device {
  int64_t id = 0;
  std::string kind;  // "softline" or "modem"
  int port = -1;     // modem port number; -1 for the software line
  std::string path;
  std::string name;
  std::string init;
  std::string classes;
  std::string options;
};

inline constexpr const char* kSoftwareLineKind = "softline";
inline constexpr const char* kModemKind = "modem";
inline constexpr const char* kSoftwareLineName = "Software line";

// Device path and name of software line `index` (0 is the first line).
std::string SoftwareLinePath(int index);
std::string SoftwareLineName(int index);

// How long a claim on a fax being sent lasts unless its server renews it
// (TELQUIN_FAX_LEASE overrides, in seconds). A server that stops renewing
// has died: its calls are ended as failed by the others.
inline constexpr int64_t kDefaultLeaseSeconds = 60;

// The store behind the fax control. Two backends: SQLite, one file shared by
// the processes of one machine, and PostgreSQL, one queue shared by several
// servers. Rows carry the server that submitted them. Each thread uses its
// own FaxStore.
class FaxStore {
 public:
  virtual ~FaxStore() = default;

  // The location as it may be shown (no password).
  virtual const std::string& location() const = 0;
  // Whether several servers share the store.
  virtual bool shared() const = 0;
  // The name of this server, stamped on the rows it submits.
  virtual const std::string& server() const = 0;

  // Changes whenever any connection has committed a change to the store
  // since the last call that returned it, or the store was reopened.
  virtual std::string ChangeStamp() = 0;

  // Log entries.
  virtual int64_t InsertPending(const QueuedFax& fax, int64_t now) = 0;
  // IDs of a log's entries, oldest first (read from the index alone); with
  // own_only on a shared store, those this server submitted.
  virtual std::vector<int64_t> ListLog(int log, bool own_only) = 0;
  // The fax this server queued with this submission key, in whatever log
  // it is now.
  virtual std::optional<int64_t> FindSubmission(const std::string& key) = 0;
  virtual std::optional<std::string> StatusOf(int64_t id) = 0;
  // The log and status of an entry, through the key; nullopt when gone.
  virtual std::optional<EntryPlace> Find(int64_t id) = 0;
  // Display rows of the entries of `log` whose IDs lie in [first, last].
  virtual std::vector<EntryRow> RowsBetween(int log, int64_t first, int64_t last) = 0;
  // 22 display cells and the fax file; nullopt when the entry is gone.
  virtual std::optional<std::pair<std::vector<std::string>, std::string>> RowOf(int64_t id) = 0;
  // Deletes the entries in one transaction; returns the fax files of this
  // server among those that were there.
  virtual std::vector<std::string> DeleteEntries(const std::vector<int64_t>& ids) = 0;

  // Whether a pending fax is due to be sent.
  virtual bool AnyDue(int64_t now) = 0;
  // Queue runner. Claims the oldest pending fax of the highest priority that
  // is due, in one statement; no two claims take the same fax.
  virtual std::optional<ClaimedFax> ClaimNext(int64_t now, const std::string& port) = 0;
  // Moves a fax this server claimed out of the sending log; false when it
  // was deleted or failed meanwhile.
  virtual bool FinishSend(int64_t id, const SendOutcome& outcome) = 0;
  virtual bool RequeueForRetry(int64_t id, const SendOutcome& outcome, int64_t next_try,
                               const std::string& status) = 0;
  // Puts a claimed fax back to pending without counting a try (no device).
  virtual bool ReturnToPending(int64_t id, const std::string& status) = 0;
  // Gives waiting faxes of this server a status text that says why they wait.
  virtual void MarkPendingWaiting(const std::string& status) = 0;
  // At the start of a runner: faxes left in the sending log by this server
  // (and by servers whose claims ran out) were cut off: to the failed log.
  virtual int FailInterrupted(const std::string& status, int64_t now) = 0;
  // Calls of servers whose claims ran out: to the failed log.
  virtual int FailExpiredClaims(const std::string& status, int64_t now) = 0;
  // Keeps this server's calls claimed.
  virtual void RenewClaims(int64_t now) = 0;
  // Files a received fax in the received log (its called number in the
  // Phone column).
  virtual int64_t InsertReceived(const ReceivedFax& fax, int64_t now) = 0;

  // Inbound routing. Only the server that received a fax routes and
  // delivers it; a received fax whose deliveries are not all done is never
  // deleted (DeleteEntries leaves it).
  // This server's received faxes that have no routing record yet, oldest first.
  virtual std::vector<ReceivedEntry> UnroutedReceived(int limit) = 0;
  virtual std::optional<ReceivedEntry> ReceivedOf(int64_t id) = 0;
  // The newest received faxes of every server, newest first, in one read.
  virtual std::vector<ReceivedRow> NewestReceived(int limit) = 0;
  // Records the rule chosen and the deliveries, in one transaction; false
  // when the fax is gone or was routed already.
  virtual bool PlanDeliveries(int64_t fax_id, const std::string& rule,
                              const std::vector<Delivery>& deliveries, int64_t now) = 0;
  // This server's deliveries to work on: pending, started (cut off by a
  // stop) and retries that are due; oldest fax first.
  virtual std::vector<Delivery> DeliveriesDue(int64_t now, int limit) = 0;
  virtual std::vector<Delivery> DeliveriesOf(int64_t fax_id) = 0;
  // Stores state, attempts, next try and last error of the delivery.
  virtual void UpdateDelivery(const Delivery& delivery, int64_t now) = 0;
  // Every delivery of the fax to pending again ("deliver again"); returns
  // how many.
  virtual int DeliverAgain(int64_t fax_id, int64_t now) = 0;
  // The rule a fax was routed by; nullopt while it is not routed.
  virtual std::optional<std::string> RoutedBy(int64_t fax_id) = 0;
  // Received faxes of this server, routed, every delivery done, received
  // before `before`: those the retention period lets go.
  virtual std::vector<int64_t> ReceivedPastRetention(int64_t before) = 0;

  // Devices of this server: modems by port number, then the software lines,
  // so device 0 (whose init string the server sets) is the first that sends.
  virtual std::vector<Device> ListDevices() = 0;
  // One device of this server, by its ID; nullopt when it is gone. (A line's
  // worker reads its own row at every poll: reading every row instead made
  // a server's idle cost grow with the square of its lines.)
  virtual std::optional<Device> DeviceOf(int64_t id) = 0;
  // Makes the software lines exactly these, one line per options text;
  // returns their names.
  virtual std::vector<std::string> SetSoftwareLines(const std::vector<std::string>& options) = 0;
  // Makes the SIP channels of one account exactly these rows (kind "sip",
  // path = the account key + "#" + channel number); none removes the account.
  virtual void SetSipChannels(const std::string& account_key,
                              const std::vector<Device>& channels) = 0;
  // Stores a detected modem; keeps its port number when already known.
  virtual void UpsertModem(const std::string& path, const std::string& classes) = 0;
  virtual void RemoveModemPort(int port) = 0;
  virtual void SetDeviceInit(int64_t device_id, const std::string& init) = 0;
  // Stores a modem's line options (whether and when it answers); false when
  // no modem has that port path.
  virtual bool SetModemOptions(const std::string& path, const std::string& options) = 0;
};

// Opens the store at `location`: a "postgresql://" (or "postgres://") URL
// names a PostgreSQL database, anything else an SQLite file (created with
// its folder when missing). `server` names this server in the rows.
std::unique_ptr<FaxStore> OpenFaxStore(const std::string& location, const std::string& server);
bool IsPostgresLocation(const std::string& location);
std::unique_ptr<FaxStore> OpenPostgresFaxStore(const std::string& location,
                                               const std::string& server);
// The location without its password, for messages.
std::string RedactedLocation(const std::string& location);
// Date and time cells of a moment, in local time.
void LocalDateTime(int64_t now, std::string& date, std::string& time_text);

// The display cell text of a log number ("Pending", ...).
const char* LogName(int log);

}  // namespace telquin::fax
