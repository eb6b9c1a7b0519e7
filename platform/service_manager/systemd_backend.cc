// The service manager where systemd runs: a unit file under
// /etc/systemd/system, enabled for multi-user.target, driven with systemctl.
// Under a root folder (TELQUIN_SERVICE_ROOT) systemctl works offline with
// --root: enable and disable work there, start, stop and daemon-reload don't.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "backends.h"
#include "process.h"

namespace telquin::service_internal {
namespace {

// Two minutes for a systemctl call, unless Stop is given a wait of its own.
constexpr std::chrono::milliseconds kSystemctlLimit{120000};
// This folder and the spool are writable for the service whatever the definition's environment
// says.
constexpr char kStateFolder[] = "/var/lib/telquin";
constexpr char kSpoolFolder[] = "/var/spool/telquin";
constexpr char kRunDirectoryDropIn[] = "run-directory.conf";

// '%' starts a specifier in unit files.
std::string EscapeSpecifiers(const std::string& text) {
  // Doubling makes systemd read a literal percent sign: "50% fax" is written as "50%% fax".
  std::string out;
  for (char c : text) {
    if (c == '%')
      out += '%';
    out += c;
  }
  return out;
}

// A quoted word of a unit file: C escapes for '\' and '"', '%' doubled.
std::string QuotedWord(const std::string& text) {
  // The quotes keep a value with spaces in one word. For example, a\b 5% becomes "a\\b 5%%",
  // quotes included.
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"')
      out += '\\';
    if (c == '%')
      out += '%';
    out += c;
  }
  return out + "\"";
}

// Holds no state but the root and the unit folder. Whether a service is installed is read from the
// presence of its unit file, and whether it runs is asked of systemctl each time, so changes made
// outside this class are seen. DefinitionPath does not check the name; the operations that take
// one from the caller do so before they build a path from it.
class SystemdBackend : public ServiceManager {
 public:
  explicit SystemdBackend(std::string root)
      : root_(std::move(root)), unit_folder_(root_ + "/etc/systemd/system") {}

  Backend backend() const override { return Backend::kSystemd; }

  std::string DefinitionPath(const std::string& name) const override {
    return unit_folder_ + "/" + UnitName(name);
  }

  ServiceResult Install(const ServiceDefinition& definition) override {
    if (ServiceResult valid = ValidateDefinition(definition); !valid.ok())
      return valid;
    // systemd refuses these in an executable's path ("special characters").
    if (definition.program.find_first_of("\\\"'") != std::string::npos)
      return Failure(
          kServiceErrorInvalidParameter,
          "systemd cannot run a program whose path holds \\, \" or ': " + definition.program);
    // A backslash at the end of a line continues it in a unit file, so the setting after
    // Description= would be swallowed into the description.
    if (definition.description.ends_with("\\"))
      return Failure(kServiceErrorInvalidParameter,
                     "service description ends with \\: " + definition.description);
    std::string unit_path = DefinitionPath(definition.name);
    // An existing unit is not overwritten; a changed definition needs an uninstall first.
    if (access(unit_path.c_str(), F_OK) == 0)
      return Failure(kServiceErrorExists,
                     "service " + definition.name + " is already installed (" + unit_path + ")");
    if (ServiceResult made = MakeFolders(unit_folder_); !made.ok())
      return made;
    if (ServiceResult written = WriteFileAtomically(unit_path, UnitText(definition), 0644);
        !written.ok())
      return written;

    std::string unit = UnitName(definition.name);
    // systemd has to read the new file before it is enabled. If the reload fails the file is taken
    // away again, or a second attempt would stop at the "already installed" check above.
    if (ServiceResult reloaded = Reload(); !reloaded.ok()) {
      unlink(unit_path.c_str());
      return reloaded;
    }
    CommandResult enabled = Systemctl({"enable", unit});
    if (!enabled.ok()) {
      // Undoes the installation in the same order it was made: the file goes first, then the
      // reload lets systemd forget the unit. The result of that reload is dropped, because the
      // failed enable is the error to report.
      unlink(unit_path.c_str());
      Reload();
      return Failure(kServiceErrorGeneric,
                     "systemctl enable " + unit + " failed: " + enabled.Describe());
    }
    return {};
  }

