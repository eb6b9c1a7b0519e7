#pragma once
// The fax store: one SQLite file shared by every fax control of every
// process. Each state change of a fax is one write transaction, so a fax is
// always in exactly one log. Each thread uses its own FaxStore.

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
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
  int retries = 0;  // retries made so far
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
};

struct ReceivedFax {
  std::string remote_id, status, resolution, port, image;
  int pages = 0;
  int speed = 0;
  int duration = 0;
  int hangup_code = 0;
};

struct EntryRef {
  int64_t id = 0;
  std::string status;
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

class FaxStore {
 public:
  // Opens (creating when missing) the store at `path`.
  explicit FaxStore(std::string path);
  ~FaxStore();
  FaxStore(const FaxStore&) = delete;
  FaxStore& operator=(const FaxStore&) = delete;

  const std::string& path() const { return path_; }

  // Changes whenever any connection has committed a change to the store
  // since the last call that returned it, or the store was reopened.
  std::string ChangeStamp();

  // Log entries.
  int64_t InsertPending(const QueuedFax& fax, int64_t now);
  std::vector<EntryRef> ListLog(int log);
  // The fax queued with this submission key, in whatever log it is now.
  std::optional<int64_t> FindSubmission(const std::string& key);
  std::optional<std::string> StatusOf(int64_t id);
  // 22 display cells and the fax file; nullopt when the entry is gone.
  std::optional<std::pair<std::vector<std::string>, std::string>> RowOf(int64_t id);
  void DeleteEntry(int64_t id);
  // Whether an entry is in the given log.
  bool IsInLog(int64_t id, int log);

  // Whether a pending fax is due to be sent.
  bool AnyDue(int64_t now);
  // Queue runner. Claims the oldest pending fax of the highest priority that
  // is due, in one UPDATE.
  std::optional<ClaimedFax> ClaimNext(int64_t now, const std::string& port);
  // Moves a claimed fax out of the sending log; false when it was deleted
  // meanwhile.
  bool FinishSend(int64_t id, const SendOutcome& outcome);
  bool RequeueForRetry(int64_t id, const SendOutcome& outcome, int64_t next_try,
                       const std::string& status);
  // Puts a claimed fax back to pending without counting a try (no device).
  bool ReturnToPending(int64_t id, const std::string& status);
  // Gives waiting faxes a status text that says why they wait.
  void MarkPendingWaiting(const std::string& status);
  // Faxes left in the sending log by a runner that died: to the failed log.
  int FailInterrupted(const std::string& status);
  int64_t InsertReceived(const ReceivedFax& fax, int64_t now);

  // Devices: modems by port number, then the software line, so device 0
  // (whose init string the server sets) is the first that sends.
  std::vector<Device> ListDevices();
  std::string AddSoftwareLine(const std::string& options);
  // Stores a detected modem; keeps its port number when already known.
  void UpsertModem(const std::string& path, const std::string& classes);
  void RemoveModemPort(int port);
  void SetDeviceInit(int64_t device_id, const std::string& init);

 private:
  void Open();
  void Close();
  // Reopens when the file was deleted or replaced since it was opened, so
  // every process works on the file that is at the path now.
  void ReopenIfReplaced();

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* data_version_ = nullptr;  // kept prepared: read on every LogEntries
  int opened_ = 0;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// The display cell text of a log number ("Pending", ...).
const char* LogName(int log);

}  // namespace telquin::fax
