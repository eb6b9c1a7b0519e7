#include "queue_runner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "app_error.h"
#include "cut_receptions.h"
#include "fax_control.h"
#include "fax_image.h"
#include "fax_store.h"
#include "lines/call_driver.h"
#include "lines/line_factory.h"
#include "modem.h"
#include "server_name_lock.h"
#include "stop_request.h"

namespace telquin::fax {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(500);
// How often a server on a shared store renews the claims of its calls.
constexpr int64_t kRenewSeconds = 2;
constexpr const char* kNoDeviceStatus =
    "Waiting for a fax device (detect the fax modems, or add the software line)";
constexpr const char* kNoClass1Status =
    "Waiting for a fax device (the fax modems found do not speak fax class 1)";
constexpr const char* kModemsBusyStatus =
    "Waiting for a free fax modem (every fax modem is in use by another program)";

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
  BannerFields fields{fax.station_id, fax.user_fax, fax.user_name, fax.user_company,
                      static_cast<int64_t>(time(nullptr))};
  std::string path = UniqueSpoolName("tx", claimed.id);
  WriteBannerFaxFile(path, fax.fax_file, fax.banner, fields, fax.banner_size);
  temporary = true;
  return path;
}

// What a crash of the runner left in the spool: banner copies of faxes that
// were going out ("tx-*") and receptions cut off before their first page
// (a TIFF header of 8 bytes, no more). Receptions cut off later
// ("rx-*.tif.part") are filed once the store answers. Only the runner
// writes these, and it holds the store's runner lock.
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

// What a call gave: the sender's outcome and what the line's own far end
// received, if it has one.
struct CallResult {
  SendOutcome outcome;
  std::optional<ReceivedFax> received;
};

// A call under way, listed for the stops: its stop level starts at the
// runner's (a drain that began a moment ago reaches it too).
struct QueueRunner::ListedCall {
  explicit ListedCall(QueueRunner& runner) : runner(runner) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    stop = runner.call_stop_;
    runner.calls_.push_back(&stop);
  }
  ~ListedCall() {
    {
      std::lock_guard<std::mutex> lock(runner.mutex_);
      std::erase(runner.calls_, &stop);
    }
    runner.wake_.notify_all();
  }
  ListedCall(const ListedCall&) = delete;
  ListedCall& operator=(const ListedCall&) = delete;

  QueueRunner& runner;
  CallStopFlag stop{CallStop::kNone};
};

struct QueueRunner::Worker {
  int64_t device_id = 0;
  std::atomic<bool> retire{false};
  std::atomic<bool> done{false};
  // The wake generation up to which this worker has looked for due faxes
  // (guarded by mutex_).
  uint64_t served = 0;
  std::thread thread;
  // A line that answers stays open, its port locked, between calls; it
  // sends on the same line, so a line that is receiving is busy.
  std::unique_ptr<lines::Line> line;
  std::optional<UucpLock> port_lock;
};

QueueRunner::QueueRunner(std::string store_path)
    : store_path_(std::move(store_path)), shared_(IsPostgresLocation(store_path_)) {
  // One runner per server: on a shared store, per spool folder.
  std::error_code ignored;
  std::filesystem::create_directories(FaxSpoolFolder(), ignored);
  std::string lock_path = shared_ ? FaxSpoolFolder() + "/queue.runner" : store_path_ + ".runner";
  lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0)
    throw AppError(kFaxQueueRunnerError, "cannot open the queue runner lock " + lock_path);
  if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    close(lock_fd_);
    throw AppError(kFaxQueueRunnerError, "another queue runner already sends the faxes of " +
                                             RedactedLocation(store_path_));
  }
  if (!shared_) {
    // Holding the lock, no other runner is sending: what is in the sending
    // log was cut off. Sending it again could deliver it twice. (A shared
    // store does this once its database answers.)
    try {
      std::unique_ptr<FaxStore> store = OpenFaxStore(store_path_, FaxServerName());
      store->FailInterrupted(kInterruptedStatus, time(nullptr));
      // What they had received is kept.
      FileCutReceptions(*store, FaxSpoolFolder(), time(nullptr));
    } catch (...) {
      close(lock_fd_);
      throw;
    }
  }
  // This server's spool is its own while it holds the runner lock.
  RemoveSpoolLeftovers();
  stale_stop_ = StopRequested();
  dispatcher_ = std::thread([this] { Dispatch(); });
}

