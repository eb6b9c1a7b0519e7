#pragma once
// The fax control: fax import, queueing, sending through fax devices, the fax
// logs and the data of the log display. The server holds two instances (one
// that sends and runs the queue, one that checks), the panel one (display).
// All instances of all processes share one fax store.
//
// Conventions:
// - Properties are getter/setter pairs (`FaxName()` / `SetFaxName(...)`).
// - Indexed members take a 0-based index; an index out of range raises
//   error 9 "Subscript out of range".
// - Every failing call raises telquin::AppError (number, description); the
//   description names what failed and with which input.
// - Events are delivered on the caller's thread only: they are queued inside
//   the control and run from ProcessEvents(). EventDescriptor() becomes
//   readable while events wait, so a poll loop or a QSocketNotifier can call
//   ProcessEvents() at the right time.
// - An instance is used from one thread (the one that owns it).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace telquin {

// Numbers of the fax control's own errors (classic numbers are used where
// they fit: 5, 9, 53, 70, 75).
enum FaxErrorNumber : long {
  kFaxStoreError = 30001,        // the fax store cannot be opened, read or written
  kFaxFileError = 30002,         // a page file or fax file is not usable for a fax
  kFaxNotQueued = 30003,         // SendFax refused: nothing to send, no number, ...
  kFaxDeviceError = 30004,       // a device cannot be added, probed or used
  kFaxQueueRunnerError = 30005,  // the queue runner cannot start
  kFaxStopped = 30006,           // long work cut short: the program is stopping
};

// The fax logs, as `Log` numbers them.
enum FaxLogNumber : int16_t {
  kFaxLogPending = 0,
  kFaxLogSending = 1,
  kFaxLogCompleted = 2,
  kFaxLogFailed = 3,
  kFaxLogReceived = 4,
};

// Which program part an instance serves. Only a kSend instance may run the
// queue (StartQueueRunner); the roles are otherwise alike.
enum class FaxControlRole { kSend, kCheck, kDisplay };

// Number of display columns (Company, Phone, From, Date, Time, Status,
// Retries, Pages, PagesSent, Fax ID, Speed, Resolution, Duration, HangupCode,
// Subject, ToName, RemoteID, Port, UserData, Priority, Queue, Comments).
inline constexpr int kFaxColumnCount = 22;

// How the calls of a stopping server's queue ended (DrainQueueRunner).
struct QueueDrain {
  int finished = 0;  // ended on their own: sent, or failed as any call can
  int returned = 0;  // given up before the far end answered: pending again
  int cut = 0;       // hung up when the grace ran out or a second stop came
};

class FaxControl {
 public:
  virtual ~FaxControl() = default;

  // --- Import -------------------------------------------------------------
  // Makes the fax file `fax_file` (TIFF-F: 1-bit, 1728 dots wide, G4,
  // resolution recorded) from the page TIFF `input_files`; `options` must be
  // 0. Fails before anything is written when the page file is missing,
  // unreadable, not a TIFF, or has no pages. The fax file exists afterwards.
  virtual void ImportFiles(const std::string& fax_file, const std::string& input_files,
                           int16_t options) = 0;

  // --- The next fax (kept until changed; SendFax does not clear them) ------
  virtual std::string FaxName() const = 0;  // receiver's name
  virtual void SetFaxName(const std::string& value) = 0;
  virtual std::string FaxCompany() const = 0;  // receiver's company
  virtual void SetFaxCompany(const std::string& value) = 0;
  virtual std::string FaxNumber() const = 0;  // number to dial
  virtual void SetFaxNumber(const std::string& value) = 0;
  virtual std::string UserName() const = 0;  // sender's name
  virtual void SetUserName(const std::string& value) = 0;
  virtual std::string UserCompany() const = 0;
  virtual void SetUserCompany(const std::string& value) = 0;
  virtual std::string UserVoiceNumber() const = 0;
  virtual void SetUserVoiceNumber(const std::string& value) = 0;
  virtual std::string UserFaxNumber() const = 0;
  virtual void SetUserFaxNumber(const std::string& value) = 0;
  // Priority text, converted when the fax is queued: "Low" 0, "Normal" 10,
  // "High" 20, "Urgent" 30 (any case); otherwise the leading number of the
  // text clamped to 0..99; empty or other text is 10. Higher goes first.
  virtual std::string FaxPriority() const = 0;
  virtual void SetFaxPriority(const std::string& value) = 0;
  // Station identifier sent to the far end (T.30 TSI, at most 20 characters
  // are sent).
  virtual std::string FaxID() const = 0;
  virtual void SetFaxID(const std::string& value) = 0;
  virtual std::string FaxUserData() const = 0;
  virtual void SetFaxUserData(const std::string& value) = 0;
  virtual std::string FaxSubject() const = 0;
  virtual void SetFaxSubject(const std::string& value) = 0;
  // The fax file (made by ImportFiles) that SendFax queues.
  virtual std::string FaxFiles() const = 0;
  virtual void SetFaxFiles(const std::string& value) = 0;

