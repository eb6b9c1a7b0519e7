#include "token_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app_error.h"

// Handed to the spawn calls so that the command inherits this process's environment.
extern char** environ;

namespace postvane {

namespace {

constexpr size_t kOutputLimit = 64 * 1024;
constexpr int kSliceMilliseconds = 20;

// Builds the error for the caller to throw. It names the program but not its arguments.
telquin::AppError Failure(const std::string& program, const std::string& what) {
  return telquin::AppError(telquin::kInvalidProcedureCall,
                           "The token command " + program + " " + what);
}

// The monotonic clock, so setting the system time cannot stretch or cut the deadline.
double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string Trimmed(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && IsBlank(text[first]))
    ++first;
  while (last > first && IsBlank(text[last - 1]))
    --last;
  return text.substr(first, last - first);
}

// The first line that is not blank; lines end at CR, LF or CR LF.
std::string FirstLine(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    std::string line = Trimmed(text.substr(start, end == std::string::npos ? end : end - start));
    if (!line.empty())
      return line;
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return "";
}

// RFC 6750 bearer tokens are printable ASCII without blanks; anything else
// would break the sign-in message it is put into (its fields end at ^A).
bool CanBeBearerToken(const std::string& token) {
  return std::all_of(token.begin(), token.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
  });
}

// Orphans of the command come to this process while it runs, so that they can
// be reaped here: a zombie would count as a member of the command's group.
class SubreaperScope {
 public:
  SubreaperScope() {
    int old = 0;
    if (prctl(PR_GET_CHILD_SUBREAPER, &old) == 0 && old == 0)
      set_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  }
  ~SubreaperScope() {
    if (set_)
      prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  SubreaperScope(const SubreaperScope&) = delete;
  SubreaperScope& operator=(const SubreaperScope&) = delete;

 private:
  bool set_ = false;
};

// Postvane stopped by a signal while the command runs takes the command's
// group with it: in a session of its own, the group would not get the
// signal and would outlive the run.
volatile sig_atomic_t running_group = 0;
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction previous_actions[sizeof kEndingSignals / sizeof kEndingSignals[0]];

extern "C" void EndGroupAndStop(int signal_number) {
  pid_t group = running_group;
  if (group > 0)
    kill(-group, SIGKILL);
  for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i)
    if (kEndingSignals[i] == signal_number)
      sigaction(signal_number, &previous_actions[i], nullptr);
  raise(signal_number);
}

class EndingSignalScope {
 public:
  EndingSignalScope() {
    sigemptyset(&blocked_);
    for (int signal_number : kEndingSignals)
      sigaddset(&blocked_, signal_number);
    struct sigaction action {};
    action.sa_handler = EndGroupAndStop;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i)
      sigaction(kEndingSignals[i], &action, &previous_actions[i]);
  }
  ~EndingSignalScope() {
    running_group = 0;
    for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i)
      sigaction(kEndingSignals[i], &previous_actions[i], nullptr);
  }
  EndingSignalScope(const EndingSignalScope&) = delete;
  EndingSignalScope& operator=(const EndingSignalScope&) = delete;
  // Held around the start, so that no signal falls between the start and
  // the group being known.
  void Block() { sigprocmask(SIG_BLOCK, &blocked_, &old_mask_); }
  void Unblock(pid_t group) {
    running_group = group;
    sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  void Forget() { running_group = 0; }

 private:
  sigset_t blocked_, old_mask_;
};

// The command's process group, led by the command itself.
class CommandGroup {
 public:
  explicit CommandGroup(pid_t leader) : leader_(leader) {}

  // Non-blocking: whether the command itself has exited (it is reaped then).
  bool LeaderExited() {
    if (!leader_reaped_) {
      int status = 0;
      pid_t r = waitpid(leader_, &status, WNOHANG);
      if (r == leader_) {
        leader_reaped_ = true;
        leader_status_ = status;
      }
    }
    return leader_reaped_;
  }
  int leader_status() const { return leader_status_; }

  // Ends every process left in the group: SIGTERM, then SIGKILL after the
  // grace. Returns at once when the group is already empty.
  void End() {
    if (Gone())
      return;
    kill(-leader_, SIGTERM);
    kill(-leader_, SIGCONT);  // a stopped process takes SIGTERM only when it goes on
    if (WaitGone(Now() + kTokenCommandGraceMilliseconds / 1000.0))
      return;
    kill(-leader_, SIGKILL);
    WaitGone(Now() + 2.0);
  }

 private:
  void Reap() {
    int status = 0;
    pid_t r;
    while ((r = waitpid(-leader_, &status, WNOHANG)) > 0) {
      if (r == leader_) {
        leader_reaped_ = true;
        leader_status_ = status;
      }
    }
  }
  bool Gone() {
    Reap();
    return kill(-leader_, 0) != 0 && errno == ESRCH;
  }
  bool WaitGone(double until) {
    while (!Gone()) {
      if (Now() >= until)
        return false;
      usleep(kSliceMilliseconds * 1000 / 2);
    }
    return true;
  }