QueueRunner::~QueueRunner() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    RaiseCallStop(CallStop::kCut);
  }
  stopping_ = true;
  wake_.notify_all();
  if (dispatcher_.joinable())
    dispatcher_.join();
  if (lock_fd_ >= 0)
    close(lock_fd_);
}

void QueueRunner::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
  }
  wake_.notify_all();
}

void QueueRunner::RaiseCallStop(CallStop level) {
  if (static_cast<int>(call_stop_) < static_cast<int>(level))
    call_stop_ = level;
  for (CallStopFlag* call : calls_)
    if (static_cast<int>(call->load()) < static_cast<int>(level))
      call->store(level);
}

bool QueueRunner::QueueLookedAt(uint64_t generation) const {
  if (!calls_.empty())
    return false;
  for (const auto& worker : workers_)
    if (!worker->done && worker->served < generation)
      return false;
  return true;
}

DrainResult QueueRunner::Drain(std::chrono::milliseconds grace, bool finish_due,
                               const std::function<void(int calls)>& on_calls) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + grace;
  constexpr auto kLook = std::chrono::milliseconds(100);
  std::unique_lock<std::mutex> lock(mutex_);
  if (finish_due) {
    // Two passes of the dispatcher: the workers then match the devices of
    // now, and each has looked at the queue since the last fax was queued.
    const uint64_t generation = ++generation_;
    const uint64_t passes = passes_;
    wake_.notify_all();
    while (Clock::now() < deadline && (passes_ < passes + 2 || !QueueLookedAt(generation)) &&
           StopsAsked() == 0)
      wake_.wait_for(lock, kLook);
  }
  stopping_ = true;
  RaiseCallStop(CallStop::kDrain);
  drained_ = {};
  const int calls = static_cast<int>(calls_.size());
  lock.unlock();
  wake_.notify_all();
  if (on_calls)
    on_calls(calls);
  lock.lock();
  // A stop taken in by the service host counts one; any further one cuts.
  const int stops_before = StopsAsked();
  size_t told = calls_.size();
  while (!calls_.empty() && Clock::now() < deadline) {
    if (StopsAsked() > std::max(stops_before, 1))
      break;
    wake_.wait_for(lock, kLook);
    if (calls_.size() != told && !calls_.empty() && on_calls) {
      told = calls_.size();
      lock.unlock();
      on_calls(static_cast<int>(told));
      lock.lock();
    }
  }
  RaiseCallStop(CallStop::kCut);
  stop_ = true;
  lock.unlock();
  wake_.notify_all();
  if (dispatcher_.joinable())
    dispatcher_.join();
  lock.lock();
  return drained_;
}

bool QueueRunner::StopAsked() const {
  return stopping_ || (!stale_stop_ && StopRequested());
}

bool QueueRunner::Idle(uint64_t& seen_generation, const std::atomic<bool>* retire) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, kPollInterval, [&] {
    return stop_ || generation_ != seen_generation || (retire != nullptr && *retire);
  });
  seen_generation = generation_;
  return !stop_;
}

