#pragma once
// The queue runner of a fax store: one sending worker per fax device, each
// claiming the next due fax (priority, then age) and moving it through the
// logs. Workers see only store entries and fax files.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace telquin::fax {

class FaxStore;
struct ClaimedFax;
struct CallResult;
struct Device;
namespace lines {
class Line;
}

class QueueRunner {
 public:
  // Takes the store's runner lock (raises kFaxQueueRunnerError when another
  // runner holds it), fails faxes a dead runner left in the sending log,
  // and starts the dispatcher, which keeps one sending worker per usable
  // device.
  explicit QueueRunner(std::string store_path);
  ~QueueRunner();
  QueueRunner(const QueueRunner&) = delete;
  QueueRunner& operator=(const QueueRunner&) = delete;

  // Wakes the workers now (a fax was queued).
  void Wake();

 private:
  struct Worker;

  void Dispatch();
  // Starts workers for the devices that may send and retires the others.
  void MatchWorkers(FaxStore& store);
  // Stops every worker after its call under way.
  void RetireWorkers();
  void Work(Worker& worker);
  // Sends the next due fax on the worker's device; false when there was
  // none (or the device cannot send now).
  bool SendNext(FaxStore& store, Worker& worker);
  // Sends on `line` when the worker keeps one open, else on a line of its own.
  CallResult Transmit(const ClaimedFax& claimed, const Device& device, lines::Line* line);
  // For a device that answers: waits up to the poll interval for a call to
  // ring in and receives it; false when the device does not answer (or
  // cannot now).
  bool AnswerCalls(FaxStore& store, Worker& worker);
  // Runs a store write until it succeeds or the runner stops.
  void Persist(const std::function<void()>& write);
  // A stop of the runner or of the whole program was asked for.
  bool StopAsked() const;
  // Waits for a wake, a stop or the poll interval; false on a stop.
  bool Idle(uint64_t& seen_generation, const std::atomic<bool>* retire);

  std::string store_path_;
  bool shared_ = false;  // a PostgreSQL queue of several servers
  int lock_fd_ = -1;
  bool stale_stop_ = false;  // a stop flag left by an earlier host of this process
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  uint64_t generation_ = 0;            // moves on every Wake
  std::atomic<bool> stopping_{false};  // read by calls in progress
  std::thread dispatcher_;
  std::vector<std::unique_ptr<Worker>> workers_;  // dispatcher thread only
};

// The text a fax gets when the runner finds it cut off by a crash or stop.
inline constexpr const char* kInterruptedStatus =
    "Failed: the fax server stopped during this call; the fax may have been received in part "
    "or in full, so it was not sent again";

}  // namespace telquin::fax