  // Server options: set the name, then the value. Known names (any case):
  //   "BannerSize"  banner strip height in dots, 10..200 (default 30).
  //   "SubmissionKey"  stored with the next fax SendFax queues (and only
  //                 with it), found again by SubmittedFaxLogID.
  // An unknown name or a bad value raises error 5 naming it.
  virtual std::string ServerOption() const = 0;
  virtual void SetServerOption(const std::string& name) = 0;
  virtual std::string ServerOptionSetting() const = 0;
  virtual void SetServerOptionSetting(const std::string& value) = 0;

  // Banner drawn in a strip added above every page when not empty. '|'
  // splits it into a left, a centre and a right part. Codes: %d date
  // (mm/dd/yy), %t time (hh:mm), %i station identifier (FaxID, else
  // UserFaxNumber), %f UserFaxNumber, %n UserName, %o UserCompany, %c page
  // number, %p page count, %% a percent sign; other codes stay as written.
  // Date and time are those of the transmission.
  virtual std::string FaxBanner() const = 0;
  virtual void SetFaxBanner(const std::string& value) = 0;

  // AT init string of device `index` (stored with the device; the software
  // line keeps it but has no modem to send it to).
  virtual std::string DeviceInit(int16_t index) const = 0;
  virtual void SetDeviceInit(int16_t index, const std::string& value) = 0;

  // Retries after a failed call (0..100) and seconds between them (0..32767).
  virtual int16_t FaxRetries() const = 0;
  virtual void SetFaxRetries(int16_t value) = 0;
  virtual int16_t FaxRetryInterval() const = 0;
  virtual void SetFaxRetryInterval(int16_t value) = 0;

  // Queues the fax (pending log, one transaction). Needs FaxFiles naming a
  // valid fax file and a FaxNumber; the fax file is checked with the fax
  // engine before it is queued. Afterwards FaxLogID holds the new log ID.
  virtual void SendFax() = 0;
  virtual int32_t FaxLogID() const = 0;
  // The log ID of the fax queued with this submission key, in whatever log
  // it is now; 0 when there is none.
  virtual int32_t SubmittedFaxLogID(const std::string& key) = 0;

  // --- Logs ---------------------------------------------------------------
  // Selects the log (FaxLogNumber); other values raise error 5. Selecting a
  // log, and reading LogEntries, take a fresh snapshot of the log's entries
  // from the store (oldest first). LogID, LogStatus, LogRow, LogFaxFile and
  // DeleteLogEntry address entries of the latest snapshot, so an index means
  // the entry the caller saw even while others change the store. On a store
  // shared by several servers, a kCheck instance's logs hold the entries its
  // own server submitted; the others show every server's.
  virtual int16_t Log() const = 0;
  virtual void SetLog(int16_t value) = 0;
  virtual int32_t LogEntries() = 0;
  virtual int32_t LogID(int32_t index) = 0;
  // Current status text of the entry (read from the store by its ID).
  virtual std::string LogStatus(int32_t index) = 0;
  // Removes the entry from the store; an entry already gone is no error.
  virtual void DeleteLogEntry(int32_t n_log_index) = 0;
  // Selected entry of the display, -1 for none.
  virtual int32_t LogIndex() const = 0;
  virtual void SetLogIndex(int32_t value) = 0;
  // The 22 display cells of an entry, in column order (see kFaxColumnCount).
  virtual std::vector<std::string> LogRow(int32_t index) = 0;
  // The fax image of an entry: the fax file sent, or the received image.
  virtual std::string LogFaxFile(int32_t index) = 0;

