// The service manager of machines without systemd: a record of the service
// under /etc/telquin/ and a pidfile under /run/telquin/. Starting spawns the
// supervisor (telquin-supervise) as a daemon, which runs the program and
// restarts it when it dies; the pidfile names the supervisor. Stopping sends
// it SIGTERM, which it passes on, and waits for it to end.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "backends.h"
#include "file_version.h"
#include "process.h"
#include "supervisor.h"

namespace telquin::service_internal {
namespace {

// Fourth line of the pidfile while a stop is under way; WritePidfile and RunningProcess must agree
// on it.
constexpr char kStoppingMark[] = "stopping";

#ifndef TELQUIN_INSTALLED_SUPERVISOR
#define TELQUIN_INSTALLED_SUPERVISOR ""
#endif
constexpr char kSupervisorName[] = "telquin-supervise";

// The pidfile as text: one line each for pid, start and supervisor, then the stopping mark if set.
// A start of 0 means the start time could not be read, and comparisons with it are skipped.
struct PidfileContent {
  pid_t pid = 0;
  unsigned long long start = 0;
  std::string supervisor;  // the program the pid runs
  bool stopping = false;
};

// TELQUIN_SERVICE_SUPERVISOR, else the one beside the running program (a
// build folder), else the installed one. "" when none can be run.
std::string FindSupervisor(std::string* looked_in) {
  std::vector<std::string> candidates;
  if (const char* given = std::getenv("TELQUIN_SERVICE_SUPERVISOR"); given != nullptr && *given)
    candidates.push_back(given);
  candidates.push_back(ExecutableFolder() + "/" + kSupervisorName);
  if (*TELQUIN_INSTALLED_SUPERVISOR != '\0')
    candidates.push_back(TELQUIN_INSTALLED_SUPERVISOR);
  for (const std::string& candidate : candidates) {
    // Candidates that can't be executed are gathered in looked_in, which Start prints when none is
    // left.
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
    *looked_in += (looked_in->empty() ? "" : ", ") + candidate;
  }
  return "";
}

// Holds an exclusive lock on the service's lock file, so that two panels
// never start or stop the service at the same moment.
class ServiceLock {
 public:
  // Closing the descriptor drops the lock, so an early return of the caller releases it too. The
  // lock file stays on disk: removing it would let one process lock the old file while another
  // locks a new one.
  ~ServiceLock() {
    if (fd_ >= 0)
      close(fd_);
  }
  ServiceResult Acquire(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of programs started later; a supervisor that inherited it
    // would hold the lock for as long as it ran.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      int error = errno;
      return Failure(CodeForErrno(error),
                     "cannot open lock file " + path + ": " + ErrnoText(error));
    }
    int done;
    do {
      // Waits without limit for the other holder, and starts again when a signal interrupts the
      // wait.
      done = flock(fd_, LOCK_EX);
    } while (done != 0 && errno == EINTR);
    if (done != 0) {
      int error = errno;
      return Failure(kServiceErrorGeneric, "cannot lock " + path + ": " + ErrnoText(error));
    }
    return {};
  }

 private:
  int fd_ = -1;
};

struct UserIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home;
  std::string shell;
};

// Gets the account's ids, home, shell and group list as owned copies, because the passwd fields
// point into the local buffer. nullopt means no such user or a failed lookup.
std::optional<UserIdentity> LookUpUser(const std::string& name) {
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr)
    return std::nullopt;
  UserIdentity identity;
  identity.uid = entry.pw_uid;
  identity.gid = entry.pw_gid;
  identity.home = entry.pw_dir != nullptr ? entry.pw_dir : "/";
  identity.shell = entry.pw_shell != nullptr ? entry.pw_shell : "/bin/sh";
  // getgrouplist returns -1 and sets count to the number needed when the array is too small. With
  // 40 groups the first call asks for 40 and the second fills them; with 3 the list shrinks from
  // 32 to 3.
  int count = 32;
  identity.groups.resize(static_cast<size_t>(count));
  if (getgrouplist(name.c_str(), entry.pw_gid, identity.groups.data(), &count) < 0) {
    identity.groups.resize(static_cast<size_t>(count));
    getgrouplist(name.c_str(), entry.pw_gid, identity.groups.data(), &count);
  }
  identity.groups.resize(static_cast<size_t>(count));
  return identity;
}

