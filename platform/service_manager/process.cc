/*
 * Runs programs without a shell and identifies running ones through /proc. RunCommand forks one
 * child, collects its two output streams through pipes until they end or the deadline passes, then
 * reaps it. SpawnDetached forks twice and learns the outcome from small fixed-size messages on a
 * pipe that closes by itself when exec succeeds. Both build their argument arrays before fork,
 * since the child must not allocate memory. ReadProcessStat and ProcessRunsProgram share no state
 * with the spawning code, so they work on a pid from elsewhere too.
 */
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace telquin::service_internal {
namespace {

// Retries a system call interrupted by a signal; the one place for EINTR.
template <typename Call>
auto Retry(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// Owns one descriptor and closes it when it goes out of scope; -1 means none. Copying is deleted
// because two owners would close the same number twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    // Not retried on EINTR: Linux frees the descriptor even then, and a second close could hit a
    // number another thread has just been given.
    if (fd_ >= 0)
      close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The pointers lead into `texts`, which must outlive the result and stay unchanged until exec. The
// closing null pointer is how exec finds the end.
std::vector<char*> CStrings(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const std::string& text : texts)
    pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// An empty result means not found, which RunCommand reports as ENOENT. A name with a slash is
// returned untested, so its absence shows only at exec.
std::string FindInPath(const std::string& name) {
  if (name.find('/') != std::string::npos)
    return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::stringstream split(dirs);
  std::string dir;
  while (std::getline(split, dir, ':')) {
    // An empty PATH entry, as in "/bin::/sbin", stands for the current folder.
    if (dir.empty())
      dir = ".";
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

// In a forked child only async-signal-safe calls are allowed (the panel has
// threads), so everything is prepared before fork and only system calls follow.
void ResetSignalsInChild() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  // Exec keeps ignored signals and the blocked mask, so both would pass to the new program.
  // SIGKILL and SIGSTOP refuse the change, and that failure is ignored.
  for (int signal_number = 1; signal_number < NSIG; ++signal_number)
    sigaction(signal_number, &action, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  // Unblocked last, so that a signal blocked until now meets the default action and not a handler
  // of the caller.
  sigprocmask(SIG_SETMASK, &empty, nullptr);
}

void WriteAll(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
}

// What the children of SpawnDetached report through their pipe.
enum SpawnMessageKind : int32_t {
  kMessagePid = 1,
  kMessageForkFailed,
  kMessageSetsidFailed,
  kMessageStdioFailed,
  kMessageChdirFailed,
  kMessageSetgroupsFailed,
  kMessageSetgidFailed,
  kMessageSetuidFailed,
  kMessageExecFailed,
};

// Eight bytes, far below PIPE_BUF, so messages that two children write at the same time don't mix
// in the pipe.
struct SpawnMessage {
  int32_t kind;
  int32_t value;
};

const char* StepName(int32_t kind) {
  switch (kind) {
    case kMessageForkFailed:
      return "fork";
    case kMessageSetsidFailed:
      return "setsid";
    case kMessageStdioFailed:
      return "open /dev/null";
    case kMessageChdirFailed:
      return "chdir /";
    case kMessageSetgroupsFailed:
      return "setgroups";
    case kMessageSetgidFailed:
      return "setgid";
    case kMessageSetuidFailed:
      return "setuid";
    case kMessageExecFailed:
      return "exec";
    default:
      return "start";
  }
}

// Reads errno first, so it must be called straight after the failed step. _exit skips the exit
// handlers and stdio buffers copied from the parent, which must not run or be flushed a second
// time.
[[noreturn]] void FailInChild(int fd, int32_t kind) {
  SpawnMessage message{kind, errno};
  WriteAll(fd, &message, sizeof message);
  _exit(127);
}

}  // namespace

std::string ErrnoText(int error) {
  char buffer[256];
  // The GNU strerror_r may return a fixed text and leave the buffer untouched, so the returned
  // pointer is what counts.
  return strerror_r(error, buffer, sizeof buffer);
}

std::string CommandResult::Describe() const {
  if (spawn_error != 0)
    return "cannot run: " + ErrnoText(spawn_error);
  std::string text = timed_out ? "no answer in time" : "exit code " + std::to_string(exit_code);
  // stderr is preferred. With exit_code 3, an empty err and out "busy\n", the result is "exit code
  // 3: busy".
  std::string detail = err.empty() ? out : err;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' '))
    detail.pop_back();
  if (!detail.empty())
    text += ": " + detail;
  return text;
}

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  CommandResult result;
  std::string path = argv.empty() ? "" : FindInPath(argv[0]);
  if (path.empty()) {
    result.spawn_error = ENOENT;
    return result;
  }
  std::vector<char*> args = CStrings(argv);
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.spawn_error = errno;
    return result;
  }
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.spawn_error = errno;
    return result;
  }
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  pid_t pid = fork();
  if (pid < 0) {
    result.spawn_error = errno;
    return result;
  }
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    // dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive the exec while the pipe's
    // original descriptors don't.
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_write.get(), 1) < 0 ||
        dup2(err_write.get(), 2) < 0)
      _exit(127);
    ResetSignalsInChild();
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    execv(path.c_str(), args.data());
    // A failed exec reaches the caller as exit code 127, with spawn_error still 0.
    _exit(127);
  }
  // The parent's own write ends must go, or the reads below would never see end of file.
  out_write.Reset();
  err_write.Reset();

  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // Capped at a second so that a huge limit still fits poll's int. A silent child under a 2500
    // ms limit is waited for 1000, 1000 and about 500 ms, then killed.
    int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR)
      break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[4096];
      ssize_t got = Retry([&] { return read(fds[i].fd, buffer, sizeof buffer); });
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else {
        // poll skips negative descriptors. A hang-up also sets revents, and the read that follows
        // returns 0 and leads here.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  // A child ended by a signal, the SIGKILL above included, leaves exit_code at -1.
  if (Retry([&] { return waitpid(pid, &status, 0); }) == pid && WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  return result;
}

SpawnResult SpawnDetached(const DetachedSpawn& spawn) {
  SpawnResult result;
  std::vector<char*> args = CStrings(spawn.argv);
  std::vector<char*> env = CStrings(spawn.env);
  int report_pipe[2];
  if (pipe2(report_pipe, O_CLOEXEC) != 0) {
    result.error = errno;
    result.step = "pipe";
    return result;
  }
  Fd report_read(report_pipe[0]), report_write(report_pipe[1]);

  pid_t first = fork();
  if (first < 0) {
    result.error = errno;
    result.step = "fork";
    return result;
  }
  if (first == 0) {
    int fd = report_write.get();
    if (setsid() < 0)
      FailInChild(fd, kMessageSetsidFailed);
    // The session leader forks again because its child, not being a leader, can't acquire a
    // controlling terminal.
    pid_t second = fork();
    if (second < 0)
      FailInChild(fd, kMessageForkFailed);
    if (second > 0) {
      SpawnMessage message{kMessagePid, static_cast<int32_t>(second)};
      WriteAll(fd, &message, sizeof message);
      _exit(0);
    }
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0)
      FailInChild(fd, kMessageStdioFailed);
    if (chdir("/") != 0)
      FailInChild(fd, kMessageChdirFailed);
    // As the systemd unit's UMask: the jobs' files are shared with the group.
    umask(007);
    ResetSignalsInChild();
    if (spawn.switch_user) {
      // Groups, then gid, then uid: once setuid has given up root, the other two calls would be
      // refused.
      if (setgroups(spawn.groups.size(), spawn.groups.data()) != 0)
        FailInChild(fd, kMessageSetgroupsFailed);
      if (setgid(spawn.gid) != 0)
        FailInChild(fd, kMessageSetgidFailed);
      if (setuid(spawn.uid) != 0)
        FailInChild(fd, kMessageSetuidFailed);
    }
    // Nothing of the caller's (sockets, databases, the log) leaks into the daemon.
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    execve(spawn.program.c_str(), args.data(), env.data());
    FailInChild(fd, kMessageExecFailed);
  }
  report_write.Reset();

  std::string bytes;
  char buffer[64];
  ssize_t got;
  while ((got = Retry([&] { return read(report_read.get(), buffer, sizeof buffer); })) > 0)
    bytes.append(buffer, static_cast<size_t>(got));
  int status = 0;
  Retry([&] { return waitpid(first, &status, 0); });

  // The messages may come in either order. {kMessagePid, 4242} and {kMessageExecFailed, 2} give
  // error 2 and step "exec", and the pid is then set back to -1.
  for (size_t at = 0; at + sizeof(SpawnMessage) <= bytes.size(); at += sizeof(SpawnMessage)) {
    SpawnMessage message;
    std::memcpy(&message, bytes.data() + at, sizeof message);
    if (message.kind == kMessagePid) {
      result.pid = message.value;
    } else {
      result.error = message.value;
      result.step = StepName(message.kind);
    }
  }
  // Neither a pid nor an error arrived, for instance because the first child was killed before it
  // could write.
  if (result.error == 0 && result.pid <= 0) {
    result.error = ECHILD;
    result.step = "fork";
  }
  if (result.error != 0)
    result.pid = -1;
  return result;
}

