// TelquinSrv: the fax server. Runs in the foreground as a service would; see
// TelquinSrv(8).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app_error.h"
#include "event_loop.h"
#include "fax_control.h"
#include "file_version.h"
#include "instance_lock.h"
#include "run_directory.h"
#include "server_app.h"
#include "server_log.h"
#include "server_modules.h"
#include "service_host.h"
#include "settings.h"
#include "system_log.h"

namespace {

// How long a stop waits for deliveries under way (a service manager's stop
// timeout is longer).
constexpr int kDeliveryStopSeconds = 30;

constexpr char kUsage[] =
    "Usage: TelquinSrv [--ticks N] [--help] [--version]\n"
    "       TelquinSrv --add-device softline[:OPTIONS] [--add-device ...]\n"
    "       TelquinSrv --add-device sip:USER@HOST[:PORT][;KEY=VALUE...]\n"
    "       TelquinSrv --modem-options PORT OPTIONS\n"
    "\n"
    "The Telquin fax server. Scans the run directory every 5 seconds and carries\n"
    "each fax job from its document to its outcome. Runs in the foreground;\n"
    "SIGTERM or SIGINT stops it, SIGUSR1 pauses faxing, SIGUSR2 resumes it.\n"
    "A stop claims no new fax and lets the calls under way finish for up to the\n"
    "stop grace (setting RunInfo/Stop Grace, default 120 s); a call that has not\n"
    "reached the far end goes back to the queue at once; a second stop hangs up\n"
    "every call.\n"
    "\n"
    "  --ticks N     run N scan ticks, the first one at once, then stop once the\n"
    "                faxes due are sent (within the stop grace)\n"
    "  --add-device softline[:OPTIONS]\n"
    "                make the software lines (built-in answering fax terminals)\n"
    "                the ones given, one line per --add-device, and exit. OPTIONS,\n"
    "                separated by ';': noanswer, hangup=N (the far end hangs up\n"
    "                after N pages), pace=N (a call takes its line time / N)\n"
    "  --add-device sip:USER@HOST[:PORT][;KEY=VALUE...]\n"
    "                add a SIP account (registrar, proxy or peer HOST) and exit;\n"
    "                keys: local, media, auth_user, caller_id, domain, register,\n"
    "                expiry, transport (udp, tcp, tls), tls_certificate, tls_key,\n"
    "                tls_ca, tls_verify_incoming, session_expires, channels, t38,\n"
    "                control_redundancy, image_redundancy, ring, peers,\n"
    "                password_file (the password is read from that file, never\n"
    "                given on the command line)\n"
    "  --modem-options PORT OPTIONS\n"
    "                set how the detected fax modem on PORT (e.g. /dev/ttyS0)\n"
    "                takes calls, and exit. OPTIONS, separated by ';': answer\n"
    "                (answer calls that ring in, on the first ring), rings=N\n"
    "                (answer after N rings), noecm (no error correction); \"\"\n"
    "                makes it a line that only sends\n"
    "  --version     print the version and exit\n"
    "  --help        print this text and exit\n"
    "\n"
    "Faxes the lines receive are routed by the rules under\n"
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbiston\\Telquin\\Routing to folders, mail,\n"
    "printers and programs; see RECEIVING FAXES in TelquinSrv(8).\n"
    "\n"
    "Only one server serves a run directory or a fax store, and on a shared\n"
    "store only one runs under each server name: a second one exits with\n"
    "status 3 and says why on standard error and in the message log.\n"
    "\n"
    "Environment: TELQUIN_HOME (program folder, where Telquin.log lives),\n"
    "TELQUIN_REGISTRY (settings store), TELQUIN_FAXDB (fax store; a postgresql://\n"
    "location is a queue shared by several servers), TELQUIN_SERVER_NAME,\n"
    "TELQUIN_FAX_SPOOL, TELQUIN_FAX_LEASE (shared queue, see TelquinSrv(8)),\n"
    "TELQUIN_TICK_MS (scan interval in milliseconds, default 5000),\n"
    "TELQUIN_REPORT_REPEAT_MS (first interval of \"Still failing\" entries, default\n"
    "60000), TELQUIN_STOP_GRACE (stop grace in seconds, 0 to 600).\n";

// Reads the whole of text as a decimal number from 1 to max and writes *out only on success. With
// max 100, "12" gives 12, while "", "12x", "0" and "101" are refused. Zero counts as a refusal, so
// --ticks can't be used to ask for the value that means "run until the Stop event".
bool ParseCount(const char* text, long max, long* out) {
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an older error would otherwise make a
  // good number fail.
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > max)
    return false;
  *out = value;
  return true;
}

