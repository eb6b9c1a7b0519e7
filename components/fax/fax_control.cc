// The fax control on the fax store.

#include "fax_control.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fstream>

#include "app_error.h"
#include "fax_image.h"
#include "fax_store.h"
#include "lines/class1_line.h"
#include "lines/software_line.h"
#include "modem.h"
#include "queue_runner.h"
#include "sip/sip_lines.h"

namespace telquin {
namespace {

using fax::FaxStore;

// Implements the fax control on top of a fax store. A caller fills in the fields of one fax, and
// SendFax copies its file into the spool folder, inserts a pending entry and wakes the queue
// runner if this control has one. Log members take indexes into a snapshot of entry IDs that
// Refresh renews, so LogEntries or SetLog comes before them. Modem detection runs on its own
// thread and reports through an event queue, which ProcessEvents empties on the caller's thread.
// The free functions at the end open the store per call to manage lines, SIP accounts and modems,
// and settle paths and names from the environment.
constexpr const char* kDefaultStore = "/var/lib/telquin/fax.db";
// Where a server on a shared store keeps its own files (copies of queued
// faxes, received images).
constexpr const char* kDefaultSharedSpool = "/var/spool/telquin/spool";

struct Column {
  const char* name;
  int16_t width;
};

// The position in this table is the column index that ColName and ColWidth take, 0 for Company to
// 21 for Comments. Every slot needs a name: one left out would be a null pointer, which the
// constructor copies into a std::string.
constexpr std::array<Column, kFaxColumnCount> kDefaultColumns = {{
    {"Company", 20}, {"Phone", 14},     {"From", 15},    {"Date", 12},      {"Time", 7},
    {"Status", 20},  {"Retries", 8},    {"Pages", 7},    {"PagesSent", 13}, {"Fax ID", 8},
    {"Speed", 0},    {"Resolution", 0}, {"Duration", 0}, {"HangupCode", 0}, {"Subject", 0},
    {"ToName", 0},   {"RemoteID", 0},   {"Port", 0},     {"UserData", 0},   {"Priority", 10},
    {"Queue", 0},    {"Comments", 0},
}};

std::string Lower(std::string text) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which is what
  // bytes above 0x7F are where char is signed.
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  // All-blank text returns early because there is no first character to count from. For " 12 " the
  // first kept position is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Digits and the usual dial characters only: the number ends up in an AT
// dial command, where ';' or a line end would start another command.
void CheckDialString(const std::string& number) {
  // Trimming serves the emptiness test alone. The characters are checked in the untrimmed number,
  // so spaces around it pass while a tab or line end is refused.
  if (Trim(number).empty())
    throw AppError(kFaxNotQueued, "cannot queue the fax: no fax number given (FaxNumber)");
  for (char c : number) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) ||
          std::string(" +-()*#,.WwPpTt").find(c) != std::string::npos))
      throw AppError(kInvalidProcedureCall,
                     "fax number \"" + number + "\" holds a character that cannot be dialled");
  }
}