  ServiceResult Uninstall(const std::string& name) override {
    if (!IsValidServiceName(name))
      return BadName(name);
    std::string unit_path = DefinitionPath(name);
    if (access(unit_path.c_str(), F_OK) != 0)
      return Failure(kServiceErrorDoesNotExist,
                     "service " + name + " is not installed (no " + unit_path + ")");
    std::string unit = UnitName(name);
    // The stop's own outcome does not decide the removal.
    if (!offline())
      Systemctl({"stop", unit});
    // Disabling comes before the file is removed. If it fails, the unit file is still there, so a
    // later Uninstall gets past the check above and can try again.
    CommandResult disabled = Systemctl({"disable", unit});
    if (!disabled.ok())
      return Failure(kServiceErrorGeneric,
                     "systemctl disable " + unit + " failed: " + disabled.Describe());
    if (unlink(unit_path.c_str()) != 0) {
      // Saved at once, because building the message may change errno.
      int error = errno;
      return Failure(CodeForErrno(error),
                     "cannot remove unit file " + unit_path + ": " + ErrnoText(error));
    }
    // Our own drop-in goes with the unit; one the administrator added stays.
    unlink((DropInFolder(name) + "/" + kRunDirectoryDropIn).c_str());
    // rmdir removes only an empty folder, which is what keeps a drop-in added by someone else. Its
    // failure is ignored for that reason.
    rmdir(DropInFolder(name).c_str());
    // The unit is gone from disk; a failed reload only delays systemd noticing.
    Reload();
    return {};
  }

  ServiceResult SetRunDirectory(const std::string& name, const std::string& folder) override {
    if (!IsValidServiceName(name))
      return BadName(name);
    // Not an error: without a unit there is nothing to extend, and the caller need not check
    // first.
    if (access(DefinitionPath(name).c_str(), F_OK) != 0)
      return {};
    std::string clean = folder;
    // "/srv/fax/" and "/srv/fax" must give the same text, or the comparison below would see a
    // change. The size check keeps "/" itself from becoming empty.
    while (clean.size() > 1 && clean.back() == '/')
      clean.pop_back();
    std::string path = DropInFolder(name) + "/" + kRunDirectoryDropIn;
    // The length 3 is needed to get the NUL into the search set, since a plain literal would end
    // before it. A line break in the folder would start a new line in the drop-in.
    if (clean.empty() || clean[0] != '/' ||
        clean.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      // No folder (or none a unit can name): nothing more to open up.
      if (unlink(path.c_str()) == 0)
        return Reload();
      return {};
    }
    std::string text = RunDirectoryDropInText(clean);
    int error = 0;
    // With the same text already on disk, both the write and the daemon-reload are skipped, so
    // repeated calls with one folder cost only a read.
    if (std::optional<std::string> old = ReadWholeFile(path, &error); old && *old == text)
      return {};
    if (ServiceResult made = MakeFolders(DropInFolder(name)); !made.ok())
      return made;
    if (ServiceResult written = WriteFileAtomically(path, text, 0644); !written.ok())
      return written;
    return Reload();
  }

  ServiceState Query(const std::string& name) override {
    if (!IsValidServiceName(name))
      return ServiceState::kNotInstalled;
    if (access(DefinitionPath(name).c_str(), F_OK) != 0)
      return ServiceState::kNotInstalled;
    // Offline nothing runs.
    if (offline())
      return ServiceState::kStopped;
    // systemctl show also succeeds for a unit systemd does not know, so the exit code alone is not
    // enough and LoadState is asked for as well. The output is one Key=value line per property,
    // matched by key and not by position.
    CommandResult shown =
        Systemctl({"show", "--property=LoadState", "--property=ActiveState", UnitName(name)});
    // A manager that can't be asked reads as no service at all.
    if (!shown.ok())
      return ServiceState::kNotInstalled;
    std::string load_state, active_state;
    std::istringstream lines(shown.out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with("LoadState="))
        load_state = line.substr(10);
      if (line.starts_with("ActiveState="))
        active_state = line.substr(12);
    }
    if (load_state == "not-found")
      return ServiceState::kNotInstalled;
    if (active_state == "active" || active_state == "reloading")
      return ServiceState::kRunning;
    if (active_state == "activating")
      return ServiceState::kStartPending;
    if (active_state == "deactivating")
      return ServiceState::kStopPending;
    // Takes in "inactive" as well as "failed", so a service that crashed can be started again
    // through Start.
    return ServiceState::kStopped;
  }

