// telquin-service: installs, removes, starts, stops and shows the fax
// server's service from the command line, through the same service manager
// as the panel's buttons (the package's maintainer scripts use it too).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app_error.h"
#include "file_version.h"
#include "service_manager.h"
#include "settings.h"

#ifndef TELQUIN_INSTALL_BINDIR
// Without a folder from the build the text is empty, which DefaultServerProgram reads as "no
// installed place known".
#define TELQUIN_INSTALL_BINDIR ""
#endif

namespace {

constexpr char kUsage[] =
    "Usage: telquin-service install [--account ACCOUNT] [--program PATH]\n"
    "       telquin-service uninstall | start | stop | status | run-directory\n"
    "       telquin-service --help | --version\n"
    "\n"
    "Works on the service \"Telquin\" as the panel's service buttons do.\n"
    "\n"
    "  install        record the service to start at boot (not started now), under\n"
    "                 ACCOUNT (default LocalSystem, that is root; the package uses\n"
    "                 telquin); PATH defaults to the TelquinSrv beside this program,\n"
    "                 else the installed one\n"
    "  uninstall      stop the service if it runs, then remove it\n"
    "  start, stop    start or stop it; stop waits while the server lets its calls\n"
    "                finish (at most the stop grace, RunInfo/Stop Grace, + 60 s),\n"
    "                showing its status; stop again meanwhile hangs the calls up\n"
    "  status         print \"running\", \"stopped\" or \"not installed\"\n"
    "  run-directory  let the service write the run directory the settings name\n"
    "                 (after a change made without the panel)\n"
    "\n"
    "Exit status: 0 done (status: running), 1 failed, 2 bad use,\n"
    "3 status: stopped, 4 status: not installed.\n";

// Prefers the server beside this program if it can be executed, else takes the one in the install
// folder. With no install folder known it returns the path beside this program even when nothing
// executable is there, so the result is never checked for the caller.
std::string DefaultServerProgram() {
  std::string beside = telquin::ServiceProgramPath(telquin::ExecutableFolder());
  if (access(beside.c_str(), X_OK) == 0 || *TELQUIN_INSTALL_BINDIR == '\0')
    return beside;
  return telquin::ServiceProgramPath(TELQUIN_INSTALL_BINDIR);
}

// Always returns 1, so a caller can report and leave in one return statement. The status is
// printed as a number next to the service layer's own text for its last error.
int Failed(const char* action, uint32_t status) {
  std::fprintf(stderr, "telquin-service: %s failed (error %u): %s\n", action, status,
               telquin::LastServiceErrorText().c_str());
  return 1;
}

// Checked at compile time, so raising the longest grace without the timeout breaks the build. With
// a longest grace of 600 s, the timeout has to be more than 660 s.
static_assert(telquin::kServiceStopTimeout >
                  std::chrono::seconds(telquin::kMaxStopGraceSeconds + 60),
              "the service manager must wait out the longest stop grace");

// Asks the server to stop, then waits while it lets its calls finish,
// showing each status line it gives.
int StopAndWait() {
  using namespace telquin;
  // The wait passed is zero because the loop below does the waiting itself, which lets it print
  // the server's status meanwhile.
  const uint32_t status = SendServiceStop(kServiceName, std::chrono::milliseconds(0));
  if (status != kServiceOk)
    return Failed("stop", status);
  const auto limit = StopWait();
  // The steady clock keeps the deadline right when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string shown;
  // Whatever state is reported other than stopped keeps the loop going, so the deadline is what
  // bounds the wait.
  while (QueryServiceStateDetail(kServiceName) != ServiceState::kStopped) {
    // Giving up ends only this command: nothing here kills the server, which may still finish its
    // calls. The message names the second stop as the way to hurry it.
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr,
                   "telquin-service: stop: the server is still ending after %lld s; "
                   "telquin-service stop again hangs up its calls\n",
                   static_cast<long long>(limit.count()));
      return 1;
    }
    // Polling sees the same text many times over, so a line is printed only when it differs from
    // the last one shown. Empty text is passed over and does not reset what was shown.
    if (std::string text = QueryServiceStatusText(kServiceName); !text.empty() && text != shown) {
      std::printf("%s\n", text.c_str());
      // Output to a pipe or a file is normally held in a buffer, so without the flush a reader
      // there would see the progress only at the end.
      std::fflush(stdout);
      shown = text;
    }
    // Five polls a second at most: a stop is noticed quickly without keeping the processor busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}

std::string RunDirectorySetting() {
  return telquin::ReadSetting("RunInfo", "Run Directory", "");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace telquin;
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "--version") {
    auto record = VersionRecord::OfThisProgram();
    // Either the record or the version inside it can be missing; both cases end in the bracketed
    // text, and the exit status stays 0.
    auto version = record ? record->Query("\\StringFileInfo\\040904B0\\FileVersion") : std::nullopt;
    std::printf("telquin-service %s\n", version ? version->c_str() : "(no version record)");
    return 0;
  }

