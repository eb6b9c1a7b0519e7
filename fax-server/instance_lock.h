#pragma once
// One server per run directory, per SQLite fax store and per server name on
// a shared store: a second one would submit the same jobs again and send
// them twice. The locks are flock(2) locks and a database session's lock, so
// they go with the process however it ends.

#include <memory>
#include <string>

#include "run_directory.h"

namespace telquin {

namespace fax {
class ServerNameLock;
}  // namespace fax

// Exit status of a server that does not start because another one serves
// its run directory or its fax store.
inline constexpr int kExitAlreadyServed = 3;

class InstanceLock {
 public:
  InstanceLock();
  ~InstanceLock();

  // Takes the lock of a SQLite fax store (a lock file beside it), or on a
  // store that several servers share on purpose (a postgresql:// location)
  // this server's name there, held for the queue runner to send under.
  // Raises AppError naming the store when another server holds it.
  void LockFaxStore(const std::string& store_path, const std::string& server_name);
  // Takes the lock of the run directory, giving up the one held before when
  // the directory changed. A missing directory is left for the scan to
  // report. Raises AppError naming the directory when another server
  // serves it.
  void LockRunDirectory(const std::string& run_directory);

 private:
  UniqueFd store_lock_;
  std::unique_ptr<fax::ServerNameLock> name_lock_;
  UniqueFd directory_lock_;
  std::string directory_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace telquin
