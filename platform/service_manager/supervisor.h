#pragma once
// The pidfile backend's supervisor: runs the server as its child, passes the
// service requests (SIGTERM, SIGINT, SIGUSR1, SIGUSR2) on, and restarts a
// server that died (killed by a signal or ended with an error code), waiting
// longer after each death, until too many deaths come too close together.
// A server that was stopped (asked to, or ending cleanly) is not restarted.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace telquin {

struct SupervisorOptions {
  std::vector<std::string> argv;  // the server program (absolute path) and its arguments
  // Exit codes of a server that must not be started again (it refused to run).
  std::vector<int> final_exit_codes;
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{60000};
  // More than `burst` deaths within `window`: the supervisor gives up.
  int burst = 5;
  std::chrono::milliseconds window{std::chrono::minutes(10)};
  // How long a restarted server may take to say it is ready (sd_notify)
  // before its restart is told anyway.
  std::chrono::milliseconds ready_limit{30000};
  // Where the server's status line (sd_notify STATUS=) is kept while it
  // runs, for the service manager to show; "" for nowhere.
  std::string status_file;
};

// The variable through which the pidfile service manager names the
// supervisor's status file.
inline constexpr char kSupervisorStatusFileVariable[] = "TELQUIN_SERVICE_STATUS_FILE";

// What the supervisor has to say: a restart (told once the restarted server
// is ready, so the note lands in the log that server has just started) and
// giving up. `event` only tells what happened; the text is complete.
struct SupervisorNote {
  enum Event { kRestarted, kGaveUp, kCannotRun } event;
  std::string text;
};
using SupervisorNoteSink = std::function<void(const SupervisorNote&)>;

// How a child's wait status reads in a note: "exit code 3", "signal 9 (Killed)".
std::string DescribeWaitStatus(int status);
// Whether that status is a death worth a restart (not a stop).
bool DiedOfFailure(int status);

// Runs until the server is stopped (0), or cannot be run or died too often
// (1). Blocks the signals it handles in the calling thread.
int Supervise(const SupervisorOptions& options, const SupervisorNoteSink& note);

}  // namespace telquin
