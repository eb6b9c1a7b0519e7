#include "scan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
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

// How often events run at most while the scan passes idle jobs.
constexpr auto kIdleEventInterval = std::chrono::milliseconds(10);

AppError DirectoryError(int error, const std::string& dir) {
  // The report's first line already names the directory.
  if (error == ENOENT || error == ENOTDIR)
    return AppError(kPathNotFound);
  long number = error == EACCES || error == EPERM ? kPermissionDenied : kPathFileAccessError;
  return AppError(
      number, std::string(ClassicErrorText(number)) + " (" + dir + ": " + strerror(error) + ")");
}

// The ordinary files of the run directory open at dir_fd whose names match
// "*.FXI" without regard to case, in directory order.
std::vector<std::string> ListJobFiles(int dir_fd, const std::string& dir) {
  const int list_fd = dup(dir_fd);
  if (list_fd < 0)
    throw DirectoryError(errno, dir);
  std::unique_ptr<DIR, int (*)(DIR*)> handle(fdopendir(list_fd), closedir);
  if (!handle) {
    const int error = errno;
    close(list_fd);
    throw DirectoryError(error, dir);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0)
        throw DirectoryError(errno, dir);
      break;
    }
    const char* name = entry->d_name;
    if (!IsJobFileName(name))
      continue;
    // Only plain files are job files: a link could lead out of the run
    // directory. Reading the file later checks again.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info;
      if (fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
        continue;
    } else if (entry->d_type != DT_REG) {
      continue;
    }
    names.emplace_back(name);
  }
  return names;
}

}  // namespace

Scanner::Scanner(DocumentConversion& conversion, FaxRoad& fax_road,
                 std::function<bool()> let_events_run)
    : conversion_(conversion), fax_road_(fax_road), let_events_run_(std::move(let_events_run)) {
  // A stop asked for meanwhile ends the tick after this job.
  conversion_.SetEventPump([this] { let_events_run_(); });
}

void Scanner::Log(std::initializer_list<std::string_view> parts, bool detail) {
  progress_.clear();
  for (std::string_view part : parts)
    progress_ += part;
  WriteMessage(progress_, detail);
}

void Scanner::tmrMain_Timer() {
  progress_.clear();
  try {
    Scan();
  } catch (const AppError& error) {
    try {
      WriteSetting("Control", "StopTimer", true);
      std::string report = ErrorReportText(progress_, "tmrMain_Timer", error);
      report += "\r\nFaxing stopped until changes are made";
      WriteMessage(report, false);
    } catch (const AppError& log_error) {
      SystemLogError("TelquinSrv", "cannot report a scan error (" + error.description() +
                                       "): " + log_error.description());
    }
  } catch (const std::exception& error) {
    // Not one of ours: still stop faxing rather than loop on a fault.
    WriteSetting("Control", "StopTimer", true);
    SystemLogError("TelquinSrv", std::string("unexpected failure in tmrMain_Timer: ") +
                                     error.what() + "; faxing stopped until changes are made");
  }
}

