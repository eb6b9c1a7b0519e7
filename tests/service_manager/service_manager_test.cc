#include "service_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "message_log.h"
#include "supervisor.h"
#include "test_env.h"

namespace telquin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Without a dot, find gives npos and substr keeps the whole name; "fax1.example" becomes "fax1".
std::string ShortHostName() {
  char host[256] = {};
  // The buffer is zeroed and its last byte is withheld from the call, so the name is terminated
  // even when it is cut short.
  gethostname(host, sizeof host - 1);
  std::string name = host;
  return name.substr(0, name.find('.'));
}

// The process's state letter from /proc, '\0' when there is no such process.
char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line))
    return '\0';
  // The program name sits in brackets and may itself hold blanks or brackets, so the search runs
  // from the right. In "42 (a) b) S 1" the last ')' is the one before " S", and two characters
  // further on is the state letter.
  size_t close = line.rfind(')');
  return close + 2 < line.size() ? line[close + 2] : '\0';
}

// A zombie counts as ended: it keeps its /proc entry until its parent collects it, but it runs no
// more code.
bool ProcessEnded(pid_t pid) {
  char state = ProcessState(pid);
  return state == '\0' || state == 'Z' || state == 'X';
}

// Generous: a sanitized daemon on a loaded machine starts slowly; passing
// cases return at once.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  // The steady clock keeps the limit unaffected by changes to the wall clock. The condition is
  // tested before the deadline, so one that already holds returns true without sleeping, even with
  // a limit of zero.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Gives back the whole line, key and tab included, as in "PPid:\t17", so callers compare against
// that full form. The colon in the match keeps a key from matching a longer one that starts the
// same. A process that is gone gives "".
std::string ProcStatusLine(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":"))
      return line;
  return "";
}

// An exit_code of -1 means that the pipe could not be opened or that the shell did not exit
// normally, such as when a signal ended it.
struct CommandOutput {
  int exit_code;
  std::string text;
};

// Runs a fixed command line of the test's own making (paths under its
// temporary folder) and captures stdout and stderr.
CommandOutput RunShell(const std::string& command) {
  // The redirection is appended to the text, so in a pipeline or list it applies to the last
  // command. The callers here pass a single command.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr)
    return {-1, ""};
  std::string text;
  char buffer[512];
  size_t got;
  // Everything is read before pclose, since a child with more to write than the pipe holds would
  // otherwise block or be cut off with SIGPIPE.
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    text.append(buffer, got);
  // pclose returns a wait status, not an exit code: exit code 1 arrives as 256 and has to be
  // unpacked.
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// "command -v" is resolved by the shell itself and succeeds when the name can be run, so the
// program is looked up without being started.
bool HaveProgram(const std::string& name) {
  return RunShell("command -v " + name).exit_code == 0;
}

// A temporary machine root for one backend, with the stand-in server
// program copied to <tmp>/opt/telquin/TelquinSrv.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    // Reachable by an unprivileged service user as well.
    chmod(env_.dir().path().c_str(), 0755);
    // The member initializers have already run, so the paths are set here. The folder must exist
    // before copy_file, which throws on failure and so fails the test before its body runs.
    fs::create_directories(folder_);
    fs::copy_file(TEST_DAEMON_PATH, program_);
    fs::permissions(program_, fs::perms(0755));
    // The daemon learns from its environment where to write its notes; Report() reads the same
    // file.
    setenv("TELQUIN_TEST_DAEMON_REPORT", report_.c_str(), 1);
  }

  ~ServiceTest() override {
    // A test that failed half-way must not leave its supervisor or daemon behind.
    std::vector<pid_t> pids = ServerPids();
    // Added to the daemons' numbers because the pidfile names the supervisor, which would
    // otherwise start another server after its child is killed.
    pids.push_back(PidfilePid());
    for (pid_t pid : pids) {
      // PidfilePid gives 0 when there is no usable pidfile, and kill with 0 would signal the
      // test's own process group; 1 is init.
      if (pid <= 1 || ProcessEnded(pid))
        continue;
      // A number can have passed to another process, and some tests write foreign numbers into the
      // pidfile, so the executable is compared before the kill. readlink adds no terminator; the
      // zeroed buffer and the byte held back supply it.
      char exe[4096] = {};
      std::string link = "/proc/" + std::to_string(pid) + "/exe";
      if (readlink(link.c_str(), exe, sizeof exe - 1) > 0 &&
          (program_ == exe || supervisor_ == exe))
        kill(pid, SIGKILL);
    }
    // The environment belongs to the whole test program, so a value left set would reach the tests
    // that run after this one.
    for (const char* name : {"TELQUIN_SERVICE_BACKEND", "TELQUIN_SERVICE_ROOT",
                             "TELQUIN_TEST_DAEMON_REPORT", "TELQUIN_TEST_DAEMON_STOP_DELAY_MS",
                             "TELQUIN_TEST_DAEMON_EXIT_CODE", "TELQUIN_SUPERVISE_DELAY_MS"})
      unsetenv(name);
  }

  // Both variables are set together: the backend choice and the root under which its files go. A
  // test that changes backend can call the service functions straight afterwards, because the
  // default manager follows the environment.
  void UseBackend(const char* backend) {
    setenv("TELQUIN_SERVICE_BACKEND", backend, 1);
    setenv("TELQUIN_SERVICE_ROOT", root_.c_str(), 1);
  }

  // A missing file reads as "", which lets WaitFor poll the report before the daemon has written
  // its first note.
  std::string Report() const { return fs::exists(report_) ? test::ReadFile(report_) : ""; }

  // The daemons started so far, oldest first, from their "started pid=" notes.
  std::vector<pid_t> ServerPids() const {
    // "started pid=" is 12 characters long, so substr(12) starts at the number and stol stops at
    // the first character that is not a digit: "started pid=421 x" gives 421. A restarted server
    // adds a line, which makes the size of the result the count of starts.
    std::vector<pid_t> pids;
    std::istringstream lines(Report());
    std::string line;
    while (std::getline(lines, line))
      if (line.starts_with("started pid="))
        pids.push_back(static_cast<pid_t>(std::stol(line.substr(12))));
    return pids;
  }

  // Reads the first number alone and ignores the lines after it. A missing file, an empty one or
  // text such as "not a pid" gives 0.
  pid_t PidfilePid() const {
    std::ifstream in(root_ + "/run/telquin/Telquin.pid");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }

  // Every byte the service manager wrote under the root.
  std::string AllFilesUnderRoot() const {
    // Joins the contents of the files so that one search can show that a password was written to
    // none of them.
    std::string bytes;
    if (!fs::exists(root_))
      return bytes;
    for (const auto& entry : fs::recursive_directory_iterator(root_))
      if (entry.is_regular_file())
        bytes += test::ReadFile(entry.path().string());
    return bytes;
  }

  // The order of these members matters: they are built from top to bottom, the paths below are
  // made from env_, and program_ needs folder_. Destruction runs in reverse, so env_ goes last.
  test::IsolatedEnv env_;
  std::string root_ = env_ / "root";
  std::string folder_ = env_ / "opt/telquin";
  std::string program_ = ServiceProgramPath(folder_);
  std::string report_ = env_ / "daemon-report.txt";
  // The variable has to be set by the time the fixture is built, as a std::string cannot be made
  // from a null pointer.
  std::string supervisor_ = std::getenv("TELQUIN_SERVICE_SUPERVISOR");
};

