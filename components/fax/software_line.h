#pragma once
// The software line: a fax call whose far end is a fax terminal inside the
// component. Both terminals speak T.30 over simulated audio (8000 samples a
// second, 160-sample blocks through memory), so a call takes a fraction of
// its line time; the far end files what it receives.

#include <optional>
#include <string>

#include "call_stop.h"
#include "fax_store.h"

namespace telquin::fax {

// Behaviour of the line, from the device's options ("noanswer", "hangup=N",
// "pace=N", separated by ';').
struct LineOptions {
  bool answer = true;
  int hangup_after_pages = -1;  // -1: never
  // 0: as fast as the processor goes; N: the call takes its line time / N,
  // waiting like a real line, so several lines overlap as modems do.
  int pace = 0;
};

// Raises error 5 naming an option it does not know.
LineOptions ParseLineOptions(const std::string& options);

struct CallResult {
  SendOutcome outcome;                  // the sender's view
  std::optional<ReceivedFax> received;  // the far end's, when a page arrived
  double line_seconds = 0;              // simulated time on the line
};

// What bounds a call from outside.
struct CallBounds {
  // Line time after which the call is given up (it ends as dropped);
  // 0: the longest the fax file can need (CallLineLimit).
  double line_seconds = 0;
  // Read every tenth of a second of line time (null: never stopped). kDrain
  // hangs up a call whose far end has not sent its first T.30 frame yet
  // (outcome not_reached); kCut hangs up any call, which fails as cut short.
  const CallStopFlag* stop = nullptr;
};

// Sends `tx_file` (a fax file) with `station_id`; the far end writes what it
// receives to `rx_image` (G4), which is removed again when nothing came.
CallResult RunSoftwareLineCall(const std::string& tx_file, const std::string& station_id,
                               const std::string& rx_image, const LineOptions& options,
                               const CallBounds& bounds = {});

}  // namespace telquin::fax