  std::string account = "LocalSystem";
  std::string program;
  // Options belong to install alone and each needs a value. "stop --account x" and a bare "install
  // --account" therefore end with status 2 before the service manager is asked for anything. When
  // an option is repeated, the last value counts.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (command == "install" && arg == "--account" && i + 1 < argc) {
      account = argv[++i];
    } else if (command == "install" && arg == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else {
      std::fprintf(stderr, "telquin-service: bad argument '%s'\n\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  try {
    if (command == "install") {
      if (program.empty())
        program = DefaultServerProgram();
      // The service layer gets a function for storing its values, which writes them as strings
      // under the local machine root. An AppError thrown on the way is caught at the end of the
      // try block.
      uint32_t status = InstallService(
          kServiceName, program, account, "", kServiceDescription,
          [](const std::string& key, const std::string& name, const std::string& value) {
            RegWriteValue(RegRoot::kLocalMachine, key, name, value, kRegString);
          });
      if (status != kServiceOk)
        return Failed("install", status);
      // Follows the install because it works on the service by name. It has its own action name in
      // the message, so the reader can tell that the install itself had succeeded.
      if (uint32_t set = SetServiceRunDirectory(kServiceName, RunDirectorySetting());
          set != kServiceOk)
        return Failed("install (run directory)", set);
      std::printf("installed %s as %s, running as %s\n", program.c_str(), kServiceName,
                  account.c_str());
      return 0;
    }
    if (command == "uninstall") {
      uint32_t status = UninstallService(kServiceName);
      return status == kServiceOk ? 0 : Failed("uninstall", status);
    }
    if (command == "start") {
      uint32_t status = SendServiceStart(kServiceName);
      return status == kServiceOk ? 0 : Failed("start", status);
    }
    if (command == "stop")
      return StopAndWait();
    if (command == "run-directory") {
      uint32_t status = SetServiceRunDirectory(kServiceName, RunDirectorySetting());
      return status == kServiceOk ? 0 : Failed("run-directory", status);
    }
    if (command == "status") {
      // The answer is given both as a word and as the exit status, so a script can test it without
      // reading the output: 3 and 4 are answers here, not failures.
      switch (QueryServiceState(kServiceName)) {
        case kServiceRunning:
          std::puts("running");
          return 0;
        case kServiceStopped:
          std::puts("stopped");
          return 3;
        default:
          std::puts("not installed");
          return 4;
      }
    }
  } catch (const AppError& error) {
    std::fprintf(stderr, "telquin-service: %s failed: %s (error %ld)\n", command.c_str(),
                 error.description().c_str(), error.number());
    return 1;
  }
  // Commands are not checked before this point, so an unknown one gets here only without further
  // arguments; with them, the option loop has already complained about the first.
  std::fprintf(stderr, "telquin-service: unknown command '%s'\n\n%s", command.c_str(), kUsage);
  return 2;
}
