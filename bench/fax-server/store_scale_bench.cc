// The server's fax-store costs at a year of history, each beside its floor:
// - a scan tick over 50,000 idle job files whose faxes are all in the store,
//   against reading every job file once;
// - ClearLog deleting 10,000 unreferenced entries;
// - GetFaxStatus of one job on stores of 1,000 to 1,000,000 faxes, against
//   one primary-key SELECT on the same store.
//
//   cmake --build build-bench --target store_scale_bench
//   build-bench/bin/store_scale_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fax_control.h"
#include "fax_road.h"
#include "fax_store.h"
#include "job_file.h"
#include "scan.h"
#include "server_log.h"
#include "settings.h"

namespace {

constexpr int kJobs = 50000;
constexpr int kDeletes = 10000;

class IdleConversion : public telquin::DocumentConversion {
 public:
  void SaveFax() override {}
};

std::string Root() {
  static std::string root = [] {
    char pattern[] = "/tmp/telquin-store-bench-XXXXXX";
    std::string made = mkdtemp(pattern);
    std::filesystem::create_directories(made + "/home");
    setenv("TELQUIN_HOME", (made + "/home").c_str(), 1);
    setenv("TELQUIN_REGISTRY", (made + "/registry.db").c_str(), 1);
    telquin::WriteSetting("Control", "DetailedLogging", false);
    telquin::OpenMessageFile();
    return made;
  }();
  return root;
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    abort();
}

// Adds `count` completed faxes to the store at `path` in one transaction.
void FillStore(const std::string& path, int count) {
  telquin::fax::OpenFaxStore(path, "bench");  // creates the tables
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  Exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO fax_log(log, company, phone, status, pages, pages_sent) "
                     "VALUES(2, 'Customer Ltd', '5551234', 'Sent 1 page(s)', 1, 1)",
                     -1, &insert, nullptr);
  for (int i = 0; i < count; ++i) {
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
  sqlite3_close(db);
}

std::unique_ptr<telquin::ServerFaxRoad> MakeRoad() {
  return std::make_unique<telquin::ServerFaxRoad>(
      telquin::CreateFaxControl(telquin::FaxControlRole::kSend),
      telquin::CreateFaxControl(telquin::FaxControlRole::kCheck));
}

// 50,000 idle job files, each naming its fax in the store.
struct History {
  History() {
    run = Root() + "/run";
    std::filesystem::create_directories(run);
    store = Root() + "/history.db";
    FillStore(store, kJobs);
    for (int i = 1; i <= kJobs; ++i) {
      std::string name = run + "/JOB" + std::to_string(i) + ".FXI";
      std::ofstream job(name);
      job << "[Info]\r\nJob=Done\r\nStatus=Complete\r\nFaxID=" << i
          << "\r\nToName=Someone\r\nToFaxNo=5551234\r\n";
      names.push_back(name);
    }
  }
  std::string run, store;
  std::vector<std::string> names;
};

History& Jobs() {
  static History history;
  return history;
}

void BM_ScanTick50kIdleJobs(benchmark::State& state) {
  History& history = Jobs();
  setenv("TELQUIN_FAXDB", history.store.c_str(), 1);
  telquin::WriteSetting("RunInfo", "Run Directory", history.run);
  IdleConversion conversion;
  auto road = MakeRoad();
  telquin::Scanner scanner(conversion, *road, [] { return true; });
  for (auto _ : state)
    scanner.tmrMain_Timer();
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_ScanTick50kIdleJobs)->Unit(benchmark::kMillisecond)->MinTime(2);

// The tick's ClearLog alone: 50,000 finished faxes, all named by job files.
void BM_ClearLog50kAllListed(benchmark::State& state) {
  History& history = Jobs();
  setenv("TELQUIN_FAXDB", history.store.c_str(), 1);
  std::string list;
  for (int i = 1; i <= kJobs; ++i)
    list += "|" + std::to_string(i) + "|";
  auto road = MakeRoad();
  for (auto _ : state)
    road->ClearLog(list);
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_ClearLog50kAllListed)->Unit(benchmark::kMillisecond);

void BM_ReadEveryJobFileOnceFloor(benchmark::State& state) {
  const auto& names = Jobs().names;
  char buffer[4096];
  for (auto _ : state) {
    for (const auto& name : names) {
      int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
      benchmark::DoNotOptimize(read(fd, buffer, sizeof buffer));
      close(fd);
    }
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_ReadEveryJobFileOnceFloor)->Unit(benchmark::kMillisecond)->MinTime(2);

// ClearLog with an empty run directory: every finished entry goes.
void BM_ClearLogDeletes10k(benchmark::State& state) {
  std::string store = Root() + "/deletes.db";
  setenv("TELQUIN_FAXDB", store.c_str(), 1);
  auto road = MakeRoad();
  for (auto _ : state) {
    state.PauseTiming();
    FillStore(store, kDeletes);
    state.ResumeTiming();
    road->ClearLog("");
  }
  state.SetItemsProcessed(state.iterations() * kDeletes);
}
BENCHMARK(BM_ClearLogDeletes10k)->Unit(benchmark::kMillisecond)->Iterations(3);

std::string LookupStore(int64_t faxes) {
  static std::map<int64_t, std::string> stores;
  auto found = stores.find(faxes);
  if (found != stores.end())
    return found->second;
  std::string path = Root() + "/lookup-" + std::to_string(faxes) + ".db";
  FillStore(path, static_cast<int>(faxes));
  stores[faxes] = path;
  return path;
}

// GetFaxStatus of a job whose fax is in the middle of the completed log.
void BM_GetFaxStatus(benchmark::State& state) {
  const int64_t faxes = state.range(0);
  setenv("TELQUIN_FAXDB", LookupStore(faxes).c_str(), 1);
  std::string run = Root() + "/lookup-run";
  std::filesystem::create_directories(run);
  {
    std::ofstream job(run + "/CHECK.FXI");
    job << "[Info]\r\nJob=Check\r\nFaxID=" << faxes / 2 << "\r\n";
  }
  telquin::SetJobContext(run, "CHECK.FXI");
  auto road = MakeRoad();
  for (auto _ : state) {
    auto status = road->GetFaxStatus();
    if (!status || status->code != telquin::kFaxLogCompleted)
      state.SkipWithError("the fax was not found in the completed log");
  }
}
BENCHMARK(BM_GetFaxStatus)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

// The lookup alone, through the checking control: GetFaxStatus above also
// reads the job file and writes its message-log line.
void BM_FindLogEntry(benchmark::State& state) {
  const int64_t faxes = state.range(0);
  setenv("TELQUIN_FAXDB", LookupStore(faxes).c_str(), 1);
  auto control = telquin::CreateFaxControl(telquin::FaxControlRole::kCheck);
  int16_t log = -1;
  std::string status;
  for (auto _ : state) {
    if (!control->FindLogEntry(static_cast<int32_t>(faxes / 2), log, status) ||
        log != telquin::kFaxLogCompleted)
      state.SkipWithError("the fax was not found in the completed log");
  }
}
BENCHMARK(BM_FindLogEntry)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

// The anchor: one indexed SELECT of the same entry.
void BM_PrimaryKeySelectAnchor(benchmark::State& state) {
  const int64_t faxes = state.range(0);
  sqlite3* db = nullptr;
  sqlite3_open(LookupStore(faxes).c_str(), &db);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, "SELECT log, status FROM fax_log WHERE id = ?1", -1, &query, nullptr);
  for (auto _ : state) {
    sqlite3_bind_int64(query, 1, faxes / 2);
    benchmark::DoNotOptimize(sqlite3_step(query));
    sqlite3_reset(query);
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
}
BENCHMARK(BM_PrimaryKeySelectAnchor)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(Root());
  return 0;
}