void Scanner::Scan() {
  LoadSettings();
  CurrentSettings& settings = Settings();
  fax_road_.UseAnswerFaxId(settings.fax_id);

  if (ToBoolean(ReadSetting("RunInfo", "RestartServer", "False")) && settings.stopped) {
    if (++restart_counter_ == kRestartTicks) {
      WriteSetting("Control", "StopTimer", false);
      settings.stopped = false;
      restart_counter_ = 0;
    }
  }
  if (settings.stopped)
    return;

  const std::string dir = settings.run_directory;
  Log({"Check directory '", dir, "'"});
  if (dir.empty())
    return;
  struct stat info;
  if (stat(dir.c_str(), &info) != 0)
    throw DirectoryError(errno, dir);
  if (!S_ISDIR(info.st_mode))
    throw DirectoryError(ENOTDIR, dir);

  if (run_directory_guard_)
    run_directory_guard_(dir);
  Log({"Search for '", dir, "/*", kJobPattern, "'"});
  // One open of the directory for the whole tick: the files read are those
  // of the directory listed, whatever is put at its name meanwhile.
  UniqueFd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd)
    throw DirectoryError(errno, dir);
  std::vector<std::string> jobs = ListJobFiles(dir_fd.get(), dir);
  for (const std::string& name : jobs)
    Log({"Found file '", name, "'"});
  Log({"Check through FXI files"});

  auto read = [&](const std::string& name) {
    try {
      return ReadJobFileAt(dir_fd.get(), dir, name);
    } catch (const AppError&) {
      return JobFileSnapshot{};  // unreadable: no keys, as for a missing file
    }
  };
  auto key = [](const JobFileSnapshot& file, const char* name) {
    return IniValue(file.bytes, kJobSection, name, "");
  };

  // The first pass reads each job file once. The second takes the job's
  // state from that read while the file is still the one read, and reads it
  // again when it has changed (a business program may write between passes)
  // or when the file system can't tell.
  const bool keep_reads = StatusShowsEveryWrite(dir_fd.get());
  struct FirstRead {
    JobFileSnapshot file;
    std::string state;
  };
  std::vector<FirstRead> first(jobs.size());
  std::string fax_ids;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const std::string& name = jobs[i];
    SetJobContext(dir, name);
    Log({"Get info from '", CurrentJob().job_file, "' to clear"});
    FirstRead& seen = first[i];
    seen.file = read(name);
    seen.state = key(seen.file, job_key::kJob);
    Log({"Job = '", seen.state, "' to clear"});
    const std::string fax_id = key(seen.file, job_key::kFaxId);
    if (!fax_id.empty())
      fax_ids.append("|").append(fax_id).append("|");
    // A fax queued for a job whose ID a crash kept from its file is kept
    // too: this tick's SendFax writes its ID back.
    if (seen.state == job_state::kSend && seen.file.exists)
      if (int32_t queued = fax_road_.SubmittedFaxId(seen.file); queued != 0)
        fax_ids.append("|").append(std::to_string(queued)).append("|");
    seen.file.bytes = std::string();  // only its identity is needed from here on
  }

  Log({"Clear Fax Log for ", fax_ids});
  fax_road_.ClearLog(fax_ids);

  // Events run after every job that did something. After an idle job they
  // run only once kIdleEventInterval has passed since they last ran (each
  // run costs system calls, and an idle job gives no event a reason to come
  // first); a run left out is made up before the next job that acts.
  auto last_events = std::chrono::steady_clock::now();
  bool events_owed = false;
  auto run_events = [&] {
    last_events = std::chrono::steady_clock::now();
    events_owed = false;
    return let_events_run_();
  };
  for (size_t i = 0; i < jobs.size(); ++i) {
    const std::string& name = jobs[i];
    SetJobContext(dir, name);
    const JobContext& job = CurrentJob();
    Log({"Get info from '", job.job_file, "' to send"});
    const std::string state = keep_reads && JobFileUnchanged(dir_fd.get(), name, first[i].file)
                                  ? std::move(first[i].state)
                                  : key(read(name), job_key::kJob);
    Log({"Job = '", state, "' to send"});
    const bool acts =
        state == job_state::kSave || state == job_state::kSend || state == job_state::kCheck;
    if (!acts) {
      events_owed = std::chrono::steady_clock::now() - last_events < kIdleEventInterval;
      if (!events_owed && !run_events())
        return;
      continue;
    }
    if (events_owed && !run_events())
      return;
    if (state == job_state::kSave) {
      Log({"Save '", job.job_name, "'"});
      conversion_.SaveFax();
    } else if (state == job_state::kSend) {
      Log({"Send '", job.job_name, "'"});
      fax_road_.SendFax();
      if (!run_events())
        return;
    } else if (state == job_state::kCheck) {
      Log({"Check '", job.job_name, "'"});
      if (std::optional<FaxStatus> status = fax_road_.GetFaxStatus()) {
        std::vector<std::pair<std::string, std::string>> keys{{job_key::kStatus, status->text}};
        if (status->code > 1)
          keys.emplace_back(job_key::kJob, job_state::kDone);
        const std::string report_key = "GetFaxStatus result\n" + job.job_file;
        try {
          WriteJobKeys(keys);
          if (std::string entry = ServerReports().Cleared(report_key); !entry.empty())
            WriteMessage(entry, false);
        } catch (const AppError& error) {
          // This job's file; the other jobs go on.
          const std::string entry =
              ServerReports().Filter(report_key, "GetFaxStatus for " + job.job_name,
                                     ErrorReportText("", "GetFaxStatus", error));
          if (!entry.empty())
            WriteMessage(entry, false);
        }
      }
    }
    if (!run_events())
      return;
  }
}

}  // namespace telquin
