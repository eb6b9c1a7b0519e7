/*
 * Keeps one child process running from a poll loop and turns its end into a return value of 0 or
 * 1. Supervise blocks its signals and reads them from a signalfd, so signals, readiness datagrams
 * and deadlines are handled in turn in one place, without signal handlers. Each turn waits, drains
 * the notify socket, acts on signals, reaps children and then starts a restart that is due.
 * StartServer gives each new child the caller's original signal mask. The child's pid, the recent
 * death times and the restart note not yet told are locals of Supervise that carry over between
 * turns.
 */
#include "supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>

#include "process.h"

extern char** environ;

namespace telquin {
namespace {

using Clock = std::chrono::steady_clock;
using service_internal::ErrnoText;

// The same list is used for blocking, for the signalfd and for the reset in the child, so the
// three cannot drift apart.
const int kHandledSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD};

// Nothing is rounded off: 4000 ms reads "4 s", while 1500 ms stays "1500 ms".
std::string Seconds(std::chrono::milliseconds delay) {
  long long ms = delay.count();
  if (ms % 1000 == 0)
    return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// The readiness socket the server's sd_notify reaches: abstract, so nothing
// is left on disk.
class NotifySocket {
 public:
  // A failed socket or bind leaves fd_ at -1, which name() and Supervise both take to mean that
  // there is no socket.
  NotifySocket() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
      return;
    name_ = "@telquin-supervise/" + std::to_string(getpid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract address starts with a NUL byte, which the '@' only stands for in NOTIFY_SOCKET.
    // The zeroed address supplies that byte, so the copy skips one character on both sides. The
    // length given to bind still counts it, since abstract names have no terminator and end where
    // the length says.
    std::memcpy(address.sun_path + 1, name_.c_str() + 1, name_.size() - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size())) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0)
      close(fd_);
  }
  int fd() const { return fd_; }
  // "" when there is none: the restart is then told after ready_limit.
  std::string name() const { return fd_ >= 0 ? name_ : ""; }
  // Whether the datagrams waiting say READY=1, and the last STATUS= line
  // among them (into *status). Anyone may send one; a false one only tells
  // a restart a little early or shows a wrong status line.
  bool DrainSaysReady(std::optional<std::string>* status) {
    bool ready = false;
    char buffer[4096];
    ssize_t got;
    // Goes on until the non-blocking socket has nothing left. An empty datagram returns 0 and must
    // not end the loop.
    while ((got = recv(fd_, buffer, sizeof buffer, 0)) >= 0) {
      std::string text(buffer, static_cast<size_t>(got));
      // The added newlines make this match whole lines only, so "READY=10" does not count.
      if (("\n" + text + "\n").find("\nREADY=1\n") != std::string::npos)
        ready = true;
      // The added newline shifts positions by one, so `at` is where STATUS= begins in text: for
      // "READY=1\nSTATUS=ok" it is 8, and the value starts at 8 + 7 = 15.
      size_t at = ("\n" + text).find("\nSTATUS=");
      if (at != std::string::npos) {
        std::string line = text.substr(at + 7);
        *status = line.substr(0, line.find('\n'));
      }
    }
    return ready;
  }

 private:
  int fd_ = -1;
  std::string name_;
};