  ServiceResult Start(const std::string& name) override {
    if (ServiceResult usable = CheckControllable(name); !usable.ok())
      return usable;
    ServiceState state = Query(name);
    if (state != ServiceState::kStopped)
      return Failure(kServiceErrorAlreadyRunning,
                     "service " + name + " is already " + ServiceStateName(state));
    // The unit is of Type=notify, so this returns once the server has reported that it is ready,
    // or when the start failed or the limit ran out.
    CommandResult started = Systemctl({"start", UnitName(name)});
    if (!started.ok())
      return Failure(started.timed_out ? kServiceErrorRequestTimeout : kServiceErrorGeneric,
                     "systemctl start " + UnitName(name) + " failed: " + started.Describe());
    return {};
  }

  ServiceResult Stop(const std::string& name, std::chrono::milliseconds wait) override {
    if (ServiceResult usable = CheckControllable(name); !usable.ok())
      return usable;
    if (Query(name) == ServiceState::kStopped)
      return Failure(kServiceErrorNotActive, "service " + name + " is not running");
    std::vector<std::string> arguments = {"stop", UnitName(name)};
    // Without a wait the stop is only queued and systemctl returns at once. The limit below then
    // falls back to kSystemctlLimit, as a zero or negative wait would leave the command no time.
    if (wait.count() <= 0)
      arguments.insert(arguments.begin(), "--no-block");
    CommandResult stopped = Systemctl(arguments, wait.count() > 0 ? wait : kSystemctlLimit);
    // Past the wait the stop job goes on inside systemd; the request stands.
    if (stopped.timed_out)
      return {};
    if (!stopped.ok())
      return Failure(kServiceErrorGeneric,
                     "systemctl stop " + UnitName(name) + " failed: " + stopped.Describe());
    return {};
  }

 private:
  // A root folder means a system that is not the running one, so nothing in it can be started,
  // stopped or reloaded.
  bool offline() const { return !root_.empty(); }

  static std::string UnitName(const std::string& name) { return name + ".service"; }

  static ServiceResult BadName(const std::string& name) {
    return Failure(kServiceErrorInvalidName, "service name \"" + name + "\" is not a plain name");
  }

  // Shared precondition of Start and Stop. The name is checked first because it becomes part of a
  // path, and a missing unit is reported before the offline case, so the caller gets the more
  // specific error.
  ServiceResult CheckControllable(const std::string& name) {
    if (!IsValidServiceName(name))
      return BadName(name);
    if (access(DefinitionPath(name).c_str(), F_OK) != 0)
      return Failure(kServiceErrorDoesNotExist,
                     "service " + name + " is not installed (no " + DefinitionPath(name) + ")");
    if (offline())
      return Failure(kServiceErrorNotSupported,
                     "service " + name +
                         " cannot be started or stopped offline (systemctl --root=" + root_ + ")");
    return {};
  }

  // Each systemctl call goes through here, so the root cannot be forgotten: with root /mnt,
  // enabling gives "systemctl --root=/mnt enable NAME.service".
  CommandResult Systemctl(std::vector<std::string> arguments,
                          std::chrono::milliseconds limit = kSystemctlLimit) {
    std::vector<std::string> argv = {"systemctl"};
    if (offline())
      argv.push_back("--root=" + root_);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunCommand(argv, limit);
  }

  // Offline this succeeds without doing anything, which lets Install, Uninstall and
  // SetRunDirectory call it without a case of their own.
  ServiceResult Reload() {
    if (offline())
      return {};
    CommandResult reloaded = Systemctl({"daemon-reload"});
    if (!reloaded.ok())
      return Failure(kServiceErrorGeneric,
                     "systemctl daemon-reload failed: " + reloaded.Describe());
    return {};
  }

