/*
 * Holds a server name as a PostgreSQL session advisory lock on a dedicated libpq connection.
 * Refresh is the way in, for the constructor and for later checks: under the mutex it pings a
 * session that holds the lock, and otherwise has TakeName reconnect if needed and try the lock
 * again. The outcome lands in an atomic flag that other threads read without the mutex. A
 * process-wide pointer lets the queue runner find the lock.
 */
#include "server_name_lock.h"

#include <libpq-fe.h>

#include <cstdlib>

#include "app_error.h"
#include "fax_control.h"
#include "fax_store.h"

namespace telquin::fax {
namespace {

std::atomic<ServerNameLock*> process_lock{nullptr};

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

}  // namespace

// Servers exclude each other only if they compute the same key for the same name, so changing the
// prefix or constants would let an old and a new build hold one name together. Hashes from 2^63 up
// become negative, which bigint accepts.
int64_t ServerNameLockKey(const std::string& server) {
  // FNV-1a over a prefix of our own, so the key stays clear of the schema
  // lock and of keys other programs pick for small numbers.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : "TelquinSrv server name\n" + server) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return static_cast<int64_t>(hash);
}

ServerNameLock::ServerNameLock(std::string location, std::string server)
    : location_(std::move(location)),
      shown_(RedactedLocation(location_)),
      server_(std::move(server)) {
  std::string why;
  if (Refresh(&why) == State::kTakenByAnother) {
    // The destructor does not run when a constructor throws, so the connection must be closed
    // here.
    Disconnect();
    throw AppError(kFaxStoreError, why);
  }
}

ServerNameLock::~ServerNameLock() {
  ServerNameLock* self = this;
  // Clears the pointer only if it still names this object; a lock registered later stays in place.
  process_lock.compare_exchange_strong(self, nullptr);
  Disconnect();
}

void ServerNameLock::SetForProcess(ServerNameLock* lock) {
  process_lock = lock;
}

ServerNameLock* ServerNameLock::ForProcess() {
  return process_lock;
}

ServerNameLock::State ServerNameLock::Refresh(std::string* why) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (conn_ != nullptr && held_) {
    // A session that still answers still holds its lock.
    PGresult* result = PQexec(conn_, "SELECT 1");
    const bool alive = PQresultStatus(result) == PGRES_TUPLES_OK;
    PQclear(result);
    if (alive)
      return State::kHeld;
  }
  // Cleared before reconnecting, which can block for seconds, so that held() does not report a
  // lost name meanwhile.
  held_ = false;
  const State state = TakeName(why);
  held_ = state == State::kHeld;
  return state;
}

ServerNameLock::State ServerNameLock::TakeName(std::string* why) {
  // A refusal because the name is taken leaves the connection open, so the next Refresh asks again
  // on the same session.
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
    Disconnect();
    const char* keys[] = {"dbname", "connect_timeout", "application_name", nullptr};
    const std::string application = "TelquinSrv " + server_ + " (server name)";
    const char* values[] = {location_.c_str(), "10", application.c_str(), nullptr};
    // The final 1 lets libpq expand dbname, so location_ may be a whole connection string or URI.
    conn_ = PQconnectdbParams(keys, values, 1);
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
      *why = "fax store " + shown_ + ": cannot take the server name '" + server_ +
             "': the database cannot be reached (" +
             Trimmed(conn_ != nullptr ? PQerrorMessage(conn_) : "out of memory") + ")";
      Disconnect();
      return State::kUnreachable;
    }
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
  const std::string key = std::to_string(ServerNameLockKey(server_));
  const char* params[] = {key.c_str()};
  PGresult* result = PQexecParams(conn_, "SELECT pg_try_advisory_lock($1::bigint)", 1, nullptr,
                                  params, nullptr, nullptr, 0);
  if (PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) != 1) {
    *why = "fax store " + shown_ + ": cannot take the server name '" + server_ +
           "': " + Trimmed(PQerrorMessage(conn_));
    // The error text is copied into why first, because PQfinish frees it along with the
    // connection.
    PQclear(result);
    Disconnect();
    return State::kUnreachable;
  }
  const bool taken = std::string(PQgetvalue(result, 0, 0)) == "t";
  PQclear(result);
  if (taken)
    return State::kHeld;
  *why = "another TelquinSrv named '" + server_ + "' already uses the fax store '" + shown_ +
         "' (give each server its own TELQUIN_SERVER_NAME)";
  return State::kTakenByAnother;
}

void ServerNameLock::Disconnect() {
  if (conn_ != nullptr)
    PQfinish(conn_);
  conn_ = nullptr;
}

}  // namespace telquin::fax
