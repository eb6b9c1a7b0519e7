// N T.38 and M G.711 fax calls at once on one media thread, each a 3-page
// fax in real time over UDP on 127.0.0.1 (both ends in this process, so the
// CPU is that of 2 x (N + M) endpoints), beside the floor: the same faxes
// between spandsp T.38 terminals in memory, as fast as they go.
//
//   sip_media_bench [T38_CALLS [G711_CALLS [TICK_MS]]]   (default 30 10 20)
//
// Prints CPU seconds per call-second of line time and memory per call.

#include <sys/resource.h>
#include <unistd.h>
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES 0
#include <spandsp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fax_streams.h"
#include "t38_floor.h"
#include "tiff_fixture.h"

using namespace telquin::fax::sip;
using telquin::bench::Ending;
using telquin::bench::ProcessCpuSeconds;
using telquin::bench::SetUpEngine;

// The second field of statm is the resident set in pages, so it is scaled by the page size in KiB:
// with 4096-byte pages, 1000 resident pages give 4000. A file that cannot be opened or parsed
// gives 0 instead of an error.
long ResidentKiB() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
      resident = 0;
    std::fclose(statm);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Result of one RunCalls. CPU and memory are those of the whole process, so they cover both ends
// of each call.
struct Run {
  int whole_t38 = 0, whole_g711 = 0;
  double wall = 0, cpu = 0;
  long kib_per_call = 0;
};

