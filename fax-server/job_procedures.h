#pragma once
// What the scan hands a job to. Document conversion and the fax road are
// separate modules; server_modules.cc wires them in, tests use doubles.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fax_control.h"
#include "run_directory.h"

namespace telquin {

// Turns the document of the job in hand into its page file ("Save").
class DocumentConversion {
 public:
  virtual ~DocumentConversion() = default;
  // Reports its own errors and records the outcome in the job file.
  virtual void SaveFax() = 0;
  // What SaveFax calls once, near its start, to let pending events run.
  void SetEventPump(std::function<void()> pump) { pump_ = std::move(pump); }

 protected:
  void LetEventsRun() {
    if (pump_)
      pump_();
  }

 private:
  std::function<void()> pump_;
};

struct FaxStatus {
  int16_t code = 3;  // the log the fax was found in: 0 pending ... 3 failed or not found
  std::string text;
};

// Submits faxes and follows them in the fax control's logs.
class FaxRoad {
 public:
  virtual ~FaxRoad() = default;
  // Reports its own errors and records the outcome in the job file ("Send").
  virtual void SendFax() = 0;
  // nullopt when the check failed: it has then written the job file itself.
  virtual std::optional<FaxStatus> GetFaxStatus() = 0;
  // Removes finished log entries whose IDs are not in the list ("|12||15|").
  virtual void ClearLog(const std::string& fax_ids) = 0;
  // The fax already queued for the job in hand at "Send" as its job file
  // reads now (a crash came before its ID was written back); 0 when none.
  virtual int32_t SubmittedFaxId(const JobFileSnapshot&) { return 0; }
  // Lets the controls deliver their events (run between jobs).
  virtual void ProcessEvents() {}
  // The station identifier for the calls the server answers (the setting
  // FaxID, read at each tick: there is no job to take a default from).
  virtual void UseAnswerFaxId(const std::string&) {}
  // Ends the fax queue of a stopping server (FaxControl::DrainQueueRunner).
  virtual QueueDrain FinishCalls(std::chrono::milliseconds, bool,
                                 const std::function<void(int calls)>&) {
    return {};
  }
  // Raises AppError when the fax store can't be used as it stands (checked
  // once at start, so a misconfigured store is reported before any job).
  virtual void CheckStore() {}
};

}  // namespace telquin
