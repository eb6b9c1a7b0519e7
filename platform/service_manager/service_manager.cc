#include "service_manager.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "backends.h"
#include "process.h"

extern char** environ;

namespace telquin {

using service_internal::ErrnoText;
using service_internal::Failure;

namespace service_internal {

ServiceResult Failure(uint32_t code, std::string message) {
  return ServiceResult{code, std::move(message)};
}

// Folds errno into the few codes callers tell apart; the exact cause survives only in the message
// text. A read-only file system counts as denied access, and a file in the place of a folder as
// not found.
uint32_t CodeForErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return kServiceErrorAccessDenied;
    case ENOENT:
    case ENOTDIR:
      return kServiceErrorFileNotFound;
    default:
      return kServiceErrorGeneric;
  }
}

// The name stays a single path component: '/' is not in the set, and the leading-dot rule also
// shuts out "." and "..". "telquin-1.2" passes, "-x" and "a b" don't.
bool IsValidServiceName(const std::string& name) {
  // A leading '-' would read as a command option, a leading '.' as a hidden file.
  if (name.empty() || name.size() > 200 || name[0] == '-' || name[0] == '.')
    return false;
  for (char c : name) {
    // Explicit ASCII ranges keep the answer independent of the locale, unlike isalnum.
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || c == '.';
    if (!plain)
      return false;
  }
  return true;
}

namespace {

bool HasLineBreakOrNul(const std::string& text) {
  // The length 3 is needed: built from the bare literal, the string would end at the zero byte and
  // hold just "\r\n".
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

// Stops at the first fault found, so the message names one field. An empty result means the
// definition passed.
ServiceResult ValidateDefinition(const ServiceDefinition& definition) {
  if (!IsValidServiceName(definition.name))
    return Failure(kServiceErrorInvalidName,
                   "service name \"" + definition.name +
                       "\" is not a plain name (letters, digits, '_', '-', '.')");
  if (definition.program.empty() || definition.program[0] != '/')
    return Failure(kServiceErrorInvalidParameter,
                   "service program \"" + definition.program + "\" is not an absolute path");
  // Holds references into `definition`, so the checks copy no text and the list must not outlive
  // this call.
  struct Field {
    const char* what;
    const std::string& value;
  };
  for (const Field& field :
       {Field{"program path", definition.program}, Field{"display name", definition.display_name},
        Field{"description", definition.description}, Field{"account", definition.account},
        Field{"user", definition.user}}) {
    if (HasLineBreakOrNul(field.value))
      return Failure(kServiceErrorInvalidParameter, std::string("service ") + field.what + " \"" +
                                                        field.value + "\" holds a line break");
  }
  for (const std::string& pair : definition.environment) {
    // "A=" passes as an empty value, "=x" fails for its empty name. An empty entry already fails
    // at the search for '=', before pair[0] is looked at.
    if (HasLineBreakOrNul(pair) || pair.find('=') == std::string::npos || pair[0] == '=')
      return Failure(kServiceErrorInvalidParameter,
                     "service environment entry \"" + pair + "\" is not NAME=value on one line");
  }
  return {};
}

// Readers see either the old file or the complete new one. The temporary lies beside the target
// because rename can't cross file systems, and on failure it is removed while the target stays as
// it was.
ServiceResult WriteFileAtomically(const std::string& path, const std::string& bytes, mode_t mode) {
  std::string temporary = path + ".tmp" + std::to_string(getpid());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    // Copied at once, as building the message may change errno.
    int error = errno;
    return Failure(CodeForErrno(error), "cannot write " + path + ": " + ErrnoText(error));
  }
  const char* data = bytes.data();
  size_t left = bytes.size();
  int error = 0;
  while (left > 0) {
    ssize_t written = write(fd, data, left);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0) {
      error = written < 0 ? errno : EIO;
      break;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  // open applies the umask and ignores the mode for a file that already exists. With mode 0644
  // under umask 077 the file starts as 0600, and this sets 0644.
  if (error == 0 && fchmod(fd, mode) != 0)
    error = errno;
  // The data must be on disk before rename, or a crash could leave the final name on an incomplete
  // file.
  if (error == 0 && fsync(fd) != 0)
    error = errno;
  // Closed even after an earlier error, which then stays the one reported.
  if (close(fd) != 0 && error == 0)
    error = errno;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0)
    error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    return Failure(CodeForErrno(error), "cannot write " + path + ": " + ErrnoText(error));
  }
  return {};
}

