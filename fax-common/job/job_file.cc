/*
 * Keeps one process-wide current job and reads and writes the keys of its file. SetJobContext has
 * to run first, since ReadJobKey and WriteJobKeys take the folder and file name from that shared
 * context.
 */
#include "job_file.h"

#include <strings.h>

#include "ini.h"
#include "run_directory.h"

namespace telquin {

JobContext& CurrentJob() {
  static JobContext context;
  return context;
}

void SetJobContext(const std::string& run_directory, const std::string& file_name) {
  JobContext& job = CurrentJob();
  // Assigned in place: a scan sets it for every job file twice a tick.
  job.run_directory = run_directory;
  job.file_name = file_name;
  job.job_file.assign(run_directory).append("/").append(file_name);
  // Drops the last four characters, whatever they are: "A17.JOB" gives "A17", and from it
  // "A17.TIF" and "A17.FMF" below. A name shorter than four characters gives an empty job name.
  job.job_name.assign(file_name, 0, file_name.size() >= 4 ? file_name.size() - 4 : 0);
  job.page_file.assign(run_directory).append("/").append(job.job_name).append(".TIF");
  job.fax_file.assign(run_directory).append("/").append(job.job_name).append(".FMF");
}

std::string ReadJobKey(const std::string& key, const std::string& default_value) {
  const JobContext& job = CurrentJob();
  try {
    return IniValue(ReadJobFile(job.run_directory, job.file_name).bytes, kJobSection, key,
                    default_value);
  } catch (const AppError&) {
    // To the caller, a failed read looks the same as a missing key.
    return default_value;
  }
}

void WriteJobKeys(const std::vector<std::pair<std::string, std::string>>& keys) {
  const JobContext& job = CurrentJob();
  UpdateJobFile(job.run_directory, job.file_name, keys);
}

bool IsJobFileName(const std::string& name) {
  // sizeof counts the closing NUL, hence the minus one.
  constexpr size_t kLength = sizeof(kJobPattern) - 1;
  return name.size() >= kLength &&
         strcasecmp(name.c_str() + name.size() - kLength, kJobPattern) == 0;
}

}  // namespace telquin