  // The folders a service may write: the stores and the program folder
  // (their defaults, or where the installer's TELQUIN_* overrides put them)
  // and the spool. A '-' lets the service start while one is missing.
  static std::vector<std::string> WritableFolders(const ServiceDefinition& definition) {
    std::vector<std::string> folders = {kStateFolder, kSpoolFolder};
    auto add = [&folders](std::string folder) {
      // Trailing slashes go first, so that "/opt/telquin/" and "/opt/telquin" count as one folder
      // in the duplicate check. Relative and empty paths are left out, because ReadWritePaths=
      // takes absolute ones.
      while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
      if (folder.empty() || folder[0] != '/')
        return;
      if (std::find(folders.begin(), folders.end(), folder) == folders.end())
        folders.push_back(folder);
    };
    // A store's folder is what comes before the last slash: "/srv/fax/fax.db" adds "/srv/fax". A
    // bare "fax.db" has no slash and stays whole, then add rejects it as relative; "/fax.db"
    // leaves an empty string, which add rejects too.
    for (const std::string& pair : definition.environment) {
      size_t equals = pair.find('=');
      std::string key = pair.substr(0, equals);
      std::string value = pair.substr(equals + 1);
      if (key == "TELQUIN_HOME")
        add(value);
      // A file's folder; a postgresql:// location is no folder at all.
      if ((key == "TELQUIN_REGISTRY" || key == "TELQUIN_FAXDB") &&
          value.find("://") == std::string::npos)
        add(value.substr(0, value.rfind('/')));
    }
    return folders;
  }

  static std::string PathList(const std::vector<std::string>& folders) {
    // The '-' belongs inside the quotes, as part of the word: "-/var/lib/telquin"
    // "-/var/spool/telquin".
    std::string text;
    for (const std::string& folder : folders)
      text += (text.empty() ? "" : " ") + QuotedWord("-" + folder);
    return text;
  }

