// The software line against a real line, and log scans of a large store.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTELQUIN_BENCH=ON
//   cmake --build build-bench --target fax_bench && build-bench/bin/fax_bench
//
// line_s_per_page is the time the page takes on a real line at the speed
// the two terminals negotiated (simulated audio time); cpu_ms_per_page what
// the software line takes; x_real_time how many times faster it is. The
// pages are dense text as the server draws it: bars of the same area are
// about four times lighter on the line (BM_SoftwareLineBarPages shows them).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "fax_control.h"
#include "fax_image.h"
#include "fax_store.h"
#include "lines/call_driver.h"
#include "lines/software_line.h"
#include "text_pages.h"

namespace {

using telquin::fax::Bitmap;

std::string TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "telquin-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    abort();
  return pattern;
}

// A letter page at fax resolution with text-like bars.
Bitmap Page(int seed) {
  Bitmap page;
  page.width = telquin::fax::kFaxWidth;
  page.height = 2200;
  page.x_dpi = 204;
  page.y_dpi = 196;
  page.dots.assign(static_cast<size_t>(page.width) * page.height, 0);
  for (int row = 0; row < 50; ++row)
    for (int word = 0; word < 12; ++word) {
      int y0 = 100 + row * 40, x0 = 90 + word * 130;
      int length = 30 + (row * 7 + word * 13 + seed * 29) % 90;
      for (int y = y0; y < y0 + 10; ++y)
        for (int x = x0; x < x0 + length; ++x)
          page.dots[static_cast<size_t>(y) * page.width + x] = 1;
    }
  return page;
}

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void SoftwareLineCalls(benchmark::State& state, const std::string& folder,
                       const std::string& fax_file, int pages) {
  double line_seconds = 0;
  int speed = 0;
  int runs = 0;
  const double cpu_start = CpuSeconds();
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    telquin::fax::lines::SoftwareLine line("Software line", {}, [&] { return folder + "/rx.tif"; },
                                           {});
    telquin::fax::lines::SendReport call =
        telquin::fax::lines::SendOnLine(line, {"555", fax_file, "BENCH", {}});
    if (!call.outcome.success)
      state.SkipWithError(call.outcome.status.c_str());
    line_seconds += call.details.line_seconds;
    speed = call.outcome.speed;
    ++runs;
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  double cpu = CpuSeconds() - cpu_start;
  state.counters["bit_rate"] = speed;
  state.counters["line_s_per_page"] = line_seconds / runs / pages;
  state.counters["wall_ms_per_page"] = wall * 1000 / runs / pages;
  state.counters["cpu_ms_per_page"] = cpu * 1000 / runs / pages;
  state.counters["x_real_time"] = line_seconds / cpu;
}

void BM_SoftwareLinePerPage(benchmark::State& state) {
  std::string folder = TempFolder();
  int pages = static_cast<int>(state.range(0));
  telquin::bench::WriteTextPageFile(folder + "/page.tif", pages);
  std::string fax_file = folder + "/bench.fmf";
  telquin::fax::ImportPageFile(fax_file, folder + "/page.tif");
  SoftwareLineCalls(state, folder, fax_file, pages);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SoftwareLinePerPage)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

// The synthetic pages this benchmark used before: bars, not text.
void BM_SoftwareLineBarPages(benchmark::State& state) {
  std::string folder = TempFolder();
  int pages = static_cast<int>(state.range(0));
  std::vector<Bitmap> document;
  for (int i = 0; i < pages; ++i)
    document.push_back(Page(i));
  std::string fax_file = folder + "/bench.fmf";
  telquin::fax::WriteFaxFile(fax_file, document);
  SoftwareLineCalls(state, folder, fax_file, pages);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SoftwareLineBarPages)->Arg(3)->Unit(benchmark::kMillisecond);

// ImportFiles of a 3-page letter at 200 dpi (what SendFax does per job).
void BM_ImportThreePages(benchmark::State& state) {
  std::string folder = TempFolder();
  std::vector<Bitmap> pages;
  for (int i = 0; i < 3; ++i) {
    Bitmap page = Page(i);
    Bitmap letter;
    letter.width = 1700;
    letter.height = page.height;
    letter.x_dpi = letter.y_dpi = 200;
    for (int y = 0; y < page.height; ++y)
      letter.dots.insert(letter.dots.end(), page.dots.begin() + static_cast<long>(y) * page.width,
                         page.dots.begin() + static_cast<long>(y) * page.width + 1700);
    pages.push_back(std::move(letter));
  }
  telquin::fax::WriteFaxFile(folder + "/page.tif", pages);
  for (auto _ : state)
    telquin::fax::ImportPageFile(folder + "/out.fmf", folder + "/page.tif");
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ImportThreePages)->Unit(benchmark::kMillisecond);

// What GetFaxStatus does per job: every log scanned for one ID, with
// 10,000 entries in the completed log.
void BM_LogScan10000(benchmark::State& state) {
  std::string folder = TempFolder();
  setenv("TELQUIN_FAXDB", (folder + "/fax.db").c_str(), 1);
  {
    auto store = telquin::fax::OpenFaxStore(folder + "/fax.db", "bench");
    telquin::fax::QueuedFax fax;
    fax.phone = "555";
    for (int i = 0; i < 10000; ++i) {
      int64_t id = store->InsertPending(fax, 0);
      auto claimed = store->ClaimNext(1, "bench");
      telquin::fax::SendOutcome done;
      done.success = true;
      store->FinishSend(claimed->id, done);
      (void)id;
    }
  }
  auto control = telquin::CreateFaxControl(telquin::FaxControlRole::kCheck);
  for (auto _ : state) {
    int found = 0;
    for (int16_t log = 0; log <= 3; ++log) {
      control->SetLog(log);
      for (int32_t i = 0; i < control->LogEntries(); ++i)
        if (control->LogID(i) == 9999)
          found = log;
    }
    benchmark::DoNotOptimize(found);
  }
  unsetenv("TELQUIN_FAXDB");
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LogScan10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
