// LoadSettings (11 reads, once per scan tick) against 11 lookups on one open
// SQLite connection with prepared statements; ReadIni of one job key against
// reading the whole file; WriteIni against a plain temporary-file replace.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ini.h"
#include "settings.h"

namespace {

// Makes the scratch folder on the first call and returns the same path afterwards, so the settings
// store and the job files share it.
const std::string& Folder() {
  static const std::string folder = [] {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/telquin-settings-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
      abort();
    return std::string(pattern);
  }();
  return folder;
}

// Runs its body once however many benchmarks call it. The variable is set before the first
// WriteSetting so that the writes go to the scratch store.
void PrepareStore() {
  static bool done = false;
  if (done)
    return;
  done = true;
  setenv("TELQUIN_REGISTRY", (Folder() + "/registry.db").c_str(), 1);
  telquin::WriteSetting("Defaults", "Left Margin", std::string(".3"));
  telquin::WriteSetting("Defaults", "Font", std::string("Courier New"));
  telquin::WriteSetting("RunInfo", "Run Directory", Folder());
  telquin::WriteSetting("Control", "StopTimer", false);
}

// Job is the last key, so a scan from the top passes all the others first.
const char* kJobFile =
    "[Info]\r\nToName=Ann Example\r\nToCompany=Example Ltd\r\nToFaxNo=555 0100\r\n"
    "FromName=Bob\r\nCompanyName=Orbiston\r\nVoiceNum=555 0101\r\nFaxNumber=555 0102\r\n"
    "Priority=10\r\nSubject=Invoice 4711\r\nLeft=.25\r\nTop=.5\r\nCPI=9.5\r\nLPI=6\r\n"
    "OverlayName=FORM.FXO\r\nStatus=\r\nFaxID=12\r\nJob=Done\r\n";

// Writes the job file on the first call only; BM_WriteIniStatus later changes its Status value.
std::string JobPath() {
  static const std::string path = [] {
    std::string p = Folder() + "/INVOICE1.FXI";
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fputs(kJobFile, f);
    std::fclose(f);
    return p;
  }();
  return path;
}

void BM_LoadSettings(benchmark::State& state) {
  PrepareStore();
  for (auto _ : state) {
    telquin::LoadSettings();
    benchmark::DoNotOptimize(telquin::Settings().font);
  }
}
BENCHMARK(BM_LoadSettings);

// Opening and preparing stay outside the timed loop, so only the lookups count. PrepareStore must
// come first, since a read-only open does not create a database.
void BM_LoadSettingsFloor(benchmark::State& state) {
  PrepareStore();
  sqlite3* db = nullptr;
  sqlite3_open_v2(telquin::RegistryPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT type, data FROM reg_values WHERE root = 'HKEY_LOCAL_MACHINE' AND "
                     "path = ?1 AND name = ?2",
                     -1, &select, nullptr);
  const char* names[][2] = {
      {"Defaults", "Left Margin"},  {"Defaults", "Top Margin"},    {"Defaults", "CPI"},
      {"Defaults", "WideCPI"},      {"Defaults", "LPI"},           {"Defaults", "Font"},
      {"RunInfo", "Run Directory"}, {"RunInfo", "FaxID"},          {"RunInfo", "FaxInitString"},
      {"Control", "StopTimer"},     {"Control", "DetailedLogging"}};
  for (auto _ : state) {
    for (const auto& n : names) {
      std::string path = std::string("SOFTWARE\\Orbiston\\Telquin\\") + n[0];
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(select);
      // SQLite copies the path, which dies at the end of this pass while still bound; the name is
      // a literal and needs no copy.
      sqlite3_bind_text(select, 1, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(select, 2, n[1], -1, SQLITE_STATIC);
      if (sqlite3_step(select) == SQLITE_ROW)
        benchmark::DoNotOptimize(sqlite3_column_blob(select, 1));
    }
  }
  // The statement goes first, as sqlite3_close refuses a connection that still has one.
  sqlite3_finalize(select);
  sqlite3_close(db);
}
BENCHMARK(BM_LoadSettingsFloor);

void BM_ReadIniJob(benchmark::State& state) {
  std::string path = JobPath();
  for (auto _ : state)
    benchmark::DoNotOptimize(telquin::ReadIni(path, "Info", "Job", ""));
}
BENCHMARK(BM_ReadIniJob);

void BM_ReadFileFloor(benchmark::State& state) {
  std::string path = JobPath();
  // Larger than the job file, so a single read takes it whole.
  char buffer[4096];
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY);
    benchmark::DoNotOptimize(read(fd, buffer, sizeof buffer));
    close(fd);
  }
}
BENCHMARK(BM_ReadFileFloor);

void BM_WriteIniStatus(benchmark::State& state) {
  std::string path = JobPath();
  int i = 0;
  // The counter gives each pass a new value, so no write repeats the text already stored.
  for (auto _ : state)
    telquin::WriteIni(path, "Info", "Status", std::to_string(i++));
}
BENCHMARK(BM_WriteIniStatus);

void BM_WriteFileFloor(benchmark::State& state) {
  std::string path = Folder() + "/FLOOR.FXI";
  std::string temp = path + ".tmp";
  std::string bytes = kJobFile;
  for (auto _ : state) {
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    benchmark::DoNotOptimize(write(fd, bytes.data(), bytes.size()));
    // Flushed before the rename, so the final name never points to data still waiting for the
    // disk; this wait is part of the measured time.
    fsync(fd);
    close(fd);
    rename(temp.c_str(), path.c_str());
  }
}
BENCHMARK(BM_WriteFileFloor);

}  // namespace

BENCHMARK_MAIN();
