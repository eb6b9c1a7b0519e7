// TelquinSrv as a process: the service events, --ticks, and a log that can't
// be opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "log_reading.h"
#include "settings.h"
#include "test_env.h"

namespace telquin {
namespace {

pid_t StartServer(const std::vector<std::string>& args, const std::string& stderr_path = "") {
  pid_t pid = test::StartProgram("TelquinSrv", args, stderr_path);
  EXPECT_GT(pid, 0) << "cannot start TelquinSrv";
  return pid;
}

using test::WaitExit;

// Waits until the log holds an entry with this text (a few seconds at most).
bool WaitForEntry(const std::string& log, const std::string& text) {
  for (int i = 0; i < 300; ++i) {
    if (std::filesystem::exists(log)) {
      auto entries = test::LogEntries(log);
      if (std::find(entries.begin(), entries.end(), text) != entries.end())
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(ServerProcess, TicksThenStopsWithStartAndStopEntries) {
  test::IsolatedEnv env;
  std::filesystem::create_directories(env / "run");
  WriteSetting("RunInfo", "Run Directory", env / "run");
  WriteSetting("Control", "StopTimer", true);
  WriteSetting("RunInfo", "RestartServer", false);
  setenv("TELQUIN_TICK_MS", "50", 1);
  ASSERT_EQ(WaitExit(StartServer({"--ticks", "3"})), 0);
  unsetenv("TELQUIN_TICK_MS");
  auto entries = test::LogEntries(env / "home/Telquin.log");
  // Start clears the stop left by an earlier run, and writes its setting first.
  EXPECT_EQ(entries,
            (std::vector<std::string>{"Telquin Service Started", "Telquin Service Stopped"}));
  EXPECT_EQ(ReadSetting("Control", "StopTimer", ""), "False");
}

TEST(ServerProcess, PauseAndContinueFollowTheSignals) {
  test::IsolatedEnv env;
  const std::string log = env / "home/Telquin.log";
  setenv("TELQUIN_TICK_MS", "60000", 1);
  pid_t server = StartServer({});
  unsetenv("TELQUIN_TICK_MS");
  ASSERT_TRUE(WaitForEntry(log, "Telquin Service Started"));
  kill(server, SIGUSR1);
  ASSERT_TRUE(WaitForEntry(log, "Telquin Service Paused"));
  EXPECT_EQ(ReadSetting("Control", "StopTimer", ""), "True");
  kill(server, SIGUSR2);
  ASSERT_TRUE(WaitForEntry(log, "Telquin Service Continued"));
  EXPECT_EQ(ReadSetting("Control", "StopTimer", ""), "False");
  kill(server, SIGTERM);
  EXPECT_EQ(WaitExit(server), 0);
  EXPECT_EQ(test::LogEntries(log).back(), "Telquin Service Stopped");
}

// A second server beside a running one would send its jobs again: it does
// not start, says why and leaves the first one's log as it is.
TEST(ServerProcess, ASecondServerOnTheSameRunDirectoryOrStoreDoesNotStart) {
  test::IsolatedEnv env;
  const std::string log = env / "home/Telquin.log";
  std::filesystem::create_directories(env / "run");
  WriteSetting("RunInfo", "Run Directory", env / "run");
  setenv("TELQUIN_TICK_MS", "60000", 1);
  pid_t first = StartServer({});
  ASSERT_TRUE(WaitForEntry(log, "Telquin Service Started"));

  const std::string errors = env / "second.txt";
  EXPECT_EQ(WaitExit(StartServer({"--ticks", "1"}, errors)), 3);
  EXPECT_NE(test::ReadFile(errors).find("another TelquinSrv"), std::string::npos)
      << test::ReadFile(errors);
  auto entries = test::LogEntries(log);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], "Telquin Service Started");
  EXPECT_EQ(entries[1].rfind("Telquin Service not started: another TelquinSrv", 0), 0u)
      << entries[1];

  // Another run directory, the same fax store: refused as well.
  std::filesystem::create_directories(env / "run2");
  WriteSetting("RunInfo", "Run Directory", env / "run2");
  EXPECT_EQ(WaitExit(StartServer({"--ticks", "1"}, errors)), 3);
  EXPECT_NE(test::ReadFile(errors).find("fax store"), std::string::npos) << test::ReadFile(errors);
  unsetenv("TELQUIN_TICK_MS");
  kill(first, SIGTERM);
  EXPECT_EQ(WaitExit(first), 0);
}

TEST(ServerProcess, LogThatCannotBeOpenedStopsTheServer) {
  test::IsolatedEnv env;
  setenv("TELQUIN_HOME", (env / "no/such/folder").c_str(), 1);
  const std::string errors = env / "stderr.txt";
  EXPECT_EQ(WaitExit(StartServer({"--ticks", "1"}, errors)), 1);
  EXPECT_NE(test::ReadFile(errors).find("Error opening log file - "), std::string::npos);
}

TEST(ServerProcess, KillDuringATickLeavesEveryJobFileWhole) {
  test::IsolatedEnv env;
  const std::string run = env / "run";
  std::filesystem::create_directories(run);
  WriteSetting("RunInfo", "Run Directory", run);
  // Every job is checked and ended in the first tick: two writes per file.
  constexpr int kJobs = 300;
  auto original = [](int i) {
    return "[Info]\r\nToName=Receiver " + std::to_string(i) +
           "\r\nFaxID=" + std::to_string(100000 + i) + "\r\nJob=Check\r\n";
  };
  for (int i = 0; i < kJobs; ++i)
    test::WriteFile(run + "/J" + std::to_string(i) + ".FXI", original(i));
  setenv("TELQUIN_TICK_MS", "10", 1);
  pid_t server = StartServer({});
  unsetenv("TELQUIN_TICK_MS");
  // Wait until some jobs are done, then kill the server in the middle.
  for (int i = 0; i < 500; ++i) {
    if (test::ReadFile(run + "/J0.FXI").find("Done") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(server, SIGKILL);
  EXPECT_EQ(WaitExit(server), 128 + SIGKILL);

  int done = 0;
  for (int i = 0; i < kJobs; ++i) {
    const std::string text = test::ReadFile(run + "/J" + std::to_string(i) + ".FXI");
    if (text == original(i))
      continue;
    // A finished job: its own keys intact, then the two the server wrote.
    const std::string job = original(i).substr(0, original(i).find("Job=Check"));
    EXPECT_TRUE(text == job + "Job=Done\r\nStatus=Fax is missing from fax logs\r\n" ||
                text == job + "Job=Check\r\nStatus=Fax is missing from fax logs\r\n")
        << "J" << i << ".FXI:\n"
        << text;
    ++done;
  }
  EXPECT_GT(done, 0);
  EXPECT_LT(done, kJobs) << "the kill came after the tick; nothing was tested";
}

TEST(ServerProcess, RejectsBadArguments) {
  test::IsolatedEnv env;
  EXPECT_EQ(WaitExit(StartServer({"--ticks", "zero"}, env / "e1")), 2);
  EXPECT_EQ(WaitExit(StartServer({"--version"}, env / "e2")), 0);
}

}  // namespace
}  // namespace telquin
