/*
 * Starts a configured command without a shell, collects what it prints and returns the first line
 * as the access token. SplitCommand makes the argument list; RunTokenCommand connects both output
 * streams to pipes, reads them side by side until they end or one overall deadline passes, and
 * then collects the exit status. Only after that is the result judged, and each failure is thrown
 * with the program name and, if there is one, the first line of its error output.
 */
#include "token_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app_error.h"

// Handed to the spawn calls so that the command inherits this process's environment.
extern char** environ;

namespace postvane {

namespace {

// Tested before each append, so a buffer can pass it by less than one 4096-byte read.
constexpr size_t kOutputLimit = 64 * 1024;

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

// Takes the very first line even if it is blank: output that begins with a line break gives "" and
// not the line after it.
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find_first_of("\r\n"));
  size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos)
    return "";
  return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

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

std::string RunTokenCommand(const std::string& command, int timeout_seconds) {
  std::vector<std::string> words = SplitCommand(command);
  if (words.empty())
    throw telquin::AppError(telquin::kInvalidProcedureCall, "The token command is empty");
  const std::string& program = words.front();
  int out[2], err[2];
  // Close-on-exec keeps the pipe's own descriptors out of the command; it gets only the copies
  // made as 1 and 2 below.
  if (pipe2(out, O_CLOEXEC) != 0)
    throw Failure(program, std::string("cannot be started: ") + std::strerror(errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    int error = errno;
    close(out[0]);
    close(out[1]);
    throw Failure(program, std::string("cannot be started: ") + std::strerror(error));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A command that reads its input gets end of file at once and does not wait at the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  // The pointers lead into words, which must stay unchanged until the spawn call is done.
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // A name without a slash is looked up on PATH; one with a slash is used as a path.
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
               : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, or the reads below would never see end of file.
  close(out[1]);
  close(err[1]);
  // The spawn calls return the error number itself and need not set errno.
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw Failure(program, std::string("cannot be started: ") + std::strerror(rc));
  }

  std::string output, errors;
  bool out_open = true, err_open = true, timed_out = false;
  if (timeout_seconds <= 0)
    timeout_seconds = 30;
  // One deadline for the whole run; output that trickles in does not extend it.
  double deadline = Now() + timeout_seconds;
  while (out_open || err_open) {
    double left = deadline - Now();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    // poll skips an entry whose descriptor is -1, so a finished stream no longer wakes the loop.
    pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    // The extra millisecond makes up for the cut fraction: with 0.0004 seconds left the wait is 1
    // ms and not 0, which would spin.
    int ready = poll(fds, 2, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      std::string& into = i == 0 ? output : errors;
      // Past the limit the data is still read but dropped, so the command does not block on a full
      // pipe.
      if (into.size() < kOutputLimit)
        into.append(buffer, static_cast<size_t>(n));
    }
  }
  close(out[0]);
  close(err[0]);
  if (timed_out)
    kill(pid, SIGKILL);
  int status = 0;
  // Collects the ended process, also after the kill above, so that no zombie is left.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string token = FirstLine(output);
  // The output is a secret: wipe what is not handed on.
  std::fill(output.begin(), output.end(), '\0');
  std::string first_error = FirstLine(errors);
  std::string detail = first_error.empty() ? "" : ": " + first_error;
  // Tested before the signal case, because a command killed at the deadline would otherwise be
  // reported as ended by its signal.
  if (timed_out)
    throw Failure(program, "did not finish within " + std::to_string(timeout_seconds) +
                               " seconds and was stopped" + detail);
  if (WIFSIGNALED(status))
    throw Failure(program, "was ended by signal " + std::to_string(WTERMSIG(status)) + detail);
  if (WEXITSTATUS(status) != 0)
    throw Failure(program,
                  "failed with exit status " + std::to_string(WEXITSTATUS(status)) + detail);
  if (token.empty())
    throw Failure(program, "printed no token" + detail);
  return token;
}

}  // namespace postvane
