#pragma once
// The fax road of the server: SendFax submits a job's pages through the
// sending control (which also runs the queue), GetFaxStatus and ClearLog
// follow faxes through the checking control.

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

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
  int32_t SubmittedFaxId(const JobFileSnapshot& job_file) override;
  void ProcessEvents() override;
  void UseAnswerFaxId(const std::string& fax_id) override { fxmSend_->SetAnswerFaxID(fax_id); }
  QueueDrain FinishCalls(std::chrono::milliseconds grace, bool finish_due,
                         const std::function<void(int calls)>& on_calls) override {
    return fxmSend_->DrainQueueRunner(grace, finish_due, on_calls);
  }
  void CheckStore() override { CheckFaxStore(); }
  // With a keeper, ClearLog deletes from the received log only the faxes
  // the keeper names (delivered, past their retention period): a received
  // fax is an office's document, not a trace of a job.
  void SetReceivedKeeper(std::function<std::unordered_set<std::string>()> deletable) {
    deletable_received_ = std::move(deletable);
  }

 private:
  // FaxID, Job and Status of a queued fax, in one replacement.
  void WriteResult(int32_t fax_id);

  std::unique_ptr<FaxControl> fxmSend_;
  std::unique_ptr<FaxControl> fxmCheck_;
  std::function<std::unordered_set<std::string>()> deletable_received_;
};

// What identifies one submission of the job in hand: the job and its job
// file as read (a business program's next "Send" changes the file).
std::string SubmissionKey(const JobFileSnapshot& job_file);

// The numeric value of a job's FaxID text: the leading number, rounded half
// to even; error 6 when it doesn't fit 32 bits.
int32_t FaxIdNumber(const std::string& text);

// The IDs a fax-ID list ("|12||15|") protects: ID is in the set exactly
// when "|" + ID + "|" is a substring of the list.
std::unordered_set<std::string> FaxIdSet(const std::string& fax_ids);

}  // namespace telquin