// --- pidfile supervisor ---

TEST_F(ServiceTest, PidfileInstallStartStopUninstall) {
  // Follows one service through its states: absent, stopped, running, stopped, absent. Calls that
  // do not fit the current state are tried along the way, and each has to return its own error
  // code.
  UseBackend("pidfile");
  ASSERT_EQ(DefaultServiceManager().backend(), ServiceManager::Backend::kPidfile);
  EXPECT_EQ(QueryServiceState(kServiceName), kServiceAbsent);

  // InstallService may rewrite the account text, so it is passed as a variable and compared
  // afterwards. "LocalSystem" has to come back unchanged.
  std::string account = "LocalSystem";
  // Holds the last value passed to the callback; it would stay empty if the callback were not
  // called.
  std::vector<std::string> written;
  uint32_t status = InstallService(
      kServiceName, program_, account, "pass-word-42", kServiceDescription,
      [&](const std::string& key, const std::string& value_name, const std::string& value) {
        written = {key, value_name, value};
      });
  ASSERT_EQ(status, 0u) << LastServiceErrorText();
  EXPECT_EQ(account, "LocalSystem");
  EXPECT_EQ(written, (std::vector<std::string>{"SYSTEM\\CurrentControlSet\\Services\\Telquin",
                                               "Description", kServiceDescription}));
  // The record holds the resolved local user: LocalSystem becomes User=root. The trailing line
  // break in each search makes the value match to its end, so "User=root2" would not pass.
  std::string record = test::ReadFile(root_ + "/etc/telquin/Telquin.service");
  EXPECT_NE(record.find("Program=" + program_ + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("User=root\n"), std::string::npos) << record;
  EXPECT_NE(record.find("Description=Send Faxes for Orbiston Programs\n"), std::string::npos);
  // A password is accepted by the call, but it must not reach the disk in any file under the root.
  EXPECT_EQ(AllFilesUnderRoot().find("pass-word-42"), std::string::npos);
  EXPECT_EQ(QueryServiceState(kServiceName), kServiceStopped);

  // Installing does not start it; the start does.
  ASSERT_EQ(SendServiceStart(kServiceName), 0u) << LastServiceErrorText();
  // The two queries answer at different detail: this one gives the coarse state, the next one
  // tells running apart from states such as stop pending.
  EXPECT_EQ(QueryServiceState(kServiceName), kServiceRunning);
  EXPECT_EQ(QueryServiceStateDetail(kServiceName), ServiceState::kRunning);
  pid_t pid = PidfilePid();
  ASSERT_GT(pid, 1);
  // The pidfile names the supervisor, whose child is the program.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(),
            fs::canonical(supervisor_).string());
  // A session of its own (its first child led it), so no terminal of ours reaches it.
  EXPECT_NE(getsid(pid), getsid(0));
  // A process that does not lead its session cannot acquire a controlling terminal on Linux, so
  // opening a serial or terminal device later does not tie the supervisor to it.
  EXPECT_NE(getsid(pid), pid);
  // The test is not the supervisor's parent, so it neither has to collect it nor can use waitpid
  // on it; the later checks go through /proc instead.
  EXPECT_NE(ProcStatusLine(pid, "PPid"), "PPid:\t" + std::to_string(getpid()));
  // It sees the stores the installer used.
  ASSERT_TRUE(WaitFor([&] { return Report().find("started") != std::string::npos; }));
  EXPECT_NE(Report().find("home=" + env_ / "home"), std::string::npos) << Report();
  ASSERT_EQ(ServerPids().size(), 1u);
  // The report is what names the server, as the pidfile holds the supervisor's number. The next
  // checks tie the two together: the server's parent is the supervisor, and its executable is the
  // installed program.
  pid_t server = ServerPids()[0];
  EXPECT_EQ(ProcStatusLine(server, "PPid"), "PPid:\t" + std::to_string(pid));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(server) + "/exe").string(), program_);

  // A second start is refused while the service runs, and an unknown name is told apart from a
  // known service.
  EXPECT_EQ(SendServiceStart(kServiceName), uint32_t{kServiceErrorAlreadyRunning});
  EXPECT_EQ(UninstallService("Other"), uint32_t{kServiceErrorDoesNotExist});

  ASSERT_EQ(SendServiceStop(kServiceName), 0u) << LastServiceErrorText();
  // There is no waiting here on purpose: a stop with the default limit has to return only after
  // supervisor and server have both ended.
  EXPECT_TRUE(ProcessEnded(pid));
  EXPECT_TRUE(ProcessEnded(server));
  // This note shows that the server received SIGTERM and could act on it, which a SIGKILL would
  // not have allowed.
  EXPECT_NE(Report().find("terminated by " + std::to_string(SIGTERM)), std::string::npos);
  EXPECT_EQ(QueryServiceState(kServiceName), kServiceStopped);
  EXPECT_FALSE(fs::exists(root_ + "/run/telquin/Telquin.pid"));
  EXPECT_EQ(SendServiceStop(kServiceName), uint32_t{kServiceErrorNotActive});

  ASSERT_EQ(UninstallService(kServiceName), 0u) << LastServiceErrorText();
  EXPECT_EQ(QueryServiceState(kServiceName), kServiceAbsent);
  EXPECT_FALSE(fs::exists(root_ + "/etc/telquin/Telquin.service"));
  // Once the service is uninstalled, both uninstall and start report a missing service, not one
  // that is merely inactive.
  EXPECT_EQ(UninstallService(kServiceName), uint32_t{kServiceErrorDoesNotExist});
  EXPECT_NE(LastServiceErrorText().find("not installed"), std::string::npos);
  EXPECT_EQ(SendServiceStart(kServiceName), uint32_t{kServiceErrorDoesNotExist});
}

