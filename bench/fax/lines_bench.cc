// 100 one-page faxes through the queue runner over 1 and over 4 paced
// software lines. A paced line waits out its line time (divided by the
// pace), as a modem does, so the figure shows how well the runner keeps
// every line busy; the floor for 4 lines is a quarter of the 1-line time.
//
//   cmake --build build-bench --target lines_bench && build-bench/bin/lines_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fax_control.h"
#include "fax_image.h"

namespace {

constexpr int kFaxes = 100;
constexpr const char* kPace = "pace=20";

using telquin::fax::Bitmap;

// A letter page at fax resolution with text-like bars.
Bitmap Page() {
  Bitmap page;
  page.width = telquin::fax::kFaxWidth;
  page.height = 2200;
  page.x_dpi = 204;
  page.y_dpi = 196;
  page.dots.assign(static_cast<size_t>(page.width) * page.height, 0);
  for (int row = 0; row < 50; ++row)
    for (int word = 0; word < 12; ++word) {
      int y0 = 100 + row * 40, x0 = 90 + word * 130;
      int length = 30 + (row * 7 + word * 13) % 90;
      for (int y = y0; y < y0 + 10; ++y)
        for (int x = x0; x < x0 + length; ++x)
          page.dots[static_cast<size_t>(y) * page.width + x] = 1;
    }
  return page;
}

void BM_OnePageFaxesOverPacedLines(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  double line_seconds_per_fax = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string folder =
        (std::filesystem::temp_directory_path() / "telquin-lines-bench-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr)
      abort();
    setenv("TELQUIN_FAXDB", (folder + "/fax.db").c_str(), 1);
    telquin::SetSoftwareLines(std::vector<std::string>(static_cast<size_t>(lines), kPace));
    telquin::fax::WriteFaxFile(folder + "/page.fmf", {Page()});
    auto sender = telquin::CreateFaxControl(telquin::FaxControlRole::kSend);
    sender->SetFaxNumber("555");
    sender->SetFaxFiles(folder + "/page.fmf");
    for (int i = 0; i < kFaxes; ++i)
      sender->SendFax();
    auto checker = telquin::CreateFaxControl(telquin::FaxControlRole::kCheck);
    state.ResumeTiming();

    sender->StartQueueRunner();
    checker->SetLog(telquin::kFaxLogCompleted);
    while (checker->LogEntries() < kFaxes)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));

    state.PauseTiming();
    double total = 0;
    for (int32_t i = 0; i < kFaxes; ++i)
      total += std::stod(checker->LogRow(i)[12]);  // line seconds of the call
    line_seconds_per_fax = total / kFaxes;
    sender.reset();
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
  }
  state.counters["lines"] = lines;
  state.counters["line_s_per_fax"] = line_seconds_per_fax;
  state.SetItemsProcessed(state.iterations() * kFaxes);
}
BENCHMARK(BM_OnePageFaxesOverPacedLines)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
