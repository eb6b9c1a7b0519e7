// The Fax Status display on a log of 100,000 faxes: a refresh after one
// more fax finished, against the floor of reading the rows in view with one
// query.
//
//   cmake --build build-bench --target fax_display_bench
//   QT_QPA_PLATFORM=offscreen build-bench/bin/fax_display_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <QApplication>
#include <QListWidget>
#include <QTabBar>
#include <QTableWidget>
#include <filesystem>
#include <string>

#include "fax_control.h"
#include "fax_display.h"

namespace {

constexpr int kFaxes = 100000;

void Exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    abort();
}

struct Store {
  Store() {
    char pattern[] = "/tmp/telquin-display-bench-XXXXXX";
    folder = mkdtemp(pattern);
    setenv("TELQUIN_FAXDB", (folder + "/fax.db").c_str(), 1);
    telquin::CreateFaxControl(telquin::FaxControlRole::kDisplay);  // makes the store
    sqlite3_open((folder + "/fax.db").c_str(), &db);
    Exec(db, "BEGIN");
    for (int i = 0; i < kFaxes; ++i)
      Exec(db,
           "INSERT INTO fax_log(log, company, phone, status, pages, pages_sent) VALUES(2, "
           "'Customer Ltd', '5551234', 'Sent 1 page(s)', 1, 1)");
    Exec(db, "COMMIT");
  }
  ~Store() {
    sqlite3_close(db);
    std::filesystem::remove_all(folder);
  }
  std::string folder;
  sqlite3* db = nullptr;
};

void BM_DisplayRefreshAfterAChange(benchmark::State& state) {
  Store store;
  QTabBar tabs;
  QTableWidget table(0, 22);
  table.resize(900, 500);
  table.show();
  QListWidget ports;
  telquin::FaxDisplay display(&tabs, &table, &ports, [](auto&, auto&, auto&) { abort(); });
  display.Open();
  display.SetRefreshInterval(0);
  display.SetLog(telquin::kFaxLogCompleted);
  int64_t added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Exec(store.db, "INSERT INTO fax_log(log, company, status) VALUES(2, 'Late Ltd', 'Sent')");
    ++added;
    state.ResumeTiming();
    display.Refresh();
  }
  // Each refresh saw the fax that finished just before it.
  if (table.rowCount() != kFaxes + added)
    state.SkipWithError("the display does not show every fax");
}
BENCHMARK(BM_DisplayRefreshAfterAChange)->Unit(benchmark::kMillisecond);

// The floor: one indexed query of the 100 rows a refresh needs.
void BM_ReadRowsInViewFloor(benchmark::State& state) {
  Store store;
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(store.db,
                     "SELECT * FROM fax_log WHERE log = 2 AND id BETWEEN 1 AND 100 ORDER BY id", -1,
                     &query, nullptr);
  for (auto _ : state) {
    while (sqlite3_step(query) == SQLITE_ROW)
      benchmark::DoNotOptimize(sqlite3_column_text(query, 1));
    sqlite3_reset(query);
  }
  sqlite3_finalize(query);
}
BENCHMARK(BM_ReadRowsInViewFloor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM",
          qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
