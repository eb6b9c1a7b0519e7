// The fax side of a large fax, one measurement per process so the peak
// memory is that of the measurement alone. bench/scale.sh runs it.
//
//   fax_scale_bench import PAGE_FILE [FAX_FILE]  ImportFiles of a page file (kept
//                                        as FAX_FILE when named)
//   fax_scale_bench line PAGE_FILE       the page file imported, then sent in
//                                        one software-line call
//
// Prints one line of name=value fields: pages, CPU seconds, CPU ms a page,
// peak memory; for a call also its outcome, line time and speed.

#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app_error.h"
#include "fax_image.h"
#include "lines/call_driver.h"
#include "lines/software_line.h"

namespace {

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double PeakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string TempFolder() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "telquin-scale-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    exit(1);
  }
  return pattern;
}

int Import(const std::string& page_file, const std::string& keep) {
  const std::string folder = TempFolder();
  const std::string fax_file = keep.empty() ? folder + "/OUT.FMF" : keep;
  const double start = CpuSeconds();
  int pages = 0;
  try {
    telquin::fax::ImportPageFile(fax_file, page_file);
    pages = telquin::fax::CheckFaxFile(fax_file);
  } catch (const telquin::AppError& error) {
    std::fprintf(stderr, "import failed: %s\n", error.description().c_str());
    std::filesystem::remove_all(folder);
    return 1;
  }
  const double cpu = CpuSeconds() - start;
  std::printf("pages=%d cpu_s=%.3f cpu_ms_per_page=%.2f peak_mb=%.1f\n", pages, cpu,
              pages > 0 ? cpu * 1000 / pages : 0, PeakMegabytes());
  std::filesystem::remove_all(folder);
  return 0;
}

int Line(const std::string& page_file) {
  const std::string folder = TempFolder();
  const std::string fax_file = folder + "/OUT.FMF";
  int pages = 0;
  try {
    telquin::fax::ImportPageFile(fax_file, page_file);
    pages = telquin::fax::CheckFaxFile(fax_file);
  } catch (const telquin::AppError& error) {
    std::fprintf(stderr, "%s\n", error.description().c_str());
    std::filesystem::remove_all(folder);
    return 1;
  }
  const double start = CpuSeconds();
  int received = 0;
  telquin::fax::lines::SoftwareLine line(
      "Software line", {}, [&] { return folder + "/rx.tif"; },
      [&](const telquin::fax::ReceivedFax& fax) { received = fax.pages; });
  telquin::fax::lines::SendReport call =
      telquin::fax::lines::SendOnLine(line, {"555", fax_file, "SCALE BENCH", {}});
  const double cpu = CpuSeconds() - start;
  std::printf(
      "pages=%d sent=%d received=%d success=%d hangup_code=%d line_s=%.0f "
      "line_s_per_page=%.1f bit_rate=%d cpu_s=%.2f cpu_ms_per_page=%.1f x_real_time=%.0f "
      "peak_mb=%.1f status=\"%s\"\n",
      pages, call.outcome.pages_sent, received, call.outcome.success ? 1 : 0,
      call.outcome.hangup_code, call.details.line_seconds,
      pages > 0 ? call.details.line_seconds / pages : 0, call.outcome.speed, cpu,
      pages > 0 ? cpu * 1000 / pages : 0, cpu > 0 ? call.details.line_seconds / cpu : 0,
      PeakMegabytes(), call.outcome.status.c_str());
  std::filesystem::remove_all(folder);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 || argc == 4 ? argv[1] : "";
  if (mode == "import")
    return Import(argv[2], argc == 4 ? argv[3] : "");
  if (mode == "line")
    return Line(argv[2]);
  std::fprintf(stderr, "usage: fax_scale_bench import PAGE_FILE [FAX_FILE] | line PAGE_FILE\n");
  return 2;
}
