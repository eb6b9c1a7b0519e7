#pragma once
// Programs run for a delivery (Postvane, lp, an administrator's program):
// never through a shell, with a time bound, and watched by a small monitor
// process of their own that outlives the server. The monitor holds a lock
// on <work>/lock while the program runs, kills the program's process group
// at the bound, and leaves the outcome in <work>/status (written by rename)
// so a server that restarts after a crash still learns how the run ended.
// The program's output goes to <work>/output.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace telquin::inbound {

struct ChildOutcome {
  enum Kind { kExited, kSignalled, kTimedOut, kNotStarted, kLost } kind = kLost;
  int code = 0;        // exit status, signal number or errno
  std::string output;  // the end of what it wrote
  std::string Describe() const;
};

// Starts argv[0] (looked up on PATH when it has no "/") in the folder
// `work` (created before), with extra environment entries "NAME=value";
// returns the monitor's process ID. Throws AppError when it cannot start.
pid_t StartMonitored(const std::string& work, const std::vector<std::string>& argv,
                     const std::vector<std::string>& environment, int timeout_seconds);

// nullopt while the program runs; its outcome once it ended. kLost: the
// monitor ended without a word (killed itself, or the machine restarted);
// kNotStarted with code 0: nothing was ever started in `work`.
std::optional<ChildOutcome> CheckMonitored(const std::string& work);

// Reaps monitors of this process that have ended (no zombies).
void ReapMonitors(std::vector<pid_t>& monitors);

}  // namespace telquin::inbound
