/*
 * Keeps a second server off the same store or run directory by holding exclusive, non-blocking
 * flock locks on open descriptors, or a name lock for a Postgres store. A lock is kept in a member
 * only once it is won, so a failed attempt throws and leaves the earlier state as it was.
 */
#include "instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fax_store.h"
#include "server_name_lock.h"

namespace telquin {
namespace {

// The pid a lock file names, for the message; "" when it names none.
std::string HolderOf(int fd) {
  char text[32] = {};
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got <= 0)
    return "";
  const std::string pid(text, static_cast<size_t>(got));
  // "1234\n" gives end 4 and so "1234"; text that starts with no digit gives "".
  const size_t end = pid.find_first_not_of("0123456789");
  return pid.substr(0, end);
}

}  // namespace

// Defined here, where ServerNameLock is a complete type, as the unique_ptr member needs.
InstanceLock::InstanceLock() = default;
InstanceLock::~InstanceLock() = default;

void InstanceLock::LockFaxStore(const std::string& store_path, const std::string& server_name) {
  if (fax::IsPostgresLocation(store_path)) {
    name_lock_ = std::make_unique<fax::ServerNameLock>(store_path, server_name);
    fax::ServerNameLock::SetForProcess(name_lock_.get());
    return;
  }
  const std::string lock_path = store_path + ".server";
  // No O_TRUNC: the file may belong to a running server, whose pid HolderOf still has to read.
  UniqueFd fd(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd)
    throw AppError(kPathFileAccessError, "Path/File access error: cannot open the server lock '" +
                                             lock_path + "': " + strerror(errno));
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const std::string holder = HolderOf(fd.get());
    throw AppError(kPathFileAccessError, "another TelquinSrv" +
                                             (holder.empty() ? "" : " (process " + holder + ")") +
                                             " already uses the fax store '" + store_path + "'");
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd.get(), 0) != 0 ||
      pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds without the pid; only the message loses it.
  }
  store_lock_ = std::move(fd);
}

void InstanceLock::LockRunDirectory(const std::string& run_directory) {
  if (run_directory.empty())
    return;
  struct stat info {};
  if (stat(run_directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return;
  // Device and inode are compared too, so a directory recreated under the same path is locked
  // anew.
  if (directory_lock_ && directory_ == run_directory && info.st_dev == device_ &&
      info.st_ino == inode_)
    return;
  UniqueFd fd(open(run_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    return;  // the scan reports what is wrong with it
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    throw AppError(kPathFileAccessError,
                   "another TelquinSrv already serves the run directory '" + run_directory + "'");
  // Records the identity of the directory actually locked, as the path may have changed since
  // stat.
  fstat(fd.get(), &info);
  directory_lock_ = std::move(fd);
  directory_ = run_directory;
  device_ = info.st_dev;
  inode_ = info.st_ino;
}

}  // namespace telquin
