#pragma once
// Installing, removing, starting, stopping and querying the fax server as a
// system service. Two backends, chosen once from the machine: systemd where it
// runs (/run/systemd/system exists), otherwise a small pidfile supervisor of
// our own. TELQUIN_SERVICE_BACKEND=systemd|pidfile forces the choice and
// TELQUIN_SERVICE_ROOT=<dir> puts every /etc and /run path under <dir> (with
// systemd this means systemctl's offline --root mode, which can enable and
// disable but not start or stop).
//
// Status codes are the Windows error codes the service routines have always
// returned (0 = success); LastServiceErrorText() tells what failed and with
// which input.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace telquin {

// Status codes (Windows error numbers of the same meaning).
enum ServiceStatusCode : uint32_t {
  kServiceOk = 0,
  kServiceErrorFileNotFound = 2,       // program or record missing
  kServiceErrorAccessDenied = 5,       // no right to write the service's files or signal it
  kServiceErrorNotSupported = 50,      // start/stop under systemctl --root (offline)
  kServiceErrorInvalidParameter = 87,  // a value that cannot be stored (line break, relative path)
  kServiceErrorInvalidName = 123,      // service name that is no plain file name
  kServiceErrorRequestTimeout = 1053,  // a systemctl call or process start did not answer
  kServiceErrorAlreadyRunning = 1056,  // start while running
  kServiceErrorInvalidAccount = 1057,  // account that maps to no local user
  kServiceErrorDoesNotExist = 1060,    // not installed
  kServiceErrorNotActive = 1062,       // stop while stopped
  kServiceErrorExists = 1073,          // install over an installed service
  kServiceErrorGeneric = 1066,         // the service manager failed (text says how)
};

// The service's state as its manager reports it.
enum class ServiceState {
  kNotInstalled,
  kStopped,
  kStartPending,
  kRunning,
  kStopPending,
};

// The three answers of QueryServiceState.
enum PanelServiceState : int {
  kServiceRunning = 1,  // exists and is anything but stopped
  kServiceStopped = 2,  // exists and is stopped
  kServiceAbsent = 3,   // does not exist, or its manager could not be asked
};

const char* ServiceStateName(ServiceState state);
int ToPanelServiceState(ServiceState state);

// What an installation records. The password is not part of it: a Linux
// service needs none to run under a local user, so it is never stored.
struct ServiceDefinition {
  std::string name;          // "Telquin": also the unit / record file name
  std::string display_name;  // kept in the pidfile record; systemd has no such field
  std::string program;       // absolute path of the server program
  std::string user;          // Linux user the service runs as
  std::string account;       // the account text as given (after the domain prefix)
  std::string description;
  // NAME=value pairs the service gets: the TELQUIN_* overrides the installer
  // ran with, so panel and server share the same stores.
  std::vector<std::string> environment;
};

// One result of a backend operation.
struct ServiceResult {
  uint32_t code = kServiceOk;
  std::string message;  // empty on success
  bool ok() const { return code == kServiceOk; }
};

class ServiceManager {
 public:
  enum class Backend { kSystemd, kPidfile };

  // The backend from the environment and the machine (see the top of this file).
  static std::unique_ptr<ServiceManager> FromEnvironment();
  // A given backend with every /etc and /run path under root ("" = the real ones).
  static std::unique_ptr<ServiceManager> Create(Backend backend, const std::string& root);

  virtual ~ServiceManager() = default;

  virtual Backend backend() const = 0;
  // Where the backend keeps its definition of the service (unit or record file).
  virtual std::string DefinitionPath(const std::string& name) const = 0;

  // Records the service to start at boot, without starting it.
  virtual ServiceResult Install(const ServiceDefinition& definition) = 0;
  // Stops the service if it runs, then removes it.
  virtual ServiceResult Uninstall(const std::string& name) = 0;
  virtual ServiceState Query(const std::string& name) = 0;
  // Starts the service; returns once the program is running (or failed to).
  virtual ServiceResult Start(const std::string& name) = 0;
  // Asks the service to stop and waits up to `wait` for it to end. A service
  // still ending after that reads as stop pending; the request still succeeded.
  // Asked again while the service stops, the request reaches the server
  // again (which then hangs up the calls it was letting finish).
  virtual ServiceResult Stop(const std::string& name, std::chrono::milliseconds wait) = 0;
  // The one-line status the running server last gave ("Stopping: 2 calls
  // finishing"); "" when it gave none or does not run.
  virtual std::string StatusText(const std::string& name) = 0;
  // Lets the installed service write `folder` (its run directory) from its
  // next start on: under systemd a drop-in of the unit; the pidfile
  // supervisor confines nothing. A service not installed is left alone.
  virtual ServiceResult SetRunDirectory(const std::string& name, const std::string& folder) = 0;
};

