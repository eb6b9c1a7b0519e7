#pragma once
// The process work of the service manager: running a command from an
// argument vector, spawning a detached daemon, and looking at a running
// process through /proc. No shell is involved anywhere.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace telquin::service_internal {

struct CommandResult {
  int spawn_error = 0;     // errno when the program could not be run at all
  bool timed_out = false;  // killed after the time limit
  int exit_code = -1;      // -1 when it did not exit normally
  std::string out;
  std::string err;
  bool ok() const { return spawn_error == 0 && !timed_out && exit_code == 0; }
  // "exit code 1: <stderr>" or the spawn/timeout failure, for messages.
  std::string Describe() const;
};

// Runs argv[0] (looked up in PATH when it holds no "/") with stdin from
// /dev/null, capturing stdout and stderr. Kills it after `limit`.
CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

struct DetachedSpawn {
  std::string program;            // absolute path, run with execve
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // the complete environment
  bool switch_user = false;       // drop to uid/gid/groups before exec
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct SpawnResult {
  pid_t pid = -1;
  int error = 0;     // errno of the failed step
  std::string step;  // which step failed ("fork", "setuid", "exec" ...)
};

// Starts the program as a daemon: own session, double fork (its parent is
// then init, not us), stdio on /dev/null, working folder "/", umask 007,
// default signal handling, no inherited descriptors. Returns once the
// program has been exec'd or has failed to be.
SpawnResult SpawnDetached(const DetachedSpawn& spawn);

struct ProcessStat {
  char state = '?';              // R, S, D, Z, T ...
  unsigned long long start = 0;  // start time in clock ticks after boot
};

// /proc/<pid>/stat; nullopt when there is no such process.
std::optional<ProcessStat> ReadProcessStat(pid_t pid);

// Whether <pid> runs `program`: /proc/<pid>/exe names the same file, or,
// when that link can't be read (another user's process), argv[0] is the path.
bool ProcessRunsProgram(pid_t pid, const std::string& program);

// Errno as text ("No such file or directory").
std::string ErrnoText(int error);

}  // namespace telquin::service_internal
