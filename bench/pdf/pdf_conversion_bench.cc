// A PDF-only job converted as the server converts it (SaveFax on NAME.PDF),
// timed job by job. CPU time and peak memory count the PDF reading
// processes too: the work is theirs as much as the server's.
//
//   pdf_conversion_bench PDF [--jobs N]
//
// Prints one line: pages, the median wall and CPU seconds per job, pages per
// second of each, the least CPU seconds of a job, its pages per CPU second
// and the reading process's part of it, the server's peak and resident memory after the first and
// the last job, and the reading process's peak.

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "conversion.h"
#include "ini.h"
#include "job_file.h"
#include "server_log.h"
#include "settings.h"

namespace {

double ResidentMegabytes() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr)
    return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
    resident = 0;
  std::fclose(statm);
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

struct Usage {
  double cpu = 0;  // user + system seconds
  double peak_mb = 0;
};

Usage UsageOf(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return {usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
              usage.ru_stime.tv_usec / 1e6,
          usage.ru_maxrss / 1024.0};
}

int PrintUsage() {
  std::fprintf(stderr, "usage: pdf_conversion_bench PDF [--jobs N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pdf;
  int jobs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--jobs" && i + 1 < argc)
      jobs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--help")
      return PrintUsage() - 2;
    else if (pdf.empty())
      pdf = arg;
    else
      return PrintUsage();
  }
  if (pdf.empty())
    return PrintUsage();

  namespace fs = std::filesystem;
  std::string scratch = (fs::temp_directory_path() / "telquin-pdf-bench-XXXXXX").string();
  if (mkdtemp(scratch.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string run = scratch + "/run";
  fs::create_directories(run);
  setenv("TELQUIN_HOME", scratch.c_str(), 1);
  setenv("TELQUIN_REGISTRY", (scratch + "/registry.db").c_str(), 1);
  telquin::WriteSetting("RunInfo", "Run Directory", run);
  telquin::LoadSettings();
  if (!telquin::OpenMessageFile()) {
    std::fprintf(stderr, "cannot open the message log in %s\n", scratch.c_str());
    return 1;
  }
  fs::copy_file(pdf, run + "/BENCH.PDF");

  auto conversion = telquin::MakeConversion();
  std::vector<double> seconds, cpu_seconds, reader_seconds;
  double resident_first = 0, resident_last = 0;
  for (int job = 0; job < jobs; ++job) {
    const std::string job_file = run + "/BENCH.FXI";
    telquin::WriteIni(job_file, "Info", "Job", "Save");
    telquin::LoadSettings();
    telquin::SetJobContext(run, "BENCH.FXI");
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = UsageOf(RUSAGE_SELF).cpu + UsageOf(RUSAGE_CHILDREN).cpu;
    const double reader_start = UsageOf(RUSAGE_CHILDREN).cpu;
    conversion->SaveFax();
    cpu_seconds.push_back(UsageOf(RUSAGE_SELF).cpu + UsageOf(RUSAGE_CHILDREN).cpu - cpu_start);
    reader_seconds.push_back(UsageOf(RUSAGE_CHILDREN).cpu - reader_start);
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!telquin::ReadIni(job_file, "Info", "Job", "").empty()) {
      std::fprintf(stderr, "job %d was not converted; see %s/Telquin.log\n", job, scratch.c_str());
      return 1;
    }
    (job == 0 ? resident_first : resident_last) = ResidentMegabytes();
  }
  if (jobs == 1)
    resident_last = resident_first;

  // Before the page count below, whose tiffinfo is a child too.
  const double reader_peak_mb = UsageOf(RUSAGE_CHILDREN).peak_mb;
  int pages = 0;
  {
    const std::string command =
        "tiffinfo " + run + "/BENCH.TIF 2>/dev/null | grep -c 'Image Width'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr || std::fscanf(pipe, "%d", &pages) != 1)
      pages = 0;
    if (pipe)
      pclose(pipe);
  }
  auto median_of = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const double median = median_of(seconds), cpu_median = median_of(cpu_seconds);
  const auto best = std::min_element(cpu_seconds.begin(), cpu_seconds.end());
  const double cpu_best = *best, reader_of_best = reader_seconds[best - cpu_seconds.begin()];
  std::printf(
      "pages=%d jobs=%d median_s=%.4f pages_per_s=%.1f cpu_s=%.4f pages_per_cpu_s=%.1f "
      "best_cpu_s=%.4f pages_per_best_cpu_s=%.1f reader_cpu_s=%.4f "
      "peak_mb=%.1f reader_peak_mb=%.1f rss_first_mb=%.1f rss_last_mb=%.1f\n",
      pages, jobs, median, median > 0 ? pages / median : 0, cpu_median,
      cpu_median > 0 ? pages / cpu_median : 0, cpu_best, cpu_best > 0 ? pages / cpu_best : 0,
      reader_of_best, UsageOf(RUSAGE_SELF).peak_mb, reader_peak_mb, resident_first, resident_last);
  fs::remove_all(scratch);
  return 0;
}
