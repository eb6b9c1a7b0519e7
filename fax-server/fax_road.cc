#include "fax_road.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <unordered_set>
#include <vector>

#include "app_error.h"
#include "ini.h"
#include "job_file.h"
#include "page.h"
#include "repeated_reports.h"
#include "run_directory.h"
#include "server_log.h"
#include "settings.h"
#include "system_log.h"

namespace telquin {
namespace {

constexpr char kBannerOption[] = "BannerSize";
constexpr char kBannerSize[] = "30";
constexpr char kBannerFormat[] = "%d %t|%i|Page %c of %p";

constexpr char kSubmissionKeyOption[] = "SubmissionKey";

// A job file the server can't write back to would be sent again at every
// scan; refuse it before anything is queued.
void CheckJobFileWritable(const JobContext& job) {
  const std::string& path = job.job_file;
  if (access(path.c_str(), W_OK) != 0 || access(job.run_directory.c_str(), W_OK) != 0)
    throw AppError(kPermissionDenied, "Permission denied: cannot write the result into " + path +
                                          ", so the fax is not queued");
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0 && geteuid() != 0 && info.st_uid != geteuid())
    throw AppError(kPermissionDenied,
                   "Permission denied: the job file " + path + " belongs to user " +
                       std::to_string(info.st_uid) +
                       ", whom this server can't keep as its owner when it writes the result, "
                       "so the fax is not queued");
}

uint64_t Fnv1a(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes)
    hash = (hash ^ c) * 1099511628211ull;
  return hash;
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

// Writes a report of the step `key`, or the short entry that stands for it
// when the step failed the same way before. Returns whether it was written
// in full.
bool WriteRepeatableReport(const std::string& key, const std::string& what,
                           const std::string& report) {
  const std::string entry = ServerReports().Filter(key, what, report);
  if (!entry.empty())
    WriteReport(entry);
  return entry == report;
}

// The step `key` worked: says so when its failures were being held back.
void ReportCleared(const std::string& key) {
  const std::string entry = ServerReports().Cleared(key);
  if (!entry.empty())
    WriteReport(entry);
}

}  // namespace

int32_t FaxIdNumber(const std::string& text) {
  const double value = layout_number::Leading(text);
  try {
    return layout_number::ToLong(value, "FaxID");
  } catch (const AppError& error) {
    if (error.number() != kOverflow)
      throw;
    throw AppError(kOverflow, "Overflow: FaxID '" + text + "' is outside the 32-bit range");
  }
}

std::string SubmissionKey(const JobFileSnapshot& job_file) {
  const JobContext& job = CurrentJob();
  const FileIdentity& id = job_file.identity;
  char tail[160];
  std::snprintf(tail, sizeof tail, "|%llu:%llu|%lld|%lld.%09ld|%016llx",
                static_cast<unsigned long long>(id.device),
                static_cast<unsigned long long>(id.inode), static_cast<long long>(id.size),
                static_cast<long long>(id.modified.tv_sec), id.modified.tv_nsec,
                static_cast<unsigned long long>(Fnv1a(job_file.bytes)));
  return job.run_directory + "/" + job.file_name + tail;
}

ServerFaxRoad::ServerFaxRoad(std::unique_ptr<FaxControl> fxmSend,
                             std::unique_ptr<FaxControl> fxmCheck)
    : fxmSend_(std::move(fxmSend)), fxmCheck_(std::move(fxmCheck)) {}