std::string UserNameOf(uid_t uid) {
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return "";
  return entry.pw_name;
}

class PidfileBackend : public ServiceManager {
 public:
  explicit PidfileBackend(std::string root)
      : etc_folder_(root + "/etc/telquin"), run_folder_(root + "/run/telquin") {}

  Backend backend() const override { return Backend::kPidfile; }

  std::string DefinitionPath(const std::string& name) const override {
    return etc_folder_ + "/" + name + ".service";
  }

  // Stores the record and starts nothing. The name is validated before it becomes part of a path,
  // and the lock is taken before the look for an existing record, so two installations can't both
  // find none.
  ServiceResult Install(const ServiceDefinition& definition) override {
    if (ServiceResult valid = ValidateDefinition(definition); !valid.ok())
      return valid;
    ServiceLock lock;
    if (ServiceResult locked = LockService(definition.name, &lock); !locked.ok())
      return locked;
    std::string record_path = DefinitionPath(definition.name);
    if (access(record_path.c_str(), F_OK) == 0)
      return Failure(kServiceErrorExists,
                     "service " + definition.name + " is already installed (" + record_path + ")");
    if (ServiceResult made = MakeFolders(etc_folder_); !made.ok())
      return made;
    return WriteFileAtomically(record_path, RecordText(definition), 0644);
  }

  ServiceResult Uninstall(const std::string& name) override {
    ServiceLock lock;
    ServiceDefinition definition;
    if (ServiceResult opened = OpenService(name, &lock, &definition); !opened.ok())
      return opened;
    // The stop's own outcome does not decide the removal. It may take the
    // server's stop grace while its calls finish.
    if (std::optional<PidfileContent> running = RunningProcess(definition))
      StopProcess(definition, *running, kServiceStopTimeout);
    std::string record_path = DefinitionPath(name);
    if (unlink(record_path.c_str()) != 0) {
      int error = errno;
      return Failure(CodeForErrno(error),
                     "cannot remove service record " + record_path + ": " + ErrnoText(error));
    }
    // A process that outlived the wait keeps its pidfile, so that a new
    // installation cannot start a second copy beside it.
    if (!RunningProcess(definition))
      unlink(PidfilePath(name).c_str());
    return {};
  }

  // Takes no lock, so it need not wait while Stop waits in another program, and can then report
  // kStopPending. A record that can't be read counts as not installed.
  ServiceState Query(const std::string& name) override {
    if (!IsValidServiceName(name))
      return ServiceState::kNotInstalled;
    ServiceDefinition definition;
    if (!ReadRecord(name, &definition).ok())
      return ServiceState::kNotInstalled;
    std::optional<PidfileContent> running = RunningProcess(definition);
    if (!running)
      return ServiceState::kStopped;
    return running->stopping ? ServiceState::kStopPending : ServiceState::kRunning;
  }

