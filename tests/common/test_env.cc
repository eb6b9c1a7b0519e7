/*
 * Prepares the surroundings of a test: default variables set before main, temporary folders tied
 * to an object's life, and programs run as child processes. IsolatedEnv builds on TempDir and
 * points the store variables into it; StartProgram hands the current environment to the child, so
 * these variables must be set before a program starts. RunProgram is StartProgram followed by
 * WaitExit.
 */
#include "test_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace telquin::test {
namespace {

// Runs before main: where the built programs and the fixtures are, and Qt
// without a display. Values set from outside win.
const bool kEnvironmentSet = [] {
  setenv("TELQUIN_BIN", TELQUIN_BUILD_BIN, 0);
  // The pidfile service manager's supervisor, from this build.
  setenv("TELQUIN_SERVICE_SUPERVISOR", TELQUIN_BUILD_BIN "/telquin-supervise", 0);
  setenv("TELQUIN_SOURCE", TELQUIN_SOURCE_DIR, 0);
  setenv("TELQUIN_TEST_DATA", TELQUIN_TEST_DATA_DIR, 0);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  return true;
}();

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "telquin-test-XXXXXX").string();
  // mkdtemp replaces the six X in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot create a temporary folder from " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

IsolatedEnv::IsolatedEnv() {
  for (const char* sub : {"home", "config", "runtime"})
    std::filesystem::create_directories(dir_ / sub);
  // The XDG base directory rules want the runtime folder open to its owner only.
  chmod((dir_ / "runtime").c_str(), 0700);
  setenv("TELQUIN_HOME", (dir_ / "home").c_str(), 1);
  setenv("TELQUIN_REGISTRY", (dir_ / "registry.db").c_str(), 1);
  setenv("TELQUIN_FAXDB", (dir_ / "fax.db").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
}

IsolatedEnv::~IsolatedEnv() {
  // The variables are removed, not set back to earlier values. dir_ is destroyed after this body,
  // so the folder outlasts the variables that name it.
  for (const char* name :
       {"TELQUIN_HOME", "TELQUIN_REGISTRY", "TELQUIN_FAXDB", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
    unsetenv(name);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    throw std::runtime_error("cannot write " + path);
  out << bytes;
}

std::string BinDir() {
  const char* bin = getenv("TELQUIN_BIN");
  return bin != nullptr ? bin : "./bin";
}

pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& stderr_path) {
  std::vector<std::string> strings = {BinDir() + "/" + program};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken once strings is complete; adding to it later could move the strings and
  // leave argv dangling.
  for (auto& arg : strings)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stderr_path.empty())
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT, 0644);
  pid_t pid = -1;
  // posix_spawn returns the error number itself and does not report through errno.
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

int WaitExit(pid_t pid) {
  // waitpid reads 0 and negative values as process groups or any child, so the -1 of a failed
  // start must not reach it.
  if (pid <= 0)
    return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return -1;
  // A child that exits with 3 gives 3; one ended by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunProgram(const std::string& program, const std::vector<std::string>& args) {
  return WaitExit(StartProgram(program, args));
}

}  // namespace telquin::test
