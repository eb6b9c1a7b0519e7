#include "queue_runner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "app_error.h"
#include "class1_modem.h"
#include "fax_control.h"
#include "fax_image.h"
#include "fax_store.h"
#include "modem.h"
#include "software_line.h"

namespace telquin::fax {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(500);
constexpr const char* kNoDeviceStatus =
    "Waiting for a fax device (detect the fax modems, or add the software line)";
constexpr const char* kNoClass1Status =
    "Waiting for a fax device (the fax modems found do not speak fax class 1)";
constexpr const char* kModemsBusyStatus =
    "Waiting for a free fax modem (every fax modem is in use by another program)";

// Sending speaks Class 1: the modem list says whether a port can.
bool SpeaksClass1(const std::string& classes) {
  std::string item;
  for (size_t i = 0; i <= classes.size(); ++i) {
    if (i == classes.size() || classes[i] == ',') {
      if (item == "1" || item == "1.0")
        return true;
      item.clear();
    } else if (classes[i] != ' ') {
      item += classes[i];
    }
  }
  return false;
}

std::string UniqueSpoolName(const std::string& prefix, int64_t id) {
  static std::atomic<unsigned> counter{0};
  return FaxSpoolFolder() + "/" + prefix + "-" + std::to_string(id) + "-" +
         std::to_string(time(nullptr)) + "-" + std::to_string(getpid()) + "-" +
         std::to_string(counter++) + ".tif";
}

// The file that goes out: the fax file itself, or a copy with the banner.
std::string PrepareTransmission(const ClaimedFax& claimed, bool& temporary) {
  temporary = false;
  const QueuedFax& fax = claimed.fax;
  if (fax.banner.empty())
    return fax.fax_file;
  std::vector<Bitmap> pages = ReadTiffPages(fax.fax_file);
  BannerFields fields{fax.station_id, fax.user_fax, fax.user_name, fax.user_company,
                      static_cast<int64_t>(time(nullptr))};
  int count = static_cast<int>(pages.size());
  for (int i = 0; i < count; ++i)
    pages[static_cast<size_t>(i)] =
        AddBannerStrip(pages[static_cast<size_t>(i)],
                       ExpandBanner(fax.banner, fields, i + 1, count), fax.banner_size);
  std::string path = UniqueSpoolName("tx", claimed.id);
  WriteFaxFile(path, pages);
  temporary = true;
  return path;
}

// What a crash of the runner left in the spool: banner copies of faxes that
// were going out ("tx-*") and receptions cut off before their first page
// (a TIFF header of 8 bytes, no more). Only the runner writes these, and
// it holds the store's runner lock.
void RemoveSpoolLeftovers() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(FaxSpoolFolder(), error)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file(error) || name.size() < 4 ||
        name.compare(name.size() - 4, 4, ".tif") != 0)
      continue;
    const bool banner_copy = name.rfind("tx-", 0) == 0;
    const bool empty_reception = name.rfind("rx-", 0) == 0 && entry.file_size(error) <= 8;
    if (banner_copy || empty_reception)
      std::filesystem::remove(entry.path(), error);
  }
}

}  // namespace

QueueRunner::QueueRunner(std::string store_path) : store_path_(std::move(store_path)) {
  std::string lock_path = store_path_ + ".runner";
  lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0)
    throw AppError(kFaxQueueRunnerError, "cannot open the queue runner lock " + lock_path);
  if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    close(lock_fd_);
    throw AppError(kFaxQueueRunnerError,
                   "another queue runner already sends the faxes of " + store_path_);
  }
  try {
    std::error_code ignored;
    std::filesystem::create_directories(FaxSpoolFolder(), ignored);
    // Holding the lock, no other runner is sending: what is in the sending
    // log was cut off. Sending it again could deliver it twice.
    FaxStore store(store_path_);
    store.FailInterrupted(kInterruptedStatus);
    RemoveSpoolLeftovers();
  } catch (...) {
    close(lock_fd_);
    throw;
  }
  thread_ = std::thread([this] { Run(); });
}

QueueRunner::~QueueRunner() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  stopping_ = true;
  wake_.notify_all();
  if (thread_.joinable())
    thread_.join();
  if (lock_fd_ >= 0)
    close(lock_fd_);
}

void QueueRunner::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  wake_.notify_all();
}

void QueueRunner::Run() {
  std::unique_ptr<FaxStore> store;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stop_)
        return;
    }
    try {
      if (!store)
        store = std::make_unique<FaxStore>(store_path_);
      while (SendNext(*store)) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_)
          return;
      }
    } catch (const std::exception& error) {
      // A store that is locked or gone for a while: try again later.
      fprintf(stderr, "fax queue runner: %s\n", error.what());
      store.reset();
    } catch (...) {
      store.reset();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, kPollInterval, [this] { return stop_ || woken_; });
    woken_ = false;
  }
}

