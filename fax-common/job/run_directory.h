#pragma once
// Every file a job names (its job file, document, forms, attachment, page
// file) is reached here, relative to an open descriptor of the run
// directory: a plain name only, no symbolic link followed, nothing that can
// block, and only plain files. The server runs as root by default, and
// anyone who can write the run directory must not reach a file outside it.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app_error.h"

namespace telquin {

// A file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  int get() const { return fd_; }
  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What a file was when it was read; another value means it changed since.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  static FileIdentity Of(const struct stat& info);
  bool operator==(const FileIdentity& other) const;
};

// Opens the run directory itself (error 76 when it is not there).
UniqueFd OpenRunDirectory(const std::string& run_directory);

// Opens `name` in the run directory for reading. Refused with error 75
// ("... does not name a file in the run directory ..."): a name with "/",
// "." or "..", a symbolic link, and anything but a plain file (a FIFO, a
// device, a folder), each with its own reason. A missing file is 53, one
// that may not be read 70. `info` receives the file's status.
UniqueFd OpenRunDirectoryFile(const std::string& run_directory, const std::string& name,
                              struct stat* info = nullptr);

// The path through which a library that only takes paths reads exactly the
// file behind `fd`, whatever lies at its name by then.
std::string DescriptorPath(int fd);

// An error raised by a library that was given DescriptorPath(fd), naming
// the file at `path` instead.
AppError NamingFile(const AppError& error, int fd, const std::string& path);

// The error of a failed file call: "File not found", "Permission denied" or
// "Path/File access error" by errno, naming what was done and the file.
AppError FileError(int error, const std::string& what, const std::string& path);

// The refusal error for a name, as OpenRunDirectoryFile raises it.
AppError RefusedName(const std::string& run_directory, const std::string& name,
                     const std::string& why);

// Whether an error is such a refusal.
bool IsRefusedName(const AppError& error);
// A refusal reported for the job-file key that gave the name ("OverlayName
// 'x' does not name a file ..."), as the caller's own error number.
AppError RefusedKey(const AppError& refusal, const std::string& key, long number);

// A job file as one read saw it.
struct JobFileSnapshot {
  bool exists = false;
  std::string bytes;
  FileIdentity identity;
  timespec changed{};  // the status change time: no program can set it back
};

// Reads a job file whole. A file that is being written (it changed while
// it was read, or only just now) is read again once it has settled, so a
// half-written file is never taken for the job's content. A missing file
// gives exists = false. Failures raise AppError naming the file.
JobFileSnapshot ReadJobFile(const std::string& run_directory, const std::string& name);
// The same, through a descriptor of the run directory held open by the
// caller (one open for a scan of many files).
JobFileSnapshot ReadJobFileAt(int dir_fd, const std::string& run_directory,
                              const std::string& name);

// Whether the file now at `name` is still the one `snapshot` read: the same
// file, size and modification time, and no status change since. A read
// waits until a file has been quiet for a while, so any write after it moves
// these times. False for a snapshot of a missing file.
bool JobFileUnchanged(int dir_fd, const std::string& name, const JobFileSnapshot& snapshot);
// Whether that holds in the run directory open at dir_fd: on the local file
// systems, whose kernel keeps the files' status itself. A network file system
// (NFS, SMB) may answer a status from its cache while only an open sees
// another machine's write; there a file must be read again.
bool StatusShowsEveryWrite(int dir_fd);

// Sets the keys of section Info in one update of the job file, so that
// nothing another program writes meanwhile is lost, by any way of writing
// (in place, truncated and rewritten, or a new file renamed over it). The
// update holds a write lease on the file: no other process has it open while
// it is read and rewritten in place, an open or truncation waits for it, and
// a file renamed over it meanwhile is updated instead. Where no lease can be
// had (a file system without leases; neither the file's owner nor
// CAP_LEASE), the file is replaced by a temporary file beside it, renamed over
// it only while it is still the one read, which a rewrite at the very moment
// of the rename can still undo; the first such update in a process says so
// through the notice below. The file keeps its owner and mode; where that is
// not possible the update is refused. Failures raise AppError naming the file.
void UpdateJobFile(const std::string& run_directory, const std::string& name,
                   const std::vector<std::pair<std::string, std::string>>& keys);
// Where that notice goes (standard error unless set); the server sets its
// message log.
void SetJobFileNotice(std::function<void(const std::string&)> sink);

// Removes what a crash of the server left in the run directory: temporary
// copies of job files (".NAME.FXI.tmp-XXXXXX") and of page files
// (".pagePID.N.tmp"); returns how many. Only while no server runs on it.
int RemoveRunDirectoryLeftovers(const std::string& run_directory);

}  // namespace telquin
