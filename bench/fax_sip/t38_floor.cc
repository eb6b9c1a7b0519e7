/*
 * Runs a whole fax call inside one process by handing each packet that one T.38 terminal sends
 * straight to the other. FloorT38Call creates the pair, lets SetUpEngine give one a file to send
 * and the other a file to receive, then advances both in small steps of line time. The call is
 * over when PhaseE has marked both Endings, which must outlive the terminals that hold their
 * addresses.
 */
#include "t38_floor.h"

#include <sys/resource.h>
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES 0
#include <spandsp.h>

#include <algorithm>

namespace telquin::bench {
namespace {

void PhaseE(t30_state_t* t30, void* user_data, int completion) {
  auto* ending = static_cast<Ending*>(user_data);
  t30_stats_t stats{};
  t30_get_transfer_statistics(t30, &stats);
  ending->pages = std::max(stats.pages_tx, stats.pages_rx);
  ending->completion = completion;
  // Set last, so a thread that sees ended as true also sees the final pages and completion.
  ending->ended = true;
}

int ToPeer(t38_core_state_t*, void* user_data, const uint8_t* buf, int len, int) {
  auto* peer = static_cast<t38_terminal_state_t**>(user_data);
  t38_core_rx_ifp_packet(t38_terminal_get_t38_core_state(*peer), buf, len, 0xFFFF);
  return 0;
}

}  // namespace

void SetUpEngine(t30_state_t* t30, Ending& ending, const std::string& tx, const std::string& rx) {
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

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

FloorCall FloorT38Call(const std::string& tx, const std::string& rx, int pages) {
  const double cpu = ProcessCpuSeconds();
  t38_terminal_state_t *a = nullptr, *b = nullptr;
  // Each terminal gets the address of the other's variable, so a can be created while b is still
  // null; both are set before the loop drives either.
  a = t38_terminal_init(nullptr, 1, ToPeer, &b);
  b = t38_terminal_init(nullptr, 0, ToPeer, &a);
  for (auto* terminal : {a, b}) {
    t38_set_sequence_number_handling(t38_terminal_get_t38_core_state(terminal), 0);
    t38_terminal_set_config(terminal, 0);
  }
  Ending sent, received;
  SetUpEngine(t38_terminal_get_t30_state(a), sent, tx, "");
  SetUpEngine(t38_terminal_get_t30_state(b), received, "", rx);
  long samples = 0;
  // Ten minutes of line time at most: a call that has not ended by then
  // never will.
  while (!(sent.ended && received.ended) && samples < 8000L * 600) {
    // 160 samples at 8000 a second are 20 ms, so 3000 rounds make 60 line seconds however fast
    // they run.
    t38_terminal_send_timeout(a, 160);
    t38_terminal_send_timeout(b, 160);
    samples += 160;
  }
  t38_terminal_free(a);
  t38_terminal_free(b);
  FloorCall call;
  call.line_seconds = samples / 8000.0;
  call.cpu_seconds = ProcessCpuSeconds() - cpu;
  // A call cut off by the limit keeps completion at -1, so it does not count as whole.
  call.whole = sent.completion == T30_ERR_OK && received.pages == pages;
  return call;
}

}  // namespace telquin::bench