  // --- Beyond the logs' one-entry members, for large stores ---------------
  // Where the fax with log ID `log_id` is: the log (pending, sending,
  // completed or failed) and its status text, as a search of those four
  // logs in that order finds it, but through the store's key. False when it
  // is in none of them (gone, or in the received log).
  virtual bool FindLogEntry(int32_t log_id, int16_t& log, std::string& status) = 0;
  // Deletes the entries at these indexes of the latest snapshot in one
  // transaction (like DeleteLogEntry of each, from the highest index down).
  virtual void DeleteLogEntries(std::vector<int32_t> indexes) = 0;
  // The display cells of entries first .. first+count-1 of the latest
  // snapshot, in one read, each row followed by one more cell: the name of
  // the server that submitted the entry. An entry gone meanwhile gives
  // empty cells.
  virtual std::vector<std::vector<std::string>> LogRows(int32_t first, int32_t count) = 0;

  // --- Devices ------------------------------------------------------------
  // Devices of this server, serial ports by number, then the software lines.
  virtual int16_t DeviceCount() const = 0;
  virtual std::string Devices(int16_t index) const = 0;
  // Probes the serial ports (/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*; the
  // variable TELQUIN_FAX_PORTS, a ':'-separated list of paths, replaces
  // that list) with AT and AT+FCLASS=? in the background, and stores the
  // ones that answer with a fax class. A modem gets the lowest free port
  // number when first found. ConfigurationDone follows (from ProcessEvents)
  // when detection ends. A detection already running is not started twice.
  virtual void AutoDetect() = 0;
  // Forgets the fax modem with port number `n_port`; the software line is
  // never removed. A port without a device is no error.
  virtual void RemoveDevice(int16_t n_port) = 0;

  // --- Display layout (kept in the instance; the panel stores it) ---------
  virtual std::string ColName(int16_t index) const = 0;
  virtual void SetColName(int16_t index, const std::string& value) = 0;
  virtual int16_t ColWidth(int16_t index) const = 0;
  virtual void SetColWidth(int16_t index, int16_t value) = 0;

  // --- Events -------------------------------------------------------------
  virtual void OnConfigurationDone(std::function<void()> handler) = 0;
  virtual void OnDblClick(std::function<void()> handler) = 0;
  // The display that renders the log reports a double click with this; the
  // control then raises DblClick through ProcessEvents.
  virtual void NotifyDblClick() = 0;
  // Runs the handlers of queued events on the calling thread; returns how
  // many ran. An exception from a handler propagates to the caller.
  virtual int ProcessEvents() = 0;
  // A descriptor that is readable while events are queued.
  virtual int EventDescriptor() const = 0;

  // --- Queue runner -------------------------------------------------------
  // Starts the thread that sends queued faxes (kSend instances only, and one
  // runner per fax store: a second one raises kFaxQueueRunnerError). A fax
  // found in the sending log at start was cut off by a crash: it goes to the
  // failed log, never out a second time. The runner stops with the instance.
  virtual void StartQueueRunner() = 0;
  virtual bool QueueRunnerActive() const = 0;
  // Ends the queue runner as a stopping server does: nothing is claimed any
  // more, a call that has not reached the far end hangs up (its fax waits in
  // the pending log, its retries not counted), the others may finish for up
  // to `grace`; then, or at a second stop request, they are hung up and fail
  // as interrupted. With finish_due the faxes due now go out first, within
  // the same grace. on_calls hears how many calls are under way as the drain
  // begins, and again whenever that changes. Without a runner: nothing to do.
  virtual QueueDrain DrainQueueRunner(std::chrono::milliseconds grace, bool finish_due,
                                      const std::function<void(int calls)>& on_calls) = 0;
};

// A new instance on the fax store (TELQUIN_FAXDB, else
// /var/lib/telquin/fax.db, created with its folder when missing).
std::unique_ptr<FaxControl> CreateFaxControl(FaxControlRole role);