// Starts the server; the exec's own failure comes back through a pipe.
pid_t StartServer(const SupervisorOptions& options, const std::string& notify_socket,
                  const sigset_t& original_mask, int* exec_error) {
  *exec_error = 0;
  // An inherited NOTIFY_SOCKET is dropped, so the server does not report to whoever started the
  // supervisor. These lists are built before the fork, which leaves the child only plain system
  // calls to make before its exec.
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (!std::string(*entry).starts_with("NOTIFY_SOCKET="))
      env.push_back(*entry);
  if (!notify_socket.empty())
    env.push_back("NOTIFY_SOCKET=" + notify_socket);
  std::vector<char*> env_pointers;
  for (std::string& pair : env)
    env_pointers.push_back(pair.data());
  env_pointers.push_back(nullptr);
  std::vector<std::string> argv = options.argv;
  std::vector<char*> argv_pointers;
  for (std::string& arg : argv)
    argv_pointers.push_back(arg.data());
  argv_pointers.push_back(nullptr);

  int report[2];
  // Close-on-exec is what signals success: a working execve closes the child's write end and the
  // parent reads end of file, while a failed one sends its errno through.
  if (pipe2(report, O_CLOEXEC) != 0) {
    *exec_error = errno;
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    *exec_error = errno;
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (pid == 0) {
    close(report[0]);
    for (int signal : kHandledSignals)
      ::signal(signal, SIG_DFL);
    // A signal mask survives execve. Without this the server would start with SIGTERM and the
    // others blocked.
    sigprocmask(SIG_SETMASK, &original_mask, nullptr);
    execve(argv_pointers[0], argv_pointers.data(), env_pointers.data());
    int error = errno;
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  // The parent's own write end has to be closed first, or the read below would never see end of
  // file.
  close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == sizeof error) {
    // Reaps the child that could not exec, so it does not stay behind as a zombie.
    waitpid(pid, nullptr, 0);
    *exec_error = error;
    return -1;
  }
  return pid;
}

// Written whole (temporary file, then rename): a reader never sees half.
void KeepStatus(const std::string& path, const std::string& text) {
  if (path.empty())
    return;
  const std::string temporary = path + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return;  // a status nobody can show is no reason to stop supervising
  const std::string line = text + "\n";
  // A short write counts as a failure: the temporary file is removed and the previous status stays
  // in place.
  const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  if (!written || rename(temporary.c_str(), path.c_str()) != 0)
    unlink(temporary.c_str());
}

void RemoveStatus(const std::string& path) {
  if (!path.empty())
    unlink(path.c_str());
}

}  // namespace

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status))
    return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  return "wait status " + std::to_string(status);
}

bool DiedOfFailure(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status) != 0;
  if (WIFSIGNALED(status)) {
    // The requests that end a service the ordinary way.
    int signal = WTERMSIG(status);
    return signal != SIGTERM && signal != SIGINT && signal != SIGHUP && signal != SIGPIPE;
  }
  return false;
}

