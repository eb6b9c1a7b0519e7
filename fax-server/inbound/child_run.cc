#include "child_run.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "app_error.h"

extern char** environ;

namespace telquin::inbound {
namespace {

constexpr size_t kOutputTail = 400;

// The monitor is a fork of a process with threads: from here to exec or
// _exit only async-signal-safe calls.
void WriteNumber(int fd, const char* word, long number) {
  char text[64];
  size_t n = 0;
  for (const char* w = word; *w != '\0'; ++w)
    text[n++] = *w;
  text[n++] = ' ';
  char digits[24];
  size_t d = 0;
  bool negative = number < 0;
  unsigned long value = negative ? static_cast<unsigned long>(-number) : number;
  do {
    digits[d++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (negative)
    text[n++] = '-';
  while (d > 0)
    text[n++] = digits[--d];
  text[n++] = '\n';
  ssize_t ignored = write(fd, text, n);
  (void)ignored;
}

long NowMs() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

[[noreturn]] void RunMonitor(const char* status_tmp, const char* status_path, int output_fd,
                             int lock_fd, char* const* argv, char* const* envp, bool search,
                             int timeout_seconds) {
  // The monitor may outlive the server: it keeps none of the server's files
  // open (an instance lock held on would keep the next server out).
  const int high_lock = fcntl(lock_fd, F_DUPFD, 10);
  const int high_output = fcntl(output_fd, F_DUPFD, 10);
  dup2(high_lock, 3);
  dup2(high_output, 4);
  lock_fd = 3;
  output_fd = 4;
  close_range(5, ~0U, 0);
  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0)
    _exit(120);
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0)
      dup2(null_fd, 0);
    dup2(output_fd, 1);
    dup2(output_fd, 2);
    close(lock_fd);
    close(output_fd);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (search)
      execvpe(argv[0], argv, envp);
    else
      execve(argv[0], argv, envp);
    int error = errno;
    ssize_t ignored = write(exec_pipe[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  close(exec_pipe[1]);
  const char* word = "exit";
  long code = 0;
  if (child < 0) {
    word = "notstarted";
    code = errno;
  } else {
    int exec_error = 0;
    if (read(exec_pipe[0], &exec_error, sizeof exec_error) == sizeof exec_error) {
      waitpid(child, nullptr, 0);
      word = "notstarted";
      code = exec_error;
    } else {
      const long deadline = NowMs() + timeout_seconds * 1000L;
      long pause_ms = 1;
      int status = 0;
      for (;;) {
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
          break;
        if (done < 0 && errno != EINTR)
          break;
        if (NowMs() >= deadline) {
          kill(-child, SIGKILL);
          kill(child, SIGKILL);
          while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
          }
          word = "timeout";
          code = timeout_seconds;
          break;
        }
        struct timespec pause {
          0, pause_ms * 1000000L
        };
        nanosleep(&pause, nullptr);
        if (pause_ms < 50)
          pause_ms *= 2;
      }
      if (word[0] == 'e') {
        if (WIFSIGNALED(status)) {
          word = "signal";
          code = WTERMSIG(status);
        } else {
          code = WEXITSTATUS(status);
        }
      }
    }
  }
  int fd = open(status_tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    WriteNumber(fd, word, code);
    fsync(fd);
    close(fd);
    rename(status_tmp, status_path);
  }
  _exit(0);
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

std::string ChildOutcome::Describe() const {
  std::string text;
  switch (kind) {
    case kExited:
      text = "exit status " + std::to_string(code);
      break;
    case kSignalled:
      text = "killed by signal " + std::to_string(code);
      break;
    case kTimedOut:
      text = "killed at its time bound of " + std::to_string(code) + " seconds";
      break;
    case kNotStarted:
      text = std::string("could not be started: ") + strerror(code);
      break;
    case kLost:
      text = "its outcome was lost (the machine or its monitor stopped while it ran)";
      break;
  }
  std::string tail = output;
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' '))
    tail.pop_back();
  if (!tail.empty())
    text += ": " + tail;
  return text;
}

pid_t StartMonitored(const std::string& work, const std::vector<std::string>& argv,
                     const std::vector<std::string>& environment, int timeout_seconds) {
  if (argv.empty())
    throw AppError(kInvalidProcedureCall, "no program to run");
  const std::string lock_path = work + "/lock";
  const std::string status_path = work + "/status";
  const std::string status_tmp = work + "/status.tmp";
  const std::string output_path = work + "/output";
  unlink(status_path.c_str());
  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0 || flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (lock_fd >= 0)
      close(lock_fd);
    throw AppError(kPathFileAccessError,
                   "cannot lock " + lock_path + " for " + argv[0] + ": " + strerror(error));
  }
  int output_fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (output_fd < 0) {
    const int error = errno;
    close(lock_fd);
    throw AppError(kPathFileAccessError, "cannot create " + output_path + ": " + strerror(error));
  }
  // Everything the monitor needs is made before it is forked.
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string& extra : environment)
      replaced =
          replaced || entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
    if (!replaced)
      env_strings.push_back(entry);
  }
  for (const std::string& extra : environment)
    env_strings.push_back(extra);
  std::vector<char*> env;
  for (std::string& entry : env_strings)
    env.push_back(entry.data());
  env.push_back(nullptr);
  const bool search = argv[0].find('/') == std::string::npos;

  const pid_t monitor = fork();
  if (monitor == 0)
    RunMonitor(status_tmp.c_str(), status_path.c_str(), output_fd, lock_fd, args.data(), env.data(),
               search, timeout_seconds);
  const int error = errno;
  close(output_fd);
  close(lock_fd);  // the monitor's copy holds the lock from here on
  if (monitor < 0)
    throw AppError(kPathFileAccessError, "cannot start " + argv[0] + ": " + strerror(error));
  return monitor;
}