void ServerFaxRoad::SendFax() {
  const JobContext& job = CurrentJob();
  const std::string report_key = "SendFax\n" + job.job_file;
  // While the last try failed, this try's entries wait until it is known
  // whether it fails the same way (they are then left out) or not.
  std::vector<std::string> held;
  auto entry = [&](const std::string& text) {
    if (ServerReports().Repeating(report_key))
      held.push_back(text);
    else
      WriteMessage(text, false);
  };
  auto write_held = [&] {
    WriteMessages(held, false);
    held.clear();
  };
  try {
    entry("Importing fax " + job.job_name + " from " + job.page_file + " to " + job.fax_file);
    // The keys, the submission key and the result all come from one read.
    const JobFileSnapshot job_file = ReadJobFile(job.run_directory, job.file_name);
    auto key = [&](const char* name) { return IniValue(job_file.bytes, kJobSection, name, ""); };
    const std::string submission = SubmissionKey(job_file);
    FaxControl& fax = *fxmSend_;
    if (const int32_t queued = fax.SubmittedFaxLogID(submission); queued != 0) {
      // Queued before a crash kept its ID from the job file: write it back,
      // never queue it a second time.
      entry("Fax " + job.job_name + " was queued before as fax ID " + std::to_string(queued) +
            "; its ID is written back");
      write_held();
      WriteResult(queued);
      ReportCleared(report_key);
      return;
    }
    CheckJobFileWritable(job);
    if (key(job_key::kToFaxNo).empty())
      throw AppError(kFaxNotQueued,
                     "cannot queue the fax " + job.job_name + ": no fax number given (ToFaxNo)");
    std::remove(job.fax_file.c_str());
    {
      // The control reads exactly the page file checked here.
      UniqueFd pages = OpenRunDirectoryFile(job.run_directory, job.job_name + ".TIF");
      try {
        fax.ImportFiles(job.fax_file, DescriptorPath(pages.get()), 0);
      } catch (const AppError& error) {
        throw NamingFile(error, pages.get(), job.page_file);
      }
    }

    const std::string company_name = key(job_key::kCompanyName);
    fax.SetFaxName(key(job_key::kToName));
    fax.SetFaxCompany(key(job_key::kToCompany));
    fax.SetFaxNumber(key(job_key::kToFaxNo));
    fax.SetUserName(key(job_key::kFromName));
    fax.SetUserCompany(company_name);
    fax.SetUserVoiceNumber(key(job_key::kVoiceNum));
    fax.SetUserFaxNumber(key(job_key::kFaxNumber));
    fax.SetFaxPriority(key(job_key::kPriority));
    fax.SetFaxID(ReadSetting("RunInfo", "FaxID", company_name));
    fax.SetFaxUserData(job.job_name);
    if (ToBoolean(ReadSetting("RunInfo", "ShowBanner", "False"))) {
      fax.SetServerOption(kBannerOption);
      fax.SetServerOptionSetting(kBannerSize);
      fax.SetFaxBanner(kBannerFormat);
    } else {
      // The control keeps its banner from fax to fax: once switched off,
      // it is off for the faxes that follow.
      fax.SetFaxBanner("");
    }
    const std::string init = ReadSetting("RunInfo", "FaxInitString", "");
    if (!init.empty())
      fax.SetDeviceInit(0, init);
    fax.SetFaxRetries(0);
    fax.SetFaxRetryInterval(0);
    fax.SetFaxSubject(key(job_key::kSubject));
    fax.SetServerOption(kSubmissionKeyOption);
    fax.SetServerOptionSetting(submission);

    // The fax file as ImportFiles made it, whatever is put at its name.
    UniqueFd fax_file = OpenRunDirectoryFile(job.run_directory, job.job_name + ".FMF");
    fax.SetFaxFiles(DescriptorPath(fax_file.get()));
    entry("Sending fax " + job.job_name + " to " + fax.FaxCompany() + " at fax# " +
          fax.FaxNumber());
    try {
      fax.SendFax();
    } catch (const AppError& error) {
      throw NamingFile(error, fax_file.get(), job.fax_file);
    }
    write_held();
    WriteResult(fax.FaxLogID());
    ReportCleared(report_key);
  } catch (const AppError& error) {
    const std::string report = ErrorReportText("", "SendFax", error);
    const std::string entry_text =
        ServerReports().Filter(report_key, "SendFax for " + job.job_name, report);
    if (entry_text == report && !held.empty()) {
      try {
        write_held();
      } catch (const AppError&) {
        // The report below says what failed; it goes to the system log too.
      }
    }
    if (!entry_text.empty())
      WriteReport(entry_text);
  }
}

void ServerFaxRoad::WriteResult(int32_t fax_id) {
  const JobContext& job = CurrentJob();
  WriteJobKeys({{job_key::kFaxId, std::to_string(fax_id)},
                {job_key::kJob, job.job_name == kTestJobName ? job_state::kCheck : ""},
                {job_key::kStatus, "Sending"}});
}

