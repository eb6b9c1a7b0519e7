#pragma once
// The fax road of the server: SendFax submits a job's pages through the
// sending control (which also runs the queue), GetFaxStatus and ClearLog
// follow faxes through the checking control.

#include <memory>

#include "fax_control.h"
#include "job_procedures.h"

namespace telquin {

class ServerFaxRoad : public FaxRoad {
 public:
  // fxmSend queues the faxes (the server starts its queue runner);
  // fxmCheck reads and cleans the logs.
  ServerFaxRoad(std::unique_ptr<FaxControl> fxmSend, std::unique_ptr<FaxControl> fxmCheck);

  void SendFax() override;
  std::optional<FaxStatus> GetFaxStatus() override;
  void ClearLog(const std::string& fax_ids) override;
  void ProcessEvents() override;

 private:
  std::unique_ptr<FaxControl> fxmSend_;
  std::unique_ptr<FaxControl> fxmCheck_;
};

// The numeric value of a job's FaxID text: the leading number, rounded half
// to even; error 6 when it doesn't fit 32 bits.
int32_t FaxIdNumber(const std::string& text);

}  // namespace telquin
