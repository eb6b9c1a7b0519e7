#pragma once
// The floor of a fax call's cost: two spandsp T.38 terminals joined in
// memory, one sending a fax file and one receiving it, run as fast as they
// go (no sockets, no clock, no server around them).

#include <atomic>
#include <string>

struct t30_state_s;

namespace telquin::bench {

// How one end of a call ended; set on the thread that runs its engine.
struct Ending {
  std::atomic<bool> ended{false};
  std::atomic<int> completion{-1};  // T30_ERR_...
  std::atomic<int> pages{0};        // sent or received
};

// Sets up an engine as the servers do (error correction on, every coding)
// to send `tx`, or to receive into `rx` when `tx` is empty; `ending` hears
// how it ended.
void SetUpEngine(t30_state_s* t30, Ending& ending, const std::string& tx, const std::string& rx);

struct FloorCall {
  double line_seconds = 0;  // line time the call took
  double cpu_seconds = 0;   // of this process
  bool whole = false;       // the sender ended well and every page arrived
};

// Sends `tx` (a TIFF fax file of `pages` pages) to `rx`.
FloorCall FloorT38Call(const std::string& tx, const std::string& rx, int pages);

// CPU seconds (user and system) this process has used.
double ProcessCpuSeconds();

}  // namespace telquin::bench