int32_t ServerFaxRoad::SubmittedFaxId(const JobFileSnapshot& job_file) {
  try {
    return fxmSend_->SubmittedFaxLogID(SubmissionKey(job_file));
  } catch (const AppError& error) {
    // SendFax makes the same lookup for this job later in the tick and
    // reports its failure: said once here, as SendFax's own report.
    const std::string report_key = "SendFax\n" + CurrentJob().job_file;
    if (!ServerReports().Repeating(report_key))
      WriteRepeatableReport(report_key, "SendFax for " + CurrentJob().job_name,
                            ErrorReportText("", "SendFax", error));
    return 0;
  }
}

std::optional<FaxStatus> ServerFaxRoad::GetFaxStatus() {
  const JobContext& job = CurrentJob();
  try {
    FaxStatus status{3, "Fax is missing from fax logs"};
    const int32_t fax_id = FaxIdNumber(ReadJobKey(job_key::kFaxId));
    WriteMessage("Checking logs for FaxID of " + std::to_string(fax_id), true);
    // The ID's one log, through the store's key: the same answer as a
    // search of the pending, sending, completed and failed logs in order.
    fxmCheck_->FindLogEntry(fax_id, status.code, status.text);
    WriteMessage(
        "Ended with FaxLog of " + std::to_string(status.code) + " and status of " + status.text,
        true);
    ReportCleared("GetFaxStatus\n" + job.job_file);
    if (status.code == kFaxLogCompleted)
      status.text = "Complete";
    if (status.code <= kFaxLogSending)
      return status;
    WriteMessage("Fax " + job.job_name + " finished with a status of: " + status.text, false);
    return status;
  } catch (const AppError& error) {
    // Its result goes to the job file; only a job file that can't take it
    // brings the same report back at the next tick.
    WriteRepeatableReport("GetFaxStatus\n" + job.job_file, "GetFaxStatus for " + job.job_name,
                          ErrorReportText("", "GetFaxStatus", error));
    try {
      WriteJobKeys({{job_key::kStatus, error.description()}, {job_key::kJob, job_state::kError}});
    } catch (const AppError& write_error) {
      WriteReport(ErrorReportText("", "GetFaxStatus", write_error));
    }
    return std::nullopt;
  }
}

void ServerFaxRoad::ClearLog(const std::string& fax_ids) {
  try {
    FaxControl& fax = *fxmCheck_;
    bool all_idle = true;
    for (int16_t log = kFaxLogPending; log <= kFaxLogSending; ++log) {
      fax.SetLog(log);
      if (fax.LogEntries() > 0)
        all_idle = false;
    }
    if (!all_idle)
      return;
    const std::unordered_set<std::string> protected_ids = FaxIdSet(fax_ids);
    for (int16_t log = kFaxLogCompleted; log <= kFaxLogReceived; ++log) {
      std::unordered_set<std::string> deletable;
      const bool kept = log == kFaxLogReceived && deletable_received_;
      if (kept) {
        deletable = deletable_received_();
        if (deletable.empty())
          continue;
      }
      fax.SetLog(log);
      std::vector<int32_t> doomed;
      std::vector<std::string> lines;
      for (int32_t i = fax.LogEntries() - 1; i >= 0; --i) {
        const std::string id = std::to_string(fax.LogID(i));
        if (protected_ids.count(id) != 0 || (kept && deletable.count(id) == 0))
          continue;
        lines.push_back("Delete log entry for fax ID " + id);
        doomed.push_back(i);
      }
      // Every line is in the log before any entry goes.
      WriteMessages(lines, false);
      fax.DeleteLogEntries(std::move(doomed));
    }
    ReportCleared("ClearLog");
  } catch (const AppError& error) {
    WriteRepeatableReport(
        "ClearLog", "ClearLog",
        "An error has occured.\r\n\tProcedure: ClearLog\r\n\tExtra Info: \r\n\tError Number: " +
            std::to_string(error.number()) + "\r\n\tError Description: " + error.description());
  }
}

std::unordered_set<std::string> FaxIdSet(const std::string& fax_ids) {
  // "|" + ID + "|" is found in the list exactly when ID is one of the texts
  // between two neighbouring bars (an ID holds no bar), also the empty text
  // of "||" and the pieces of an ID that itself held a bar.
  std::unordered_set<std::string> ids;
  size_t bar = fax_ids.find('|');
  while (bar != std::string::npos) {
    const size_t next = fax_ids.find('|', bar + 1);
    if (next == std::string::npos)
      break;
    ids.insert(fax_ids.substr(bar + 1, next - bar - 1));
    bar = next;
  }
  return ids;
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