// Expects an absolute path, since each part is put behind a '/'. "/var//lib/x" makes /var,
// /var/lib and /var/lib/x in turn. Folders made before a failure are left in place.
ServiceResult MakeFolders(const std::string& path) {
  std::string partial;
  std::stringstream split(path);
  std::string part;
  while (std::getline(split, part, '/')) {
    if (part.empty())
      continue;
    partial += "/" + part;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      int error = errno;
      return Failure(CodeForErrno(error),
                     "cannot create folder " + partial + ": " + ErrnoText(error));
    }
  }
  // mkdir also gives EEXIST for a plain file, so the end result is checked here.
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return Failure(kServiceErrorFileNotFound, "cannot create folder " + path + ": not a folder");
  return {};
}

std::optional<std::string> ReadWholeFile(const std::string& path, int* error) {
  // Cleared because a failed stream open need not set errno, and an old value would be reported as
  // the cause.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = errno != 0 ? errno : EIO;
    return std::nullopt;
  }
  std::ostringstream bytes;
  // An empty file sets the fail bit on `bytes`, but str() still gives an empty string, so it
  // differs from the nullopt of a failed open.
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace service_internal

const char* ServiceStateName(ServiceState state) {
  switch (state) {
    case ServiceState::kNotInstalled:
      return "not installed";
    case ServiceState::kStopped:
      return "stopped";
    case ServiceState::kStartPending:
      return "start pending";
    case ServiceState::kRunning:
      return "running";
    case ServiceState::kStopPending:
      return "stop pending";
  }
  return "unknown";
}

// The panel knows no pending states: starting and stopping both count as running, so a service is
// shown as stopped only once it is.
int ToPanelServiceState(ServiceState state) {
  switch (state) {
    case ServiceState::kNotInstalled:
      return kServiceAbsent;
    case ServiceState::kStopped:
      return kServiceStopped;
    default:
      return kServiceRunning;
  }
}

// The caller owns the result. Both backends get the root without trailing slashes, so
// "/srv/test//" becomes "/srv/test" and "/" becomes "".
std::unique_ptr<ServiceManager> ServiceManager::Create(Backend backend, const std::string& root) {
  // "/" and "" are the real machine; a trailing "/" would double the separator.
  std::string clean = root;
  while (!clean.empty() && clean.back() == '/')
    clean.pop_back();
  return backend == Backend::kSystemd ? service_internal::CreateSystemdBackend(clean)
                                      : service_internal::CreatePidfileBackend(clean);
}

namespace {

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A forced value other than the two known names is not an error; it falls through to detection.
// systemd creates this marker folder at boot, so it tells whether systemd runs the machine, not
// merely whether it is installed.
ServiceManager::Backend ChooseBackend(const std::string& forced, const std::string& root) {
  if (forced == "systemd")
    return ServiceManager::Backend::kSystemd;
  if (forced == "pidfile")
    return ServiceManager::Backend::kPidfile;
  struct stat info;
  std::string marker = root + "/run/systemd/system";
  return stat(marker.c_str(), &info) == 0 && S_ISDIR(info.st_mode)
             ? ServiceManager::Backend::kSystemd
             : ServiceManager::Backend::kPidfile;
}

}  // namespace

std::unique_ptr<ServiceManager> ServiceManager::FromEnvironment() {
  std::string root = EnvironmentValue("TELQUIN_SERVICE_ROOT");
  return Create(ChooseBackend(EnvironmentValue("TELQUIN_SERVICE_BACKEND"), root), root);
}

// Rebuilds the manager when either variable has changed since the last call. That destroys the
// former one, so callers must not keep the reference across such a change. The lock covers the
// lookup, not the calls made on the manager.
ServiceManager& DefaultServiceManager() {
  static std::mutex guard;
  static std::unique_ptr<ServiceManager> manager;
  static std::string made_for;
  std::lock_guard<std::mutex> lock(guard);
  // The line break keeps the two values apart; joined directly, "a" with "" would equal "" with
  // "a".
  std::string wanted =
      EnvironmentValue("TELQUIN_SERVICE_BACKEND") + '\n' + EnvironmentValue("TELQUIN_SERVICE_ROOT");
  if (!manager || wanted != made_for) {
    manager = ServiceManager::FromEnvironment();
    made_for = wanted;
  }
  return *manager;
}

std::string ServiceDescriptionKeyPath(const std::string& service_name) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + service_name;
}

// "/opt/app" and "/opt/app/" give the same path; an empty folder gives one directly under "/".
std::string ServiceProgramPath(const std::string& program_folder) {
  std::string path = program_folder;
  if (path.empty() || path.back() != '/')
    path += '/';
  return path + kServiceProgramName;
}

// The short host name, "pbx" for "pbx.lan". Empty on failure, which InstallService replaces by
// ".".
std::string GetLogonDomain() {
  // The last byte is never handed to gethostname, so a cut-off name still ends in zero.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0)
    return "";
  std::string name = host;
  return name.substr(0, name.find('.'));
}