  pid_t leader_;
  bool leader_reaped_ = false;
  int leader_status_ = 0;
};

// The command's standard output and error output, read as they come.
class Output {
 public:
  Output(int out, int err) : fds_{out, err} {}
  ~Output() {
    for (int fd : fds_)
      if (fd >= 0)
        close(fd);
    // The output is a secret: wipe what is not handed on.
    std::fill(text_[0].begin(), text_[0].end(), '\0');
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Waits up to `milliseconds` for output and reads what has come; false when
  // nothing came (or both are closed).
  bool Read(int milliseconds) {
    if (fds_[0] < 0 && fds_[1] < 0) {
      if (milliseconds > 0)
        usleep(static_cast<useconds_t>(milliseconds) * 1000);
      return false;
    }
    pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    int ready = poll(fds, 2, milliseconds);
    if (ready <= 0)
      return false;
    bool got = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN))
        continue;
      if (n <= 0) {
        close(fds_[i]);
        fds_[i] = -1;
        continue;
      }
      got = true;
      if (text_[i].size() < kOutputLimit)
        text_[i].append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  const std::string& out() const { return text_[0]; }
  const std::string& err() const { return text_[1]; }

 private:
  int fds_[2];
  std::string text_[2];
};

}  // namespace

std::vector<std::string> SplitCommand(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  // in_word is kept apart from word so that a pair of quotes makes an empty argument: get "my box"
  // "" gives three words, the last one empty.
  bool in_word = false, quoted = false;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    // Works inside quotes too. A backslash at the very end has nothing to escape and is kept as a
    // character.
    if (c == '\\' && i + 1 < command.size()) {
      word += command[++i];
      in_word = true;
    } else if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (in_word)
        words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word)
    words.push_back(word);
  return words;
}

bool TokenCommandSet(const std::string& command) {
  return !Trimmed(command).empty();
}

std::string RunTokenCommand(const std::string& command, int timeout_seconds) {
  std::vector<std::string> words = SplitCommand(command);
  if (words.empty())
    throw telquin::AppError(telquin::kInvalidProcedureCall, "The token command is empty");
  const std::string& program = words.front();
  if (timeout_seconds <= 0)
    timeout_seconds = 30;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0)
    throw Failure(program, std::string("cannot be started: ") + std::strerror(errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    int error = errno;
    close(out[0]);
    close(out[1]);
    throw Failure(program, std::string("cannot be started: ") + std::strerror(error));
  }
  Output output(out[0], err[0]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // A session of its own makes the command and all it starts one process
  // group that can be ended as a whole; the signals it is told to stop with
  // must not stay ignored or blocked from this process.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals, defaults;
  sigemptyset(&no_signals);
  sigemptyset(&defaults);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGALRM})
    sigaddset(&defaults, signal_number);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  SubreaperScope subreaper;
  EndingSignalScope ending_signals;
  double deadline = Now() + timeout_seconds;
  pid_t pid = -1;
  ending_signals.Block();
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
               : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  ending_signals.Unblock(rc == 0 ? pid : 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(out[1]);
  close(err[1]);
  if (rc != 0)
    throw Failure(program, std::string("cannot be started: ") + std::strerror(rc));

  CommandGroup group(pid);
  bool timed_out = false;
  for (;;) {
    if (group.LeaderExited()) {
      // What it wrote before it exited is in the pipes: take that, not what
      // anything it left behind goes on writing.
      for (size_t taken = 0; taken < 64 && output.Read(0); ++taken) {
      }
      break;
    }
    double left = deadline - Now();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    output.Read(std::min(kSliceMilliseconds, static_cast<int>(left * 1000) + 1));
  }
  group.End();
  ending_signals.Forget();

  std::string first_error = FirstLine(output.err());
  std::string detail = first_error.empty() ? "" : ": " + first_error;
  if (timed_out)
    throw Failure(program, "did not finish within " + std::to_string(timeout_seconds) +
                               " seconds and was stopped" + detail);
  int status = group.leader_status();
  if (WIFSIGNALED(status))
    throw Failure(program, "was ended by signal " + std::to_string(WTERMSIG(status)) + detail);
  if (WEXITSTATUS(status) != 0)
    throw Failure(program,
                  "failed with exit status " + std::to_string(WEXITSTATUS(status)) + detail);
  std::string token = FirstLine(output.out());
  if (token.empty())
    throw Failure(program, "printed no token" + detail);
  if (!CanBeBearerToken(token)) {
    std::fill(token.begin(), token.end(), '\0');
    throw Failure(program,
                  "printed a line that is no access token (it holds a blank, a control "
                  "character or a character outside ASCII)" +
                      detail);
  }
  return token;
}

}  // namespace postvane
