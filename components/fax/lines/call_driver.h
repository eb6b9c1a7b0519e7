#pragma once
// The one fax call logic: runs a T.30 session, sending or receiving, over
// any Line, and fills one outcome - pages, speed, resolution, ECM,
// compression, remote ident, duration, hang-up code, status text - whatever
// kind the line is. It honours the stop levels of call_stop.h the same way
// on every line.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "call_stop.h"
#include "fax_store.h"
#include "lines/line.h"

namespace telquin::fax::lines {

// What bounds a call from outside.
struct CallBounds {
  // Line time after which the call is given up (it ends as dropped); 0: the
  // longest the fax can need (CallLineLimit of the file sent; for a
  // reception, the most a long fax takes).
  double line_seconds = 0;
  // Read every tenth of a second of line time.
  std::function<CallStop()> stop;
};

struct SendRequest {
  std::string number;   // as queued; each line makes its dial string
  std::string tx_file;  // a fax file (CheckFaxFile)
  std::string station_id;
  CallBounds bounds;
};

struct ReceiveRequest {
  // Where the pages go (G4 TIFF): written to `rx_image` + ".part" and
  // renamed (after an fsync) when the call is over; removed when nothing
  // arrived.
  std::string rx_image;
  std::string station_id;
  CallBounds bounds;
  // The far end of the software line may hang up after this many pages.
  int hangup_after_pages = -1;
};

// What one call negotiated and reached, beyond the log's columns.
struct CallDetails {
  bool ecm = false;
  std::string compression;  // "MH", "MR", "MMR"; empty before a page
  double line_seconds = 0;  // from dialling or answering to the hang-up
  bool reached = false;     // a fax terminal answered at the far end
};

struct SendReport {
  SendOutcome outcome;
  CallDetails details;
};

struct ReceiveReport {
  // Set when at least one page arrived ("Received", or "Received in part:
  // ..." when the call broke off), ready for FaxStore::InsertReceived.
  std::optional<ReceivedFax> received;
  CallDetails details;
  int completion = -1;  // T.30 completion code
  std::string status;   // also when nothing arrived ("Failed: ...")
};

// A call in steps, so that two calls can run in one thread (the software
// line's far end runs inside the caller's line).
class CallDriver {
 public:
  explicit CallDriver(Line& line);
  ~CallDriver();
  CallDriver(const CallDriver&) = delete;
  CallDriver& operator=(const CallDriver&) = delete;

  // Dials or answers; false when the line could not start the call (the
  // report then says why).
  bool StartSend(const SendRequest& request);
  bool StartReceive(const ReceiveRequest& request);
  // Moves the call on by one Pump of the line; false once it has ended.
  bool Step(int wait_ms);
  // Ends the call now as cut short (T.30 terminates, the line hangs up).
  void Abort();
  // Pages received so far (receiving) or sent (sending).
  int PagesSoFar() const;
  bool ended() const;

  // Once Step gave false (or after Abort): hangs up and reports.
  SendReport FinishSend();
  ReceiveReport FinishReceive();

  // The call's state, shared with the T.30 handlers.
  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A whole call: start, step until the end, finish.
SendReport SendOnLine(Line& line, const SendRequest& request);
ReceiveReport ReceiveOnLine(Line& line, const ReceiveRequest& request);

// The resolution column's text for T.30's vertical resolution (dots/m).
std::string ResolutionText(int y_resolution);

}  // namespace telquin::fax::lines