  ServiceResult Start(const std::string& name) override {
    ServiceLock lock;
    ServiceDefinition definition;
    if (ServiceResult opened = OpenService(name, &lock, &definition); !opened.ok())
      return opened;
    if (std::optional<PidfileContent> running = RunningProcess(definition))
      return Failure(kServiceErrorAlreadyRunning, "service " + name + " is already running (pid " +
                                                      std::to_string(running->pid) + ")");

    // The supervisor would only find out after the start.
    if (access(definition.program.c_str(), X_OK) != 0) {
      int error = errno;
      return Failure(CodeForErrno(error), "cannot start service " + name + ": " +
                                              definition.program + ": " + ErrnoText(error));
    }
    std::string looked_in;
    std::string supervisor = FindSupervisor(&looked_in);
    if (supervisor.empty())
      return Failure(kServiceErrorFileNotFound, "cannot start service " + name + ": no " +
                                                    kSupervisorName + " (looked for " + looked_in +
                                                    ")");

    DetachedSpawn spawn;
    spawn.program = supervisor;
    spawn.argv = {supervisor, definition.program};
    // Only root can run the program under another user; anyone else runs it
    // as themselves.
    std::string run_as = definition.user;
    if (geteuid() == 0) {
      std::optional<UserIdentity> identity = LookUpUser(definition.user);
      if (!identity)
        return Failure(kServiceErrorInvalidAccount, "cannot start service " + name +
                                                        ": there is no local user \"" +
                                                        definition.user + "\"");
      spawn.switch_user = identity->uid != 0;
      spawn.uid = identity->uid;
      spawn.gid = identity->gid;
      spawn.groups = identity->groups;
      spawn.env = BaseEnvironment(definition.user, *identity);
    } else {
      run_as = UserNameOf(geteuid());
      std::optional<UserIdentity> self = LookUpUser(run_as);
      spawn.env = BaseEnvironment(
          run_as, self.value_or(UserIdentity{geteuid(), getegid(), {}, "/", "/bin/sh"}));
    }
    for (const std::string& pair : definition.environment)
      spawn.env.push_back(pair);
    // Where the supervisor keeps the server's status line for StatusText.
    unlink(StatusPath(name).c_str());
    spawn.env.push_back(std::string(kSupervisorStatusFileVariable) + "=" + StatusPath(name));

    SpawnResult spawned = SpawnDetached(spawn);
    if (spawned.error != 0)
      return Failure(
          spawned.error == ENOENT ? kServiceErrorFileNotFound : CodeForErrno(spawned.error),
          "cannot start service " + name + ": " + spawned.step + " of " + definition.program +
              " (as user " + run_as + ") failed: " + ErrnoText(spawned.error));
    PidfileContent content;
    content.pid = spawned.pid;
    content.supervisor = supervisor;
    if (std::optional<ProcessStat> stat = ReadProcessStat(spawned.pid))
      content.start = stat->start;
    if (ServiceResult written = WritePidfile(name, content); !written.ok()) {
      // A daemon nobody can find again must not be left behind.
      kill(spawned.pid, SIGTERM);
      return written;
    }
    return {};
  }

  // Nothing confines a supervised server: it writes wherever its user may.
  ServiceResult SetRunDirectory(const std::string& name, const std::string&) override {
    if (!IsValidServiceName(name))
      return BadName(name);
    return {};
  }

  std::string StatusText(const std::string& name) override {
    if (!IsValidServiceName(name))
      return "";
    ServiceDefinition definition;
    if (!ReadRecord(name, &definition).ok() || !RunningProcess(definition))
      return "";
    int error = 0;
    std::string text = ReadWholeFile(StatusPath(name), &error).value_or("");
    while (!text.empty() && text.back() == '\n')
      text.pop_back();
    return text;
  }

  // Gives kServiceErrorNotActive when nothing runs, after clearing a stale pidfile. The lock is
  // held for the whole wait, so a Start from elsewhere comes after it.
  ServiceResult Stop(const std::string& name, std::chrono::milliseconds wait) override {
    ServiceLock lock;
    ServiceDefinition definition;
    if (ServiceResult opened = OpenService(name, &lock, &definition); !opened.ok())
      return opened;
    std::optional<PidfileContent> running = RunningProcess(definition);
    if (!running) {
      unlink(PidfilePath(name).c_str());
      return Failure(kServiceErrorNotActive, "service " + name + " is not running");
    }
    return StopProcess(definition, *running, wait);
  }

 private:
  std::string PidfilePath(const std::string& name) const {
    return run_folder_ + "/" + name + ".pid";
  }
  std::string StatusPath(const std::string& name) const {
    return run_folder_ + "/" + name + ".status";
  }

