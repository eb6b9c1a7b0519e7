#include "job_file.h"

#include <strings.h>

#include "ini.h"

namespace telquin {

JobContext& CurrentJob() {
  static JobContext context;
  return context;
}

void SetJobContext(const std::string& run_directory, const std::string& file_name) {
  JobContext& job = CurrentJob();
  job.job_file = run_directory + "/" + file_name;
  job.job_name = file_name.size() >= 4 ? file_name.substr(0, file_name.size() - 4) : "";
  job.page_file = run_directory + "/" + job.job_name + ".TIF";
  job.fax_file = run_directory + "/" + job.job_name + ".FMF";
}

std::string ReadJobKey(const std::string& key, const std::string& default_value) {
  return ReadIni(CurrentJob().job_file, kJobSection, key, default_value);
}

void WriteJobKey(const std::string& key, const std::string& value) {
  WriteIni(CurrentJob().job_file, kJobSection, key, value);
}

bool IsJobFileName(const std::string& name) {
  constexpr size_t kLength = sizeof(kJobPattern) - 1;
  return name.size() >= kLength &&
         strcasecmp(name.c_str() + name.size() - kLength, kJobPattern) == 0;
}

std::string RunDirectoryFile(const std::string& run_directory, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return "";
  return run_directory + "/" + name;
}

}  // namespace telquin
