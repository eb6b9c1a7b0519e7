/*
 * Starts a program with its output going to a log file, and tracks its pid and exit state so that
 * waiting, stopping and destruction do not signal or reap it again once it has been reaped.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace telquin::test {

Child::Child(const std::vector<std::string>& argv, const std::string& log) {
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp failed; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int Child::Wait(std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!exited_ && pid_ > 0 && std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // Death by signal becomes 128 plus its number, so SIGKILL gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return exited_ ? status_ : -1;
}

void Child::Kill() {
  if (pid_ > 0 && !exited_)
    kill(pid_, SIGKILL);
}

void Child::Stop(std::chrono::seconds grace) {
  if (pid_ <= 0 || exited_)
    return;
  kill(pid_, SIGTERM);
  // A negative result means the grace ran out, so SIGKILL follows and the second Wait reaps.
  if (Wait(grace) < 0) {
    Kill();
    Wait(grace);
  }
}

}  // namespace telquin::test