bool QueueRunner::SendNext(FaxStore& store) {
  std::vector<Device> devices = store.ListDevices();
  const Device* line = nullptr;
  std::vector<const Device*> modems;
  bool any_modem = false;
  for (const Device& device : devices) {
    if (device.kind == kSoftwareLineKind) {
      line = &device;
    } else if (device.kind == kModemKind) {
      any_modem = true;
      if (SpeaksClass1(device.classes))
        modems.push_back(&device);
    }
  }
  // Real lines take the faxes: the software line sends only where no modem
  // is configured, so a test line never takes a fax meant for a real one.
  const Device* device = nullptr;
  std::optional<UucpLock> port_lock;
  if (!modems.empty()) {
    // Ports are locked only for a fax that is due, so other programs see
    // them free between calls.
    if (!store.AnyDue(time(nullptr)))
      return false;
    std::string lock_error;
    for (const Device* modem : modems) {
      try {
        std::optional<UucpLock> acquired = UucpLock::Acquire(modem->path);
        if (acquired)
          port_lock.emplace(std::move(*acquired));
      } catch (const AppError& error) {
        lock_error = error.description();
        continue;
      }
      if (port_lock) {
        device = modem;
        break;
      }
    }
    if (device == nullptr) {
      store.MarkPendingWaiting(lock_error.empty() ? kModemsBusyStatus
                                                  : "Waiting for a fax modem (" + lock_error + ")");
      return false;
    }
  } else if (line != nullptr && !any_modem) {
    device = line;
  } else {
    store.MarkPendingWaiting(any_modem ? kNoClass1Status : kNoDeviceStatus);
    return false;
  }
  std::optional<ClaimedFax> claimed = store.ClaimNext(time(nullptr), device->name);
  if (!claimed)
    return false;
  CallResult call;
  try {
    call = Transmit(*claimed, *device);
  } catch (const std::exception& error) {
    call.outcome.status = std::string("Failed: ") + error.what();
    call.outcome.port = device->name;
  }
  port_lock.reset();
  if (call.received)
    Persist([&] { store.InsertReceived(*call.received, time(nullptr)); });
  SendOutcome& outcome = call.outcome;
  // A call cut short by a stop may have delivered pages: never again.
  const bool cut_short = !outcome.success && stopping_;
  if (cut_short)
    outcome.status = kInterruptedStatus;
  if (!outcome.success && !cut_short && claimed->retries < claimed->fax.max_retries) {
    std::string status = "Retry " + std::to_string(claimed->retries + 1) + " of " +
                         std::to_string(claimed->fax.max_retries) + " waiting after " +
                         outcome.status;
    int64_t next_try = time(nullptr) + claimed->fax.retry_interval;
    Persist([&] { store.RequeueForRetry(claimed->id, outcome, next_try, status); });
  } else {
    Persist([&] { store.FinishSend(claimed->id, outcome); });
  }
  return true;
}

CallResult QueueRunner::Transmit(const ClaimedFax& claimed, const Device& device) {
  std::optional<LineOptions> options;
  if (device.kind == kSoftwareLineKind)
    options = ParseLineOptions(device.options);
  CheckFaxFile(claimed.fax.fax_file);
  bool temporary = false;
  std::string tx_file = PrepareTransmission(claimed, temporary);
  CallResult call;
  try {
    if (options) {
      call = RunSoftwareLineCall(tx_file, claimed.fax.station_id, UniqueSpoolName("rx", claimed.id),
                                 *options);
    } else {
      ModemCall modem_call{device.path,       device.name, device.init,
                           claimed.fax.phone, tx_file,     claimed.fax.station_id,
                           &stopping_};
      call.outcome = RunClass1ModemCall(modem_call);
    }
  } catch (...) {
    if (temporary)
      unlink(tx_file.c_str());
    throw;
  }
  if (temporary)
    unlink(tx_file.c_str());
  return call;
}

void QueueRunner::Persist(const std::function<void()>& write) {
  // The call has happened: its outcome must reach the store even while
  // another process holds it locked. Given up only when the runner stops; a
  // fax then stays in the sending log and fails at the next start.
  for (;;) {
    try {
      write();
      return;
    } catch (const std::exception& error) {
      fprintf(stderr, "fax queue runner: %s (trying again)\n", error.what());
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; }))
      return;
  }
}

}  // namespace telquin::fax
