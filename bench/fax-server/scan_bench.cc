// One scan tick over a run directory of 10,000 idle job files, against the
// floor: reading every job file twice with plain reads, once for each pass
// (the tick's second pass reads a file again only when it has changed).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scan.h"
#include "server_log.h"
#include "settings.h"

namespace {

// Times scanner ticks over a directory of small job files and, beside them, plain open, read and
// close calls on the same files. Both benchmarks share one directory, built on first use and
// removed at exit, so its build time stays out of the loops. The settings and environment must be
// in place before a Scanner is made, which is why the tick benchmark asks for the directory first.
constexpr int kJobs = 10000;

// One object plays both interfaces. Every override returns at once, so a tick's time holds no
// conversion, sending or store work.
class IdleProcedures : public telquin::DocumentConversion, public telquin::FaxRoad {
 public:
  void SaveFax() override {}
  void SendFax() override {}
  std::optional<telquin::FaxStatus> GetFaxStatus() override { return std::nullopt; }
  void ClearLog(const std::string&) override {}
};

struct RunDirectory {
  RunDirectory() {
    char pattern[] = "/tmp/telquin-scan-bench-XXXXXX";
    root = mkdtemp(pattern);
    run = root + "/run";
    std::filesystem::create_directories(run);
    std::filesystem::create_directories(root + "/home");
    // Set before the calls below that write settings and open the message file, so those run with
    // both paths under root.
    setenv("TELQUIN_HOME", (root + "/home").c_str(), 1);
    setenv("TELQUIN_REGISTRY", (root + "/registry.db").c_str(), 1);
    for (int i = 0; i < kJobs; ++i) {
      std::ofstream job(run + "/JOB" + std::to_string(i) + ".FXI");
      // Odd jobs get Job=Done and even ones an empty Job: JOB1 is Done, JOB2 is blank.
      job << "[Info]\r\nJob=" << (i % 2 ? "Done" : "") << "\r\nStatus=Complete\r\nFaxID=" << i
          << "\r\nToName=Someone\r\nToFaxNo=5551234\r\n";
      names.push_back(run + "/JOB" + std::to_string(i) + ".FXI");
    }
    telquin::WriteSetting("RunInfo", "Run Directory", run);
    telquin::WriteSetting("Control", "DetailedLogging", false);
    telquin::OpenMessageFile();
  }
  ~RunDirectory() { std::filesystem::remove_all(root); }
  std::string root, run;
  std::vector<std::string> names;
};

RunDirectory& Directory() {
  static RunDirectory directory;
  return directory;
}

void BM_ScanTick(benchmark::State& state) {
  Directory();
  IdleProcedures procedures;
  telquin::Scanner scanner(procedures, procedures, [] { return true; });
  for (auto _ : state)
    scanner.tmrMain_Timer();
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_ScanTick)->Unit(benchmark::kMillisecond);

void BM_ReadJobFilesTwiceFloor(benchmark::State& state) {
  const auto& names = Directory().names;
  char buffer[4096];
  for (auto _ : state) {
    // Two passes make 20,000 reads an iteration, yet kJobs items are counted, so the rate compares
    // directly with BM_ScanTick.
    for (int pass = 0; pass < 2; ++pass)
      for (const auto& name : names) {
        // Each file is far shorter than the buffer, so one read takes it whole.
        int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(read(fd, buffer, sizeof buffer));
        close(fd);
      }
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_ReadJobFilesTwiceFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
