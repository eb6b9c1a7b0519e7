/*
 * Runs callbacks on one thread by polling a timer descriptor and a signal descriptor. Run and
 * ProcessPending share Dispatch, which in one pass runs queued tasks, then idle hooks, then the
 * signals and timer tick that poll reports; they differ in whether poll may block. A tick may call
 * ProcessPending, so passes can nest, and in_tick_ keeps the tick itself from nesting. Quit sets a
 * flag that Run tests between passes.
 */
#include "event_loop.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "app_error.h"

namespace telquin {
namespace {

AppError SystemError(const std::string& what) {
  return AppError(errno == EACCES || errno == EPERM ? kPermissionDenied : kInvalidProcedureCall,
                  what + ": " + strerror(errno));
}

}  // namespace

std::unique_ptr<EventLoop> EventLoop::Create() {
  int timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer_fd < 0)
    throw SystemError("cannot create the scan timer");
  sigset_t none;
  sigemptyset(&none);
  // The empty set reports nothing yet; the descriptor exists from the start so that Dispatch can
  // poll it before WatchSignals fills in the set.
  int signal_fd = signalfd(-1, &none, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) {
    // The error is built before close, which may overwrite errno.
    AppError error = SystemError("cannot create the signal descriptor");
    close(timer_fd);
    throw error;
  }
  return std::unique_ptr<EventLoop>(new EventLoop(timer_fd, signal_fd));
}

EventLoop::EventLoop(int timer_fd, int signal_fd) : timer_fd_(timer_fd), signal_fd_(signal_fd) {}

EventLoop::~EventLoop() {
  close(timer_fd_);
  close(signal_fd_);
}

void EventLoop::SetTimer(std::chrono::milliseconds interval, FirstTick first,
                         std::function<void()> on_tick) {
  on_tick_ = std::move(on_tick);
  auto to_timespec = [](std::chrono::milliseconds ms) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ms.count() / 1000);
    // 2500 ms gives 2 s and 500 * 1000000 = 500000000 ns.
    ts.tv_nsec = static_cast<long>(ms.count() % 1000) * 1000000L;
    return ts;
  };
  if (interval.count() <= 0)
    interval = std::chrono::milliseconds(1);
  itimerspec spec;
  spec.it_interval = to_timespec(interval);
  // A zero it_value disarms the timer, so "at once" is the smallest delay.
  spec.it_value = first == FirstTick::kAtOnce ? timespec{0, 1} : spec.it_interval;
  if (timerfd_settime(timer_fd_, 0, &spec, nullptr) != 0)
    throw SystemError("cannot start the scan timer");
}

void EventLoop::WatchSignals(const std::vector<int>& signals, std::function<void(int)> on_signal) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals)
    sigaddset(&set, signal);
  // Blocked first: an unblocked signal would take its default action instead of waiting to be read
  // from the descriptor.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
    throw SystemError("cannot block signals");
  if (signalfd(signal_fd_, &set, SFD_CLOEXEC | SFD_NONBLOCK) < 0)
    throw SystemError("cannot watch signals");
  on_signal_ = std::move(on_signal);
}

void EventLoop::Post(std::function<void()> task) {
  posted_.push_back(std::move(task));
}

void EventLoop::AddIdleHook(std::function<void()> hook) {
  idle_hooks_.push_back(std::move(hook));
}

int EventLoop::Run() {
  while (!quitting_)
    Dispatch(true);
  return exit_code_;
}

void EventLoop::ProcessPending() {
  Dispatch(false);
}

void EventLoop::Quit(int code) {
  // The first code stands: Quit(3) followed by Quit(0) makes Run return 3.
  if (!quitting_)
    exit_code_ = code;
  quitting_ = true;
}

void EventLoop::RunTimer() {
  uint64_t expirations = 0;
  while (read(timer_fd_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
  }
  // The test comes after the read because an unread expiration would keep the descriptor ready and
  // make later polls return at once.
  if (in_tick_ || !on_tick_)
    return;
  in_tick_ = true;
  try {
    on_tick_();
  } catch (...) {
    in_tick_ = false;
    throw;
  }
  in_tick_ = false;
}

void EventLoop::Dispatch(bool wait) {
  // Posted tasks first: they were queued before anything now ready.
  std::vector<std::function<void()>> tasks;
  // The swap keeps the loop below valid when a task calls Post; the new task waits for the next
  // pass, and poll is then not allowed to block.
  tasks.swap(posted_);
  for (auto& task : tasks)
    task();
  for (auto& hook : idle_hooks_)
    hook();
  if (quitting_ || (wait && !posted_.empty()))
    wait = false;

  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {timer_fd_, POLLIN, 0}};
  // Idle hooks carry component events that have no descriptor of their own,
  // so a waiting loop still wakes for them now and then.
  const int timeout_ms = !wait ? 0 : idle_hooks_.empty() ? -1 : 200;
  int ready = poll(fds, 2, timeout_ms);
  if (ready < 0) {
    if (errno == EINTR)
      return;
    throw SystemError("poll failed in the event loop");
  }
  if (fds[0].revents & POLLIN) {
    signalfd_siginfo info;
    // The descriptor does not block, so the read fails once the pending signals are handed over.
    while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      if (on_signal_)
        on_signal_(static_cast<int>(info.ssi_signo));
  }
  if ((fds[1].revents & POLLIN) && !quitting_)
    RunTimer();
}

}  // namespace telquin