  // Builds the whole unit as text from the definition alone, so the same definition gives the same
  // file. Values from the definition pass through EscapeSpecifiers or QuotedWord, and new ones
  // must as well, or a '%' in them would be expanded by systemd.
  static std::string UnitText(const ServiceDefinition& definition) {
    const bool as_root = definition.user == "root";
    std::string text =
        "# Telquin service unit: written at installation, removed at uninstallation.\n"
        "# The run directory the settings name is added by the drop-in\n"
        "# " +
        UnitName(definition.name) + ".d/" + kRunDirectoryDropIn +
        ", rewritten when it changes.\n"
        "[Unit]\n"
        "Description=" +
        EscapeSpecifiers(definition.description) +
        "\n"
        "After=network.target\n"
        // Five failed starts in ten minutes: something is broken for good.
        "StartLimitIntervalSec=10min\n"
        "StartLimitBurst=5\n\n"
        "[Service]\n"
        // The server says "ready" through sd_notify once its loop runs.
        "Type=notify\n"
        "ExecStart=" +
        QuotedWord(definition.program) +
        "\n"
        "User=" +
        EscapeSpecifiers(definition.user) + "\n";
    // One line for each pair, quoted as a whole, so a value with spaces stays a single assignment.
    for (const std::string& pair : definition.environment)
      text += "Environment=" + QuotedWord(pair) + "\n";
    // These settings depend on each other. ProtectSystem=strict makes the file system read-only,
    // so a folder the server writes must be in ReadWritePaths= here or in the drop-in. A server
    // that refuses to start exits with kServiceExitRefusedStart and is not retried, while other
    // failures are retried after 5 s until the start limit in [Unit] is reached.
    text +=
        "Restart=on-failure\n"
        "RestartSec=5s\n"
        // It refused to start (another server serves its run directory or fax store).
        "RestartPreventExitStatus=" +
        std::to_string(kServiceExitRefusedStart) +
        "\n"
        // Jobs' files are shared with the business programs' group.
        "UMask=0007\n"
        "\n"
        "# Files: everything read-only but the stores, the program folder and the spool.\n"
        "ProtectSystem=strict\n"
        "ReadWritePaths=" +
        PathList(WritableFolders(definition)) +
        "\n"
        "ProtectHome=yes\n"
        "PrivateTmp=yes\n"
        "PrivateMounts=yes\n"
        "\n"
        "# Devices: the serial ports of the modems, nothing else.\n"
        "DevicePolicy=closed\n"
        "DeviceAllow=char-ttyS rw\n"
        "DeviceAllow=char-ttyUSB rw\n"
        "DeviceAllow=char-ttyACM rw\n"
        "# Left open: PrivateDevices=yes would hide the serial ports themselves.\n"
        "\n"
        "# Privileges: only CAP_LEASE, which holds off the business programs'\n"
        "# writes to a job file (which it does not own) while it updates it.\n"
        "NoNewPrivileges=yes\n"
        "CapabilityBoundingSet=CAP_LEASE\n"
        "AmbientCapabilities=CAP_LEASE\n";
    // Adds only comment lines to the unit; the settings are the same for root and for other
    // accounts.
    if (as_root)
      text +=
          "# Left open: the account is LocalSystem, so the service runs as root\n"
          "# (a local user account keeps it out of everything root owns).\n";
    // The order of the two SystemCallFilter= lines matters: the first makes an allow list, and the
    // one with '~' then takes groups out of it. With SystemCallErrorNumber=EPERM a refused call
    // returns an error to the server instead of killing it.
    text +=
        "RestrictSUIDSGID=yes\n"
        "LockPersonality=yes\n"
        "MemoryDenyWriteExecute=yes\n"
        "RestrictRealtime=yes\n"
        "RestrictNamespaces=yes\n"
        "RemoveIPC=yes\n"
        "KeyringMode=private\n"
        "# Left open: PrivateUsers=yes would drop the dialout group that opens the modems.\n"
        "\n"
        "# Kernel and system: nothing of it is the server's business.\n"
        "ProtectKernelTunables=yes\n"
        "ProtectKernelModules=yes\n"
        "ProtectKernelLogs=yes\n"
        "ProtectControlGroups=yes\n"
        "ProtectClock=yes\n"
        "ProtectHostname=yes\n"
        "ProtectProc=invisible\n"
        "ProcSubset=pid\n"
        "SystemCallArchitectures=native\n"
        "SystemCallFilter=@system-service\n"
        "SystemCallFilter=~@privileged @resources\n"
        "SystemCallErrorNumber=EPERM\n"
        "\n"
        "# Network: local sockets (sd_notify, syslog, PostgreSQL) and IP for a\n"
        "# PostgreSQL fax store on another machine.\n"
        "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
        "# Left open: PrivateNetwork=yes and IPAddressDeny= would cut off that\n"
        "# fax store, whose address only the settings know.\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n";
    return text;
  }

  // The drop-in that lets the service write its run directory; empty
  // folder: none. A folder under /home needs /home read-only rather than
  // hidden, or no bind mount can reach it.
  static std::string RunDirectoryDropInText(const std::string& folder) {
    std::string text =
        "# Telquin's run directory, from the settings: rewritten when it changes.\n"
        "[Service]\n";
    // ReadWritePaths= adds up across files, so this extends the unit's list. ProtectHome= holds a
    // single value, and the one in the drop-in replaces the unit's "yes" because drop-ins are read
    // after the unit.
    text += "ReadWritePaths=" + PathList({folder}) + "\n";
    // The added slash makes "/home" itself match while "/homework" does not. No path can begin
    // with two of these prefixes, so the setting is written at most once.
    for (const char* hidden : {"/home/", "/root/", "/run/user/"})
      if ((folder + "/").starts_with(hidden))
        text += "ProtectHome=read-only\n";
    return text;
  }

  // systemd looks for drop-ins in a folder named after the full unit, suffix included: "fax" gives
  // "fax.service.d".
  std::string DropInFolder(const std::string& name) const {
    return unit_folder_ + "/" + UnitName(name) + ".d";
  }

  std::string root_;
  std::string unit_folder_;
};

}  // namespace

// An empty root selects the running system; any other value puts the backend in offline mode and
// is prefixed to the unit folder.
std::unique_ptr<ServiceManager> CreateSystemdBackend(const std::string& root) {
  return std::make_unique<SystemdBackend>(root);
}

}  // namespace telquin::service_internal