TEST_F(ServiceTest, PidfileInstallOverInstalledFailsAndKeepsTheRecord) {
  UseBackend("pidfile");
  std::string account = "LocalSystem";
  ASSERT_EQ(InstallService(kServiceName, program_, account, "", kServiceDescription), 0u);
  std::string before = test::ReadFile(root_ + "/etc/telquin/Telquin.service");
  std::string other = "LocalSystem";
  // Program and description both differ from the first install, so any overwriting of the record
  // would show in the comparison below.
  EXPECT_EQ(InstallService(kServiceName, "/elsewhere/TelquinSrv", other, "", "x"),
            uint32_t{kServiceErrorExists});
  EXPECT_NE(LastServiceErrorText().find("already installed"), std::string::npos);
  EXPECT_EQ(test::ReadFile(root_ + "/etc/telquin/Telquin.service"), before);
}

TEST_F(ServiceTest, PidfileUninstallStopsARunningService) {
  UseBackend("pidfile");
  std::string account = "LocalSystem";
  ASSERT_EQ(InstallService(kServiceName, program_, account, "", kServiceDescription), 0u);
  ASSERT_EQ(SendServiceStart(kServiceName), 0u) << LastServiceErrorText();
  // Read before the uninstall, because the pidfile is gone afterwards and the number could no
  // longer be found.
  pid_t pid = PidfilePid();
  ASSERT_EQ(UninstallService(kServiceName), 0u) << LastServiceErrorText();
  EXPECT_TRUE(ProcessEnded(pid));
  EXPECT_EQ(QueryServiceState(kServiceName), kServiceAbsent);
  EXPECT_FALSE(fs::exists(root_ + "/run/telquin/Telquin.pid"));
}

TEST_F(ServiceTest, PidfileSlowStopReadsAsStopPendingUntilTheProcessEnds) {
  UseBackend("pidfile");
  // Set ahead of install and start, because a process's environment is fixed when it is started.
  setenv("TELQUIN_TEST_DAEMON_STOP_DELAY_MS", "1500", 1);
  std::string account = "LocalSystem";
  ASSERT_EQ(InstallService(kServiceName, program_, account, "", kServiceDescription), 0u);
  ASSERT_EQ(SendServiceStart(kServiceName), 0u) << LastServiceErrorText();
  pid_t pid = PidfilePid();
  // Its SIGTERM handling is in place once it has noted its start.
  ASSERT_TRUE(WaitFor([&] { return Report().find("started") != std::string::npos; }));

  // The limit of 100 ms runs out long before the daemon's 1500 ms delay. The call still returns 0:
  // the stop was accepted, though the process is alive, and that leaves the pending state for the
  // next checks.
  ASSERT_EQ(SendServiceStop(kServiceName, 100ms), 0u) << LastServiceErrorText();
  EXPECT_EQ(QueryServiceStateDetail(kServiceName), ServiceState::kStopPending);
  // Stop pending still counts as running for the buttons.
  EXPECT_EQ(QueryServiceState(kServiceName), kServiceRunning);
  // A start is refused during this time, so a second server cannot run beside the one that is
  // still ending.
  EXPECT_EQ(SendServiceStart(kServiceName), uint32_t{kServiceErrorAlreadyRunning});
  ASSERT_TRUE(WaitFor([&] { return ProcessEnded(pid); }));
  EXPECT_EQ(QueryServiceState(kServiceName), kServiceStopped);
  // A new start after that is a normal start.
  ASSERT_EQ(SendServiceStart(kServiceName), 0u) << LastServiceErrorText();
  EXPECT_EQ(QueryServiceStateDetail(kServiceName), ServiceState::kRunning);
  // This does not shorten the delay of the daemon just started, which has its own copy of the
  // environment. The stop below therefore runs with the default limit.
  unsetenv("TELQUIN_TEST_DAEMON_STOP_DELAY_MS");
  EXPECT_EQ(SendServiceStop(kServiceName), 0u);
}