void QueueRunner::Dispatch() {
  std::unique_ptr<FaxStore> store;
  uint64_t seen = 0;
  bool started = !shared_;
  int64_t renewed = 0;
  // On a shared store this server sends only under its own name, taken
  // again after a loss of the database; while another live server holds it
  // (started while this one was away), this one sends nothing.
  ServerNameLock* name_lock = shared_ ? ServerNameLock::ForProcess() : nullptr;
  std::string name_trouble, store_trouble;
  for (;;) {
    try {
      if (name_lock != nullptr) {
        std::string why;
        if (name_lock->Refresh(&why) != ServerNameLock::State::kHeld) {
          if (why != name_trouble)
            fprintf(stderr, "fax queue runner: %s; no fax is sent until the name is ours again\n",
                    why.c_str());
          name_trouble = why;
          RetireWorkers();
          {
            // Nothing can be sent meanwhile: a drain has nothing to wait for.
            std::lock_guard<std::mutex> lock(mutex_);
            ++passes_;
          }
          if (!Idle(seen, nullptr))
            break;
          continue;
        }
        name_trouble.clear();
      }
      if (!store)
        store = OpenFaxStore(store_path_, FaxServerName());
      const int64_t now = time(nullptr);
      if (!started) {
        // This server's calls of an earlier life were cut off; what they
        // had received is kept.
        store->FailInterrupted(kInterruptedStatus, now);
        FileCutReceptions(*store, FaxSpoolFolder(), now);
        started = true;
      }
      if (shared_ && now - renewed >= kRenewSeconds) {
        // Ours stay claimed; those of a server that stopped renewing end as
        // its crash would have ended them here.
        store->RenewClaims(now);
        store->FailExpiredClaims(kInterruptedStatus, now);
        renewed = now;
      }
      // While the calls of a stop finish, nothing new starts; the claims
      // above are still renewed, so no other server takes them for dead.
      if (!StopAsked())
        MatchWorkers(*store);
      store_trouble.clear();
    } catch (const std::exception& error) {
      // A store that is locked or gone for a while: try again later. Said
      // once, not at every try.
      if (store_trouble != error.what())
        fprintf(stderr, "fax queue runner: %s\n", error.what());
      store_trouble = error.what();
      store.reset();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A stop the service host has not handed over yet: calls that have
      // not reached the far end hang up now.
      if (StopAsked())
        RaiseCallStop(CallStop::kDrain);
      ++passes_;
    }
    wake_.notify_all();
    if (!Idle(seen, nullptr))
      break;
  }
  stopping_ = true;
  wake_.notify_all();
  for (auto& worker : workers_)
    if (worker->thread.joinable())
      worker->thread.join();
  std::lock_guard<std::mutex> lock(mutex_);
  workers_.clear();
}

void QueueRunner::ForgetEndedWorkers() {
  for (auto& worker : workers_)
    if (worker->done && worker->thread.joinable())
      worker->thread.join();
  // Only those joined above: one that ended since still has its thread.
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(workers_, [](const auto& worker) { return !worker->thread.joinable(); });
}

void QueueRunner::RetireWorkers() {
  for (auto& worker : workers_)
    worker->retire = true;
  wake_.notify_all();
  ForgetEndedWorkers();
}

void QueueRunner::MatchWorkers(FaxStore& store) {
  std::vector<Device> devices = store.ListDevices();
  std::vector<int64_t> usable;
  bool any_modem = false;
  for (const Device& device : devices) {
    if (lines::IsRealLine(device)) {
      any_modem = true;
      if (lines::LineUsable(device))
        usable.push_back(device.id);
    }
  }
  // Real lines take the faxes: the software lines send only where no modem
  // is configured, so a test line never takes a fax meant for a real one.
  if (!any_modem)
    for (const Device& device : devices)
      if (!lines::IsRealLine(device) && lines::LineUsable(device))
        usable.push_back(device.id);
  if (usable.empty())
    store.MarkPendingWaiting(any_modem ? kNoClass1Status : kNoDeviceStatus);

  for (auto& worker : workers_)
    if (std::find(usable.begin(), usable.end(), worker->device_id) == usable.end()) {
      worker->retire = true;
      wake_.notify_all();
    }
  ForgetEndedWorkers();
  for (int64_t id : usable) {
    bool running = false;
    for (auto& worker : workers_)
      running = running || (worker->device_id == id && !worker->retire);
    if (running)
      continue;
    auto worker = std::make_unique<Worker>();
    worker->device_id = id;
    Worker& started = *worker;
    std::lock_guard<std::mutex> lock(mutex_);
    worker->thread = std::thread([this, &started] { Work(started); });
    workers_.push_back(std::move(worker));
  }
}

