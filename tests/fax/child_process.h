#pragma once
// A program a test starts as a peer (efax, HylaFAX), without a shell; its
// output goes to a log file. Killed when the object goes, if still running.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace telquin::test {

class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& log);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status (128 + signal when killed), or -1 while it still runs
  // after `limit`.
  int Wait(std::chrono::seconds limit);
  void Kill();
  // SIGTERM, then SIGKILL when it has not ended after `grace`.
  void Stop(std::chrono::seconds grace);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace telquin::test
