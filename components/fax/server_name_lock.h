#pragma once
// One live server per server name on a shared (PostgreSQL) fax store. Rows
// carry the server's name: a second server of the same name would fail the
// first one's calls as cut off and send its faxes beside it. The name is
// held as a session advisory lock on a connection of its own, so it goes
// with the server's session however the server ends.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

typedef struct pg_conn PGconn;

namespace telquin::fax {

class ServerNameLock {
 public:
  // Takes the name on the store at `location`. Raises AppError naming the
  // server and the store when another live server holds it. A database that
  // cannot be reached now is not an error: the name is taken once it
  // answers, and held() is false until then.
  ServerNameLock(std::string location, std::string server);
  ~ServerNameLock();
  ServerNameLock(const ServerNameLock&) = delete;
  ServerNameLock& operator=(const ServerNameLock&) = delete;

  enum class State { kHeld, kTakenByAnother, kUnreachable };
  // Checks that the lock's session is alive; after a loss, connects and
  // takes the name again. Never throws; `why` gets the reason when not held.
  State Refresh(std::string* why);
  // Whether the name was held at the last check.
  bool held() const { return held_; }

  // Makes this the lock the queue runner of this process sends under (it
  // sends only while held()); null for none.
  static void SetForProcess(ServerNameLock* lock);
  static ServerNameLock* ForProcess();

 private:
  State TakeName(std::string* why);
  void Disconnect();

  std::string location_, shown_, server_;
  std::mutex mutex_;
  PGconn* conn_ = nullptr;
  std::atomic<bool> held_{false};
};

// The 64-bit advisory lock key of a server name.
int64_t ServerNameLockKey(const std::string& server);

}  // namespace telquin::fax