void QueueRunner::Work(Worker& worker) {
  std::unique_ptr<FaxStore> store;
  uint64_t seen = 0;
  std::string store_trouble;
  while (!worker.retire && !StopAsked()) {
    uint64_t round = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      round = generation_;
    }
    bool waited = false;  // for a ring, instead of idling
    try {
      if (!store)
        store = OpenFaxStore(store_path_, FaxServerName());
      while (!worker.retire && !StopAsked() && SendNext(*store, worker)) {
      }
      store_trouble.clear();
      waited = !worker.retire && !StopAsked() && AnswerCalls(*store, worker);
    } catch (const std::exception& error) {
      if (store_trouble != error.what())
        fprintf(stderr, "fax queue runner: %s\n", error.what());
      store_trouble = error.what();
      store.reset();
      worker.line.reset();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      worker.served = round;
    }
    wake_.notify_all();
    if (!waited && !Idle(seen, &worker.retire))
      break;
  }
  worker.line.reset();
  worker.port_lock.reset();
  worker.done = true;
  wake_.notify_all();
}

namespace {

// What every line is opened with: where SIP accounts keep their secrets.
lines::LineContext OpenLineContext() {
  lines::LineContext context;
  context.store_folder = FaxSpoolFolder();
  return context;
}

}  // namespace

bool QueueRunner::AnswerCalls(FaxStore& store, Worker& worker) {
  std::optional<Device> found = store.DeviceOf(worker.device_id);
  if (!found || !lines::Answers(*found)) {
    worker.line.reset();
    worker.port_lock.reset();
    return false;
  }
  const Device& device = *found;
  if (lines::NeedsPortLock(device) && !worker.port_lock) {
    std::optional<UucpLock> acquired = UucpLock::Acquire(device.path);
    if (!acquired)
      return false;  // another program has the port: try again later
    worker.port_lock.emplace(std::move(*acquired));
  }
  if (!worker.line)
    worker.line = lines::OpenLine(device, OpenLineContext());
  if (!worker.line->WaitForCall(static_cast<int>(kPollInterval.count())))
    return true;
  // A reception under way is a call as a sending one is: a drain lets it
  // finish within the grace, a cut ends it (what arrived is kept).
  ListedCall listed(*this);
  lines::ReceiveRequest request;
  request.rx_image = UniqueSpoolName("rx", 0);
  request.bounds.stop = [&listed] { return listed.stop.load(); };
  lines::ReceiveReport report = lines::ReceiveOnLine(*worker.line, request);
  if (report.received) {
    ReceivedFax& received = *report.received;
    received.port = device.name;
    // Filed before anything else happens to it.
    Persist([&] { store.InsertReceived(received, time(nullptr)); });
  } else {
    fprintf(stderr, "fax queue runner: a call on %s brought no page: %s\n", device.name.c_str(),
            report.status.c_str());
  }
  return true;
}

