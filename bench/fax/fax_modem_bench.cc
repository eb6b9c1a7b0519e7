// What a call through a Class 1 fax modem costs the server: host CPU time of
// the T.30 side against the call's wall time, one letter page, against the
// T.31 modem emulator on a pseudo-terminal (the emulator's own audio work
// runs on its thread and is not counted).
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTELQUIN_BENCH=ON
//   cmake --build build-bench --target fax_modem_bench && build-bench/bin/fax_modem_bench
//
// A call is real time (about 25 s), so each case runs once.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "emulated_modem.h"
#include "fax_image.h"
#include "lines/call_driver.h"
#include "lines/class1_line.h"

namespace {

using telquin::fax::Bitmap;

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A letter page at fine resolution with text-like bars.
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

void BM_Class1CallOnePage(benchmark::State& state) {
  std::string folder =
      (std::filesystem::temp_directory_path() / "telquin-modem-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr)
    abort();
  std::string fax_file = folder + "/page.fmf";
  telquin::fax::WriteFaxFile(fax_file, {Page()});
  double cpu = 0, wall = 0;
  int speed = 0;
  for (auto _ : state) {
    telquin::test::EmulatedModem modem(telquin::test::EmulatedModem::Dial::kFaxAnswers,
                                       folder + "/rx.tif");
    telquin::fax::lines::Class1Settings settings;
    settings.port_path = modem.path();
    settings.port_name = "bench modem";
    telquin::fax::lines::Class1Line line(settings);
    double cpu_before = ThreadCpuSeconds();
    auto started = std::chrono::steady_clock::now();
    telquin::fax::SendOutcome outcome =
        telquin::fax::lines::SendOnLine(line, {"5550199", fax_file, "BENCH", {}}).outcome;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    cpu += ThreadCpuSeconds() - cpu_before;
    if (!outcome.success)
      state.SkipWithError(outcome.status.c_str());
    speed = outcome.speed;
  }
  state.counters["bit_rate"] = speed;
  state.counters["call_wall_s"] = wall;
  state.counters["host_cpu_ms"] = cpu * 1000;
  state.counters["host_cpu_percent"] = wall > 0 ? cpu * 100 / wall : 0;
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_Class1CallOnePage)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
