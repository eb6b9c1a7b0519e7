#pragma once
// The queue runner: one thread per fax store that sends queued faxes, one
// at a time, and moves each through the logs.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace telquin::fax {

class FaxStore;
struct ClaimedFax;
struct CallResult;
struct Device;

class QueueRunner {
 public:
  // Takes the store's runner lock (raises kFaxQueueRunnerError when another
  // runner holds it), fails faxes a dead runner left in the sending log,
  // and starts the thread.
  explicit QueueRunner(std::string store_path);
  ~QueueRunner();
  QueueRunner(const QueueRunner&) = delete;
  QueueRunner& operator=(const QueueRunner&) = delete;

  // Wakes the runner now (a fax was queued).
  void Wake();

 private:
  void Run();
  // Sends the next due fax; false when there was none.
  bool SendNext(FaxStore& store);
  CallResult Transmit(const ClaimedFax& claimed, const Device& device);
  // Runs a store write until it succeeds or the runner stops.
  void Persist(const std::function<void()>& write);

  std::string store_path_;
  int lock_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<bool> stopping_{false};  // read by a modem call in progress
  bool woken_ = false;
  std::thread thread_;
};

// The text a fax gets when the runner finds it cut off by a crash.
inline constexpr const char* kInterruptedStatus =
    "Failed: the fax server stopped during this call; the fax may have been received in part "
    "or in full, so it was not sent again";

}  // namespace telquin::fax
