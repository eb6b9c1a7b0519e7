#include "stop_request.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace telquin {

namespace {
std::atomic<int> stops_raised{0};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

bool StopRequested() {
  if (stops_raised.load(std::memory_order_relaxed) > 0)
    return true;
  sigset_t pending;
  if (sigpending(&pending) != 0)
    return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

void RaiseStopRequest() {
  stops_raised.fetch_add(1, std::memory_order_relaxed);
}

int StopsAsked() {
  const sigset_t set = StopSignals();
  const timespec now{0, 0};
  // Only blocked signals wait to be taken; an unblocked one has already
  // ended the process or run its handler.
  for (;;) {
    const int taken = sigtimedwait(&set, nullptr, &now);
    if (taken == SIGTERM || taken == SIGINT)
      RaiseStopRequest();
    else if (!(taken < 0 && errno == EINTR))
      break;
  }
  return stops_raised.load(std::memory_order_relaxed);
}

void ClearStopRequest() {
  stops_raised.store(0, std::memory_order_relaxed);
}

}  // namespace telquin