// A pidfile whose process is gone, or whose number now belongs to another
// process, must not make the service look running, and must not stop a start.
TEST_F(ServiceTest, PidfileStalePidfileReadsAsStopped) {
  UseBackend("pidfile");
  std::string account = "LocalSystem";
  ASSERT_EQ(InstallService(kServiceName, program_, account, "", kServiceDescription), 0u);

  // A process that has ended.
  pid_t ended = fork();
  if (ended == 0)
    _exit(0);
  // Collecting the child removes its /proc entry, so its number stands for no process at all and
  // not for a zombie.
  waitpid(ended, nullptr, 0);
  // A live process running something else.
  pid_t other = fork();
  if (other == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and buffered output that the
    // child inherited from the test program.
    _exit(127);
  }
  // A live supervisor of the very program, but not the one started (its
  // start time differs from the recorded one).
  const std::string supervisor = fs::canonical(supervisor_).string();
  pid_t twin = fork();
  if (twin == 0) {
    execl(supervisor.c_str(), supervisor.c_str(), program_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Until execl has taken effect, /proc shows the child as the test program itself. Waiting makes
  // sure that the twin really passes the executable check, so the cases below test what they say.
  ASSERT_TRUE(WaitFor([&] {
    char exe[4096] = {};
    std::string link = "/proc/" + std::to_string(twin) + "/exe";
    return readlink(link.c_str(), exe, sizeof exe - 1) > 0 && supervisor == exe;
  }));
  std::string twin_start;
  {
    std::ifstream in("/proc/" + std::to_string(twin) + "/stat");
    std::string line;
    std::getline(in, line);
    // The text after ") " begins with field 3, the state, and field 22 is the start time in clock
    // ticks. The loop reads fields 3 to 22 into the same string, twenty reads in all, and the last
    // one stays.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    for (int field = 3; field <= 22; ++field)
      fields >> twin_start;
  }

  struct Case {
    const char* what;
    std::string content;
  };
  // A pidfile has three lines: process number, start time and supervisor path. This is the end of
  // the second line plus the third.
  const std::string named = "\n" + supervisor + "\n";
  // Each entry fails for a different reason. Appending "1" to the start time turns 5012 into
  // 50121, a well-formed number that cannot equal the real one, while process and path stay right.
  const Case cases[] = {
      {"ended process", std::to_string(ended) + "\n0" + named},
      {"other program", std::to_string(other) + "\n0" + named},
      {"same program, other start", std::to_string(twin) + "\n" + twin_start + "1" + named},
      {"no supervisor named", std::to_string(twin) + "\n" + twin_start + "\n"},
      {"garbage", "not a pid\n"},
      {"empty", ""},
  };
  // Nothing has been started yet, so the run folder is made here for the handwritten pidfiles.
  fs::create_directories(root_ + "/run/telquin");
  for (const Case& c : cases) {
    test::WriteFile(root_ + "/run/telquin/Telquin.pid", c.content);
    EXPECT_EQ(QueryServiceState(kServiceName), kServiceStopped) << c.what;
    // The stop has to report an inactive service without touching the process that the file names.
    EXPECT_EQ(SendServiceStop(kServiceName), uint32_t{kServiceErrorNotActive}) << c.what;
  }
  // The twin's own pidfile, start time and all, is taken as running: the
  // check above failed on the start time alone.
  test::WriteFile(root_ + "/run/telquin/Telquin.pid",
                  std::to_string(twin) + "\n" + twin_start + named);
  EXPECT_EQ(QueryServiceState(kServiceName), kServiceRunning);

  // The start has to replace a pidfile that names a live but unrelated process, and not take it
  // for a running service.
  test::WriteFile(root_ + "/run/telquin/Telquin.pid", std::to_string(other) + "\n0" + named);
  ASSERT_EQ(SendServiceStart(kServiceName), 0u) << LastServiceErrorText();
  EXPECT_NE(PidfilePid(), other);
  EXPECT_EQ(QueryServiceState(kServiceName), kServiceRunning);
  EXPECT_EQ(SendServiceStop(kServiceName), 0u);
  // The state is checked for 'Z' as well, since a killed child of this test would remain as a
  // zombie until it is collected further down.
  EXPECT_EQ(ProcessState(other) != '\0' && ProcessState(other) != 'Z', true)
      << "an unrelated process is never signalled";

  kill(other, SIGKILL);
  // The twin supervisor takes its daemon along.
  kill(twin, SIGTERM);
  // Both are children of the test, so they are collected here and do not stay behind as zombies.
  waitpid(other, nullptr, 0);
  waitpid(twin, nullptr, 0);
}

TEST_F(ServiceTest, PidfileStartOfAMissingProgramFailsWithItsPath) {
  UseBackend("pidfile");
  std::string account = "LocalSystem";
  // The install accepts a program that does not exist; the path is looked at when the service
  // starts. The error text has to name it, and the service stays installed and stopped.
  std::string missing = env_ / "nowhere/TelquinSrv";
  ASSERT_EQ(InstallService(kServiceName, missing, account, "", kServiceDescription), 0u);
  EXPECT_EQ(SendServiceStart(kServiceName), uint32_t{kServiceErrorFileNotFound});
  EXPECT_NE(LastServiceErrorText().find(missing), std::string::npos) << LastServiceErrorText();
  EXPECT_EQ(QueryServiceState(kServiceName), kServiceStopped);
}

TEST_F(ServiceTest, PidfileRunsTheServiceUnderTheAccountsUser) {
  // Changing to another user needs root, so the case is skipped otherwise.
  if (geteuid() != 0)
    GTEST_SKIP() << "only root can start a service under another user";
  UseBackend("pidfile");
  // The leading ".\" stands for this computer, so the account maps to the local user "nobody".
  std::string account = ".\\nobody";
  ASSERT_EQ(InstallService(kServiceName, program_, account, "", kServiceDescription), 0u)
      << LastServiceErrorText();
  EXPECT_NE(test::ReadFile(root_ + "/etc/telquin/Telquin.service").find("User=nobody\n"),
            std::string::npos);
  ASSERT_EQ(SendServiceStart(kServiceName), 0u) << LastServiceErrorText();
  pid_t pid = PidfilePid();
  // The four numbers are the real, effective, saved and file system ids. All of them must change:
  // a saved id left at root would let the process switch back.
  EXPECT_EQ(ProcStatusLine(pid, "Uid"), "Uid:\t65534\t65534\t65534\t65534");
  EXPECT_EQ(ProcStatusLine(pid, "Gid"), "Gid:\t65534\t65534\t65534\t65534");
  EXPECT_EQ(QueryServiceState(kServiceName), kServiceRunning);
  ASSERT_EQ(SendServiceStop(kServiceName), 0u) << LastServiceErrorText();
  EXPECT_TRUE(ProcessEnded(pid));
}

// Every entry of the message log in the folder, oldest first.
std::vector<std::string> LogEntries(const std::string& folder) {
  // Record 1 supplies what RingOrder needs to list the entries' record numbers by age, and each of
  // those records is then read and trimmed. The log has to exist already, because kFail does not
  // create it.
  MessageLogReader reader;
  reader.OpenMessageFile(folder, MessageLogReader::IfMissing::kFail);
  std::vector<std::string> texts;
  for (int16_t n : RingOrder(reader.GetRecord(1)))
    texts.push_back(TrimmedText(reader.GetRecord(n)));
  return texts;
}

// Matches anywhere in an entry, so the checks do not depend on text around the part they look for.
bool AnyEntryHas(const std::vector<std::string>& entries, const std::string& part) {
  for (const std::string& entry : entries)
    if (entry.find(part) != std::string::npos)
      return true;
  return false;
}

// A server that dies is restarted, and the restart told in its message log;
// one that ends because it was asked to is not.
TEST_F(ServiceTest, PidfileSupervisorRestartsADeadServerButNotAStoppedOne) {
  UseBackend("pidfile");
  // Has to be set before the install, which is where the service picks the delay up; it is unset
  // again before the start.
  setenv("TELQUIN_SUPERVISE_DELAY_MS", "200", 1);
  {
    // Makes the log in the home folder that the supervisor will write to. The inner scope destroys
    // the writer before the service is started.
    MessageLogWriter log;
    log.OpenMessageFile(env_ / "home", "1.00.0001");
  }
  std::string account = "LocalSystem";
  ASSERT_EQ(InstallService(kServiceName, program_, account, "", kServiceDescription), 0u);
  // With the variable gone at the start, the 200 ms named in the log further down must come from
  // what the install stored.
  unsetenv("TELQUIN_SUPERVISE_DELAY_MS");
  ASSERT_EQ(SendServiceStart(kServiceName), 0u) << LastServiceErrorText();
  pid_t supervisor = PidfilePid();
  ASSERT_TRUE(WaitFor([&] { return ServerPids().size() == 1; }));

  // SIGKILL cannot be caught, so this death cannot be mistaken for a requested end. A second
  // "started" line in the report then marks the restart.
  kill(ServerPids()[0], SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return ServerPids().size() == 2; })) << Report();
  // The supervisor has to survive its server: the pidfile keeps its number while the child is a
  // new one.
  EXPECT_EQ(PidfilePid(), supervisor);
  EXPECT_EQ(QueryServiceState(kServiceName), kServiceRunning);
  // Polled, because the entry may be written after the new server has noted its start.
  ASSERT_TRUE(WaitFor([&] {
    return AnyEntryHas(LogEntries(env_ / "home"), "restarted by its supervisor after 200 ms");
  }));
  EXPECT_TRUE(AnyEntryHas(LogEntries(env_ / "home"), "ended unexpectedly (signal 9"));

  // Stopped from outside the service manager: it stays stopped.
  kill(ServerPids()[1], SIGTERM);
  // The supervisor is expected to end by itself here, as the server closed after a SIGTERM that
  // the service manager did not send.
  ASSERT_TRUE(WaitFor([&] { return ProcessEnded(supervisor); }));
  // Twice the restart delay of 200 ms, so a restart still on its way would show up in the count
  // below.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(ServerPids().size(), 2u);
  EXPECT_EQ(QueryServiceState(kServiceName), kServiceStopped);
}