std::optional<ProcessStat> ReadProcessStat(pid_t pid) {
  if (pid <= 0)
    return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line))
    return std::nullopt;
  // The command name in parentheses may hold blanks and ')': fields start
  // after the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  // For "42 (a b) S 1 ..." the stream starts at " S 1", so the first value read is field 3, the
  // state.
  std::istringstream fields(line.substr(close + 1));
  ProcessStat stat;
  fields >> stat.state;
  // Fields 4 to 21 come before the start time (field 22).
  std::string skip;
  for (int field = 4; field <= 21; ++field)
    fields >> skip;
  fields >> stat.start;
  if (!fields)
    return std::nullopt;
  return stat;
}

bool ProcessRunsProgram(pid_t pid, const std::string& program) {
  std::string base = "/proc/" + std::to_string(pid);
  char target[4096];
  ssize_t length = readlink((base + "/exe").c_str(), target, sizeof target - 1);
  if (length > 0) {
    std::string exe(target, static_cast<size_t>(length));
    // A program replaced on disk while it runs shows as "<path> (deleted)".
    const std::string deleted = " (deleted)";
    // "/opt/a (deleted)" is cut to "/opt/a" and compared as text, because the path may by now lead
    // to a different inode.
    if (exe.size() > deleted.size() && exe.ends_with(deleted)) {
      exe.resize(exe.size() - deleted.size());
      return exe == program;
    }
    struct stat running, recorded;
    // Device and inode match even when `program` goes through a symbolic link, which the resolved
    // exe path would not show.
    if (stat((base + "/exe").c_str(), &running) == 0 && stat(program.c_str(), &recorded) == 0)
      return running.st_dev == recorded.st_dev && running.st_ino == recorded.st_ino;
    return exe == program;
  }
  if (errno != EACCES && errno != EPERM)
    return false;
  std::ifstream in(base + "/cmdline", std::ios::binary);
  std::string argv0;
  if (!in || !std::getline(in, argv0, '\0'))
    return false;
  return argv0 == program;
}

}  // namespace telquin::service_internal
