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
#include "tiff_fixture.h"

using namespace telquin::fax::sip;

namespace {

struct Ending {
  std::atomic<bool> ended{false};
  std::atomic<int> completion{-1};
  std::atomic<int> pages{0};
};

void PhaseE(t30_state_t* t30, void* user_data, int completion) {
  auto* ending = static_cast<Ending*>(user_data);
  t30_stats_t stats{};
  t30_get_transfer_statistics(t30, &stats);
  ending->pages = std::max(stats.pages_tx, stats.pages_rx);
  ending->completion = completion;
  ending->ended = true;
}

void SetUp(t30_state_t* t30, Ending& ending, const std::string& tx, const std::string& rx) {
  t30_set_ecm_capability(t30, 1);
  t30_set_supported_compressions(t30, T30_SUPPORT_T4_1D_COMPRESSION |
                                          T30_SUPPORT_T4_2D_COMPRESSION |
                                          T30_SUPPORT_T6_COMPRESSION);
  t30_set_phase_e_handler(t30, PhaseE, &ending);
  if (!tx.empty())
    t30_set_tx_file(t30, tx.c_str(), -1, -1);
  else
    t30_set_rx_file(t30, rx.c_str(), -1);
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct MemoryPair {
  t38_terminal_state_t* a = nullptr;
  t38_terminal_state_t* b = nullptr;
};

int ToPeer(t38_core_state_t*, void* user_data, const uint8_t* buf, int len, int) {
  auto* peer = static_cast<t38_terminal_state_t**>(user_data);
  t38_core_rx_ifp_packet(t38_terminal_get_t38_core_state(*peer), buf, len, 0xFFFF);
  return 0;
}

// The floor: one call between two T.38 terminals in memory.
double FloorLineSeconds(const std::string& tx, const std::string& rx, bool& whole) {
  t38_terminal_state_t *a = nullptr, *b = nullptr;
  a = t38_terminal_init(nullptr, 1, ToPeer, &b);
  b = t38_terminal_init(nullptr, 0, ToPeer, &a);
  for (auto* terminal : {a, b}) {
    t38_set_sequence_number_handling(t38_terminal_get_t38_core_state(terminal), 0);
    t38_terminal_set_config(terminal, 0);
  }
  Ending sent, received;
  SetUp(t38_terminal_get_t30_state(a), sent, tx, "");
  SetUp(t38_terminal_get_t30_state(b), received, "", rx);
  long samples = 0;
  while (!(sent.ended && received.ended) && samples < 8000L * 600) {
    t38_terminal_send_timeout(a, 160);
    t38_terminal_send_timeout(b, 160);
    samples += 160;
  }
  whole = sent.completion == T30_ERR_OK && received.pages == 3;
  t38_terminal_free(a);
  t38_terminal_free(b);
  return samples / 8000.0;
}

}  // namespace

long ResidentKiB() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
      resident = 0;
    std::fclose(statm);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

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
  const long resident_before = ResidentKiB();
  MediaLoop loop{std::chrono::milliseconds(tick_ms)};
  for (int i = 0; i < calls; ++i) {
    UdpSocket a = UdpSocket::Bind("127.0.0.1", 0), b = UdpSocket::Bind("127.0.0.1", 0);
    auto to_b = *Ipv4Address("127.0.0.1", b.port()), to_a = *Ipv4Address("127.0.0.1", a.port());
    std::shared_ptr<FaxStream> sender, receiver;
    if (i < t38_calls) {
      sender = std::make_shared<T38Stream>(std::move(a), to_b, true, T38StreamSettings{});
      receiver = std::make_shared<T38Stream>(std::move(b), to_a, false, T38StreamSettings{});
    } else {
      sender = std::make_shared<G711Stream>(std::move(a), to_b, true, G711StreamSettings{});
      receiver = std::make_shared<G711Stream>(std::move(b), to_a, false, G711StreamSettings{});
    }
    endings.push_back(std::make_unique<Ending>());
    SetUp(sender->t30(), *endings.back(), tx, "");
    endings.push_back(std::make_unique<Ending>());
    SetUp(receiver->t30(), *endings.back(), "",
          (dir / ("rx-" + std::to_string(i) + ".tif")).string());
    streams.push_back(sender);
    streams.push_back(receiver);
  }
  const double cpu = CpuSeconds();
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
  while (!all_ended() && std::chrono::steady_clock::now() - started < std::chrono::minutes(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    resident_peak = std::max(resident_peak, ResidentKiB());
  }
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.cpu = CpuSeconds() - cpu;
  run.kib_per_call = (resident_peak - resident_before) / std::max(calls, 1);
  for (auto& stream : streams)
    loop.Remove(stream.get());
  for (int i = 0; i < calls; ++i) {
    bool whole = endings[2 * i]->completion == T30_ERR_OK && endings[2 * i + 1]->pages == 3;
    (i < t38_calls ? run.whole_t38 : run.whole_g711) += whole;
  }
  return run;
}

void Print(const char* what, int t38_calls, int g711_calls, int tick_ms, const Run& run) {
  const int calls = t38_calls + g711_calls;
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
  double cpu = CpuSeconds();
  for (int i = 0; i < floor_calls; ++i) {
    bool whole = false;
    floor_line +=
        FloorLineSeconds(tx, (dir / ("floor-" + std::to_string(i) + ".tif")).string(), whole);
    floor_whole = floor_whole && whole;
  }
  const double floor_cpu = CpuSeconds() - cpu;
  std::printf("3-page faxes, both ends of each call in this process, tick %d ms (20 = real time)\n",
              tick_ms);
  std::printf(
      "floor  T.38 terminals in memory: %.5f CPU s per call-second (%s), "
      "~%.0f calls per core\n",
      floor_cpu / floor_line, floor_whole ? "all whole" : "NOT all whole", floor_line / floor_cpu);
  Print("T.38", t38_calls, 0, tick_ms, RunCalls(t38_calls, 0, tick_ms, tx, dir));
  Print("G.711", 0, g711_calls, tick_ms, RunCalls(0, g711_calls, tick_ms, tx, dir));
  Print("mixed", t38_calls, g711_calls, tick_ms, RunCalls(t38_calls, g711_calls, tick_ms, tx, dir));
  std::filesystem::remove_all(dir);
  return 0;
}
