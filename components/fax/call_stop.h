#pragma once
// How the queue runner tells a call under way that the server is stopping.
// Every line's call logic reads it while the call runs (an atomic set by
// another thread), so a stop never needs to know what kind of line it is.

#include <atomic>

namespace telquin::fax {

enum class CallStop : int {
  kNone = 0,
  // The server drains: a call that has not reached the far end yet
  // (dialling, ringing, no answer from a fax terminal) hangs up at once
  // and reports SendOutcome::not_reached; a connected call goes on.
  kDrain = 1,
  // Hang up now, whatever the call has reached (the grace ran out, or a
  // second stop was asked for).
  kCut = 2,
};

using CallStopFlag = std::atomic<CallStop>;

}  // namespace telquin::fax