// Builds a name from the time, the process ID and a counter. The counter keeps two calls apart
// that read the same clock value in one process, and it is atomic so that threads may call this
// together. The "out-" prefix is what IsSpoolCopy looks for later, so the two must change
// together.
std::string SpoolCopyName(const std::string& folder) {
  static std::atomic<unsigned> counter{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return folder + "/out-" + std::to_string(now.tv_sec) + "-" + std::to_string(now.tv_nsec) + "-" +
         std::to_string(getpid()) + "-" + std::to_string(counter++) + ".fmf";
}

// Tells whether a path is one of the copies SendFax made. RemoveSpoolCopies unlinks a file only if
// this or IsReceivedImage says yes, so a fax file a user keeps elsewhere survives the deletion of
// its log entry. The folder is compared as written, without resolving links.
bool IsSpoolCopy(const std::string& path) {
  std::filesystem::path file(path);
  return file.parent_path() == std::filesystem::path(FaxSpoolFolder()) &&
         file.filename().string().rfind("out-", 0) == 0;
}

// A received image in this server's spool folder (rx-*.tif).
bool IsReceivedImage(const std::string& path) {
  // "rx-" and ".tif" make 7 characters, so a size above 7 demands something between them:
  // "rx-1.tif" has 8 and passes. A reception still being written ends in ".tif.part" and does not
  // match.
  std::filesystem::path file(path);
  const std::string name = file.filename().string();
  return file.parent_path() == std::filesystem::path(FaxSpoolFolder()) &&
         name.rfind("rx-", 0) == 0 && name.size() > 7 &&
         name.compare(name.size() - 4, 4, ".tif") == 0;
}

class FaxControlImpl final : public FaxControl {
 public:
  // store_path_ is declared before store_, so it is already set when the store is opened with it;
  // keep that order among the fields.
  explicit FaxControlImpl(FaxControlRole role)
      : role_(role),
        store_path_(FaxStorePath()),
        store_(fax::OpenFaxStore(store_path_, FaxServerName())) {
    // Non-blocking, so that ProcessEvents returns at once when nothing was posted, and
    // close-on-exec, so that child programs do not inherit it.
    event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (event_fd_ < 0)
      throw AppError(kFaxDeviceError, "fax control: cannot create its event");
    for (size_t i = 0; i < kDefaultColumns.size(); ++i) {
      col_names_[i] = kDefaultColumns[i].name;
      col_widths_[i] = kDefaultColumns[i].width;
    }
  }

  ~FaxControlImpl() override {
    // The order counts. The detection thread posts to event_fd_, so it has to end before the
    // descriptor is closed, and destroying a std::thread that is still joinable would terminate
    // the process. A detection in progress therefore holds up the destructor until its last port
    // is done.
    runner_.reset();
    if (detection_.joinable())
      detection_.join();
    close(event_fd_);
  }

  void ImportFiles(const std::string& fax_file, const std::string& input_files,
                   int16_t options) override {
    if (options != 0)
      throw AppError(kInvalidProcedureCall,
                     "ImportFiles: options " + std::to_string(options) + " are not supported");
    if (fax_file.empty())
      throw AppError(kBadFileNameOrNumber, "ImportFiles: no fax file named");
    if (input_files.empty())
      throw AppError(kBadFileNameOrNumber, "ImportFiles: no page file named");
    fax::ImportPageFile(fax_file, input_files);
  }

  std::string FaxName() const override { return fax_name_; }
  void SetFaxName(const std::string& value) override { fax_name_ = value; }
  std::string FaxCompany() const override { return fax_company_; }
  void SetFaxCompany(const std::string& value) override { fax_company_ = value; }
  std::string FaxNumber() const override { return fax_number_; }
  void SetFaxNumber(const std::string& value) override { fax_number_ = value; }
  std::string UserName() const override { return user_name_; }
  void SetUserName(const std::string& value) override { user_name_ = value; }
  std::string UserCompany() const override { return user_company_; }
  void SetUserCompany(const std::string& value) override { user_company_ = value; }
  std::string UserVoiceNumber() const override { return user_voice_; }
  void SetUserVoiceNumber(const std::string& value) override { user_voice_ = value; }
  std::string UserFaxNumber() const override { return user_fax_; }
  void SetUserFaxNumber(const std::string& value) override { user_fax_ = value; }
  std::string FaxPriority() const override { return priority_; }
  void SetFaxPriority(const std::string& value) override { priority_ = value; }
  std::string FaxID() const override { return station_id_; }
  void SetFaxID(const std::string& value) override { station_id_ = value; }
  std::string FaxUserData() const override { return user_data_; }
  void SetFaxUserData(const std::string& value) override { user_data_ = value; }
  std::string FaxSubject() const override { return subject_; }
  void SetFaxSubject(const std::string& value) override { subject_ = value; }
  std::string FaxFiles() const override { return fax_files_; }
  void SetFaxFiles(const std::string& value) override { fax_files_ = value; }

  std::string ServerOption() const override { return server_option_; }
  // Chooses which option the next ServerOptionSetting reads or writes. The name is matched without
  // regard to case or surrounding blanks but kept as given, so " bannersize " is accepted and read
  // back unchanged. That is why the setting members normalise it again.
  void SetServerOption(const std::string& name) override {
    const std::string known = Lower(Trim(name));
    if (known != "bannersize" && known != "submissionkey")
      throw AppError(kInvalidProcedureCall,
                     "unknown server option \"" + name + "\" (known: BannerSize, SubmissionKey)");
    server_option_ = name;
  }
  std::string ServerOptionSetting() const override {
    if (server_option_.empty())
      return "";
    if (Lower(Trim(server_option_)) == "submissionkey")
      return submission_key_;
    return std::to_string(banner_size_);
  }
  void SetServerOptionSetting(const std::string& value) override {
    if (server_option_.empty())
      throw AppError(kInvalidProcedureCall,
                     "ServerOptionSetting \"" + value + "\" given before ServerOption");
    if (Lower(Trim(server_option_)) == "submissionkey") {
      submission_key_ = value;
      return;
    }
    std::string text = Trim(value);
    char* end = nullptr;
    // strtol runs only on non-empty text, so end stays null for an empty value; the test for empty
    // text below comes first and keeps *end from being read then. "30" ends at the terminator and
    // passes, "30px" stops at 'p' and is refused, and a number too large for long comes back as
    // its limit and fails the range test.
    long size = text.empty() ? -1 : std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || size < 10 || size > 200)
      throw AppError(kInvalidProcedureCall, "server option BannerSize: \"" + value +
                                                "\" is not a height in dots from 10 to 200");
    banner_size_ = static_cast<int>(size);
  }

  std::string FaxBanner() const override { return banner_; }
  void SetFaxBanner(const std::string& value) override { banner_ = value; }

  std::string DeviceInit(int16_t index) const override {
    return DeviceAt(index, "DeviceInit").init;
  }
  void SetDeviceInit(int16_t index, const std::string& value) override {
    if (value.find_first_of("\r\n") != std::string::npos)
      throw AppError(kInvalidProcedureCall, "DeviceInit: an init string is one line");
    // The index is only a position in the list as it is now, so it is turned into the device's ID,
    // by which the store finds the row.
    store_->SetDeviceInit(DeviceAt(index, "DeviceInit").id, value);
  }

  int16_t FaxRetries() const override { return retries_; }
  void SetFaxRetries(int16_t value) override {
    if (value < 0 || value > 100)
      throw AppError(kInvalidProcedureCall,
                     "FaxRetries " + std::to_string(value) + " is not between 0 and 100");
    retries_ = value;
  }
  int16_t FaxRetryInterval() const override { return retry_interval_; }
  void SetFaxRetryInterval(int16_t value) override {
    if (value < 0)
      throw AppError(kInvalidProcedureCall,
                     "FaxRetryInterval " + std::to_string(value) + " is negative");
    retry_interval_ = value;
  }

  void SendFax() override {
    // These checks come before anything is written, so a fax refused here leaves neither a file in
    // the spool nor an entry in the store, and its submission key stays set.
    if (Trim(fax_files_).empty())
      throw AppError(kFaxNotQueued, "cannot queue the fax: no fax file given (FaxFiles)");
    CheckDialString(fax_number_);
    fax::QueuedFax fax;
    // The check of the fax file also yields the page count that is stored with the entry.
    fax.pages = fax::CheckFaxFile(fax_files_);
    fax.company = fax_company_;
    fax.phone = fax_number_;
    fax.to_name = fax_name_;
    fax.user_name = user_name_;
    fax.user_company = user_company_;
    fax.user_voice = user_voice_;
    fax.user_fax = user_fax_;
    fax.station_id = station_id_;
    fax.subject = subject_;
    fax.user_data = user_data_;
    fax.banner = banner_;
    fax.banner_size = banner_size_;
    fax.priority = ConvertPriority(priority_);
    fax.max_retries = retries_;
    fax.retry_interval = retry_interval_;
    // A key belongs to one submission only.
    fax.submission_key = std::exchange(submission_key_, std::string());
    // The queued fax keeps its own copy: the run directory's file may be
    // rewritten or deleted while the fax waits.
    std::string folder = FaxSpoolFolder();
    std::error_code error;
    // A failure here is not reported by itself: copy_file overwrites the error code, and a folder
    // that could not be made shows up as the failure of the copy.
    std::filesystem::create_directories(folder, error);
    fax.fax_file = SpoolCopyName(folder);
    // Without an overwrite option copy_file fails if the target exists, so the copy of another
    // queued fax cannot be replaced.
    std::filesystem::copy_file(fax_files_, fax.fax_file, error);
    if (error)
      throw AppError(kPathFileAccessError, "cannot copy fax file " + fax_files_ + " to " +
                                               fax.fax_file + ": " + error.message());
    try {
      fax_log_id_ = static_cast<int32_t>(store_->InsertPending(fax, time(nullptr)));
    } catch (...) {
      // With no entry naming it, the copy would stay in the spool for good, since spool copies are
      // removed along with their entries.
      unlink(fax.fax_file.c_str());
      throw;
    }
    // Only a control that runs the queue has a runner to wake. In any other the fax is simply
    // pending in the store when SendFax returns.
    if (runner_)
      runner_->Wake();
  }
  int32_t FaxLogID() const override { return fax_log_id_; }
  // Looks up the entry made under a submission key, so a caller that lost the outcome of SendFax
  // can learn whether the fax was queued. 0 means no entry was found, or that the key was empty.
  int32_t SubmittedFaxLogID(const std::string& key) override {
    if (key.empty())
      return 0;
    return static_cast<int32_t>(store_->FindSubmission(key).value_or(0));
  }

  int16_t Log() const override { return log_; }
  void SetLog(int16_t value) override {
    if (value < kFaxLogPending || value > kFaxLogReceived)
      throw AppError(kInvalidProcedureCall,
                     "Log " + std::to_string(value) + " is not a fax log (0 to 4)");
    log_ = value;
    Refresh();
  }
  // Besides SetLog, this is the only member that renews the snapshot. The members that take an
  // index leave it alone, so an index keeps meaning the same entry until the next LogEntries or
  // SetLog, even while other processes add or remove entries.
  int32_t LogEntries() override {
    Refresh();
    return static_cast<int32_t>(snapshot_.size());
  }
  int32_t LogID(int32_t index) override { return static_cast<int32_t>(EntryAt(index, "LogID")); }
  std::string LogStatus(int32_t index) override {
    // An entry deleted from the store since the snapshot was taken has an empty status rather than
    // raising an error.
    return store_->StatusOf(EntryAt(index, "LogStatus")).value_or("");
  }
  void DeleteLogEntry(int32_t n_log_index) override {
    const int64_t id = EntryAt(n_log_index, "DeleteLogEntry");
    // The store goes first: if it throws, the snapshot still lists the entry. Erasing the one ID
    // afterwards moves each later index down by one without reading the log again.
    RemoveSpoolCopies(store_->DeleteEntries({id}));
    snapshot_.erase(snapshot_.begin() + n_log_index);
  }
  void DeleteLogEntries(std::vector<int32_t> indexes) override {
    // Sorted downwards and freed of duplicates, {2, 5, 2} becomes {5, 2}. A duplicate left in
    // would erase index 2 twice from the snapshot, and the second time that would be its
    // neighbour.
    std::sort(indexes.begin(), indexes.end(), std::greater<int32_t>());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    std::vector<int64_t> ids;
    ids.reserve(indexes.size());
    // Every index is turned into an ID before the store is touched, so one that is out of range
    // throws with nothing deleted.
    for (int32_t index : indexes)
      ids.push_back(EntryAt(index, "DeleteLogEntries"));
    RemoveSpoolCopies(store_->DeleteEntries(ids));
    // Highest index first, so each erase leaves the lower ones in place.
    for (int32_t index : indexes)
      snapshot_.erase(snapshot_.begin() + index);
  }
  int32_t LogIndex() const override { return log_index_; }
  void SetLogIndex(int32_t value) override {
    if (value < -1)
      throw AppError(kInvalidProcedureCall, "LogIndex " + std::to_string(value) + " is invalid");
    log_index_ = value;
  }
  std::vector<std::string> LogRow(int32_t index) override {
    auto row = store_->RowOf(EntryAt(index, "LogRow"));
    return row ? row->first : std::vector<std::string>(kFaxColumnCount);
  }
  // Fetches a run of rows with one range query instead of one query per row. Each row has
  // kFaxColumnCount + 1 cells, the last being the server that holds the entry. The result has
  // exactly count rows, so row k belongs to index first + k.
  std::vector<std::vector<std::string>> LogRows(int32_t first, int32_t count) override {
    std::vector<std::vector<std::string>> rows;
    if (count <= 0)
      return rows;
    // Looking up both ends also checks the range: a run that reaches past the snapshot throws
    // before any row is read.
    const int64_t first_id = EntryAt(first, "LogRows");
    const int64_t last_id = EntryAt(first + count - 1, "LogRows");
    std::vector<fax::EntryRow> found = store_->RowsBetween(log_, first_id, last_id);
    // Both lists are in ID order; entries gone meanwhile stay empty.
    size_t next = 0;
    // Walks the snapshot and the found rows side by side. With snapshot IDs 4, 7, 9 and found rows
    // 4 and 9, the result is row 4, an empty row, row 9. Found rows whose ID is not in the
    // snapshot are stepped over by the inner loop.
    for (int32_t i = first; i < first + count; ++i) {
      const int64_t id = snapshot_[static_cast<size_t>(i)];
      while (next < found.size() && found[next].id < id)
        ++next;
      if (next < found.size() && found[next].id == id) {
        found[next].cells.push_back(found[next].server);
        rows.push_back(std::move(found[next++].cells));
      } else {
        rows.emplace_back(kFaxColumnCount + 1);
      }
    }
    return rows;
  }
  std::string LogFaxFile(int32_t index) override {
    auto row = store_->RowOf(EntryAt(index, "LogFaxFile"));
    return row ? row->second : "";
  }
  bool FindLogEntry(int32_t log_id, int16_t& log, std::string& status) override {
    std::optional<fax::EntryPlace> place = store_->Find(log_id);
    // An entry whose log number lies past kFaxLogFailed counts as not found. log and status are
    // left untouched whenever the result is false.
    if (!place || place->log < kFaxLogPending || place->log > kFaxLogFailed)
      return false;
    log = static_cast<int16_t>(place->log);
    status = place->status;
    return true;
  }

  int16_t DeviceCount() const override {
    // Capped at 32767, the largest value the 16-bit result can hold.
    return static_cast<int16_t>(std::min<size_t>(store_->ListDevices().size(), 32767));
  }
  std::string Devices(int16_t index) const override { return DeviceAt(index, "Devices").name; }

  // Probes the serial ports on a thread of its own and announces the end as a ConfigurationDone
  // event. A call made while a detection is running does nothing; the one already running posts
  // the event.
  void AutoDetect() override {
    // exchange tests and sets in one step, so two callers cannot both start a detection.
    if (detecting_.exchange(true))
      return;
    // A thread that has finished is still joinable, and assigning to a joinable std::thread
    // terminates the process. The wait is short, because detecting_ is cleared just before that
    // thread's last step.
    if (detection_.joinable())
      detection_.join();
    std::map<std::string, std::string> removed;
    {
      std::lock_guard<std::mutex> lock(removed_mutex_);
      // The swap empties the shared map, so a removal is remembered for one detection only. The
      // thread works on its own copy and needs no lock for it.
      removed.swap(removed_modems_);
    }
    detection_ = std::thread([this, removed] {
      try {
        // The thread opens the store for itself instead of sharing store_, which the caller's
        // thread may be using at the same time.
        std::unique_ptr<FaxStore> store = fax::OpenFaxStore(store_path_, FaxServerName());
        for (const std::string& port : fax::SerialPortCandidates()) {
          std::optional<std::string> classes;
          try {
            // The lock is held in this inner block, so it covers the probe and is gone before the
            // store is written.
            std::optional<fax::UucpLock> lock = fax::UucpLock::Acquire(port);
            if (!lock) {
              // In use, perhaps by our own fax call: a modem the caller
              // removed just before detecting is still there.
              if (auto known = removed.find(port); known != removed.end())
                store->UpsertModem(port, known->second);
              continue;
            }
            classes = fax::ProbeFaxModem(port);
          } catch (const AppError&) {
            continue;  // no lock, no probe: another program may own the port
          }
          if (classes)
            store->UpsertModem(port, *classes);
        }
      } catch (...) {
        // ConfigurationDone must follow all the same; the device list shows
        // what was found.
      }
      // Cleared before the event is posted, so a ConfigurationDone handler that calls AutoDetect
      // again is not turned away.
      detecting_ = false;
      Post(Event::kConfigurationDone);
    });
  }
  void RemoveDevice(int16_t n_port) override {
    // Path and classes are noted before the row is removed, because afterwards the store could no
    // longer supply them. AutoDetect uses them to put the modem back if its port turns out to be
    // locked.
    for (const fax::Device& device : store_->ListDevices())
      if (device.kind == fax::kModemKind && device.port == n_port) {
        std::lock_guard<std::mutex> lock(removed_mutex_);
        removed_modems_[device.path] = device.classes;
      }
    store_->RemoveModemPort(n_port);
  }

  std::string ColName(int16_t index) const override {
    return col_names_[ColumnIndex(index, "ColName")];
  }
  void SetColName(int16_t index, const std::string& value) override {
    col_names_[ColumnIndex(index, "ColName")] = value;
  }
  int16_t ColWidth(int16_t index) const override {
    return col_widths_[ColumnIndex(index, "ColWidth")];
  }
  void SetColWidth(int16_t index, int16_t value) override {
    if (value < 0)
      throw AppError(kInvalidProcedureCall, "ColWidth " + std::to_string(value) + " of column " +
                                                std::to_string(index) + " is negative");
    col_widths_[ColumnIndex(index, "ColWidth")] = value;
  }

  void OnConfigurationDone(std::function<void()> handler) override {
    on_configuration_done_ = std::move(handler);
  }
  void OnDblClick(std::function<void()> handler) override { on_dbl_click_ = std::move(handler); }
  void NotifyDblClick() override { Post(Event::kDblClick); }
  // Runs the handlers of all events posted so far on the calling thread, and returns how many
  // events there were, including those with no handler set. A caller can poll EventDescriptor and
  // call this when it becomes readable.
  int ProcessEvents() override {
    uint64_t count = 0;
    // Reading sets the counter back to zero and must come before the queue is taken. An event
    // posted in between is then either in this batch or leaves the descriptor readable for the
    // next call. The other way round, its signal could be consumed while the event stayed in the
    // queue.
    while (read(event_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::deque<Event> events;
    {
      // The queue is moved out under the mutex and the handlers run without it, so a handler may
      // cause another Post without a deadlock.
      std::lock_guard<std::mutex> lock(events_mutex_);
      events.swap(events_);
    }
    int ran = 0;
    for (Event event : events) {
      const std::function<void()>& handler =
          event == Event::kConfigurationDone ? on_configuration_done_ : on_dbl_click_;
      ++ran;
      if (handler)
        handler();
    }
    return ran;
  }
  int EventDescriptor() const override { return event_fd_; }

  // Only a control with the sending role may run the queue, and starting twice keeps the first
  // runner. The runner is given the store's path, not this control's open store.
  void StartQueueRunner() override {
    if (role_ != FaxControlRole::kSend)
      throw AppError(kFaxQueueRunnerError,
                     "only the sending fax control of the server runs the fax queue");
    if (runner_)
      return;
    runner_ = std::make_unique<fax::QueueRunner>(store_path_);
  }
  bool QueueRunnerActive() const override { return runner_ != nullptr; }
  QueueDrain DrainQueueRunner(std::chrono::milliseconds grace, bool finish_due,
                              const std::function<void(int calls)>& on_calls) override {
    // With no runner the result is a default one. Otherwise the runner is destroyed once drained,
    // so QueueRunnerActive turns false and StartQueueRunner can start a new one.
    if (!runner_)
      return {};
    fax::DrainResult drained = runner_->Drain(grace, finish_due, on_calls);
    runner_.reset();
    return {drained.finished, drained.returned, drained.cut};
  }

 private:
  enum class Event { kConfigurationDone, kDblClick };

  // Called from the detection thread as well as the caller's. The event is queued before the
  // descriptor is signalled, so whoever wakes up finds it. Several posts may merge into one
  // wake-up, but the queue still holds each event.
  void Post(Event event) {
    {
      std::lock_guard<std::mutex> lock(events_mutex_);
      events_.push_back(event);
    }
    uint64_t one = 1;
    while (write(event_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // Reads the log again unless the store is unchanged since the last read:
  // callers may ask LogEntries on every turn of a loop.
  void Refresh() {
    // The stamp is read before the list. A change that falls between the two is stored under the
    // older stamp, so the next call sees a difference and reads again; a stamp read afterwards
    // would hide it.
    std::string stamp = store_->ChangeStamp();
    if (snapshot_log_ == log_ && stamp == snapshot_stamp_)
      return;
    // The checking control of a server that shares its queue sees the
    // entries it submitted: its run directory names no others.
    snapshot_ = store_->ListLog(log_, role_ == FaxControlRole::kCheck);
    // Set only once the list has arrived. If ListLog throws, the old snapshot keeps its old stamp
    // and the next call tries again.
    snapshot_log_ = log_;
    snapshot_stamp_ = stamp;
  }

  // Our own copies of sent faxes go with their entries, and so do received
  // images: a received fax is kept in its log until it is delivered and its
  // retention period has passed, and then it goes whole.
  static void RemoveSpoolCopies(const std::vector<std::string>& files) {
    for (const std::string& file : files)
      if (IsSpoolCopy(file) || IsReceivedImage(file))
        unlink(file.c_str());
  }

  int64_t EntryAt(int32_t index, const char* member) {
    if (index < 0 || static_cast<size_t>(index) >= snapshot_.size())
      throw AppError(kSubscriptOutOfRange, std::string("Subscript out of range: ") + member + "(" +
                                               std::to_string(index) + ") of log " +
                                               std::to_string(log_) + " with " +
                                               std::to_string(snapshot_.size()) + " entries");
    return snapshot_[static_cast<size_t>(index)];
  }

  // Reads the device list anew on each call, so an index counts in the store's present order and
  // may mean another device after one was added or removed. The device is returned by value
  // because the list ends with the call.
  fax::Device DeviceAt(int16_t index, const char* member) const {
    std::vector<fax::Device> devices = store_->ListDevices();
    if (index < 0 || static_cast<size_t>(index) >= devices.size())
      throw AppError(kSubscriptOutOfRange, std::string("Subscript out of range: ") + member + "(" +
                                               std::to_string(index) + "): the fax store has " +
                                               std::to_string(devices.size()) + " device(s)");
    return devices[static_cast<size_t>(index)];
  }

  static size_t ColumnIndex(int16_t index, const char* member) {
    if (index < 0 || index >= kFaxColumnCount)
      throw AppError(kSubscriptOutOfRange, std::string("Subscript out of range: ") + member + "(" +
                                               std::to_string(index) + "): columns are 0 to 21");
    return static_cast<size_t>(index);
  }

  // Turns a priority word or number into 0 to 99. Leading digits are enough: "5 high" gives 5, and
  // "250" is held to 99. Empty text, an unknown word and a negative number such as "-5" do not
  // begin with a digit and give 10, the same as "normal".
  static int ConvertPriority(const std::string& text) {
    std::string word = Lower(Trim(text));
    if (word == "low")
      return 0;
    if (word == "normal")
      return 10;
    if (word == "high")
      return 20;
    if (word == "urgent")
      return 30;
    size_t digits = 0;
    while (digits < word.size() && std::isdigit(static_cast<unsigned char>(word[digits])))
      ++digits;
    if (digits == 0)
      return 10;
    // At most six digits are converted, which no long can overflow, however many were typed.
    long value = std::strtol(word.substr(0, std::min<size_t>(digits, 6)).c_str(), nullptr, 10);
    return static_cast<int>(std::clamp(value, 0L, 99L));
  }

  FaxControlRole role_;
  std::string store_path_;
  std::unique_ptr<FaxStore> store_;

  // These keep their values after SendFax, so a caller sending several faxes sets only what
  // differs. submission_key_ is the exception.
  std::string fax_name_, fax_company_, fax_number_, user_name_, user_company_, user_voice_,
      user_fax_, priority_, station_id_, user_data_, subject_, fax_files_;
  std::string server_option_;
  // In dots, 10 to 200, as SetServerOptionSetting enforces.
  int banner_size_ = 30;
  std::string submission_key_;
  std::string banner_;
  int16_t retries_ = 0;
  int16_t retry_interval_ = 0;
  // ID of the last fax this control queued; 0 until the first SendFax succeeds.
  int32_t fax_log_id_ = 0;

  int16_t log_ = kFaxLogPending;
  std::vector<int64_t> snapshot_;  // IDs of the shown log's entries
  // The log the snapshot was read from. -1 is no log, so the first Refresh reads the store
  // whatever its stamp.
  int16_t snapshot_log_ = -1;
  std::string snapshot_stamp_;
  int32_t log_index_ = -1;

  std::array<std::string, kFaxColumnCount> col_names_;
  std::array<int16_t, kFaxColumnCount> col_widths_{};

  int event_fd_ = -1;
  // Guards events_ alone. The handlers below it are set and called without a lock, so they belong
  // to the thread that calls ProcessEvents.
  std::mutex events_mutex_;
  std::deque<Event> events_;
  std::function<void()> on_configuration_done_;
  std::function<void()> on_dbl_click_;

  // Modems removed since the last detection, by port path, with their
  // classes: the panel removes every port before it detects.
  std::mutex removed_mutex_;
  std::map<std::string, std::string> removed_modems_;
  std::atomic<bool> detecting_{false};
  std::thread detection_;
  // Null except between StartQueueRunner and DrainQueueRunner or the destructor.
  std::unique_ptr<fax::QueueRunner> runner_;
};

}  // namespace

std::unique_ptr<FaxControl> CreateFaxControl(FaxControlRole role) {
  return std::make_unique<FaxControlImpl>(role);
}

std::string AddSoftwareLine(const std::string& options) {
  return SetSoftwareLines({options}).front();
}

// Each line is parsed first, purely as a check with the result dropped, so one bad line is refused
// before the store is opened. The names returned are those the store gives the lines.
std::vector<std::string> SetSoftwareLines(const std::vector<std::string>& options) {
  if (options.empty())
    throw AppError(kInvalidProcedureCall, "SetSoftwareLines: no software line given");
  for (const std::string& line : options)
    fax::lines::ParseLineOptions(line);
  return fax::OpenFaxStore(FaxStorePath(), FaxServerName())->SetSoftwareLines(options);
}

// Stores a SIP account as one device per channel and returns the channel names. The spec is parsed
// and the channels are built before anything is written. The password is stored ahead of the
// channels, so it is in place by the time they can be seen in the store.
std::vector<std::string> AddSipAccount(const std::string& spec) {
  fax::sip::SipAccountSpec parsed = fax::sip::ParseSipAccount(spec);
  std::vector<fax::Device> channels = fax::sip::SipDevices(spec);
  if (!parsed.password_file.empty()) {
    std::ifstream in(parsed.password_file);
    std::string password;
    // Only the first line is the password; whatever follows is ignored, and a file with no line at
    // all is an error. A file with Windows line ends leaves a '\r' behind, which is taken off
    // below.
    if (!in || !std::getline(in, password))
      throw AppError(kFaxDeviceError, "cannot read the SIP password file " + parsed.password_file);
    if (!password.empty() && password.back() == '\r')
      password.pop_back();
    std::error_code ignored;
    std::filesystem::create_directories(FaxSpoolFolder(), ignored);
    fax::sip::StoreSipPassword(FaxSpoolFolder(), fax::sip::SipAccountKey(parsed), password);
  }
  fax::OpenFaxStore(FaxStorePath(), FaxServerName())
      ->SetSipChannels(fax::sip::SipAccountKey(parsed), channels);
  std::vector<std::string> names;
  for (const auto& channel : channels)
    names.push_back(channel.name);
  return names;
}

// Does the same as AddSipAccount with the password given directly, and so refuses a spec that also
// names a password file, as there would be two sources. An empty password stores nothing and
// leaves one kept earlier under the same key as it is.
std::vector<std::string> AddSipAccountWithPassword(const std::string& spec,
                                                   const std::string& password) {
  fax::sip::SipAccountSpec parsed = fax::sip::ParseSipAccount(spec);
  if (!parsed.password_file.empty())
    throw AppError(5, "a SIP account given with its password takes no password_file: " +
                          fax::sip::SipAccountKey(parsed));
  std::vector<fax::Device> channels = fax::sip::SipDevices(spec);
  const std::string key = fax::sip::SipAccountKey(parsed);
  if (!password.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(FaxSpoolFolder(), ignored);
    fax::sip::StoreSipPassword(FaxSpoolFolder(), key, password);
  }
  fax::OpenFaxStore(FaxStorePath(), FaxServerName())->SetSipChannels(key, channels);
  std::vector<std::string> names;
  for (const auto& channel : channels)
    names.push_back(channel.name);
  return names;
}

// Gathers the channel rows of the store into one entry per account, ordered by key because they
// are collected in a map.
std::vector<SipAccountEntry> ListSipAccounts() {
  std::map<std::string, SipAccountEntry> accounts;
  for (const fax::Device& device :
       fax::OpenFaxStore(FaxStorePath(), FaxServerName())->ListDevices()) {
    if (device.kind != fax::sip::kSipKind)
      continue;
    // A channel's path is the account key, '#' and the channel, so "abc#2" belongs to "abc".
    // Searching from the end keeps a '#' inside the key intact. RemoveSipAccount cuts the path the
    // same way.
    const std::string key = device.path.substr(0, device.path.rfind('#'));
    // The first channel of an account fills in the entry; the others only add to its channel
    // count.
    auto [it, added] = accounts.try_emplace(key);
    SipAccountEntry& entry = it->second;
    ++entry.channels;
    if (!added)
      continue;
    entry.key = key;
    entry.spec = device.options;
    try {
      fax::sip::SipAccountSpec parsed = fax::sip::ParseSipAccount(device.options);
      entry.host = parsed.account.registrar_host;
      entry.port = parsed.account.registrar_port;
      entry.user = parsed.account.user;
      entry.transport = parsed.transport;
      entry.registers = parsed.account.register_account;
    } catch (const AppError&) {
      // A row written by hand that no longer parses is still listed, so it
      // can be removed; its key says what it is.
    }
    try {
      // Callers learn only whether a password is kept, not the password itself. One that cannot be
      // read counts as none, so a single bad account does not spoil the list.
      entry.has_password = !fax::sip::LoadSipPassword(FaxSpoolFolder(), key).empty();
    } catch (const AppError&) {
      entry.has_password = false;
    }
  }
  std::vector<SipAccountEntry> list;
  for (auto& [key, entry] : accounts)
    list.push_back(std::move(entry));
  return list;
}

bool RemoveSipAccount(const std::string& key) {
  auto store = fax::OpenFaxStore(FaxStorePath(), FaxServerName());
  bool known = false;
  for (const fax::Device& device : store->ListDevices()) {
    if (device.kind == fax::sip::kSipKind && device.path.substr(0, device.path.rfind('#')) == key)
      known = true;
  }
  if (!known)
    return false;
  // An empty channel list takes away all the account's devices. The password goes after them, so
  // no channel is left listed without it.
  store->SetSipChannels(key, {});
  fax::sip::RemoveSipPassword(FaxSpoolFolder(), key);
  return true;
}

// Tries to register an account and describes the outcome in words for display. An unknown key or a
// spec that does not parse throws; a refusal, a timeout or a cancellation is an ordinary result
// text.
std::string TrySipRegistration(const std::string& key, int wait_ms, std::stop_token stop) {
  std::string spec;
  for (const SipAccountEntry& entry : ListSipAccounts()) {
    if (entry.key == key)
      spec = entry.spec;
  }
  if (spec.empty())
    throw AppError(kFaxDeviceError, "no SIP account " + key + " is known to the fax store");
  fax::sip::SipAccount account = fax::sip::ParseSipAccount(spec).account;
  if (account.registrar_host.empty())
    return "This account has no registrar to register with";
  // Registration is turned on even for an account that normally goes without, since it is what is
  // being tried. The configured local port is replaced by 0 because a running line of the same
  // account may already hold it.
  account.register_account = true;
  account.local_port = 0;
  account.password = fax::sip::LoadSipPassword(FaxSpoolFolder(), key);
  // The agent uses the loop, so the loop is declared first and is destroyed last.
  fax::sip::MediaLoop loop;
  fax::sip::SipAgent agent(account, loop);
  // In short steps, so a window that closes need not wait for the registrar.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  fax::sip::SipAgent::Registration state = fax::sip::SipAgent::Registration::kRegistering;
  for (;;) {
    // With wait_ms 250 the waits are about 100, 100 and 50 ms, then a last look with 0 ms before
    // the loop ends. The clamp keeps a negative remainder from reaching WaitRegistered.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    state = agent.WaitRegistered(static_cast<int>(std::clamp<int64_t>(left, 0, 100)));
    // Checked before the stop request, so an answer that has already come is reported even if the
    // window is closing.
    if (state != fax::sip::SipAgent::Registration::kRegistering || left <= 0)
      break;
    if (stop.stop_requested())
      return "Registration cancelled";
  }
  switch (state) {
    case fax::sip::SipAgent::Registration::kRegistered:
      return "Registered (" + agent.registration_text() + ")";
    case fax::sip::SipAgent::Registration::kFailed:
      return "Registration failed: " + agent.registration_text();
    default:
      return "No answer from " + account.registrar_host + " within " +
             std::to_string(wait_ms / 1000) + " s";
  }
}

void SetSipNotice(std::function<void(const std::string&)> sink) {
  fax::sip::SetSipNoticeSink(std::move(sink));
}

void SetModemOptions(const std::string& port_path, const std::string& options) {
  // Parsed only as a check, before the store is opened. The store's false result means it knows no
  // modem on that port.
  fax::lines::ParseModemOptions(options);
  if (!fax::OpenFaxStore(FaxStorePath(), FaxServerName())->SetModemOptions(port_path, options))
    throw AppError(kFaxDeviceError, "no fax modem on " + port_path + " is known to the fax store");
}

std::string FaxStorePath() {
  const char* path = getenv("TELQUIN_FAXDB");
  // A variable set to nothing counts as unset; FaxSpoolFolder applies the same test and has to
  // agree with it.
  return path != nullptr && *path != '\0' ? path : kDefaultStore;
}

std::string ShownFaxStorePath() {
  return fax::RedactedLocation(FaxStorePath());
}

bool SharedFaxStore() {
  return fax::IsPostgresLocation(FaxStorePath());
}

void CheckFaxStore() {
  // Reads the change stamp and drops it, so that the check covers a real read and not just the
  // opening.
  fax::OpenFaxStore(FaxStorePath(), FaxServerName())->ChangeStamp();
}

// Picks the folder in this order: the spool variable, the fixed folder for a shared store, the
// system spool for the default store, else "spool" beside the store file. IsSpoolCopy and
// IsReceivedImage compare against the present result, so files stored under an earlier folder are
// no longer taken for our own.
std::string FaxSpoolFolder() {
  if (const char* spool = getenv("TELQUIN_FAX_SPOOL"); spool != nullptr && *spool != '\0')
    return spool;
  const std::string store = FaxStorePath();
  if (fax::IsPostgresLocation(store))
    return kDefaultSharedSpool;
  // The default store's fax files go where the system keeps its spools.
  if (const char* path = getenv("TELQUIN_FAXDB"); path == nullptr || *path == '\0')
    return "/var/spool/telquin/fax";
  // "/data/fax.db" gives "/data/spool". A bare "fax.db" has no parent and gives "spool", relative
  // to the working directory.
  std::filesystem::path parent = std::filesystem::path(store).parent_path();
  return (parent.empty() ? std::filesystem::path("spool") : parent / "spool").string();
}

std::string FaxServerName() {
  if (const char* name = getenv("TELQUIN_SERVER_NAME"); name != nullptr && *name != '\0')
    return name;
  // The buffer starts zeroed and gethostname is told of one byte less, so the name stays
  // terminated even where a long one is cut without a terminator.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
    return "localhost";
  return host;
}

}  // namespace telquin