// Deaths in a row wait longer each time; after the sixth within ten minutes
// the supervisor gives up, says so, and the service reads as stopped.
TEST_F(ServiceTest, PidfileSupervisorGivesUpOnAServerThatKeepsDying) {
  UseBackend("pidfile");
  setenv("TELQUIN_SUPERVISE_DELAY_MS", "20", 1);
  {
    MessageLogWriter log;
    log.OpenMessageFile(env_ / "home", "1.00.0001");
  }
  std::string account = "LocalSystem";
  ASSERT_EQ(InstallService(kServiceName, program_, account, "", kServiceDescription), 0u);
  unsetenv("TELQUIN_SUPERVISE_DELAY_MS");
  ASSERT_EQ(SendServiceStart(kServiceName), 0u) << LastServiceErrorText();
  pid_t supervisor = PidfilePid();
  std::vector<std::chrono::steady_clock::time_point> killed;
  // Each pass waits for one more server and then kills it, which makes six deaths in a row. The
  // pause is measured from the second pass on.
  for (size_t started = 1; started <= 6; ++started) {
    ASSERT_TRUE(WaitFor([&] { return ServerPids().size() == started; })) << Report();
    if (!killed.empty()) {
      // 20, 40, 80, 160 ms ...: each pause at least the one before doubled.
      auto pause = std::chrono::steady_clock::now() - killed.back();
      // For server 2 the shift is 0 and the pause at least 20 ms; for server 6 it is 4, so 20 × 16
      // = 320 ms. Polling can only make the measured pause longer, so a lower bound holds even on
      // a slow machine.
      EXPECT_GE(pause, 20ms * (1 << (started - 2))) << started;
    }
    // Taken before the kill, so the measured time includes the whole pause and cannot come out
    // shorter than it.
    killed.push_back(std::chrono::steady_clock::now());
    kill(ServerPids().back(), SIGKILL);
  }
  ASSERT_TRUE(WaitFor([&] { return ProcessEnded(supervisor); }));
  // The sixth death brings no seventh start.
  EXPECT_EQ(ServerPids().size(), 6u);
  EXPECT_EQ(QueryServiceState(kServiceName), kServiceStopped);
  EXPECT_TRUE(AnyEntryHas(LogEntries(env_ / "home"), "does not restart it again"));
}

// A server that refuses to start (another one serves its run directory) is
// left stopped; one that fails with any other code is restarted.
TEST_F(ServiceTest, PidfileSupervisorLeavesARefusedStartStopped) {
  UseBackend("pidfile");
  setenv("TELQUIN_SUPERVISE_DELAY_MS", "20", 1);
  // Both passes use the same setup and differ in the exit code alone, so the differing start
  // counts come from how the supervisor reads that code.
  for (int code : {kServiceExitRefusedStart, 1}) {
    setenv("TELQUIN_TEST_DAEMON_EXIT_CODE", std::to_string(code).c_str(), 1);
    std::string account = "LocalSystem";
    ASSERT_EQ(InstallService(kServiceName, program_, account, "", kServiceDescription), 0u);
    // Removes the notes of the pass before, so that ServerPids counts this pass from zero.
    std::filesystem::remove(report_);
    ASSERT_EQ(SendServiceStart(kServiceName), 0u) << LastServiceErrorText();
    pid_t supervisor = PidfilePid();
    ASSERT_TRUE(WaitFor([&] { return ProcessEnded(supervisor); })) << code;
    // Exit code 1: the first start and five restarts, then it gives up.
    EXPECT_EQ(ServerPids().size(), code == 1 ? 6u : 1u) << code;
    EXPECT_EQ(QueryServiceState(kServiceName), kServiceStopped);
    // Without this the install of the second pass would fail, as the service would already exist.
    ASSERT_EQ(UninstallService(kServiceName), 0u);
  }
  unsetenv("TELQUIN_SUPERVISE_DELAY_MS");
  unsetenv("TELQUIN_TEST_DAEMON_EXIT_CODE");
}