// `t38_calls` + `g711_calls` calls at once, both ends here, on one loop.
Run RunCalls(int t38_calls, int g711_calls, int tick_ms, const std::string& tx,
             const std::filesystem::path& dir) {
  Run run;
  const int calls = t38_calls + g711_calls;
  std::vector<std::shared_ptr<FaxStream>> streams;
  std::vector<std::unique_ptr<Ending>> endings;
  // Read before the loop, sockets and streams exist, so that their memory counts towards the
  // calls.
  const long resident_before = ResidentKiB();
  MediaLoop loop{std::chrono::milliseconds(tick_ms)};
  for (int i = 0; i < calls; ++i) {
    // Port 0 lets the kernel pick a free port. Both sockets are bound before either stream is
    // built because each stream needs the other's port, and the ports are read before the sockets
    // are moved away.
    UdpSocket a = UdpSocket::Bind("127.0.0.1", 0), b = UdpSocket::Bind("127.0.0.1", 0);
    auto to_b = *Ipv4Address("127.0.0.1", b.port()), to_a = *Ipv4Address("127.0.0.1", a.port());
    std::shared_ptr<FaxStream> sender, receiver;
    // The first t38_calls indices are T.38 and the rest G.711; the tally at the end relies on the
    // same split.
    if (i < t38_calls) {
      sender = std::make_shared<T38Stream>(std::move(a), to_b, true, T38StreamSettings{});
      receiver = std::make_shared<T38Stream>(std::move(b), to_a, false, T38StreamSettings{});
    } else {
      sender = std::make_shared<G711Stream>(std::move(a), to_b, true, G711StreamSettings{});
      receiver = std::make_shared<G711Stream>(std::move(b), to_a, false, G711StreamSettings{});
    }
    // Each Ending has its own heap allocation, so its address holds while the vector grows. The
    // push order puts call i's sender at 2 * i and its receiver at 2 * i + 1.
    endings.push_back(std::make_unique<Ending>());
    SetUpEngine(sender->t30(), *endings.back(), tx, "");
    endings.push_back(std::make_unique<Ending>());
    SetUpEngine(receiver->t30(), *endings.back(), "",
                (dir / ("rx-" + std::to_string(i) + ".tif")).string());
    streams.push_back(sender);
    streams.push_back(receiver);
  }
  // Both clocks start after the setup above, which keeps building the engines out of the figures.
  const double cpu = ProcessCpuSeconds();
  const auto started = std::chrono::steady_clock::now();
  for (auto& stream : streams)
    loop.Add(stream);
  auto all_ended = [&] {
    for (auto& ending : endings)
      if (!ending->ended)
        return false;
    return true;
  };
  long resident_peak = 0;
  // Polling every 100 ms can add about that much to the wall time. The five-minute limit keeps a
  // call that never ends from hanging the run.
  while (!all_ended() && std::chrono::steady_clock::now() - started < std::chrono::minutes(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A sampled peak: a rise that comes and goes between two polls is missed.
    resident_peak = std::max(resident_peak, ResidentKiB());
  }
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.cpu = ProcessCpuSeconds() - cpu;
  run.kib_per_call = (resident_peak - resident_before) / std::max(calls, 1);
  for (auto& stream : streams)
    loop.Remove(stream.get());
  for (int i = 0; i < calls; ++i) {
    // Whole means that the sender finished without error and the receiver counted 3 pages, the
    // number main writes to the file; the page contents are not compared.
    bool whole = endings[2 * i]->completion == T30_ERR_OK && endings[2 * i + 1]->pages == 3;
    (i < t38_calls ? run.whole_t38 : run.whole_g711) += whole;
  }
  return run;
}

void Print(const char* what, int t38_calls, int g711_calls, int tick_ms, const Run& run) {
  const int calls = t38_calls + g711_calls;
  // Each tick stands for 20 ms of line time whatever its real length, so wall time is scaled: 60 s
  // at a 10 ms tick is 120 s of line time, and 40 calls make 4800 call-seconds. Every call is
  // charged the full wall time, even if it ended sooner.
  const double call_seconds = run.wall * (20.0 / tick_ms) * calls;
  std::printf(
      "%-6s %2d T.38 + %2d G.711: whole %d/%d + %d/%d, wall %5.1f s, "
      "%.5f CPU s per call-second, %ld KiB per call, ~%.0f calls per core (both ends)\n",
      what, t38_calls, g711_calls, run.whole_t38, t38_calls, run.whole_g711, g711_calls, run.wall,
      run.cpu / call_seconds, run.kib_per_call, call_seconds / std::max(run.cpu, 1e-9));
}

int main(int argc, char** argv) {
  const int t38_calls = argc > 1 ? std::atoi(argv[1]) : 30;
  const int g711_calls = argc > 2 ? std::atoi(argv[2]) : 10;
  const int tick_ms = argc > 3 ? std::atoi(argv[3]) : 20;
  // The process id keeps the folders of simultaneous runs apart.
  const auto dir =
      std::filesystem::temp_directory_path() / ("sip-media-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string tx = (dir / "out.tif").string();
  telquin::test::WritePages(
      tx,
      {telquin::test::PatternPage(1728, 1100, 0), telquin::test::PatternPage(1728, 1100, 1),
       telquin::test::PatternPage(1728, 1100, 2)},
      204, 98);

  // The floor.
  const int floor_calls = 10;
  double floor_line = 0;
  bool floor_whole = true;
  double cpu = ProcessCpuSeconds();
  // Floor calls run one after another, so their line times add up and can be divided directly into
  // the CPU time of the whole loop.
  for (int i = 0; i < floor_calls; ++i) {
    const auto call = telquin::bench::FloorT38Call(
        tx, (dir / ("floor-" + std::to_string(i) + ".tif")).string(), 3);
    floor_line += call.line_seconds;
    floor_whole = floor_whole && call.whole;
  }
  const double floor_cpu = ProcessCpuSeconds() - cpu;
  std::printf("3-page faxes, both ends of each call in this process, tick %d ms (20 = real time)\n",
              tick_ms);
  std::printf(
      "floor  T.38 terminals in memory: %.5f CPU s per call-second (%s), "
      "~%.0f calls per core\n",
      floor_cpu / floor_line, floor_whole ? "all whole" : "NOT all whole", floor_line / floor_cpu);
  // The runs follow one another in the same folder and reuse the rx-N.tif names, so the folder is
  // removed only after the last.
  Print("T.38", t38_calls, 0, tick_ms, RunCalls(t38_calls, 0, tick_ms, tx, dir));
  Print("G.711", 0, g711_calls, tick_ms, RunCalls(0, g711_calls, tick_ms, tx, dir));
  Print("mixed", t38_calls, g711_calls, tick_ms, RunCalls(t38_calls, g711_calls, tick_ms, tx, dir));
  std::filesystem::remove_all(dir);
  return 0;
}