// The process-wide manager. Built on first use and built again only when
// TELQUIN_SERVICE_BACKEND or TELQUIN_SERVICE_ROOT changed since.
ServiceManager& DefaultServiceManager();

// --- The service module's procedures, over DefaultServiceManager() ---

inline constexpr char kServiceName[] = "Telquin";
inline constexpr char kServiceDescription[] = "Send Faxes for Orbiston Programs";
inline constexpr char kServiceProgramName[] = "TelquinSrv";
inline constexpr std::chrono::milliseconds kDefaultStopWait{20000};
// How long the service manager lets a stopping server take before it kills
// it: past the longest stop grace the server can have (600 s), the hang-ups
// at its end and the wait for its deliveries under way.
inline constexpr std::chrono::seconds kServiceStopTimeout{720};
// The server's exit status when it refuses to start (another server serves
// its run directory or fax store): no service manager restarts it then.
inline constexpr int kServiceExitRefusedStart = 3;

// The settings-store place of the service description: HKEY_LOCAL_MACHINE,
// key ServiceDescriptionKeyPath(name), string value "Description".
std::string ServiceDescriptionKeyPath(const std::string& service_name);
inline constexpr char kServiceDescriptionValueName[] = "Description";

// Writes one string value to HKEY_LOCAL_MACHINE (the panel passes its
// settings-store writer); whatever it throws is ignored.
using DescriptionWriter = std::function<void(
    const std::string& key_path, const std::string& value_name, const std::string& value)>;

// The server program beside the panel: folder + "/" (unless it ends with
// one) + "TelquinSrv".
std::string ServiceProgramPath(const std::string& program_folder);

// The logon domain of the user running the panel: for a local Linux user the
// host name (its first label); "" when the host name can't be read.
std::string GetLogonDomain();

// Maps an account text to the Linux user the service runs as: "LocalSystem"
// (exact case) is root; "." or this host's name as domain gives the local
// user of that name, which must exist. Returns the user, or "" with *error set.
std::string AccountToUser(const std::string& account, std::string* error);

// Installs the service, starting automatically at boot, not started now. A
// bare account name gets the logon domain (or ".") as prefix, written back to
// `account`. The password is accepted and dropped: it is never stored. When
// the description is not empty it is also handed to write_description for
// the settings store. Returns 0 or a ServiceStatusCode.
uint32_t InstallService(const std::string& name, const std::string& path, std::string& account,
                        const std::string& password, const std::string& description,
                        const DescriptionWriter& write_description = {});

// Stops the service if it runs and removes it. Returns 0 or a ServiceStatusCode.
uint32_t UninstallService(const std::string& name);

// 1 running (or start/stop pending), 2 stopped, 3 absent.
int QueryServiceState(const std::string& name);

// The full state, for callers that want the pending states.
ServiceState QueryServiceStateDetail(const std::string& name);

// The status the running server last gave (see ServiceManager::StatusText).
std::string QueryServiceStatusText(const std::string& name);

// The panel's start and stop controls. Returns 0 or a ServiceStatusCode.
uint32_t SendServiceStart(const std::string& name);
uint32_t SendServiceStop(const std::string& name,
                         std::chrono::milliseconds wait = kDefaultStopWait);

// Hands the run directory of the settings to the installed service's
// confinement (see ServiceManager::SetRunDirectory). Returns 0 or a
// ServiceStatusCode; a service that is not installed gives 0.
uint32_t SetServiceRunDirectory(const std::string& name, const std::string& folder);

// What the last failing procedure above (on this thread) failed at, with its
// input; "" after a success.
const std::string& LastServiceErrorText();

}  // namespace telquin
