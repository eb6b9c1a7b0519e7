#include "run_directory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <string.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include "ini.h"
#include "job_file.h"

namespace telquin {
namespace {

using JobKeys = std::vector<std::pair<std::string, std::string>>;

// A file modified this recently may still be in the middle of its writer's
// rewrite; it is read again once it has been quiet this long.
constexpr auto kSettleTime = std::chrono::milliseconds(30);
// A job file that keeps changing for this long is left for the next scan.
constexpr auto kSettleLimit = std::chrono::seconds(3);
// A job file that is never closed long enough for a lease (a program that
// polls it without pause) is updated the unleased way after this long,
// rather than not at all.
constexpr auto kInUseLimit = std::chrono::milliseconds(250);
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
constexpr std::string_view kTempMarker = ".tmp-";
constexpr char kRefusalText[] = " does not name a file in the run directory ";
constexpr unsigned long kZfsSuperMagic = 0x2FC12FC1;  // not in <linux/magic.h>

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode))
    return "it is a FIFO";
  if (S_ISDIR(mode))
    return "it is a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode))
    return "it is a device";
  if (S_ISSOCK(mode))
    return "it is a socket";
  if (S_ISLNK(mode))
    return "it is a symbolic link";
  return "it is not a plain file";
}

bool IsPlainName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
         name.find('\0') == std::string::npos;
}

// Reads to the end of the file. A job file is small and its size is known:
// one read of that size and a byte more finds the end.
bool ReadAll(int fd, off_t expected, std::string& bytes) {
  size_t have = 0;
  // Room for the size seen, bounded: a larger file grows it as it is read.
  bytes.resize(static_cast<size_t>(std::clamp<off_t>(expected, 0, 1 << 16)) + 1);
  for (;;) {
    if (have == bytes.size())
      bytes.resize(bytes.size() * 2);
    const ssize_t got = read(fd, bytes.data() + have, bytes.size() - have);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return false;
    have += static_cast<size_t>(got);
    // A short read at or past the size seen is the end; the caller's second
    // look at the file tells a file that grew meanwhile.
    if (got == 0 || (have >= static_cast<size_t>(expected) && have < bytes.size())) {
      bytes.resize(have);
      return true;
    }
  }
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t done = write(fd, bytes.data(), bytes.size());
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0)
      return false;
    bytes.remove_prefix(static_cast<size_t>(done));
  }
  return true;
}

bool JustModified(const FileIdentity& identity) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto age = std::chrono::seconds(now.tv_sec - identity.modified.tv_sec) +
                   std::chrono::nanoseconds(now.tv_nsec - identity.modified.tv_nsec);
  return age < kSettleTime && age > -std::chrono::seconds(1);
}

std::string TempName(const std::string& name) {
  static std::mt19937_64 random{std::random_device{}()};
  char tail[16];
  std::snprintf(tail, sizeof tail, "%06llx", static_cast<unsigned long long>(random() & 0xFFFFFF));
  return "." + name + std::string(kTempMarker) + tail;
}

// One attempt at reading: the snapshot, or false when the file changed
// under the read (or only just now) and must be read again.
bool TryRead(int dir_fd, const std::string& run_directory, const std::string& name,
             JobFileSnapshot& snapshot) {
  snapshot = {};
  UniqueFd fd(openat(dir_fd, name.c_str(), kOpenFlags));
  if (!fd) {
    const int error = errno;
    if (error == ENOENT)
      return true;
    if (error == EWOULDBLOCK)  // an update holds it: read once that is done
      return false;
    if (error == ELOOP)
      throw RefusedName(run_directory, name, "it is a symbolic link");
    throw FileError(error, "open the job file", run_directory + "/" + name);
  }
  struct stat before {};
  if (fstat(fd.get(), &before) != 0)
    throw FileError(errno, "read the job file", run_directory + "/" + name);
  if (!S_ISREG(before.st_mode))
    throw RefusedName(run_directory, name, KindOf(before.st_mode));
  if (!ReadAll(fd.get(), before.st_size, snapshot.bytes))
    throw FileError(errno, "read the job file", run_directory + "/" + name);
  struct stat after {};
  if (fstat(fd.get(), &after) != 0)
    throw FileError(errno, "read the job file", run_directory + "/" + name);
  snapshot.exists = true;
  snapshot.identity = FileIdentity::Of(after);
  snapshot.changed = after.st_ctim;
  return FileIdentity::Of(before) == snapshot.identity &&
         static_cast<off_t>(snapshot.bytes.size()) == after.st_size &&
         !JustModified(snapshot.identity);
}