// The statuses are raw Linux wait statuses: the exit code sits in the second byte and the signal
// in the low bits. So 3 << 8, or 768, is exit code 3, while a bare 9 is death by SIGKILL. SIGTERM
// and SIGINT count as requested stops and exit code 0 as a normal end; none of these is a death to
// restart after.
TEST(Supervisor, DeathsAndStops) {
  struct Case {
    int status;
    bool died;
    const char* text;
  };
  const Case cases[] = {
      {0, false, "exit code 0"},
      {3 << 8, true, "exit code 3"},
      {SIGKILL, true, "signal 9 (Killed)"},
      {SIGSEGV, true, "signal 11 (Segmentation fault)"},
      {SIGTERM, false, "signal 15 (Terminated)"},
      {SIGINT, false, "signal 2 (Interrupt)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiedOfFailure(c.status), c.died) << c.text;
    EXPECT_EQ(DescribeWaitStatus(c.status), c.text);
  }
}

// --- accounts ---

TEST(ServiceAccount, LogonDomainIsTheHostName) {
  EXPECT_EQ(GetLogonDomain(), ShortHostName());
}

TEST_F(ServiceTest, AccountsAreMappedToLocalUsers) {
  UseBackend("pidfile");
  std::string host = ShortHostName();
  std::string upper_host = host;
  // toupper takes values of unsigned char; a plain char above 127 could be negative, hence the
  // inner cast. The upper-case name shows that the host part is compared without regard to case.
  for (char& c : upper_host)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string given;
    std::string registered;  // the account text after the call
    std::string user;        // "" = refused
  };
  // A bare name gets the host in front, while a name that already has a domain part keeps its
  // text. The user is refused when the domain is another machine's or empty, or when the name is
  // empty or unknown locally. "localsystem" in lower case is treated as a plain user name and
  // fails because no such user exists.
  const Case cases[] = {
      {"LocalSystem", "LocalSystem", "root"},
      {"root", host + "\\root", "root"},
      {".\\root", ".\\root", "root"},
      {upper_host + "\\root", upper_host + "\\root", "root"},
      // Only the exact spelling is the system account.
      {"localsystem", host + "\\localsystem", ""},
      {"CORP\\root", "CORP\\root", ""},
      {"\\root", "\\root", ""},
      {".\\", ".\\", ""},
      {".\\no-such-user-tq", ".\\no-such-user-tq", ""},
  };
  for (const Case& c : cases) {
    std::string account = c.given;
    uint32_t status = InstallService(kServiceName, program_, account, "", kServiceDescription);
    // Checked for refused accounts too: the host is put in front even when the install then fails,
    // and the error text uses that longer form.
    EXPECT_EQ(account, c.registered) << c.given;
    if (c.user.empty()) {
      EXPECT_EQ(status, uint32_t{kServiceErrorInvalidAccount}) << c.given;
      EXPECT_NE(LastServiceErrorText().find(c.registered), std::string::npos)
          << LastServiceErrorText();
      // A refused account must leave no record behind, or the next case would meet an installed
      // service.
      EXPECT_EQ(QueryServiceState(kServiceName), kServiceAbsent) << c.given;
    } else {
      ASSERT_EQ(status, 0u) << c.given << ": " << LastServiceErrorText();
      std::string record = test::ReadFile(root_ + "/etc/telquin/Telquin.service");
      EXPECT_NE(record.find("User=" + c.user + "\n"), std::string::npos) << c.given;
      EXPECT_NE(record.find("Account=" + c.registered + "\n"), std::string::npos) << c.given;
      ASSERT_EQ(UninstallService(kServiceName), 0u);
    }
  }
  std::string error;
  // Asks the mapping directly: the empty result marks the refusal, and the reason arrives through
  // the second argument, here that the domain is foreign although the user exists.
  EXPECT_EQ(AccountToUser("CORP\\root", &error), "");
  EXPECT_NE(error.find("not this computer"), std::string::npos) << error;
}

// A slash at the end of the folder must not be doubled, and the root folder still has to give an
// absolute path.
TEST(ServiceProgram, PathBesideThePanel) {
  EXPECT_EQ(ServiceProgramPath("/opt/telquin"), "/opt/telquin/TelquinSrv");
  EXPECT_EQ(ServiceProgramPath("/opt/telquin/"), "/opt/telquin/TelquinSrv");
  EXPECT_EQ(ServiceProgramPath("/"), "/TelquinSrv");
}

// --- what both backends refuse ---

TEST_F(ServiceTest, BothBackendsRefuseWhatTheyCannotStore) {
  struct Case {
    const char* what;
    std::string name;
    std::string program;
    std::string description;
    uint32_t code;
  };
  // Each entry spoils one field and leaves the others valid, so the returned code can be traced to
  // that field. The first four concern the name, which becomes part of a file name and so must not
  // hold a path or look like an option; a line break in the description would add a line to the
  // stored file.
  const Case cases[] = {
      {"path in name", "../evil", program_, "d", kServiceErrorInvalidName},
      {"slash in name", "a/b", program_, "d", kServiceErrorInvalidName},
      {"option as name", "-x", program_, "d", kServiceErrorInvalidName},
      {"empty name", "", program_, "d", kServiceErrorInvalidName},
      {"relative program", "Telquin", "TelquinSrv", "d", kServiceErrorInvalidParameter},
      {"line break", "Telquin", program_, "two\nlines", kServiceErrorInvalidParameter},
  };
  // The managers are created directly with backend and root, so no environment variable plays a
  // part here.
  for (auto backend : {ServiceManager::Backend::kPidfile, ServiceManager::Backend::kSystemd}) {
    auto manager = ServiceManager::Create(backend, root_);
    for (const Case& c : cases) {
      ServiceDefinition definition{c.name,        c.name,        c.program, "root",
                                   "LocalSystem", c.description, {}};
      ServiceResult result = manager->Install(definition);
      EXPECT_EQ(result.code, c.code) << c.what << ": " << result.message;
      EXPECT_FALSE(result.message.empty()) << c.what;
    }
    // A query with an unusable name has no error code to return, so it answers "not installed".
    EXPECT_EQ(manager->Query("../evil"), ServiceState::kNotInstalled);
  }
  // The last two cases use the valid name "Telquin", and these are the files they would have left
  // behind.
  EXPECT_FALSE(fs::exists(root_ + "/etc/systemd/system/Telquin.service"));
  EXPECT_FALSE(fs::exists(root_ + "/etc/telquin/Telquin.service"));
}

