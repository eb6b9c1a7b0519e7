#include "fax_road.h"

#include <unistd.h>

#include <cstdio>

#include "app_error.h"
#include "job_file.h"
#include "page.h"
#include "server_log.h"
#include "settings.h"
#include "system_log.h"

namespace telquin {
namespace {

constexpr char kBannerOption[] = "BannerSize";
constexpr char kBannerSize[] = "30";
constexpr char kBannerFormat[] = "%d %t|%i|Page %c of %p";

// A job file the server can't write back to would be sent again at every
// scan; refuse it before anything is queued.
void CheckJobFileWritable(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (access(path.c_str(), W_OK) != 0 || access(dir.c_str(), W_OK) != 0)
    throw AppError(kPermissionDenied, "Permission denied: cannot write the result into " + path +
                                          ", so the fax is not queued");
}

// Writes an always entry; a log that fails here goes to the system log, since
// the caller is already reporting.
void WriteReport(const std::string& text) {
  try {
    WriteMessage(text, false);
  } catch (const AppError& error) {
    SystemLogError("TelquinSrv", text + " (message log: " + error.description() + ")");
  }
}

}  // namespace

int32_t FaxIdNumber(const std::string& text) {
  return layout_number::ToLong(layout_number::Leading(text), "FaxID '" + text + "'");
}

ServerFaxRoad::ServerFaxRoad(std::unique_ptr<FaxControl> fxmSend,
                             std::unique_ptr<FaxControl> fxmCheck)
    : fxmSend_(std::move(fxmSend)), fxmCheck_(std::move(fxmCheck)) {}

void ServerFaxRoad::SendFax() {
  const JobContext& job = CurrentJob();
  try {
    WriteMessage("Importing fax " + job.job_name + " from " + job.page_file + " to " + job.fax_file,
                 false);
    CheckJobFileWritable(job.job_file);
    std::remove(job.fax_file.c_str());
    FaxControl& fax = *fxmSend_;
    fax.ImportFiles(job.fax_file, job.page_file, 0);

    const std::string company_name = ReadJobKey(job_key::kCompanyName);
    fax.SetFaxName(ReadJobKey(job_key::kToName));
    fax.SetFaxCompany(ReadJobKey(job_key::kToCompany));
    fax.SetFaxNumber(ReadJobKey(job_key::kToFaxNo));
    fax.SetUserName(ReadJobKey(job_key::kFromName));
    fax.SetUserCompany(company_name);
    fax.SetUserVoiceNumber(ReadJobKey(job_key::kVoiceNum));
    fax.SetUserFaxNumber(ReadJobKey(job_key::kFaxNumber));
    fax.SetFaxPriority(ReadJobKey(job_key::kPriority));
    fax.SetFaxID(ReadSetting("RunInfo", "FaxID", company_name));
    fax.SetFaxUserData(job.job_name);
    if (ToBoolean(ReadSetting("RunInfo", "ShowBanner", "False"))) {
      fax.SetServerOption(kBannerOption);
      fax.SetServerOptionSetting(kBannerSize);
      fax.SetFaxBanner(kBannerFormat);
    }
    const std::string init = ReadSetting("RunInfo", "FaxInitString", "");
    if (!init.empty())
      fax.SetDeviceInit(0, init);
    fax.SetFaxRetries(0);
    fax.SetFaxRetryInterval(0);
    fax.SetFaxSubject(ReadJobKey(job_key::kSubject));
    fax.SetFaxFiles(job.fax_file);

    WriteMessage(
        "Sending fax " + job.job_name + " to " + fax.FaxCompany() + " at fax# " + fax.FaxNumber(),
        false);
    fax.SendFax();
    WriteJobKey(job_key::kFaxId, std::to_string(fax.FaxLogID()));
    WriteJobKey(job_key::kJob, "");
    WriteJobKey(job_key::kStatus, "Sending");
    if (job.job_name == kTestJobName)
      WriteJobKey(job_key::kJob, job_state::kCheck);
  } catch (const AppError& error) {
    WriteReport(ErrorReportText("", "SendFax", error));
  }
}

std::optional<FaxStatus> ServerFaxRoad::GetFaxStatus() {
  const JobContext& job = CurrentJob();
  try {
    FaxStatus status{3, "Fax is missing from fax logs"};
    const int32_t fax_id = FaxIdNumber(ReadJobKey(job_key::kFaxId));
    WriteMessage("Checking logs for FaxID of " + std::to_string(fax_id), true);
    FaxControl& fax = *fxmCheck_;
    bool found = false;
    for (int16_t log = kFaxLogPending; log <= kFaxLogFailed && !found; ++log) {
      fax.SetLog(log);
      const int32_t entries = fax.LogEntries();
      for (int32_t i = 0; i < entries; ++i) {
        if (fax.LogID(i) == fax_id) {
          status = {log, fax.LogStatus(i)};
          found = true;
          break;
        }
      }
    }
    WriteMessage(
        "Ended with FaxLog of " + std::to_string(status.code) + " and status of " + status.text,
        true);
    if (status.code == kFaxLogCompleted)
      status.text = "Complete";
    if (status.code <= kFaxLogSending)
      return status;
    WriteMessage("Fax " + job.job_name + " finished with a status of: " + status.text, false);
    return status;
  } catch (const AppError& error) {
    WriteReport(ErrorReportText("", "GetFaxStatus", error));
    WriteJobKey(job_key::kStatus, error.description());
    WriteJobKey(job_key::kJob, job_state::kError);
    return std::nullopt;
  }
}

void ServerFaxRoad::ClearLog(const std::string& fax_ids) {
  try {
    FaxControl& fax = *fxmCheck_;
    bool all_idle = true;
    for (int16_t log = kFaxLogPending; log <= kFaxLogReceived; ++log) {
      fax.SetLog(log);
      if (log <= kFaxLogSending) {
        if (fax.LogEntries() > 0)
          all_idle = false;
        continue;
      }
      if (!all_idle)
        continue;
      for (int32_t i = fax.LogEntries() - 1; i >= 0; --i) {
        const std::string id = std::to_string(fax.LogID(i));
        if (fax_ids.find("|" + id + "|") != std::string::npos)
          continue;
        WriteMessage("Delete log entry for fax ID " + id, false);
        fax.DeleteLogEntry(i);
      }
    }
  } catch (const AppError& error) {
    WriteReport(
        "An error has occured.\r\n\tProcedure: ClearLog\r\n\tExtra Info: \r\n\tError Number: " +
        std::to_string(error.number()) + "\r\n\tError Description: " + error.description());
  }
}

void ServerFaxRoad::ProcessEvents() {
  // The server raises no handlers of its own, but the queues must not grow.
  try {
    fxmSend_->ProcessEvents();
    fxmCheck_->ProcessEvents();
  } catch (const AppError& error) {
    SystemLogError("TelquinSrv", "fax control event failed: " + error.description());
  }
}

}  // namespace telquin