std::optional<ChildOutcome> CheckMonitored(const std::string& work) {
  const std::string status = ReadFile(work + "/status");
  auto output_tail = [&] {
    std::string output = ReadFile(work + "/output");
    return output.size() > kOutputTail ? output.substr(output.size() - kOutputTail) : output;
  };
  if (!status.empty()) {
    ChildOutcome outcome;
    const size_t blank = status.find(' ');
    const std::string word = status.substr(0, blank);
    outcome.code = blank == std::string::npos ? 0 : std::atoi(status.c_str() + blank + 1);
    outcome.kind = word == "exit"         ? ChildOutcome::kExited
                   : word == "signal"     ? ChildOutcome::kSignalled
                   : word == "timeout"    ? ChildOutcome::kTimedOut
                   : word == "notstarted" ? ChildOutcome::kNotStarted
                                          : ChildOutcome::kLost;
    outcome.output = output_tail();
    return outcome;
  }
  const std::string lock_path = work + "/lock";
  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  if (lock_fd < 0) {
    ChildOutcome never;
    never.kind = ChildOutcome::kNotStarted;
    return never;
  }
  const bool free = flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
  close(lock_fd);
  if (!free)
    return std::nullopt;  // the monitor still runs
  // The monitor writes its status before it lets the lock go; look once
  // more, for a monitor that ended between the two reads.
  if (access((work + "/status").c_str(), F_OK) == 0)
    return CheckMonitored(work);
  ChildOutcome lost;
  lost.kind = ChildOutcome::kLost;
  lost.output = output_tail();
  return lost;
}

void ReapMonitors(std::vector<pid_t>& monitors) {
  for (size_t i = 0; i < monitors.size();) {
    if (waitpid(monitors[i], nullptr, WNOHANG) != 0) {
      monitors[i] = monitors.back();
      monitors.pop_back();
    } else {
      ++i;
    }
  }
}

}  // namespace telquin::inbound