TEST_F(ServiceTest, BackendFollowsTheMachineUnlessForced) {
  // With only the root set, the choice rests on what that root contains; it does not hold
  // systemd's run folder yet.
  setenv("TELQUIN_SERVICE_ROOT", root_.c_str(), 1);
  unsetenv("TELQUIN_SERVICE_BACKEND");
  EXPECT_EQ(DefaultServiceManager().backend(), ServiceManager::Backend::kPidfile);
  // This folder exists on a machine booted with systemd, and here it alone switches the choice to
  // systemd.
  fs::create_directories(root_ + "/run/systemd/system");
  EXPECT_EQ(ServiceManager::FromEnvironment()->backend(), ServiceManager::Backend::kSystemd);
  // The folder is still there, so a result of pidfile shows that the variable outranks what is
  // found on the machine.
  setenv("TELQUIN_SERVICE_BACKEND", "pidfile", 1);
  EXPECT_EQ(DefaultServiceManager().backend(), ServiceManager::Backend::kPidfile);
  setenv("TELQUIN_SERVICE_BACKEND", "systemd", 1);
  EXPECT_EQ(DefaultServiceManager().backend(), ServiceManager::Backend::kSystemd);
  EXPECT_EQ(DefaultServiceManager().DefinitionPath("Telquin"),
            root_ + "/etc/systemd/system/Telquin.service");
}

// --- systemd, offline (systemctl --root) ---

TEST_F(ServiceTest, SystemdInstallWritesAndEnablesTheUnit) {
  if (!HaveProgram("systemctl"))
    GTEST_SKIP() << "systemctl is not installed";
  UseBackend("systemd");
  // A folder with a blank and a '%' shows the quoting.
  std::string spaced_folder = env_ / "Program Files/100%";
  fs::create_directories(spaced_folder);
  std::string program = ServiceProgramPath(spaced_folder);
  // The program has to exist at the quoted path, because systemd-analyze also checks that the
  // command can be run.
  fs::copy_file(program_, program);

  std::string account = "LocalSystem";
  ASSERT_EQ(InstallService(kServiceName, program, account, "pass-word-42", kServiceDescription), 0u)
      << LastServiceErrorText();
  std::string unit_path = root_ + "/etc/systemd/system/Telquin.service";
  std::string unit = test::ReadFile(unit_path);
  // Each line is searched with a break on both sides, so it must match whole. '%' starts a
  // specifier in unit files and is written twice, and the quotes hold a path with a blank
  // together. The std::string wrappers give the list a single element type, which the loop needs.
  for (const std::string& line :
       {std::string("Description=Send Faxes for Orbiston Programs"),
        "ExecStart=\"" + env_ / "Program Files/100%%/TelquinSrv\"", std::string("User=root"),
        "Environment=\"TELQUIN_HOME=" + env_ / "home\"", std::string("Type=notify"),
        std::string("WantedBy=multi-user.target")})
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
  EXPECT_EQ(AllFilesUnderRoot().find("pass-word-42"), std::string::npos);

  // With --root, systemctl looks at the files and links under that folder and asks no running
  // manager.
  CommandOutput enabled = RunShell("systemctl --root='" + root_ + "' is-enabled Telquin.service");
  EXPECT_EQ(enabled.exit_code, 0) << enabled.text;
  EXPECT_EQ(enabled.text, "enabled\n");
  if (HaveProgram("systemd-analyze")) {
    CommandOutput verified = RunShell("systemd-analyze verify '" + unit_path + "'");
    EXPECT_EQ(verified.exit_code, 0) << verified.text;
  }

  // Offline nothing runs, and nothing can be started.
  EXPECT_EQ(QueryServiceState(kServiceName), kServiceStopped);
  EXPECT_EQ(SendServiceStart(kServiceName), uint32_t{kServiceErrorNotSupported});
  EXPECT_NE(LastServiceErrorText().find("offline"), std::string::npos);
  // A fresh variable, since the call may write to the account it is given.
  std::string again = "LocalSystem";
  EXPECT_EQ(InstallService(kServiceName, program, again, "", kServiceDescription),
            uint32_t{kServiceErrorExists});

  ASSERT_EQ(UninstallService(kServiceName), 0u) << LastServiceErrorText();
  EXPECT_FALSE(fs::exists(unit_path));
  // Enabling made this link; left behind, it would point to a unit that no longer exists.
  EXPECT_FALSE(fs::exists(root_ + "/etc/systemd/system/multi-user.target.wants/Telquin.service"));
  EXPECT_NE(RunShell("systemctl --root='" + root_ + "' is-enabled Telquin.service").exit_code, 0);
  EXPECT_EQ(QueryServiceState(kServiceName), kServiceAbsent);
  EXPECT_EQ(UninstallService(kServiceName), uint32_t{kServiceErrorDoesNotExist});
}

TEST_F(ServiceTest, SystemdUnitCarriesTheAccountsUser) {
  if (!HaveProgram("systemctl"))
    GTEST_SKIP() << "systemctl is not installed";
  UseBackend("systemd");
  std::string account = "nobody";
  ASSERT_EQ(InstallService(kServiceName, program_, account, "", kServiceDescription), 0u)
      << LastServiceErrorText();
  // The caller gets the account with the host in front, while the unit below holds the bare user
  // name, as systemd's User= knows no domains.
  EXPECT_EQ(account, ShortHostName() + "\\nobody");
  std::string unit = test::ReadFile(root_ + "/etc/systemd/system/Telquin.service");
  EXPECT_NE(unit.find("\nUser=nobody\n"), std::string::npos) << unit;
}