bool QueueRunner::SendNext(FaxStore& store, Worker& worker) {
  std::optional<Device> found = store.DeviceOf(worker.device_id);
  if (!found) {
    worker.retire = true;
    return false;
  }
  const Device& device = *found;
  std::optional<UucpLock> port_lock;
  const bool answering = lines::Answers(device);
  if (!answering) {
    worker.line.reset();
    worker.port_lock.reset();
  }
  if (lines::NeedsPortLock(device) && !worker.port_lock) {
    // The port is locked only for a fax that is due, so other programs see
    // it free between calls.
    if (!store.AnyDue(time(nullptr)))
      return false;
    std::string lock_error;
    try {
      std::optional<UucpLock> acquired = UucpLock::Acquire(device.path);
      if (acquired)
        port_lock.emplace(std::move(*acquired));
    } catch (const AppError& error) {
      lock_error = error.description();
    }
    if (!port_lock) {
      store.MarkPendingWaiting(lock_error.empty() ? kModemsBusyStatus
                                                  : "Waiting for a fax modem (" + lock_error + ")");
      return false;
    }
  }
  if (ServerNameLock* name_lock = shared_ ? ServerNameLock::ForProcess() : nullptr;
      name_lock != nullptr && !name_lock->held())
    return false;
  std::optional<ClaimedFax> claimed = store.ClaimNext(time(nullptr), device.name);
  if (!claimed)
    return false;
  if (StopAsked()) {
    // Claimed as the stop came, not dialled: it goes out at the next start.
    if (claimed->local_copy)
      unlink(claimed->fax.fax_file.c_str());
    Persist([&] { store.ReturnToPending(claimed->id, "Queued"); });
    return false;
  }
  ListedCall listed(*this);
  CallStopFlag& stop = listed.stop;
  CallResult call;
  try {
    // The open line is the worker's while it holds the port (a line
    // without a port, a SIP channel, always).
    const bool line_is_ours = worker.port_lock || !lines::NeedsPortLock(device);
    if (answering && !worker.line && line_is_ours)
      worker.line = lines::OpenLine(device, OpenLineContext());
    call = Transmit(*claimed, device, stop, line_is_ours ? worker.line.get() : nullptr);
  } catch (const std::exception& error) {
    call.outcome.status = std::string("Failed: ") + error.what();
  }
  if (claimed->local_copy)
    unlink(claimed->fax.fax_file.c_str());
  port_lock.reset();
  call.outcome.port = device.name;
  if (call.received) {
    call.received->port = device.name;
    Persist([&] { store.InsertReceived(*call.received, time(nullptr)); });
  }
  SendOutcome& outcome = call.outcome;
  const CallStop level = stop.load();
  // Nothing can have reached the far end: as if it had never been tried.
  const bool returned = !outcome.success && outcome.not_reached && level != CallStop::kNone;
  // A call cut short by a stop may have delivered pages: never again.
  const bool cut_short = !outcome.success && !returned && level == CallStop::kCut;
  if (cut_short)
    outcome.status = kInterruptedStatus;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++(returned ? drained_.returned : cut_short ? drained_.cut : drained_.finished);
  }
  if (returned) {
    Persist([&] { store.ReturnToPending(claimed->id, "Queued"); });
  } else if (!outcome.success && !cut_short && claimed->retries < claimed->fax.max_retries) {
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

CallResult QueueRunner::Transmit(const ClaimedFax& claimed, const Device& device,
                                 const CallStopFlag& stop, lines::Line* open_line) {
  CallResult call;
  lines::LineContext context = OpenLineContext();
  context.rx_image = [&] { return UniqueSpoolName("rx", claimed.id); };
  context.file_received = [&](const ReceivedFax& received) { call.received = received; };
  std::unique_ptr<lines::Line> own_line;
  if (open_line == nullptr)
    own_line = lines::OpenLine(device, context);
  lines::Line& line = open_line != nullptr ? *open_line : *own_line;
  CheckFaxFile(claimed.fax.fax_file);
  bool temporary = false;
  std::string tx_file = PrepareTransmission(claimed, temporary);
  lines::SendRequest request;
  request.number = claimed.fax.phone;
  request.tx_file = tx_file;
  request.station_id = claimed.fax.station_id;
  request.bounds.stop = [&stop] { return stop.load(); };
  try {
    call.outcome = lines::SendOnLine(line, request).outcome;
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
