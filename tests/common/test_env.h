#pragma once
// Test helpers: a temporary folder per test, and the environment that points
// every store of the system into it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace telquin::test {

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A temporary folder with TELQUIN_HOME, TELQUIN_REGISTRY, TELQUIN_FAXDB,
// XDG_CONFIG_HOME and XDG_RUNTIME_DIR pointed into it for the test's life.
class IsolatedEnv {
 public:
  IsolatedEnv();
  ~IsolatedEnv();
  const TempDir& dir() const { return dir_; }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
};

// Whole-file helpers for fixtures.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// Where the built programs are (TELQUIN_BIN, set by CTest).
std::string BinDir();

// Starts a program of BinDir() with the test's environment; standard error
// goes to stderr_path when one is given. Returns the pid, -1 on failure.
pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& stderr_path = "");
// Waits for a started program: its exit status, or 128 + the signal.
int WaitExit(pid_t pid);
// Both: runs a program to its end.
int RunProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace telquin::test