// Refuses to start beside another server on the same run directory or fax
// store; removes what a crashed run of this one left in the run directory.
// Returns the exit status when the server must not start, else 0.
int TakeInstanceLocks(telquin::InstanceLock& lock) {
  // Must come first: the run directory to lock is read from the settings loaded here.
  telquin::LoadSettings();
  const std::string dir = telquin::Settings().run_directory;
  try {
    // Both locks sit in one try block, so a refusal of either ends in the same message and exit
    // status. The run directory is not tried once the store is refused.
    lock.LockFaxStore(telquin::FaxStorePath(), telquin::FaxServerName());
    lock.LockRunDirectory(dir);
  } catch (const telquin::AppError& error) {
    const std::string text =
        "Telquin Service not started: " + error.description() +
        "; only one server may serve a run directory, a fax store or a server name";
    std::fprintf(stderr, "TelquinSrv: %s\n", text.c_str());
    telquin::SystemLogError("TelquinSrv", text);
    telquin::AppendToRunningLog(text);
    return telquin::kExitAlreadyServed;
  }
  // Reached only with both locks held. Before that, the files found could belong to a server still
  // at work rather than to a crashed run. An empty setting names no directory to clear.
  if (!dir.empty()) {
    try {
      telquin::RemoveRunDirectoryLeftovers(dir);
    } catch (const telquin::AppError&) {
      // A run directory that can't be read is reported by the first scan.
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Stands ahead of everything in main that could start a thread, because a new thread inherits
  // the signal mask of the thread that creates it.
  telquin::ServiceHost::BlockControlSignals();
  telquin::ServerOptions options;
  std::vector<std::string> add_devices;
  std::string modem_port, modem_options;
  bool set_modem_options = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    long value = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("TelquinSrv %s\n", telquin::ServerVersionText().c_str());
      return 0;
    } else if (arg == "--ticks" && i + 1 < argc && ParseCount(argv[i + 1], 1000000000, &value)) {
      options.ticks = static_cast<int>(value);
      ++i;
    } else if (arg == "--add-device" && i + 1 < argc) {
      // Only collected here and carried out after the loop, so a bad argument further along ends
      // the program before any device is stored.
      add_devices.push_back(argv[++i]);
    } else if (arg == "--modem-options" && i + 2 < argc) {
      modem_port = argv[++i];
      modem_options = argv[++i];
      // A flag of its own is needed because an empty options text is a valid request: it makes the
      // modem a line that only sends.
      set_modem_options = true;
    } else {
      std::fprintf(stderr, "TelquinSrv: bad argument '%s'\n\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  // An unset or empty variable keeps the 5000 ms default. The upper bound of 86400000 ms is one
  // day (24 * 60 * 60 * 1000).
  if (const char* tick = std::getenv("TELQUIN_TICK_MS"); tick != nullptr && *tick != '\0') {
    long ms = 0;
    if (!ParseCount(tick, 86400000, &ms)) {
      std::fprintf(
          stderr, "TelquinSrv: TELQUIN_TICK_MS must be a number of milliseconds, not '%s'\n", tick);
      return 2;
    }
    options.tick_interval = std::chrono::milliseconds(ms);
  }
  // Only the form of the value is checked here, so that a bad one ends the program with status 2
  // before any work starts; the number is not passed on through options.
  if (const char* grace = std::getenv("TELQUIN_STOP_GRACE");
      grace != nullptr && *grace != '\0' && !telquin::IsStopGraceText(grace)) {
    std::fprintf(stderr,
                 "TelquinSrv: TELQUIN_STOP_GRACE must be a number of seconds from 0 to %d, not "
                 "'%s'\n",
                 telquin::kMaxStopGraceSeconds, grace);
    return 2;
  }

  try {
    // The two set-up requests return before TakeInstanceLocks, so they take no instance lock here
    // and don't start the loop.
    if (!add_devices.empty())
      return telquin::AddDevices(add_devices);
    if (set_modem_options)
      return telquin::SetModemLineOptions(modem_port, modem_options);
    // Declared before the loop, the router and the app, so it is destroyed after them: the locks
    // last until everything that works on the store and the run directory is gone. The guard given
    // to the app below also refers to it.
    telquin::InstanceLock lock;
    if (int refused = TakeInstanceLocks(lock); refused != 0)
      return refused;
    auto loop = telquin::EventLoop::Create();
    // The router must outlive the app, whose fax road and after-scan work both hold references to
    // it. Locals are destroyed in reverse order, so this line has to stay above the app's.
    auto inbound = telquin::MakeInboundRouter();
    telquin::ServerApp app(*loop, telquin::MakeDocumentConversion(), telquin::MakeFaxRoad(*inbound),
                           options);
    app.SetAfterScan([&inbound] { inbound->Tick(time(nullptr)); });
    // Lets the scanner take the lock for a run directory through the same lock object that
    // start-up used. Both hooks are set before Form_Load, so they are in place when the service
    // starts.
    app.SetRunDirectoryGuard([&lock](const std::string& dir) { lock.LockRunDirectory(dir); });
    app.Form_Load();
    // The status is kept rather than returned directly, because the deliveries still have to be
    // waited for after the loop has ended.
    const int status = app.Run();
    // Mail, print and program deliveries under way end before the server does.
    inbound->FinishRunning(kDeliveryStopSeconds);
    return status;
  } catch (const telquin::AppError& error) {
    // Status 1 marks a failure at work, apart from 2 for bad use and the refusal status of
    // TakeInstanceLocks. The locals of the try block, the locks among them, are already destroyed
    // when this runs.
    std::fprintf(stderr, "TelquinSrv: %s (error %ld)\n", error.description().c_str(),
                 error.number());
    return 1;
  }
}
