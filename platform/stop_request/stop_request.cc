/*
 * Combines two sources for a stop: a flag set within the process, and SIGTERM or SIGINT still
 * pending in the kernel, which the flag replaces once read.
 */
#include "stop_request.h"

#include <signal.h>

#include <atomic>

namespace telquin {

namespace {
std::atomic<bool> stop_raised{false};
}  // namespace

bool StopRequested() {
  if (stop_raised.load(std::memory_order_relaxed))
    return true;
  sigset_t pending;
  // A failed query counts as no stop.
  if (sigpending(&pending) != 0)
    return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

void RaiseStopRequest() {
  stop_raised.store(true, std::memory_order_relaxed);
}

void ClearStopRequest() {
  stop_raised.store(false, std::memory_order_relaxed);
}

}  // namespace telquin