JobFileSnapshot ReadSettled(int dir_fd, const std::string& run_directory, const std::string& name) {
  const auto give_up = std::chrono::steady_clock::now() + kSettleLimit;
  JobFileSnapshot snapshot;
  while (!TryRead(dir_fd, run_directory, name, snapshot)) {
    if (std::chrono::steady_clock::now() > give_up)
      throw AppError(kPathFileAccessError, "Path/File access error: the job file '" +
                                               run_directory + "/" + name +
                                               "' kept changing while it was read");
    std::this_thread::sleep_for(kSettleTime / 3);
  }
  return snapshot;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// ".NAME.FXI.tmp-XXXXXX": the temporary copy of a job file's update.
bool IsJobFileTemp(const std::string& name) {
  const size_t marker = name.rfind(kTempMarker);
  return name.size() > 2 && name[0] == '.' && marker != std::string::npos && marker > 1 &&
         name.size() - marker - kTempMarker.size() == 6 &&
         IsJobFileName(name.substr(1, marker - 1));
}

// ".pagePID.N.tmp": a page file being written as a new file.
bool IsPageFileTemp(const std::string& name) {
  constexpr std::string_view kPrefix = ".page", kSuffix = ".tmp";
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.rfind(kPrefix, 0) != 0 ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return false;
  const std::string_view middle =
      std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const size_t dot = middle.find('.');
  return dot != std::string_view::npos && AllDigits(middle.substr(0, dot)) &&
         AllDigits(middle.substr(dot + 1));
}

// "NAME.FMF.tmpPID": a fax file being imported when the server died.
bool IsFaxFileTemp(const std::string& name) {
  constexpr std::string_view kSuffix = ".FMF.tmp";
  const size_t marker = name.rfind(kSuffix);
  return marker != std::string::npos && marker > 0 && marker + kSuffix.size() < name.size() &&
         AllDigits(std::string_view(name).substr(marker + kSuffix.size()));
}

bool GroupMayDoAllOwnerMay(mode_t mode) {
  const mode_t owner = (mode >> 6) & 7, group = (mode >> 3) & 7;
  return (group & owner) == owner;
}

// The text of `bytes` with the keys applied.
std::string WithKeys(std::string bytes, const JobKeys& keys, const std::string& path) {
  for (const auto& [key, value] : keys) {
    std::optional<std::string> next = IniWithValue(bytes, kJobSection, key, value);
    if (!next)
      throw AppError(kInvalidProcedureCall, "Invalid procedure call or argument: the key '" + key +
                                                "' cannot be written to '" + path + "'");
    bytes = std::move(*next);
  }
  return bytes;
}

// The update where no lease can be had: the file is replaced only while it is
// still the one read, a check that a rewrite at the very moment of the rename
// can still slip past.
void ReplaceJobFile(int dir_fd, const std::string& run_directory, const std::string& name,
                    const JobKeys& keys, std::chrono::steady_clock::time_point give_up) {
  const std::string path = run_directory + "/" + name;
  // Set when the program wrote on into the file just replaced: its content
  // is taken up again and the keys applied to it.
  std::optional<JobFileSnapshot> orphan;
  for (;;) {
    JobFileSnapshot old = orphan ? *orphan : ReadSettled(dir_fd, run_directory, name);
    orphan.reset();
    const std::string bytes = WithKeys(old.bytes, keys, path);
    if (old.exists && bytes == old.bytes)
      return;
    // The file read, held open: a writer that truncated it just before the
    // rename goes on writing into it, and that is seen afterwards.
    UniqueFd replaced(old.exists ? openat(dir_fd, name.c_str(), kOpenFlags) : -1);

    struct stat old_info {};
    if (old.exists && fstatat(dir_fd, name.c_str(), &old_info, AT_SYMLINK_NOFOLLOW) != 0)
      continue;  // gone since the read: read again
    const std::string temp = TempName(name);
    UniqueFd out(
        openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
      throw FileError(errno, "write the job file", path);
    auto fail = [&](int error, const std::string& what) {
      unlinkat(dir_fd, temp.c_str(), 0);
      return FileError(error, what, path);
    };
    if (!WriteAll(out.get(), bytes))
      throw fail(errno, "write the job file");
    if (old.exists) {
      // Root rewriting a business program's job file must not take it over,
      // nor may an ordinary server take over root's.
      // A service user that cannot keep the owner may still keep the group,
      // when the group may do all the owner may: the program then keeps its
      // access to the file through the group (a shared spool).
      if ((old_info.st_uid != geteuid() || old_info.st_gid != getegid()) &&
          fchown(out.get(), old_info.st_uid, old_info.st_gid) != 0 &&
          !(GroupMayDoAllOwnerMay(old_info.st_mode) &&
            fchown(out.get(), static_cast<uid_t>(-1), old_info.st_gid) == 0)) {
        const int error = errno;
        unlinkat(dir_fd, temp.c_str(), 0);
        throw AppError(kPermissionDenied,
                       "Permission denied: cannot update the job file '" + path +
                           "' and keep its owner (user " + std::to_string(old_info.st_uid) +
                           ", group " + std::to_string(old_info.st_gid) + "): " + strerror(error));
      }
      if (fchmod(out.get(), old_info.st_mode & 07777) != 0)
        throw fail(errno, "set the mode of the job file");
    } else {
      const mode_t mask = umask(0);
      umask(mask);
      if (fchmod(out.get(), 0666 & ~mask) != 0)
        throw fail(errno, "set the mode of the job file");
    }
    if (fsync(out.get()) != 0)
      throw fail(errno, "write the job file");
    out = UniqueFd();

    // Renamed only over the file that was read: a rewrite by its owner
    // meanwhile is read again, never lost under our rename.
    struct stat now {};
    const bool there = fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    const bool unchanged = old.exists ? there && FileIdentity::Of(now) == old.identity : !there;
    if (!unchanged) {
      unlinkat(dir_fd, temp.c_str(), 0);
      if (std::chrono::steady_clock::now() > give_up)
        throw AppError(kPathFileAccessError, "Path/File access error: the job file '" + path +
                                                 "' kept changing while it was updated");
      continue;
    }
    if (renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0)
      throw fail(errno, "replace the job file");
    fsync(dir_fd);  // the rename itself survives a crash
    struct stat was {};
    if (!replaced || fstat(replaced.get(), &was) != 0 || FileIdentity::Of(was) == old.identity)
      return;
    // Written to after the check: wait for the writer, then put its content
    // back at the name with the keys applied.
    while (JustModified(FileIdentity::Of(was)) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(kSettleTime / 3);
      fstat(replaced.get(), &was);
    }
    JobFileSnapshot taken;
    taken.exists = true;
    char buffer[16384];
    for (off_t at = 0;;) {
      const ssize_t got = pread(replaced.get(), buffer, sizeof buffer, at);
      if (got <= 0)
        break;
      taken.bytes.append(buffer, static_cast<size_t>(got));
      at += got;
    }
    struct stat ours {};
    if (fstatat(dir_fd, name.c_str(), &ours, AT_SYMLINK_NOFOLLOW) != 0)
      return;
    taken.identity = FileIdentity::Of(ours);
    taken.changed = ours.st_ctim;
    orphan = std::move(taken);
  }
}

enum class Leased { kDone, kAgain, kInUse, kMissing, kNoLease };

// The update under a write lease: while it holds, no other process has the
// file open and any open or truncation waits for its release, so nothing can
// be written between the read and the write. The file is rewritten in place
// (a rename would let a program that had looked the name up just before it
// write into the file taken away). kAgain when the file is in use or was
// replaced meanwhile, kInUse while another has it open; kNoLease, with the
// reason, where no lease can be had.
Leased UpdateUnderLease(int dir_fd, const std::string& run_directory, const std::string& name,
                        const JobKeys& keys, std::string& why) {
  const std::string path = run_directory + "/" + name;
  struct stat seen {};
  if (fstatat(dir_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return Leased::kMissing;
    throw FileError(errno, "open the job file", path);
  }
  if (!S_ISREG(seen.st_mode))
    throw RefusedName(run_directory, name, KindOf(seen.st_mode));
  UniqueFd fd(
      openat(dir_fd, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    const int error = errno;
    if (error == ENOENT || error == EWOULDBLOCK)  // gone, or another holds a lease on it
      return error == ENOENT ? Leased::kMissing : Leased::kInUse;
    if (error == ELOOP)
      throw RefusedName(run_directory, name, "it is a symbolic link");
    if (error == EACCES || error == EPERM || error == EROFS) {
      why = std::string("it may not be written in place (") + strerror(error) + ")";
      return Leased::kNoLease;
    }
    throw FileError(error, "open the job file", path);
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0)
    throw FileError(errno, "read the job file", path);
  if (info.st_ino != seen.st_ino || info.st_dev != seen.st_dev)
    return Leased::kAgain;  // replaced between the look and the open
  // A break is noticed by asking for the lease; its signal (SIGIO unless
  // told) would end the process. SIGURG is ignored unless handled.
  fcntl(fd.get(), F_SETSIG, SIGURG);
  if (fcntl(fd.get(), F_SETLEASE, F_WRLCK) != 0) {
    const int error = errno;
    if (error == EAGAIN || error == EBUSY)  // open elsewhere: a writer may be at work
      return Leased::kInUse;
    why = error == EACCES || error == EPERM
              ? "the server neither owns the file nor holds CAP_LEASE"
              : std::string("its file system gives no leases (") + strerror(error) + ")";
    return Leased::kNoLease;
  }
  std::string old;
  if (!ReadAll(fd.get(), info.st_size, old))
    throw FileError(errno, "read the job file", path);
  if (fstat(fd.get(), &info) != 0)
    throw FileError(errno, "read the job file", path);
  // Written just before the lease: a writer that closes between its writes
  // may not be done yet.
  if (JustModified(FileIdentity::Of(info)))
    return Leased::kAgain;
  const std::string bytes = WithKeys(old, keys, path);
  if (bytes == old)
    return Leased::kDone;
  // Someone opens the file: it goes first, and is read afterwards.
  if (fcntl(fd.get(), F_GETLEASE) != F_WRLCK)
    return Leased::kAgain;

  // One write of the whole text, so that even a crash between the write and
  // the cut leaves every key whole: a shorter text is padded to the old size
  // with blanks, which read as an empty line.
  std::string written = bytes;
  if (written.size() < old.size()) {
    if (!written.empty() && written.back() != '\n')
      written += '\n';
    written.resize(std::max(written.size(), old.size()), ' ');
  }
  // Room first, so that the write is not cut short by a full disk.
  fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(written.size()));
  const ssize_t done = pwrite(fd.get(), written.data(), written.size(), 0);
  if (done != static_cast<ssize_t>(written.size())) {
    const int error = done < 0 ? errno : ENOSPC;
    if (done > 0 && pwrite(fd.get(), old.data(), old.size(), 0) >= 0)
      (void)!ftruncate(fd.get(), static_cast<off_t>(old.size()));
    throw FileError(error, "write the job file", path);
  }
  if (written.size() != bytes.size() && ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0)
    throw FileError(errno, "write the job file", path);
  if (fdatasync(fd.get()) != 0)
    throw FileError(errno, "write the job file", path);
  // A program's own replacement is not held off by the lease: one that came
  // before the write takes our keys, applied again to its file.
  struct stat now {};
  if (fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != info.st_ino ||
      now.st_dev != info.st_dev)
    return Leased::kAgain;
  return Leased::kDone;
}

// Creates a missing job file with the keys, never over a file that a program
// made meanwhile (false then: it is updated instead).
bool CreateJobFile(int dir_fd, const std::string& run_directory, const std::string& name,
                   const JobKeys& keys) {
  const std::string path = run_directory + "/" + name;
  const std::string bytes = WithKeys("", keys, path);
  const std::string temp = TempName(name);
  UniqueFd out(
      openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out)
    throw FileError(errno, "write the job file", path);
  auto fail = [&](int error, const std::string& what) {
    unlinkat(dir_fd, temp.c_str(), 0);
    return FileError(error, what, path);
  };
  const mode_t mask = umask(0);
  umask(mask);
  if (!WriteAll(out.get(), bytes) || fchmod(out.get(), 0666 & ~mask) != 0 || fsync(out.get()) != 0)
    throw fail(errno, "write the job file");
  out = UniqueFd();
  if (renameat2(dir_fd, temp.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    unlinkat(dir_fd, temp.c_str(), 0);
    if (error == EEXIST)
      return false;
    if (error == EINVAL || error == ENOSYS) {  // no such rename here: the check instead
      ReplaceJobFile(dir_fd, run_directory, name, keys,
                     std::chrono::steady_clock::now() + kSettleLimit);
      return true;
    }
    throw FileError(error, "create the job file", path);
  }
  fsync(dir_fd);
  return true;
}

std::atomic<bool> g_unleased_told{false};
std::function<void(const std::string&)>& NoticeSink() {
  static std::function<void(const std::string&)> sink = [](const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
  };
  return sink;
}
}  // namespace

AppError FileError(int error, const std::string& what, const std::string& path) {
  long number = kPathFileAccessError;
  if (error == ENOENT || error == ENOTDIR)
    number = kFileNotFound;
  else if (error == EACCES || error == EPERM)
    number = kPermissionDenied;
  return AppError(number, std::string(ClassicErrorText(number)) + ": cannot " + what + " '" + path +
                              "': " + strerror(error));
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0)
    close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileIdentity FileIdentity::Of(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

AppError RefusedName(const std::string& run_directory, const std::string& name,
                     const std::string& why) {
  return AppError(kPathFileAccessError, "Path/File access error: '" + name + "'" + kRefusalText +
                                            "'" + run_directory + "': " + why);
}

bool IsRefusedName(const AppError& error) {
  return error.number() == kPathFileAccessError &&
         error.description().find(kRefusalText) != std::string::npos;
}

AppError RefusedKey(const AppError& refusal, const std::string& key, long number) {
  const std::string& text = refusal.description();
  const size_t quote = text.find('\'');
  return AppError(number, key + " " + (quote == std::string::npos ? text : text.substr(quote)));
}

UniqueFd OpenRunDirectory(const std::string& run_directory) {
  UniqueFd fd(open(run_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR)
      throw AppError(kPathNotFound, "Path not found: '" + run_directory + "'");
    throw FileError(error, "open the run directory", run_directory);
  }
  return fd;
}

UniqueFd OpenRunDirectoryFile(const std::string& run_directory, const std::string& name,
                              struct stat* info) {
  if (!IsPlainName(name))
    throw RefusedName(run_directory, name, "only plain file names are allowed");
  UniqueFd dir = OpenRunDirectory(run_directory);
  UniqueFd fd(openat(dir.get(), name.c_str(), kOpenFlags));
  if (!fd) {
    const int error = errno;
    if (error == ELOOP)
      throw RefusedName(run_directory, name, "it is a symbolic link");
    throw FileError(error, "open", run_directory + "/" + name);
  }
  struct stat status {};
  if (fstat(fd.get(), &status) != 0)
    throw FileError(errno, "open", run_directory + "/" + name);
  if (!S_ISREG(status.st_mode))
    throw RefusedName(run_directory, name, KindOf(status.st_mode));
  if (info != nullptr)
    *info = status;
  return fd;
}

std::string DescriptorPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

AppError NamingFile(const AppError& error, int fd, const std::string& path) {
  const std::string alias = DescriptorPath(fd);
  std::string text = error.description();
  for (size_t at = text.find(alias); at != std::string::npos; at = text.find(alias, at + 1))
    text.replace(at, alias.size(), path);
  return AppError(error.number(), text);
}

JobFileSnapshot ReadJobFileAt(int dir_fd, const std::string& run_directory,
                              const std::string& name) {
  if (!IsPlainName(name))
    throw RefusedName(run_directory, name, "only plain file names are allowed");
  return ReadSettled(dir_fd, run_directory, name);
}

JobFileSnapshot ReadJobFile(const std::string& run_directory, const std::string& name) {
  if (!IsPlainName(name))
    throw RefusedName(run_directory, name, "only plain file names are allowed");
  return ReadJobFileAt(OpenRunDirectory(run_directory).get(), run_directory, name);
}

bool JobFileUnchanged(int dir_fd, const std::string& name, const JobFileSnapshot& snapshot) {
  if (!snapshot.exists || !IsPlainName(name))
    return false;
  struct stat now {};
  return fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) &&
         FileIdentity::Of(now) == snapshot.identity &&
         now.st_ctim.tv_sec == snapshot.changed.tv_sec &&
         now.st_ctim.tv_nsec == snapshot.changed.tv_nsec;
}

void SetJobFileNotice(std::function<void(const std::string&)> sink) {
  NoticeSink() = std::move(sink);
}

void UpdateJobFile(const std::string& run_directory, const std::string& name,
                   const std::vector<std::pair<std::string, std::string>>& keys) {
  if (!IsPlainName(name))
    throw RefusedName(run_directory, name, "only plain file names are allowed");
  UniqueFd dir = OpenRunDirectory(run_directory);
  const auto give_up = std::chrono::steady_clock::now() + kSettleLimit;
  std::optional<std::chrono::steady_clock::time_point> in_use_since;
  for (;;) {
    std::string why;
    switch (UpdateUnderLease(dir.get(), run_directory, name, keys, why)) {
      case Leased::kDone:
        return;
      case Leased::kMissing:
        if (CreateJobFile(dir.get(), run_directory, name, keys))
          return;
        continue;
      case Leased::kNoLease:
        if (!g_unleased_told.exchange(true))
          NoticeSink()("Job files in '" + run_directory + "' are updated without a lease, as '" +
                       name + "' showed: " + why +
                       ". A business program's rewrite at the very moment of an update may be "
                       "lost; give the server CAP_LEASE or the ownership of the job files.");
        ReplaceJobFile(dir.get(), run_directory, name, keys, give_up);
        return;
      case Leased::kInUse:
        if (!in_use_since) {
          in_use_since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - *in_use_since > kInUseLimit) {
          ReplaceJobFile(dir.get(), run_directory, name, keys, give_up);
          return;
        }
        break;
      case Leased::kAgain:
        break;
    }
    if (std::chrono::steady_clock::now() > give_up)
      throw AppError(kPathFileAccessError,
                     "Path/File access error: the job file '" + run_directory + "/" + name +
                         "' was in use or kept changing while it was updated");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool StatusShowsEveryWrite(int dir_fd) {
  struct statfs info {};
  if (fstatfs(dir_fd, &info) != 0)
    return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case kZfsSuperMagic:
      return true;
    default:
      return false;
  }
}

int RemoveRunDirectoryLeftovers(const std::string& run_directory) {
  UniqueFd dir = OpenRunDirectory(run_directory);
  const int scan_fd = dup(dir.get());
  if (scan_fd < 0)
    return 0;
  DIR* listing = fdopendir(scan_fd);
  if (listing == nullptr) {
    close(scan_fd);
    return 0;
  }
  int removed = 0;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (!IsJobFileTemp(name) && !IsPageFileTemp(name) && !IsFaxFileTemp(name))
      continue;
    struct stat info {};
    if (fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode) && unlinkat(dir.get(), name.c_str(), 0) == 0)
      ++removed;
  }
  closedir(listing);
  return removed;
}

}  // namespace telquin