  static ServiceResult BadName(const std::string& name) {
    return Failure(kServiceErrorInvalidName, "service name \"" + name + "\" is not a plain name");
  }

  // Checks the name, takes the service's lock and reads its record: what
  // every change of a service starts with.
  ServiceResult OpenService(const std::string& name, ServiceLock* lock,
                            ServiceDefinition* definition) {
    // The name goes into file paths, so it is checked before the lock file is created.
    if (!IsValidServiceName(name))
      return BadName(name);
    if (ServiceResult locked = LockService(name, lock); !locked.ok())
      return locked;
    return ReadRecord(name, definition);
  }

  ServiceResult LockService(const std::string& name, ServiceLock* lock) {
    // /run is usually emptied at boot, so the folder is made again when needed.
    if (ServiceResult made = MakeFolders(run_folder_); !made.ok())
      return made;
    return lock->Acquire(run_folder_ + "/" + name + ".lock");
  }

  // One Key=value line per setting, with Environment repeated for each pair. Values must hold no
  // line break, as ReadRecord would take the rest as a new line. Name has to equal the record's
  // file name, because RunningProcess builds the pidfile path from it.
  static std::string RecordText(const ServiceDefinition& definition) {
    std::string text =
        "# Telquin service record: written at installation, removed at uninstallation.\n";
    text += "Name=" + definition.name + "\n";
    text += "DisplayName=" + definition.display_name + "\n";
    text += "Description=" + definition.description + "\n";
    text += "Program=" + definition.program + "\n";
    text += "Account=" + definition.account + "\n";
    text += "User=" + definition.user + "\n";
    text += "StartType=auto\n";
    for (const std::string& pair : definition.environment)
      text += "Environment=" + pair + "\n";
    return text;
  }