// The written unit is confined: systemd's own rating of it, offline, is "OK"
// (2.0 or less) for a local user and for LocalSystem alike, and it verifies.
TEST_F(ServiceTest, SystemdUnitIsHardened) {
  if (!HaveProgram("systemctl") || !HaveProgram("systemd-analyze"))
    GTEST_SKIP() << "systemctl or systemd-analyze is not installed";
  UseBackend("systemd");
  std::string unit_path = root_ + "/etc/systemd/system/Telquin.service";
  // Two accounts, because the rating depends on the user too: a unit running as root has to reach
  // the same limit by its other settings.
  for (const char* given : {"nobody", "LocalSystem"}) {
    std::string account = given;
    ASSERT_EQ(InstallService(kServiceName, program_, account, "", kServiceDescription), 0u)
        << LastServiceErrorText();
    std::string unit = test::ReadFile(unit_path);
    // Some of these work in pairs. DevicePolicy=closed shuts out devices beyond the standard
    // pseudo ones, so serial ports are allowed by name. The bounding set limits what the service
    // can hold, and the ambient set hands that one capability to a user who is not root.
    for (const char* line : {"Restart=on-failure", "RestartPreventExitStatus=3",
                             "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
                             "NoNewPrivileges=yes", "CapabilityBoundingSet=CAP_LEASE",
                             "AmbientCapabilities=CAP_LEASE", "SystemCallFilter=@system-service",
                             "UMask=0007", "DevicePolicy=closed", "DeviceAllow=char-ttyS rw"})
      EXPECT_NE(unit.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    // The stores and the program folder the installer used stay writable.
    EXPECT_NE(unit.find("\"-" + env_ / "home" + "\""), std::string::npos) << unit;
    // The "-" in front tells systemd to ignore a path that does not exist; without it a missing
    // folder would keep the service from starting.
    EXPECT_NE(unit.find("\"-/var/lib/telquin\""), std::string::npos) << unit;

    CommandOutput rated = RunShell("systemd-analyze security --offline=true '" + unit_path + "'");
    size_t at = rated.text.find("Overall exposure level for Telquin.service: ");
    ASSERT_NE(at, std::string::npos) << rated.text;
    // The searched text is 44 characters long, so the number begins at at + 44; stod stops at the
    // blank behind it, and "1.6 OK" gives 1.6.
    double exposure = std::stod(rated.text.substr(at + 44));
    EXPECT_LE(exposure, 2.0) << given << "\n" << rated.text;
    CommandOutput verified = RunShell("systemd-analyze verify '" + unit_path + "'");
    EXPECT_EQ(verified.exit_code, 0) << verified.text;
    ASSERT_EQ(UninstallService(kServiceName), 0u) << LastServiceErrorText();
  }
}

// A run directory changed in the panel reaches the unit as a drop-in, which
// goes away with the unit.
TEST_F(ServiceTest, SystemdRunDirectoryGoesIntoADropIn) {
  if (!HaveProgram("systemctl"))
    GTEST_SKIP() << "systemctl is not installed";
  UseBackend("systemd");
  // systemd reads *.conf files from a folder named after the unit with ".d" added, so the run
  // directory can change without the unit being rewritten.
  std::string drop_in = root_ + "/etc/systemd/system/Telquin.service.d/run-directory.conf";
  // Nothing to confine before the service is installed.
  EXPECT_EQ(SetServiceRunDirectory(kServiceName, "/srv/fax"), 0u);
  EXPECT_FALSE(fs::exists(drop_in));

  std::string account = "nobody";
  ASSERT_EQ(InstallService(kServiceName, program_, account, "", kServiceDescription), 0u);
  struct Case {
    std::string folder;
    std::string expected;  // "" = no drop-in
  };
  // The order counts: the empty folder follows a case that wrote the file, so it shows that an
  // existing drop-in is removed. The slash at the end is dropped, '%' is doubled as in the unit,
  // and a relative path is treated like none.
  const Case cases[] = {
      {"/srv/fax/", "ReadWritePaths=\"-/srv/fax\"\n"},
      {"/srv/100% fax", "ReadWritePaths=\"-/srv/100%% fax\"\n"},
      // /home is hidden from the service; its run directory needs it back, read-only.
      {"/home/office/fax", "ReadWritePaths=\"-/home/office/fax\"\nProtectHome=read-only\n"},
      {"", ""},
      {"relative/run", ""},
  };
  for (const Case& c : cases) {
    // Each call succeeds, also when it takes the drop-in away: having no usable folder is not an
    // error.
    ASSERT_EQ(SetServiceRunDirectory(kServiceName, c.folder), 0u) << LastServiceErrorText();
    if (c.expected.empty()) {
      EXPECT_FALSE(fs::exists(drop_in)) << c.folder;
      continue;
    }
    std::string text = test::ReadFile(drop_in);
    // The expected lines must follow the section heading directly, as systemd assigns a setting to
    // the section above it.
    EXPECT_NE(text.find("[Service]\n" + c.expected), std::string::npos) << c.folder << "\n" << text;
    if (HaveProgram("systemd-analyze")) {
      CommandOutput verified =
          RunShell("systemd-analyze verify '" + root_ + "/etc/systemd/system/Telquin.service'");
      EXPECT_EQ(verified.exit_code, 0) << verified.text;
    }
  }
  // The last cases removed the drop-in, so one is written again to give the uninstall something to
  // take away.
  ASSERT_EQ(SetServiceRunDirectory(kServiceName, "/srv/fax"), 0u);
  ASSERT_EQ(UninstallService(kServiceName), 0u) << LastServiceErrorText();
  EXPECT_FALSE(fs::exists(root_ + "/etc/systemd/system/Telquin.service.d"));
}

TEST_F(ServiceTest, SystemdRefusesAPathItCannotRun) {
  UseBackend("systemd");
  std::string account = "LocalSystem";
  // The apostrophe in the folder name is what makes this path unusable; it is absolute and
  // otherwise ordinary. The refusal has to name the path, and the query below shows that no unit
  // was left.
  std::string program = env_ / "it's/TelquinSrv";
  EXPECT_EQ(InstallService(kServiceName, program, account, "", kServiceDescription),
            uint32_t{kServiceErrorInvalidParameter});
  EXPECT_NE(LastServiceErrorText().find(program), std::string::npos) << LastServiceErrorText();
  EXPECT_EQ(QueryServiceState(kServiceName), kServiceAbsent);
}

}  // namespace
}  // namespace telquin