namespace {

// Folds ASCII letters only: 'A' is 65, and 65 + 32 is 'a'. Equal sizes are checked first, so b[i]
// stays in range.
bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

// Accepts the full and the short host name, so on "pbx.lan" both "PBX.LAN" and "pbx" match. If the
// host name can't be read, nothing matches.
bool NamesThisHost(const std::string& domain) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0)
    return false;
  std::string full = host;
  return SameTextIgnoringCase(domain, full) ||
         SameTextIgnoringCase(domain, full.substr(0, full.find('.')));
}

bool UserExists(const std::string& name) {
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwnam_r also returns 0 when there is no such user, so `found` decides. A lookup error
  // counts as no user.
  return getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
         found != nullptr;
}

// Stores the failure text for LastServiceErrorText() and hands the code back.
thread_local std::string last_error_text;

// Every result overwrites the text, a success too, so an old failure doesn't linger.
uint32_t Report(const ServiceResult& result) {
  last_error_text = result.message;
  return result.code;
}

// The TELQUIN_* overrides the installer runs with, except the service
// manager's own: the server must open the same stores as the panel.
std::vector<std::string> ServiceEnvironment() {
  std::vector<std::string> pairs;
  // environ itself is null after clearenv, hence the first test.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string pair = *entry;
    if (pair.starts_with("TELQUIN_") && !pair.starts_with("TELQUIN_SERVICE_") &&
        pair.find('=') != std::string::npos)
      pairs.push_back(pair);
  }
  return pairs;
}

}  // namespace

// Returns "" on failure with *error filled, so `error` must not be null. On host "pbx", the
// accounts "bob", ".\bob" and "PBX\bob" all give "bob". "LocalSystem" is matched exactly and gives
// root without a lookup.
std::string AccountToUser(const std::string& account, std::string* error) {
  if (account == "LocalSystem")
    return "root";
  size_t slash = account.find('\\');
  std::string domain = slash == std::string::npos ? "." : account.substr(0, slash);
  std::string name = slash == std::string::npos ? account : account.substr(slash + 1);
  if (domain != "." && !NamesThisHost(domain)) {
    *error = "account " + account + ": \"" + domain +
             "\" is not this computer; the service can run only under a local user "
             "(.\\name or " +
             GetLogonDomain() + "\\name) or LocalSystem";
    return "";
  }
  if (name.empty() || !UserExists(name)) {
    *error = "account " + account + ": there is no local user \"" + name + "\"";
    return "";
  }
  return name;
}

uint32_t InstallService(const std::string& name, const std::string& path, std::string& account,
                        const std::string& /*password: a local Linux user needs none*/,
                        const std::string& description,
                        const DescriptionWriter& write_description) {
  // `account` is also an output: "bob" on host "pbx" comes back as "pbx\bob", even when the
  // installation fails later.
  if (account != "LocalSystem" && account.find('\\') == std::string::npos) {
    std::string domain = GetLogonDomain();
    if (domain.empty())
      domain = ".";
    account = domain + "\\" + account;
  }
  std::string error;
  std::string user = AccountToUser(account, &error);
  if (user.empty())
    return Report(Failure(kServiceErrorInvalidAccount, error));

  ServiceDefinition definition;
  definition.name = name;
  definition.display_name = name;
  definition.program = path;
  definition.user = user;
  definition.account = account;
  definition.description = description;
  definition.environment = ServiceEnvironment();
  ServiceResult result = DefaultServiceManager().Install(definition);
  if (result.ok() && !description.empty() && write_description) {
    // The service is installed either way; a lost description is not worth failing it.
    try {
      write_description(ServiceDescriptionKeyPath(name), kServiceDescriptionValueName, description);
    } catch (...) {
    }
  }
  return Report(result);
}

uint32_t UninstallService(const std::string& name) {
  return Report(DefaultServiceManager().Uninstall(name));
}

// Leaves the stored error text alone, as does QueryServiceState, so a state check between a
// failure and LastServiceErrorText loses nothing.
ServiceState QueryServiceStateDetail(const std::string& name) {
  return DefaultServiceManager().Query(name);
}

std::string QueryServiceStatusText(const std::string& name) {
  return DefaultServiceManager().StatusText(name);
}

int QueryServiceState(const std::string& name) {
  return ToPanelServiceState(QueryServiceStateDetail(name));
}

uint32_t SendServiceStart(const std::string& name) {
  return Report(DefaultServiceManager().Start(name));
}

uint32_t SendServiceStop(const std::string& name, std::chrono::milliseconds wait) {
  return Report(DefaultServiceManager().Stop(name, wait));
}

uint32_t SetServiceRunDirectory(const std::string& name, const std::string& folder) {
  return Report(DefaultServiceManager().SetRunDirectory(name, folder));
}

// Refers to the calling thread's own string, which its next reported call changes; copy it to keep
// it longer.
const std::string& LastServiceErrorText() {
  return last_error_text;
}

}  // namespace telquin