  // Fills definition from the record; keys it doesn't know, such as StartType, are passed over,
  // and a repeated single-value key keeps its last value. Environment pairs are appended, so the
  // caller must hand in a fresh definition.
  ServiceResult ReadRecord(const std::string& name, ServiceDefinition* definition) const {
    std::string path = DefinitionPath(name);
    int error = 0;
    std::optional<std::string> text = ReadWholeFile(path, &error);
    if (!text) {
      if (error == ENOENT)
        return Failure(kServiceErrorDoesNotExist,
                       "service " + name + " is not installed (no " + path + ")");
      return Failure(CodeForErrno(error),
                     "cannot read service record " + path + ": " + ErrnoText(error));
    }
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      // Split at the first equals sign: Environment=LANG=C gives the key Environment and the value
      // LANG=C.
      size_t equals = line.find('=');
      if (line.empty() || line[0] == '#' || equals == std::string::npos)
        continue;
      std::string key = line.substr(0, equals);
      std::string value = line.substr(equals + 1);
      if (key == "Name")
        definition->name = value;
      else if (key == "DisplayName")
        definition->display_name = value;
      else if (key == "Description")
        definition->description = value;
      else if (key == "Program")
        definition->program = value;
      else if (key == "Account")
        definition->account = value;
      else if (key == "User")
        definition->user = value;
      else if (key == "Environment")
        definition->environment.push_back(value);
    }
    if (definition->program.empty() || definition->program[0] != '/' || definition->user.empty())
      return Failure(kServiceErrorGeneric,
                     "service record " + path + " names no absolute Program= or no User=");
    return {};
  }

  // The pidfile's process when it is alive and is our program; a pidfile
  // left by a process that ended, whose number now belongs to another
  // process, reads as nothing.
  std::optional<PidfileContent> RunningProcess(const ServiceDefinition& definition) const {
    int error = 0;
    std::optional<std::string> text = ReadWholeFile(PidfilePath(definition.name), &error);
    if (!text)
      return std::nullopt;
    std::istringstream lines(*text);
    PidfileContent content;
    long long pid = 0;
    std::string mark;
    // Read as a long long so that a number too big for pid_t fails the range check instead of
    // wrapping. 0 and negative numbers would make kill address groups of processes, and 1 is init.
    if (!(lines >> pid >> content.start) || pid <= 1 || pid > 0x7fffffff)
      return std::nullopt;
    // The number's read stops in front of the line break; skipping it keeps getline from returning
    // an empty supervisor.
    lines.ignore(1);
    if (!std::getline(lines, content.supervisor) || content.supervisor.empty() ||
        content.supervisor[0] != '/')
      return std::nullopt;
    content.pid = static_cast<pid_t>(pid);
    content.stopping = std::getline(lines, mark) && mark == kStoppingMark;
    std::optional<ProcessStat> stat = ReadProcessStat(content.pid);
    // A zombie has ended; nobody may have reaped it yet.
    if (!stat || stat->state == 'Z' || stat->state == 'X')
      return std::nullopt;
    // With 98765 recorded and 120000 found, the pid now belongs to a newer process and the service
    // is down.
    if (content.start != 0 && stat->start != content.start)
      return std::nullopt;
    if (!ProcessRunsProgram(content.pid, content.supervisor))
      return std::nullopt;
    return content;
  }

  ServiceResult WritePidfile(const std::string& name, const PidfileContent& content) {
    std::string text = std::to_string(content.pid) + "\n" + std::to_string(content.start) + "\n" +
                       content.supervisor + "\n";
    if (content.stopping)
      text += std::string(kStoppingMark) + "\n";
    return WriteFileAtomically(PidfilePath(name), text, 0644);
  }

  // Sends SIGTERM, marks the pidfile and waits for the process to end. running is a copy, as the
  // mark is set on it. Running out of time still returns success: the pidfile stays, and its mark
  // makes Query report kStopPending.
  ServiceResult StopProcess(const ServiceDefinition& definition, PidfileContent running,
                            std::chrono::milliseconds wait) {
    if (kill(running.pid, SIGTERM) != 0) {
      int error = errno;
      // It ended on its own between the look and the signal.
      if (error == ESRCH) {
        unlink(PidfilePath(definition.name).c_str());
        return {};
      }
      return Failure(CodeForErrno(error), "cannot stop service " + definition.name + " (pid " +
                                              std::to_string(running.pid) +
                                              "): " + ErrnoText(error));
    }
    // Asked again while it stops, the supervisor passes the request on:
    // the server then hangs up the calls it was letting finish.
    running.stopping = true;
    // Written after the signal went out, so a refused kill leaves no mark. A failed write does not
    // end the wait.
    WritePidfile(definition.name, running);
    // Wait on the process itself, not on RunningProcess(): an exiting process
    // loses its /proc exe link before it ends, and would read as stopped early.
    auto alive = [&running] {
      std::optional<ProcessStat> stat = ReadProcessStat(running.pid);
      return stat && stat->state != 'Z' && stat->state != 'X' &&
             (running.start == 0 || stat->start == running.start);
    };
    auto deadline = std::chrono::steady_clock::now() + wait;
    // The process is tested before the clock, so a wait of 0 still notices one that has ended. It
    // need not be a child of this program, which rules out waitpid; hence the polling every 10 ms.
    while (alive()) {
      if (std::chrono::steady_clock::now() >= deadline)
        return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    unlink(PidfilePath(definition.name).c_str());
    return {};
  }

  // Built from fixed values and the account, so these variables don't depend on the environment of
  // whoever starts the service.
  static std::vector<std::string> BaseEnvironment(const std::string& user,
                                                  const UserIdentity& identity) {
    return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME=" + identity.home, "USER=" + user, "LOGNAME=" + user, "SHELL=" + identity.shell};
  }

  std::string etc_folder_;
  std::string run_folder_;
};

}  // namespace

// root is put in front of both folders: /srv/t gives /srv/t/etc/telquin and /srv/t/run/telquin.
std::unique_ptr<ServiceManager> CreatePidfileBackend(const std::string& root) {
  return std::make_unique<PidfileBackend>(root);
}

}  // namespace telquin::service_internal