int Supervise(const SupervisorOptions& options, const SupervisorNoteSink& note) {
  const std::string program = options.argv.empty() ? "" : options.argv[0];
  sigset_t handled, original_mask;
  sigemptyset(&handled);
  for (int signal : kHandledSignals)
    sigaddset(&handled, signal);
  // Blocking comes before the signalfd and the first fork. An unblocked SIGTERM would end the
  // supervisor by its default action instead of queueing for the descriptor.
  sigprocmask(SIG_BLOCK, &handled, &original_mask);
  int signal_fd = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) {
    note({SupervisorNote::kCannotRun, "The supervisor cannot watch its signals: " +
                                          ErrnoText(errno) + "; " + program + " is not started"});
    return 1;
  }
  NotifySocket notify;

  int exec_error = 0;
  pid_t child = StartServer(options, notify.name(), original_mask, &exec_error);
  if (child < 0) {
    note({SupervisorNote::kCannotRun,
          "The supervisor cannot start " + program + ": " + ErrnoText(exec_error)});
    close(signal_fd);
    return 1;
  }

  bool stopping = false;
  std::deque<Clock::time_point> deaths;
  // GCC 12 at -O3 takes optional<time_point> for uninitialised: plain flags.
  bool restart_pending = false;
  Clock::time_point restart_at{};
  std::chrono::milliseconds restart_delay{0};
  std::string last_death;
  // A restart waiting to be told, and until when to wait for readiness.
  std::optional<std::string> untold;
  Clock::time_point tell_by;
  int result = -1;

  while (result < 0) {
    auto now = Clock::now();
    bool wake = false;
    Clock::time_point next{};
    if (restart_pending) {
      wake = true;
      next = restart_at;
    }
    if (untold && (!wake || tell_by < next)) {
      wake = true;
      next = tell_by;
    }
    int timeout = -1;
    // The cast drops fractions of a millisecond, so one is added: with 2.4 ms left poll waits 3 ms
    // instead of waking early and spinning. A deadline already past must give 0, because a
    // negative timeout waits without end.
    if (wake)
      timeout = static_cast<int>(std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1));
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {notify.fd(), POLLIN, 0}};
    int ready = poll(fds, notify.fd() >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno != EINTR)
      break;
    now = Clock::now();

    std::optional<std::string> told_status;
    // The drain is tested before `untold`, so datagrams are read even when no restart waits to be
    // told. Left unread, they would make the next poll return at once.
    if (notify.fd() >= 0 && (fds[1].revents & POLLIN) != 0 && notify.DrainSaysReady(&told_status) &&
        untold) {
      note({SupervisorNote::kRestarted, *untold});
      untold.reset();
    }
    if (told_status)
      KeepStatus(options.status_file, *told_status);
    if (untold && now >= tell_by) {
      note({SupervisorNote::kRestarted, *untold});
      untold.reset();
    }

    signalfd_siginfo info;
    while (read(signal_fd, &info, sizeof info) == sizeof info) {
      int signal = static_cast<int>(info.ssi_signo);
      if (signal == SIGTERM || signal == SIGINT || signal == SIGHUP) {
        stopping = true;
        // All three stop requests reach the server as SIGTERM. Without a child, as while a restart
        // is pending, there is no end to wait for and the loop finishes.
        if (child > 0)
          kill(child, SIGTERM);
        else
          result = 0;
      } else if (signal == SIGUSR1 || signal == SIGUSR2) {
        if (child > 0)
          kill(child, signal);
      }
    }

    int status = 0;
    pid_t ended;
    // Runs on each turn rather than on SIGCHLD alone, because several pending SIGCHLD merge into
    // one. Other children are reaped too, but skipped.
    while (child > 0 && (ended = waitpid(-1, &status, WNOHANG)) > 0) {
      if (ended != child)
        continue;
      child = -1;
      RemoveStatus(options.status_file);
      // A requested stop outweighs the way the server ended: a crash during shutdown still gives
      // 0.
      if (stopping || !DiedOfFailure(status)) {
        result = 0;
        break;
      }
      // It said why in its own log; starting it again would only say it again.
      if (WIFEXITED(status) &&
          std::find(options.final_exit_codes.begin(), options.final_exit_codes.end(),
                    WEXITSTATUS(status)) != options.final_exit_codes.end()) {
        result = 1;
        break;
      }
      last_death = DescribeWaitStatus(status);
      deaths.push_back(now);
      // Only deaths inside the window count. With the defaults, the sixth within ten minutes gives
      // up.
      while (!deaths.empty() && now - deaths.front() > options.window)
        deaths.pop_front();
      const int count = static_cast<int>(deaths.size());
      if (count > options.burst) {
        note({SupervisorNote::kGaveUp, program + " ended unexpectedly " + std::to_string(count) +
                                           " times within " + Seconds(options.window) +
                                           " (last: " + last_death +
                                           "); its supervisor does not restart it again"});
        result = 1;
        break;
      }
      // Doubles once for each earlier death in the window: with the defaults 1 s, 2 s, 4 s, 8 s,
      // 16 s. The loop stops at max_delay, so a large burst cannot overflow the value, and the min
      // below cuts the last doubling, such as 64 s to 60 s.
      restart_delay = options.first_delay;
      for (int i = 1; i < count && restart_delay < options.max_delay; ++i)
        restart_delay *= 2;
      restart_delay = std::min(restart_delay, options.max_delay);
      restart_at = now + restart_delay;
      restart_pending = true;
      // The server died before its restart was told, so that note is dropped and the next restart
      // writes its own.
      untold.reset();
    }

    if (result < 0 && restart_pending && !stopping && Clock::now() >= restart_at) {
      restart_pending = false;
      child = StartServer(options, notify.name(), original_mask, &exec_error);
      if (child < 0) {
        note({SupervisorNote::kCannotRun,
              "The supervisor cannot restart " + program + ": " + ErrnoText(exec_error)});
        result = 1;
        break;
      }
      untold = "Telquin Service restarted by its supervisor after " + Seconds(restart_delay) +
               ": " + program + " had ended unexpectedly (" + last_death + ")";
      tell_by = Clock::now() + options.ready_limit;
    }
    if (result < 0 && stopping && child < 0)
      result = 0;
  }
  close(signal_fd);
  sigprocmask(SIG_SETMASK, &original_mask, nullptr);
  return result < 0 ? 1 : result;
}

}  // namespace telquin
