// telquin-supervise: the pidfile service manager's supervisor of TelquinSrv.
// Restarts a server that died and says so in its message log and in the
// system log.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app_error.h"
#include "file_version.h"
#include "instance_lock.h"
#include "message_log.h"
#include "service_manager.h"
#include "supervisor.h"
#include "system_log.h"

// The exit code is defined on both sides, and main below passes the service manager's one as
// final. If the two drifted apart, a refused start would count as a death and be tried again.
static_assert(telquin::kServiceExitRefusedStart == telquin::kExitAlreadyServed,
              "the service managers must know the server's refusal");

namespace {

constexpr char kUsage[] =
    "Usage: telquin-supervise PROGRAM [ARGUMENT...]\n"
    "       telquin-supervise --help | --version\n"
    "\n"
    "Runs PROGRAM (an absolute path) as a service the way the Telquin service\n"
    "manager does where systemd is absent: SIGTERM, SIGINT and SIGHUP stop it,\n"
    "SIGUSR1 and SIGUSR2 are passed on. A server that dies (a signal other than a\n"
    "stop, or an exit code other than 0) is restarted after 1 s, then 2, 4 ... up to\n"
    "60 s; after more than 5 deaths within 10 minutes it is left stopped, and so is\n"
    "a server that refused to start (exit code 3). Each\n"
    "restart and giving up are written to the server's message log (Telquin.log in\n"
    "TELQUIN_HOME, or the server's program folder) and to the system log.\n"
    "\n"
    "Environment: TELQUIN_SUPERVISE_DELAY_MS (first delay, default 1000).\n";

// This program's version, as the server's log header carries its own.
std::string VersionText() {
  auto record = telquin::VersionRecord::OfThisProgram();
  auto version = record ? record->Query("\\StringFileInfo\\040904B0\\FileVersion") : std::nullopt;
  // The fallback keeps the "M.mm.rrrr" shape, so the log can still be opened with a version text
  // when no record is found.
  return version ? *version : "0.00.0000";
}

// The program folder the server itself uses (see ProgramFolder()).
std::string ServerProgramFolder(const std::string& program) {
  if (const char* home = std::getenv("TELQUIN_HOME"); home != nullptr && *home != '\0')
    return home;
  // Needs a path with a slash, which main ensures by refusing relative ones. "/opt/fax/TelquinSrv"
  // gives "/opt/fax"; for "/TelquinSrv" the slash is at 0 and the cut would be empty, so "/" is
  // passed instead.
  size_t slash = program.rfind('/');
  return telquin::DefaultProgramFolder(slash == 0 ? "/" : program.substr(0, slash));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Only the first argument is looked at for this program's own options; whatever follows the path
  // belongs to the server, even "--help".
  std::string first = argv[1];
  if (first == "--help" || first == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("telquin-supervise %s\n", VersionText().c_str());
    return 0;
  }
  if (first.empty() || first[0] != '/') {
    std::fprintf(stderr, "telquin-supervise: the program must be an absolute path, not '%s'\n\n%s",
                 first.c_str(), kUsage);
    return 2;
  }

  telquin::SupervisorOptions options;
  // Starts at argv[1], so the list begins with the program's path, followed by its arguments.
  options.argv.assign(argv + 1, argv + argc);
  options.final_exit_codes = {telquin::kServiceExitRefusedStart};
  // A status file that is unset or not an absolute path is passed over silently, and the option
  // keeps its default.
  if (const char* status = std::getenv(telquin::kSupervisorStatusFileVariable);
      status != nullptr && status[0] == '/')
    options.status_file = status;
  if (const char* delay = std::getenv("TELQUIN_SUPERVISE_DELAY_MS"); delay != nullptr) {
    char* end = nullptr;
    long ms = std::strtol(delay, &end, 10);
    // A variable that is set but empty is refused too, since no digit was read. errno isn't
    // needed: on overflow strtol returns its largest or smallest value, and both fall outside 1 to
    // 3600000 (one hour).
    if (end == delay || *end != '\0' || ms < 1 || ms > 3600000) {
      std::fprintf(stderr,
                   "telquin-supervise: TELQUIN_SUPERVISE_DELAY_MS must be 1 to 3600000, not '%s'\n",
                   delay);
      return 2;
    }
    options.first_delay = std::chrono::milliseconds(ms);
  }

  const std::string folder = ServerProgramFolder(first);
  // The callback refers to the folder above, which stays alive because Supervise is called and
  // finished within this statement.
  return telquin::Supervise(options, [&folder](const telquin::SupervisorNote& note) {
    // The system log comes first, so the note is already handed over there if the message log
    // can't be opened.
    telquin::SystemLogError("telquin-supervise", note.text);
    try {
      telquin::MessageLogWriter log;
      // Opened anew for each note and in append mode, so the entries the server wrote before it
      // died are kept.
      log.OpenMessageFile(folder, VersionText(), telquin::MessageLogWriter::Mode::kAppend);
      log.WriteMessage(note.text, false, false);
    } catch (const telquin::AppError& error) {
      // Caught here so that a log that can't be written doesn't throw out of the callback into the
      // supervision.
      telquin::SystemLogError("telquin-supervise",
                              "cannot write to the message log: " + error.description());
    }
  });
}
