// Document conversion as the server runs it (SaveFax on a job in a run
// directory), timed job by job, with the memory the process holds after
// each job and at its peak. compare.sh runs it beside the classic pipeline.
//
//   page_conversion_bench DOCUMENT [OVERLAY] [--jobs N] [--keep PAGE_FILE]
//
// --keep copies the page file of the last job to PAGE_FILE.
//
// --bad-input runs a round of failing and odd jobs (empty, binary and
// 40,000-line documents, missing, cut and non-image forms, a layout file of
// garbage, a 0-byte attachment) before each measured job.
//
// Prints one line: pages, first, best and median wall seconds per job, the
// median CPU seconds per job, pages per second of each, peak memory, and
// resident memory after the first and the last job.

#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "conversion.h"
#include "image_control.h"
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

// User and system time of the process so far: the machine may be shared,
// and wall time then measures the neighbours too.
double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

double PeakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: page_conversion_bench DOCUMENT [OVERLAY] [--jobs N] [--bad-input] "
               "[--keep PAGE_FILE]\n");
  return 2;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr)
    return;
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

// Jobs that fail or carry odd input, run before every measured job: none of
// them may leave memory behind.
void RunBadInput(telquin::DocumentConversion& conversion, const std::string& run) {
  static bool written = false;
  struct Bad {
    const char* name;
    const char* key;
    const char* value;
  };
  static const Bad kBad[] = {{"EMPTY", "", ""},
                             {"BINARY", "", ""},
                             {"LONG", "", ""},
                             {"NOFORM", "OverlayName", "MISSING.FXO"},
                             {"CUTFORM", "OverlayName", "CUT.FXO"},
                             {"TEXTFORM", "OverlayName", "TEXT.FXO"},
                             {"ODDLAYOUT", "OverlayName", "ODD.FXO"},
                             {"ZEROATTACH", "Attach", "ZERO.TIF"}};
  if (!written) {
    written = true;
    WriteBytes(run + "/EMPTY.TXT", "");
    std::string binary(256 * 1024, '\0');
    uint32_t state = 7;
    for (char& c : binary)
      c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    WriteBytes(run + "/BINARY.TXT", binary);
    std::string lines;
    for (int i = 0; i < 40000; ++i)
      lines += "line " + std::to_string(i) + "\r\n";
    WriteBytes(run + "/LONG.TXT", lines);
    for (const char* name : {"NOFORM", "CUTFORM", "TEXTFORM", "ODDLAYOUT", "ZEROATTACH"})
      WriteBytes(run + "/" + name + ".TXT", "text\r\n");
    WriteBytes(run + "/CUT.FXO", "II*\0\x08\0\0\0\x20\0");
    WriteBytes(run + "/TEXT.FXO", "not an image\r\n");
    std::filesystem::copy_file(run + "/BENCH.TXT", run + "/ODD.TXT",
                               std::filesystem::copy_options::overwrite_existing);
    auto form = telquin::CreateImageControl();
    form->CreateBitmap(1700, 2200, 1);
    form->Invert();
    form->SetCompression(telquin::kCompressionCcittG4);
    form->SaveAs(run + "/ODD.FXO");
    WriteBytes(run + "/ODD.FOI", "[Info]\r\nCPI=abc\r\nLPI=0\r\nLeft=zz\r\n");
    WriteBytes(run + "/ZERO.TIF", "");
  }
  for (const Bad& bad : kBad) {
    const std::string job_file = run + "/" + bad.name + ".FXI";
    if (*bad.key)
      telquin::WriteIni(job_file, "Info", bad.key, bad.value);
    telquin::WriteIni(job_file, "Info", "Job", "Save");
    telquin::SetJobContext(run, std::string(bad.name) + ".FXI");
    conversion.SaveFax();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string document, overlay, keep;
  int jobs = 5;
  bool bad_input = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--jobs" && i + 1 < argc)
      jobs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--keep" && i + 1 < argc)
      keep = argv[++i];
    else if (arg == "--bad-input")
      bad_input = true;
    else if (arg == "--help")
      return Usage() - 2;
    else if (document.empty())
      document = arg;
    else if (overlay.empty())
      overlay = arg;
    else
      return Usage();
  }
  if (document.empty())
    return Usage();

  namespace fs = std::filesystem;
  std::string scratch = (fs::temp_directory_path() / "telquin-page-bench-XXXXXX").string();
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
  fs::copy_file(document, run + "/BENCH.TXT");
  if (!overlay.empty())
    fs::copy_file(overlay, run + "/FORM.FXO");

  auto conversion = telquin::MakeConversion();
  std::vector<double> seconds, cpu_seconds;
  double resident_first = 0, resident_last = 0;
  for (int job = 0; job < jobs; ++job) {
    if (bad_input)
      RunBadInput(*conversion, run);
    const std::string job_file = run + "/BENCH.FXI";
    if (!overlay.empty())
      telquin::WriteIni(job_file, "Info", "OverlayName", "FORM.FXO");
    telquin::WriteIni(job_file, "Info", "Job", "Save");
    telquin::LoadSettings();
    telquin::SetJobContext(run, "BENCH.FXI");
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = CpuSeconds();
    conversion->SaveFax();
    cpu_seconds.push_back(CpuSeconds() - cpu_start);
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

  // Pages in the page file, counted by its directory entries' G4 pages.
  int pages = 0;
  {
    const std::string tif = run + "/BENCH.TIF";
    std::string command = "tiffinfo " + tif + " 2>/dev/null | grep -c 'Image Width'";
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
  std::printf(
      "pages=%d jobs=%d first_s=%.4f best_s=%.4f median_s=%.4f pages_per_s=%.1f cpu_s=%.4f "
      "pages_per_cpu_s=%.1f peak_mb=%.1f rss_first_mb=%.1f rss_last_mb=%.1f\n",
      pages, jobs, seconds.front(), *std::min_element(seconds.begin(), seconds.end()), median,
      median > 0 ? pages / median : 0, cpu_median, cpu_median > 0 ? pages / cpu_median : 0,
      PeakMegabytes(), resident_first, resident_last);
  if (!keep.empty())
    fs::copy_file(run + "/BENCH.TIF", keep, fs::copy_options::overwrite_existing);
  fs::remove_all(scratch);
  return 0;
}
