#pragma once
// The single-threaded event loop of the server: poll(2) over a timerfd and a
// signalfd. Ticks never overlap, and processPending() lets ready events run in
// the middle of a tick without waiting.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace telquin {

class EventLoop {
 public:
  // Throws AppError when the timer or signal descriptors can't be made.
  static std::unique_ptr<EventLoop> Create();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // A periodic timer; the first tick comes after one interval, or at once.
  enum class FirstTick { kAfterInterval, kAtOnce };
  void SetTimer(std::chrono::milliseconds interval, FirstTick first, std::function<void()> on_tick);
  // Blocks these signals for the process and delivers them through the loop.
  void WatchSignals(const std::vector<int>& signals, std::function<void(int)> on_signal);
  // Runs a callable on the loop, after what is already queued.
  void Post(std::function<void()> task);
  // Called every time the loop lets pending events run (component events).
  void AddIdleHook(std::function<void()> hook);

  // Runs until Quit(); returns the code given to Quit().
  int Run();
  // Runs what is ready now without waiting. Inside a tick the timer is not
  // re-entered: expirations that come meanwhile are dropped, as a busy
  // Windows timer drops them.
  void ProcessPending();
  void Quit(int code = 0);
  bool quitting() const { return quitting_; }

 private:
  EventLoop(int timer_fd, int signal_fd);
  void Dispatch(bool wait);
  void RunTimer();

  int timer_fd_;
  int signal_fd_;
  std::function<void()> on_tick_;
  std::function<void(int)> on_signal_;
  std::vector<std::function<void()>> posted_;
  std::vector<std::function<void()>> idle_hooks_;
  bool in_tick_ = false;
  bool quitting_ = false;
  int exit_code_ = 0;
};

}  // namespace telquin
