#pragma once
// The queue runner of a fax store: one sending worker per fax device, each
// claiming the next due fax (priority, then age) and moving it through the
// logs. Workers see only store entries and fax files.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call_stop.h"

namespace telquin::fax {

class FaxStore;
struct ClaimedFax;
struct CallResult;
struct Device;
namespace lines {
class Line;
}

// How the calls of a drain ended.
struct DrainResult {
  int finished = 0;  // ended on their own: sent, or failed as any call can
  int returned = 0;  // given up before the far end answered: pending again
  int cut = 0;       // hung up as the grace ran out or a second stop came
};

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
  // The station identifier answered calls send (empty: none).
  void SetAnswerIdent(const std::string& ident);

  // Ends the runner the way a stopping server does: no fax is claimed any
  // more, a call that has not reached the far end hangs up at once (its fax
  // goes back to pending, its retries not counted), the others go on for up
  // to `grace`, then (or as soon as a second stop is asked for) they are
  // hung up and fail as interrupted. With finish_due, the faxes due now are
  // first sent on the free lines as usual, within the same grace (the end of
  // a run of a given number of ticks). `on_calls` hears how many calls are
  // under way when the drain starts, and again whenever that changes. Destroying a runner without a
  // drain hangs up at once.
  DrainResult Drain(std::chrono::milliseconds grace, bool finish_due,
                    const std::function<void(int calls)>& on_calls);

 private:
  struct Worker;
  struct ListedCall;

  void Dispatch();
  // Starts workers for the devices that may send and retires the others.
  void MatchWorkers(FaxStore& store);
  // Stops every worker after its call under way.
  void RetireWorkers();
  // Joins and drops the workers that have ended.
  void ForgetEndedWorkers();
  void Work(Worker& worker);
  // Sends the next due fax on the worker's device; false when there was
  // none (or the device cannot send now).
  bool SendNext(FaxStore& store, Worker& worker);
  // Sends on `line` when the worker keeps one open, else on a line of its
  // own; the call reads `stop` (the runner's stop contract).
  CallResult Transmit(const ClaimedFax& claimed, const Device& device, const CallStopFlag& stop,
                      lines::Line* line);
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
  // Raises the stop level of every call under way (and of calls to come)
  // to at least `level`; mutex_ held.
  void RaiseCallStop(CallStop level);
  // Whether every worker has looked for due faxes since `generation` and no
  // call is under way; mutex_ held.
  bool QueueLookedAt(uint64_t generation) const;

  std::string store_path_;
  bool shared_ = false;  // a PostgreSQL queue of several servers
  int lock_fd_ = -1;
  bool stale_stop_ = false;  // a stop flag left by an earlier host of this process
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  uint64_t generation_ = 0;            // moves on every Wake
  std::atomic<bool> stopping_{false};  // no fax is claimed any more
  // The stop level calls start with, and the flags of the calls under way
  // (each owned by its worker's SendNext); both guarded by mutex_.
  CallStop call_stop_ = CallStop::kNone;
  std::vector<CallStopFlag*> calls_;
  DrainResult drained_;       // guarded by mutex_
  std::string answer_ident_;  // guarded by mutex_
  uint64_t passes_ = 0;       // of the dispatcher; guarded by mutex_
  std::thread dispatcher_;
  // Changed by the dispatcher thread only, under mutex_ (a drain reads it).
  std::vector<std::unique_ptr<Worker>> workers_;
};

// The text a fax gets when the runner finds it cut off by a crash or stop.
inline constexpr const char* kInterruptedStatus =
    "Failed: the fax server stopped during this call; the fax may have been received in part "
    "or in full, so it was not sent again";

}  // namespace telquin::fax