// Adds the software line to the fax store (configuration, e.g. the server's
// "--add-device softline"); returns its device name. Adding it again only
// updates its options (and leaves this one software line). Options, separated by ';': "noanswer"
// (the far end never answers), "hangup=N" (the far end hangs up after N pages received), "pace=N"
// (a call takes its line time divided by N, waiting as a real line does, rather than as fast as the
// processor computes it).
std::string AddSoftwareLine(const std::string& options = "");
// Makes the store's software lines exactly these: one line per options text
// ("Software line", "Software line 2", ...), each sending on its own.
// Returns their names.
std::vector<std::string> SetSoftwareLines(const std::vector<std::string>& options);
// Sets the line options of the detected modem on `port_path`, separated by
// ';': "answer" (it takes calls that ring in, on the first ring),
// "rings=N" (it answers after N rings, 1 to 20), "noecm" (no error
// correction, and so no T.6). A modem without options only sends. Raises
// error 5 for an unknown option, kFaxDeviceError when no modem has that
// port.
void SetModemOptions(const std::string& port_path, const std::string& options);

// Adds (or replaces) a SIP account from its spec (sip:USER@HOST;key=value,
// see the fax control's README): one device per channel. A password_file
// in the spec is read once and its first line kept as the account's secret
// beside the spool, never in the store. Returns the channels' names; raises
// error 5 for a spec that does not parse, kFaxDeviceError for a password
// file that cannot be read.
std::vector<std::string> AddSipAccount(const std::string& spec);

// Adds (or replaces) a SIP account as AddSipAccount does, with its password
// handed over in memory (a settings window), never through a file or a
// command line. An empty password keeps the one stored for the account.
// The spec must not carry password_file.
std::vector<std::string> AddSipAccountWithPassword(const std::string& spec,
                                                   const std::string& password);

// One SIP account as the store holds it, for a settings list. The password
// is never here: `has_password` says whether one is stored.
struct SipAccountEntry {
  std::string key;  // sip:USER@HOST:PORT, what RemoveSipAccount takes
  std::string host;
  int port = 5060;
  std::string user;
  std::string transport;
  int channels = 0;
  bool registers = false;
  std::string spec;  // the stored spec (no password, no password file)
  bool has_password = false;
};
// The SIP accounts of this server, in key order.
std::vector<SipAccountEntry> ListSipAccounts();
// Removes an account's channels and its stored password; false when the
// store has no such account.
bool RemoveSipAccount(const std::string& key);

// Registers the stored account once, from a free local port (the server's
// own agent keeps its port), with its stored password, and waits up to
// `wait_ms`. Returns the outcome as shown to the administrator:
// "Registered (200 OK)", "Registration failed: 401 Unauthorized", ...; raises
// kFaxDeviceError for an unknown account or one SIP cannot start for. A
// stop asked through `stop` ends the wait at once: "Registration cancelled".
std::string TrySipRegistration(const std::string& key, int wait_ms, std::stop_token stop = {});

// Where SIP lines send their reports (dropped network input, refused calls,
// registration failures), already rate-limited. Called from the SIP threads,
// so the sink must be safe to call from any thread. Without one (or with an
// empty one) they go to standard error.
void SetSipNotice(std::function<void(const std::string&)> sink);

// Where the fax store is: TELQUIN_FAXDB, else /var/lib/telquin/fax.db. A
// "postgresql://" location names a database that several servers share.
std::string FaxStorePath();
// The same without a password, for messages.
std::string ShownFaxStorePath();
bool SharedFaxStore();
// Opens the fax store and makes sure it can be used (reached, of a schema
// this program knows, able to hold the system's text); throws AppError
// saying why not.
void CheckFaxStore();
// This server's own folder for copies of queued faxes, received images and
// transmission files: TELQUIN_FAX_SPOOL, else the folder "spool" beside an
// SQLite store, /var/spool/telquin/spool for a shared one.
std::string FaxSpoolFolder();
// The name this server stamps on the faxes it submits and claims:
// TELQUIN_SERVER_NAME, else the host name.
std::string FaxServerName();

}  // namespace telquin
